// VorlixDVE3D end to end: a private matrix with two flat sources, XML-RPC
// and Oxtel control, the rendered output read back.
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "common/picture/cuda_pix_conv.h"
#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/tcp_peer.h"

using namespace vorlix_test;
using namespace std::chrono_literals;

namespace {

constexpr int kInA = 2, kOutA = 3; // source A: matrix output 3, routed from input 2
constexpr int kInB = 4;            // source B: matrix input 4 (pin -4)
constexpr int kOut = 6;
constexpr uint32_t kColourA = 0xFFC03020u, kColourB = 0xFF2040C0u;

struct scenario {
    explicit scenario(matrix_options mo) : m(std::move(mo)) {}
    bool start(const std::string &state_dir, int oxtel) {
        if (!m.start())
            return false;
        auto rpc = m.rpc();
        if (!wait_until(
                [&] { return rpc->call("VorlixMatrix.SetOutput", "(ii)", kOutA, kInA).ok; }, 10s))
            return false;
        publish(kInA, kColourA, "VorlixClipA", "");
        publish(kInB, kColourB, "VorlixClipB", "");
        port = free_tcp_port();
        args = {"--matrix=" + m.matrix_path(), "--port=" + std::to_string(port),
                "--state-save=" + state_dir, "--oxtel-port=" + std::to_string(oxtel),
                "--log-file-name=" + m.dir().file("dve3d.log")};
        return launch();
    }
    bool launch() {
        p = std::make_unique<process>(DVE3D_BIN, args,
                                      std::vector<std::pair<std::string, std::string>>{},
                                      m.dir().file("dve3d.out"));
        return p->start() &&
               wait_until([&] { return rpc_client(port, 2s).call("VorlixDVE3D.GetTally", "()").ok; },
                          40s);
    }
    // A flat picture with an object name, optional embedded commands and audio.
    void publish(int input, uint32_t bgra, const std::string &name, const std::string &oxtel) {
        const int f = m.pool_frame();
        ASSERT_GE(f, 0);
        const matrix_segment *seg = m.segment();
        const int W = m.width(), H = m.height(), stride = seg->frames[f].stride;
        std::vector<uint8_t> pic(size_t(stride) * H);
        const bool yuva = seg->pixel_format == 1;
        const uint64_t w16 = pix_conv_bgra_to_yuva(bgra);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                if (yuva)
                    memcpy(&pic[size_t(y) * stride + size_t(x) * 8], &w16, 8);
                else
                    memcpy(&pic[size_t(y) * stride + size_t(x) * 4], &bgra, 4);
            }
        m.write_picture(f, pic.data(), pic.size());
        std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS, 1234);
        m.write_audio(f, audio.data(), audio.size());
        ASSERT_TRUE(m.add_meta(f, MATRIX_META_OBJECT_NAME, name));
        if (!oxtel.empty()) {
            ASSERT_TRUE(m.add_meta(f, MATRIX_META_OXTEL, oxtel));
        }
        ASSERT_EQ(m.publish(input, f), 0);
        m.release(f);
    }
    rpc_result call(const char *method, const char *fmt, int a = 0, int b = 0, int c = 0, int d = 0) {
        rpc_client cl(port, 10s);
        if (!strcmp(fmt, "(iiii)"))
            return cl.call(method, fmt, a, b, c, d);
        if (!strcmp(fmt, "(iii)"))
            return cl.call(method, fmt, a, b, c);
        if (!strcmp(fmt, "(ii)"))
            return cl.call(method, fmt, a, b);
        return cl.call(method, "()");
    }
    std::string log() const { return read_file(m.dir().file("dve3d.log")); }
    bool logged(const std::string &line, std::chrono::milliseconds t = 10s) {
        return wait_until([&] { return log().find(line) != std::string::npos; }, t);
    }
    bool wait_output(const std::function<bool(const matrix_frame_copy &)> &check,
                     std::chrono::milliseconds timeout = 10s) {
        return wait_until(
            [&] {
                auto f = m.fetch_input(kOut);
                return f && check(*f);
            },
            timeout);
    }
    matrix_fixture m;
    std::unique_ptr<process> p;
    std::vector<std::string> args;
    int port = 0;
};

// The pixel as a bgra word on either matrix (yuva converted back).
bool near_colour(const matrix_frame_copy &f, int x, int y, uint32_t bgra) {
    if (f.pixel_format != 1)
        return f.pixel_bgra(x, y) == bgra;
    const uint64_t got = f.pixel_yuva(x, y), want = pix_conv_bgra_to_yuva(bgra);
    for (int c = 0; c < 3; c++) {
        const int a = int((got >> (16 * c)) & 0xFFFF), b = int((want >> (16 * c)) & 0xFFFF);
        if (std::abs(a - b) > 0x300)
            return false;
    }
    return (got >> 48) == (want >> 48);
}

bool transparent(const matrix_frame_copy &f, int x, int y) {
    return f.pixel_format == 1 ? f.pixel_yuva(x, y) == pix_conv_bgra_to_yuva(0)
                               : f.pixel_bgra(x, y) == 0;
}

// Every pixel off the edges has the colour.
bool filled_with(const matrix_frame_copy &f, uint32_t bgra) {
    for (int y = 2; y < f.height - 2; y += 3)
        for (int x = 2; x < f.width - 2; x += 3)
            if (!near_colour(f, x, y, bgra))
                return false;
    return true;
}

void run_scenario(matrix_options mo) {
    temp_dir state;
    scenario s(std::move(mo));
    const int ox = free_tcp_port();
    ASSERT_TRUE(s.start(state.path(), ox)) << s.log();
    EXPECT_TRUE(s.logged("graphics_3d_init: eglMakeCurrent() return 1"));

    // inpA 3 (an output), inpB -2 style (an input), published on input 6.
    ASSERT_TRUE(s.call("VorlixDVE3D.SetConnections", "(iiii)", kOutA, -kInB, kOut, 1).ok);
    EXPECT_TRUE(s.logged("ctl_method_SetConnections: inpA=3, inpB=-4, out=6, bypass=1"));
    rpc_result t = s.call("VorlixDVE3D.GetTally", "()");
    EXPECT_EQ(t.member_int("amend"), 1);
    EXPECT_EQ(t.member_int("inpA"), kOutA);
    EXPECT_EQ(t.member_int("inpB"), -kInB);
    EXPECT_EQ(t.member_int("out"), kOut);
    EXPECT_EQ(t.member_int("bypass"), 1);

    // Nothing loaded: transparent black with A's metadata, silent.
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) {
        for (int16_t a : f.audio)
            if (a != 0)
                return false;
        return transparent(f, 0, 0) && transparent(f, f.width / 2, f.height / 2) &&
               f.meta_of(MATRIX_META_OBJECT_NAME) == std::string("VorlixClipA");
    }));

    // The cube flip loaded: frozen at frame 0, A fills the picture.
    rpc_result l = s.call("VorlixDVE3D.LoadDVESequenceWithAction", "(ii)", 43, 0);
    EXPECT_EQ(l.as_int(), 75);
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) { return filled_with(f, kColourA); }));
    // Run forwards: at its end B is in front.
    EXPECT_EQ(s.call("VorlixDVE3D.RunDVESequence", "(ii)", 1, 2).as_int(), 0);
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) { return filled_with(f, kColourB); }));
    // In reverse back to A; SetDVELoadAction changes nothing.
    EXPECT_EQ(s.call("VorlixDVE3D.SetDVELoadAction", "(ii)", 1, 2).as_int(), 0);
    EXPECT_EQ(s.call("VorlixDVE3D.RunDVESequenceInReverse", "(ii)", 0, 0).as_int(), 0);
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) { return filled_with(f, kColourA); }));
    // Empty and out-of-range slots.
    EXPECT_EQ(s.call("VorlixDVE3D.LoadDVESequenceWithAction", "(ii)", 45, 0).as_int(), -2);
    EXPECT_EQ(s.call("VorlixDVE3D.LoadAndRunDVESequence", "(iii)", 128, 0, 0).as_int(), -34);
    EXPECT_FALSE(s.call("VorlixDVE3D.RunDVESequence", "(iii)", 1, 2, 3).ok);

    // The angled panels: A on the left, B on the right, transparent above.
    EXPECT_EQ(s.call("VorlixDVE3D.LoadAndRunDVESequence", "(iii)", 33, 0, 0).as_int(), 0);
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) {
        bool a = false, b = false, none = false;
        for (int y = 0; y < f.height; y += 4)
            for (int x = 0; x < f.width; x += 4) {
                a |= x < f.width / 2 && near_colour(f, x, y, kColourA);
                b |= x >= f.width / 2 && near_colour(f, x, y, kColourB);
                none |= transparent(f, x, y);
            }
        return a && b && none;
    }));

    // Oxtel over TCP: unload, then load-and-run.
    tcp_peer peer(ox);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.send("WY00:"));
    EXPECT_TRUE(s.logged("_LoadDVESequenceWithAction: (seq=0, bus="));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) {
        return transparent(f, f.width / 2, f.height / 2);
    }));
    ASSERT_TRUE(peer.send("W22B:"));
    EXPECT_TRUE(s.logged("_LoadAndRunDVESequence: (seq=43, dur="));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) { return filled_with(f, kColourB); }));
    // Embedded in A's frames: a load-and-run, then a run in reverse as a
    // trailing command without ':', acting in that order before the render
    // (had the run in reverse come first, the flip would end with B).
    ASSERT_TRUE(peer.send("WY00:"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) {
        return transparent(f, f.width / 2, f.height / 2);
    }));
    s.publish(kInA, kColourA, "VorlixClipA", "W22B:W200");
    EXPECT_TRUE(s.logged("_LoadAndRunDVESequence: (seq=0, dur="));
    s.publish(kInA, kColourA, "VorlixClipA", "");
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) { return filled_with(f, kColourA); }));
    ASSERT_TRUE(s.m.wait_ticks(8));
    EXPECT_TRUE(filled_with(*s.m.fetch_input(kOut), kColourA));
    // PlayDVESequence runs the loaded sequence forwards.
    s.publish(kInA, kColourA, "VorlixClipA", "Wb2B:");
    EXPECT_TRUE(s.logged("_PlayDVESequence: (seq=43, bus="));
    s.publish(kInA, kColourA, "VorlixClipA", "");
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f) { return filled_with(f, kColourB); }));

    // A tick while every pool frame is held publishes nothing and breaks nothing.
    std::vector<int> held;
    for (int f; (f = s.m.pool_frame()) >= 0;)
        held.push_back(f);
    ASSERT_TRUE(s.m.wait_ticks(6));
    EXPECT_TRUE(s.p->running());
    for (int f : held)
        s.m.release(f);

    // out 0: rendered, not published (the input keeps its frame). A frame
    // begun before the call may still be published. Source A's commands are
    // logged each frame: a frame that logs a command sent after the call
    // started after it and after every earlier frame ended; once a second
    // such frame has logged it, the first has ended, without publishing.
    ASSERT_TRUE(s.call("VorlixDVE3D.SetConnections", "(iiii)", kOutA, -kInB, 0, 0).ok);
    s.publish(kInA, kColourA, "VorlixClipA", "WY00:");
    const auto frames_with_mark = [&] {
        const std::string log = s.log();
        int n = 0;
        for (size_t at = 0; (at = log.find("]=[WY00:]", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return frames_with_mark() >= 1; }, 30s)) << s.log();
    const int pending = s.m.input_pending(kOut);
    ASSERT_TRUE(wait_until([&] { return frames_with_mark() >= 2; }, 30s)) << s.log();
    EXPECT_EQ(s.m.input_pending(kOut), pending);
    EXPECT_TRUE(s.p->running());

    // The record survives a restart.
    ASSERT_TRUE(s.call("VorlixDVE3D.SetConnections", "(iiii)", kOutA, -kInB, kOut, 0).ok);
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string b = read_file(state.file("connections"));
            int32_t amend = 0;
            if (b.size() == 20)
                memcpy(&amend, b.data(), 4);
            return amend == 3;
        },
        5s));
    EXPECT_EQ(read_file(state.file("state")).size(), 4u);
    ASSERT_TRUE(s.p->signal(SIGTERM));
    EXPECT_EQ(s.p->wait_exit(15s), 0) << s.log();
    EXPECT_TRUE(s.logged("Bye!"));
    ASSERT_TRUE(s.launch()) << s.log();
    rpc_result t2 = s.call("VorlixDVE3D.GetTally", "()");
    EXPECT_EQ(t2.member_int("amend"), 3);
    EXPECT_EQ(t2.member_int("out"), kOut);
    EXPECT_EQ(t2.member_int("inpB"), -kInB);
    EXPECT_EQ(s.p->stop(15s), 0);
}

} // namespace

TEST(Dve3D, YuvaMatrix) {
    run_scenario(matrix_options().with_mode("pal").with_pool(12));
}

TEST(Dve3D, BgraMatrix) {
    run_scenario(matrix_options().with_mode("pal").with_pool(12).with_bgra());
}
