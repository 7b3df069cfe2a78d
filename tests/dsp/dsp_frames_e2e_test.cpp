// VorlixDSP's frame work against a real matrix: pass-through, pins, the
// audio map, the metadata broadcast order, Oxtel embedding, LTC from the
// ring, fill/key, missing sources, out 0, the end of the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/ltc/ltc_ring.h"
#include "tests/dsp/dsp_scenario.h"
#include "tests/ws/ws_client.h"

using namespace std::chrono_literals;
using dsp_test::kAuxInput;
using dsp_test::kMainInput;
using dsp_test::recorded;
using dsp_test::scenario;
using dsp_test::source;

namespace {

constexpr uint64_t kMainPixel = 0xFFFF700060005000ull;
constexpr uint64_t kAuxPixel = 0xFFFF800080007D80ull; // Y 32,128
constexpr uint64_t kBlack = 0x0000800080001000ull;


void remove_ring(const std::string &path) {
    key_t key = ftok(path.c_str(), LTC_RING_FTOK_PROJ_ID);
    int id = key == -1 ? -1 : shmget(key, 0, 0);
    if (id >= 0)
        shmctl(id, IPC_RMID, nullptr);
}

bool has_text(const recorded &r, int type, const std::string &text) {
    for (auto &t : dsp_test::texts_of(r, type))
        if (t == text)
            return true;
    return false;
}

TEST(DspFrames, PassThroughEmbeddingAndBroadcast) {
    // The Oxtel pieces go out one per frame and are counted in the recorded
    // frames: a frame the recorder or the DSP misses on a starved machine
    // loses a piece. Run real-time, as on air (the DSP and the matrix
    // inherit the class).
    vorlix_test::realtime_best_effort();
    scenario s;
    source main;
    main.pixel = kMainPixel;
    main.audio_base = 1000;
    const std::string vanc("\x43\x02\x0A\x00\x10\x00rest", 10);
    main.meta = {{MATRIX_META_TC, "10:00:00:00"},
                 {MATRIX_META_VANC, vanc},
                 {MATRIX_META_OXTEL, "S00:"},
                 {MATRIX_META_HW_REF_TIMESTAMP, "1000000000"}};
    main.counter = false;
    source aux;
    aux.pixel = kAuxPixel;
    aux.audio_base = 5000;
    aux.meta = {{MATRIX_META_TC, "11:11:11:11"}, {MATRIX_META_HW_REF_TIMESTAMP, "1040000001"}};
    s.set_source(0, main);
    s.set_source(1, aux);
    ASSERT_TRUE(s.start()) << s.dsp->output();
    auto ws = ws_test::ws_client(WS_NODE_DIR, s.ws_port, "http-only");
    auto rpc = s.rpc();
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", -kMainInput, dsp_test::kOutInput,
                         -kAuxInput)
                    .ok);

    // Pass-through of picture, audio and metadata.
    auto f = s.wait_frame([](const recorded &r) { return r.pixel == kMainPixel; });
    ASSERT_TRUE(f) << s.dsp->output();
    EXPECT_EQ(f->audio[0], dsp_test::sample(1000, 0, 0));
    EXPECT_EQ(f->audio[size_t(2159) * 8 + 7], dsp_test::sample(1000, 7, 2159));
    EXPECT_TRUE(has_text(*f, MATRIX_META_TC, "10:00:00:00"));
    EXPECT_TRUE(has_text(*f, MATRIX_META_VANC, std::string(vanc.c_str())));
    EXPECT_TRUE(s.dsp->wait_for("main: VANC DID=43h, SDID=02h, LINE_LOW=0Ah, LINE_HIGH=00h, "
                                "SIZE_LOW=10h, SIZE_HIGH=00h",
                                5s));

    // Per frame: aux TC, main TC, main OXTEL; never VANC.
    ASSERT_TRUE(vorlix_test::wait_until([&] { return ws_test::messages(*ws).size() > 12; }, 20s))
        << ws->output();
    auto msgs = ws_test::messages(*ws);
    for (auto &m : msgs)
        EXPECT_EQ(m.find("VANC"), std::string::npos) << m;
    // Find one whole frame's group: five messages with one tick.
    bool group = false;
    for (size_t i = 0; i + 4 < msgs.size() && !group; i++) {
        long tick = 0;
        char rest[64];
        if (sscanf(msgs[i].c_str(), "0 %ld TC %63s", &tick, rest) != 2)
            continue;
        std::string t = std::to_string(tick);
        group = msgs[i] == "0 " + t + " TC 11:11:11:11" &&
                msgs[i + 1] == "0 " + t + " HW_REF_TIMESTAMP 1040000001" &&
                msgs[i + 2] == "1 " + t + " TC 10:00:00:00" && msgs[i + 3] == "1 " + t + " OXTEL S00:" &&
                msgs[i + 4] == "1 " + t + " HW_REF_TIMESTAMP 1000000000";
    }
    EXPECT_TRUE(group) << ws->output().substr(0, 2000);

    // Pins 3 (output 3 routed from the main input) and 0 (input 0, the
    // server's test pattern or nothing).
    auto mrpc = s.matrix().rpc();
    ASSERT_TRUE(mrpc->call("VorlixMatrix.SetOutput", "(ii)", 3, kMainInput).ok);
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", 3, dsp_test::kOutInput, 3).ok);
    EXPECT_TRUE(s.wait_frame([](const recorded &r) {
        return r.pixel == kMainPixel && has_text(r, MATRIX_META_TC, "10:00:00:00") &&
               r.audio[8] == dsp_test::sample(1000, 0, 1);
    }));
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", -kMainInput, dsp_test::kOutInput,
                         -kAuxInput)
                    .ok);

    // The audio map.
    ASSERT_TRUE(rpc.call("VorlixDSP.SetAudioEmbed", "((iiiiiiii))", 8, 9, 16, 0, 1, 2, 3, 20).ok);
    ASSERT_TRUE(rpc.call("VorlixDSP.SetAudioEmbedEnable", "(i)", 1).ok);
    f = s.wait_frame([](const recorded &r) { return r.audio[2] == 0 && r.audio[0] != 1000; });
    ASSERT_TRUE(f);
    for (int k : {0, 1, 777, 1919}) {
        const int16_t *o = f->audio.data() + size_t(k) * 8;
        EXPECT_EQ(o[0], dsp_test::sample(5000, 0, k));
        EXPECT_EQ(o[1], dsp_test::sample(5000, 1, k));
        EXPECT_EQ(o[2], 0);
        for (int c = 3; c < 7; c++)
            EXPECT_EQ(o[c], dsp_test::sample(1000, c - 3, k)) << c;
        EXPECT_EQ(o[7], dsp_test::sample(1000, 0, k));
    }
    // Sample frames from 1,920 on keep the main audio.
    EXPECT_EQ(f->audio[size_t(1920) * 8 + 2], dsp_test::sample(1000, 2, 1920));
    ASSERT_TRUE(rpc.call("VorlixDSP.SetAudioEmbedEnable", "(i)", 0).ok);

    // Oxtel over TCP: two commands in one record; then a pending text that
    // is full waits whole for the next frame.
    int fd = vorlix_test::tcp_connect(s.oxtel_port);
    ASSERT_GE(fd, 0);
    const std::string two = "A1:B2:";
    ASSERT_EQ(write(fd, two.data(), two.size()), ssize_t(two.size()));
    f = s.wait_frame([&](const recorded &r) { return has_text(r, MATRIX_META_OXTEL, "A1:B2:"); });
    EXPECT_TRUE(f) << s.dsp->output();
    std::string big;
    std::vector<std::string> cmds;
    for (char c : {'X', 'Y', 'Z'}) {
        cmds.push_back(std::string(1, c) + std::string(1499, char(c + 32)));
        big += cmds.back() + ":";
    }
    int64_t from = f ? f->tick_count + 1 : s.tick();
    ASSERT_EQ(write(fd, big.data(), big.size()), ssize_t(big.size()));
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            for (auto &r : s.since(from))
                if (has_text(r, MATRIX_META_OXTEL, cmds[2] + ":"))
                    return true;
            return false;
        },
        10s));
    int seen = 0;
    for (auto &r : s.since(from))
        for (auto &t : dsp_test::texts_of(r, MATRIX_META_OXTEL)) {
            if (t == "S00:")
                continue;
            // Every piece is a whole command.
            size_t a = 0, b;
            while ((b = t.find(':', a)) != std::string::npos) {
                std::string piece = t.substr(a, b - a);
                EXPECT_TRUE(piece == cmds[0] || piece == cmds[1] || piece == cmds[2])
                    << piece.substr(0, 20) << " " << piece.size();
                seen++;
                a = b + 1;
            }
            EXPECT_EQ(a, t.size()) << "a cut command";
        }
    EXPECT_EQ(seen, 3);
    close(fd);

    // Fill/key: the output's alpha from the aux luma, colour from the main.
    ASSERT_TRUE(rpc.call("VorlixDSP.SetFillKeySyncEnable", "(i)", 1).ok);
    f = s.wait_frame([](const recorded &r) { return (r.pixel >> 48) == 32767; });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pixel & 0xFFFFFFFFFFFFull, kMainPixel & 0xFFFFFFFFFFFFull);
    EXPECT_TRUE(s.dsp->wait_for("main: HW_REF (1000000000, 1040000001), diff=-40000001ns", 5s));
    EXPECT_TRUE(s.dsp->wait_for("main: HW_REF_DIFF -40000001ns", 5s));

    // A missing auxiliary source keys with the blank frame (transparent);
    // a missing main source gives transparent black and silence.
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", -kMainInput, dsp_test::kOutInput, -7)
                    .ok);
    f = s.wait_frame([](const recorded &r) { return (r.pixel >> 48) == 0; });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pixel & 0xFFFFFFFFFFFFull, kMainPixel & 0xFFFFFFFFFFFFull);
    EXPECT_TRUE(s.dsp->wait_for("main: HW_REF (1000000000, none)", 5s));
    ASSERT_TRUE(rpc.call("VorlixDSP.SetFillKeySyncEnable", "(i)", 0).ok);
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", -8, dsp_test::kOutInput, -7).ok);
    f = s.wait_frame([](const recorded &r) { return r.pixel == kBlack; });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->audio[0], 0);
    EXPECT_TRUE(dsp_test::texts_of(*f, MATRIX_META_TC).empty());

    // A Latin-1 clip name reaches the clients as U+FFFD; they stay connected.
    main.meta.push_back({MATRIX_META_OBJECT_NAME, "caf\xE9"});
    main.meta[0].second = "10:00:00:0\xE9";
    s.set_source(0, main);
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", -kMainInput, dsp_test::kOutInput,
                         -kAuxInput)
                    .ok);
    ASSERT_TRUE(ws->wait_for(" OBJECT_NAME caf\\ufffd\"", 10s) ||
                ws->wait_for(" OBJECT_NAME caf\xEF\xBF\xBD\"", 1s))
        << ws->output().substr(ws->output().size() > 2000 ? ws->output().size() - 2000 : 0);
    EXPECT_EQ(ws->count("CLOSE"), 0);
    auto st = rpc.call("VorlixDSP.GetInputsState", "()");
    ASSERT_TRUE(st.ok) << st.fault_string;
    auto hist = dsp_test::string_arrays(st.value, "inputs_state");
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_EQ(hist[0][0], "10:00:00:0\xEF\xBF\xBD");
    EXPECT_EQ(hist[1][0], "11:11:11:11");

    // out 0: computed, not published; the output input stops changing.
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", -kMainInput, 0, -kAuxInput).ok);
    ASSERT_TRUE(s.matrix().wait_ticks(3));
    int64_t quiet = s.tick();
    ASSERT_TRUE(s.matrix().wait_ticks(5));
    int frame = -1;
    bool same = true;
    for (auto &r : s.since(quiet)) {
        if (frame >= 0 && r.frame != frame)
            same = false;
        frame = r.frame;
    }
    EXPECT_TRUE(same);

    // SIGTERM with idle WebSocket clients ends the DSP at once, and it
    // leaves no reference behind.
    pid_t pid = s.dsp->pid();
    auto t0 = std::chrono::steady_clock::now();
    s.dsp->signal(SIGTERM);
    auto status = s.dsp->wait_exit(10s);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 5s);
    EXPECT_NE(s.dsp->output().find("Bye!"), std::string::npos);
    matrix_segment *seg = s.matrix().segment();
    for (int i = 0; i < MATRIX_APPS; i++)
        EXPECT_NE(seg->apps[i].pid, int64_t(pid)) << "slot " << i;
}

TEST(DspFrames, LtcFromTheRing) {
    // Counts the LTC timecode frame by frame: a tick the recorder misses
    // makes a reused pool frame look latched twice. Run real-time, as on air.
    vorlix_test::realtime_best_effort();
    scenario s;
    source main;
    main.pixel = kMainPixel;
    main.meta = {{MATRIX_META_TC, "01:02:03:04"}};
    s.set_source(0, main);
    const std::string path = s.matrix().dir().key_file("ltc-a"),
                      path2 = s.matrix().dir().key_file("ltc-b");
    struct ring_cleanup {
        std::string a, b;
        ~ring_cleanup() {
            remove_ring(a);
            remove_ring(b);
        }
    } cleanup{path, path2};
    vorlix_test::process writer(LTC_WRITER_BIN, {"--path", path, "--start", "10:00:00:00"});
    ASSERT_TRUE(writer.start());
    ASSERT_TRUE(s.start()) << s.dsp->output();
    ASSERT_TRUE(writer.wait_for("origin_ns=", 10s)) << writer.output();
    int64_t origin = std::stoll(writer.output().substr(writer.output().find("origin_ns=") + 10));
    auto rpc = s.rpc();
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", -kMainInput, dsp_test::kOutInput,
                         -kAuxInput)
                    .ok);
    ASSERT_TRUE(rpc.call("VorlixDSP.SetLtcEmbed", "(is)", 0, path.c_str()).ok);
    ASSERT_TRUE(rpc.call("VorlixDSP.SetLtcEmbedEnable", "(i)", 1).ok);
    // The main timecode goes at once; the LTC one comes after 26 readings.
    auto f = s.wait_frame([](const recorded &r) {
        return !dsp_test::texts_of(r, MATRIX_META_TC).empty() &&
               dsp_test::texts_of(r, MATRIX_META_TC)[0].rfind("10:", 0) == 0;
    });
    ASSERT_TRUE(f) << s.dsp->output();
    EXPECT_TRUE(s.dsp->wait_for("main: ltc_ref_value=", 1s));
    // The recorder may miss frames on a loaded machine: wait for five.
    auto frames = s.since(f->tick_count);
    for (int i = 0; i < 40 && frames.size() < 5; i++) {
        ASSERT_TRUE(s.matrix().wait_ticks(5));
        frames = s.since(f->tick_count);
    }
    ASSERT_GE(frames.size(), 5u);
    auto frames_of = [](const recorded &r) {
        auto t = dsp_test::texts_of(r, MATRIX_META_TC);
        int h, m, sec, fr;
        if (t.size() != 1 || sscanf(t[0].c_str(), "%d:%d:%d:%d", &h, &m, &sec, &fr) != 4)
            return int64_t(-1);
        return ((int64_t(h) * 60 + m) * 60 + sec) * 25 + fr;
    };
    // The first one matches the writer within a frame: the DSP built it on
    // the frame tick before the one it was latched on.
    int64_t first = frames_of(frames[0]);
    int64_t expect = (frames[0].tick_time - 40000000 - origin) / 40000000;
    EXPECT_LE(std::llabs(first - expect), 1);
    // Then it counts one per frame the DSP built (a frame it built late is
    // latched twice on a loaded machine).
    int exact = 0;
    for (size_t i = 1; i < frames.size(); i++) {
        int64_t n = frames_of(frames[i]), d = n - frames_of(frames[i - 1]);
        int64_t ticks = (frames[i].tick_count - frames[i - 1].tick_count) >> s.matrix().interlaced();
        if (frames[i].frame == frames[i - 1].frame) {
            EXPECT_EQ(d, 0) << i;
        } else {
            EXPECT_GE(d, 1) << i;
            EXPECT_LE(d, ticks) << i;
            exact += d == 1 && ticks == 1;
        }
    }
    EXPECT_GT(exact, 0);

    // A path change to a writer that goes stale: one reset, then no
    // timecode while it is stale (it stops 20 readings later, too few to try again).
    vorlix_test::process stale(LTC_WRITER_BIN, {"--path", path2, "--start", "05:00:00:00",
                                                "--count", "50", "--stale-after", "30",
                                                "--stale-us", "2000000"});
    ASSERT_TRUE(stale.start());
    ASSERT_TRUE(stale.wait_for("origin_ns=", 10s));
    ASSERT_TRUE(rpc.call("VorlixDSP.SetLtcEmbed", "(is)", 0, path2.c_str()).ok);
    ASSERT_TRUE(s.dsp->wait_for("main: resetting history len", 10s)) << s.dsp->output();
    ASSERT_TRUE(stale.wait_exit(10s));
    ASSERT_TRUE(s.matrix().wait_ticks(30));
    EXPECT_EQ(s.dsp->count("main: resetting history len"), 1);
    int64_t now = s.tick();
    ASSERT_TRUE(s.matrix().wait_ticks(5));
    for (auto &r : s.since(now))
        EXPECT_TRUE(dsp_test::texts_of(r, MATRIX_META_TC).empty());

    // The matrix's own path names the matrix segment: refused, logged once.
    ASSERT_TRUE(rpc.call("VorlixDSP.SetLtcEmbed", "(is)", 0, s.matrix().matrix_path().c_str()).ok);
    ASSERT_TRUE(s.dsp->wait_for("not an LTC ring segment", 10s));
    ASSERT_TRUE(s.matrix().wait_ticks(10));
    EXPECT_EQ(s.dsp->count("not an LTC ring segment"), 1);
    writer.stop();
}

TEST(DspFrames, NothingIsKeyedOnBgra) {
    scenario s({}, true);
    source main;
    main.pixel = 0x11223344; // bgra word with alpha 0x11
    source aux;
    aux.pixel = 0xFFFFFFFF;
    s.set_source(0, main);
    s.set_source(1, aux);
    ASSERT_TRUE(s.start()) << s.dsp->output();
    auto rpc = s.rpc();
    ASSERT_TRUE(rpc.call("VorlixDSP.SetFillKeySyncEnable", "(i)", 1).ok);
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", -kMainInput, dsp_test::kOutInput,
                         -kAuxInput)
                    .ok);
    auto f = s.wait_frame([](const recorded &r) { return r.pixel == 0x11223344; });
    EXPECT_TRUE(f) << s.dsp->output();
    // The blank frame of a bgra matrix is zero.
    ASSERT_TRUE(rpc.call("VorlixDSP.SetConnections", "(iii)", -9, dsp_test::kOutInput, -9).ok);
    EXPECT_TRUE(s.wait_frame([](const recorded &r) { return r.pixel == 0; }));
}

} // namespace
