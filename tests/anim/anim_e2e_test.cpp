// VorlixAnim end to end: a private matrix, clips the test makes, Oxtel
// commands over TCP and embedded in frames, results read back as pixels.
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "matrix/client/matrix_segment.h"
#include "tests/anim/clips.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/tcp_peer.h"

using namespace vorlix_test;
using namespace anim_test;
using namespace std::chrono_literals;

namespace {

constexpr int kPin = 3;       // the player's input
constexpr int kOxtInput = 5;  // frames with embedded commands
constexpr int kOxtOutput = 4; // routed from kOxtInput
// In the layout of word(): alpha 0, Cr and Cb at 0x8000, luma 16 << 8.
constexpr uint64_t kBlack = 0x0000800080001000ull;

// A 4:2:0 frame (yuv420p) from functions of the pixel position.
std::vector<uint8_t> yuv420(int w, int h, const std::function<uint8_t(int, int)> &Y,
                            const std::function<uint8_t(int, int)> &U,
                            const std::function<uint8_t(int, int)> &V) {
    // Full luma plus two quarter-size planes, so w and h must be even. U and V are called with
    // positions in their own half-size planes, not with picture pixels.
    std::vector<uint8_t> f(size_t(w) * h * 3 / 2);
    uint8_t *y = f.data(), *u = y + size_t(w) * h, *v = u + size_t(w / 2) * (h / 2);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            y[size_t(j) * w + i] = Y(i, j);
    for (int j = 0; j < h / 2; j++)
        for (int i = 0; i < w / 2; i++) {
            u[size_t(j) * (w / 2) + i] = U(i, j);
            v[size_t(j) * (w / 2) + i] = V(i, j);
        }
    return f;
}

// Stays within 16..215 and steps by 7 per pixel and 3 per line, so a picture shifted by one pixel
// or one line does not match.
uint8_t busy_y(int x, int y) {
    return uint8_t(16 + (x * 7 + y * 3) % 200);
}
uint8_t busy_u(int x, int y) {
    return uint8_t(64 + (x + 2 * y) % 100);
}
uint8_t busy_v(int x, int y) {
    return uint8_t(100 + (3 * x + y) % 90);
}
// The matte: three bands of levels 16, 235 and 126 across the picture.
uint8_t matte_y(int x, int w) {
    return x < w / 3 ? 16 : x < 2 * w / 3 ? 235 : 126;
}

// Maps video-range luma to 16-bit alpha and clamps what lies outside: 16 gives 0, 235 gives 65535,
// 126 gives 110 * 65535 / 219 = 32917, and 10 gives 0 instead of a wrapped negative.
uint32_t alpha_of(int m) {
    const int64_t a = (int64_t(m) - 16) * 65535 / (235 - 16);
    return uint32_t(a < 0 ? 0 : a > 65535 ? 65535 : a);
}

uint64_t word(uint32_t y, uint32_t cb, uint32_t cr, uint32_t a) {
    return uint64_t(a) << 48 | uint64_t(cr) << 32 | uint64_t(cb) << 16 | y;
}

// How a clip packs its picture: matte has the matte below the picture at double height, fields has
// the two fields side by side at double width, fields_matte combines both.
enum class layout { plain, matte, fields, fields_matte };

// What the player makes of ffmpeg's NV12 decode (w x h, pitch w) on a
// W x H matrix.
uint64_t expected(layout l, const std::string &nv12, int w, int h, int W, int H, int x, int y) {
    const auto *Y = reinterpret_cast<const uint8_t *>(nv12.data());
    const uint8_t *UV = Y + size_t(w) * h;
    auto luma = [&](int line, int off) { return uint32_t(Y[size_t(line) * w + off]); };
    // One Cb, Cr pair serves two pixels, so x is rounded down to even; c picks Cb (0) or Cr (1).
    auto chroma = [&](int line, int off, int c) {
        return uint32_t(UV[size_t(line) * w + off + 2 * (x / 2) + c]);
    };
    if (l == layout::plain || l == layout::matte) {
        const uint32_t a = l == layout::matte ? alpha_of(int(luma(H + y, x))) : 0xFFFF;
        // 8-bit samples become the high byte of 16-bit ones, 235 turning into 0xEB00. Each chroma
        // line serves two picture lines, without interpolation.
        return word(luma(y, x) << 8, chroma(y / 2, 0, 0) << 8, chroma(y / 2, 0, 1) << 8, a);
    }
    const int f = y & 1, line = y >> 1;
    const uint32_t a = l == layout::fields_matte ? alpha_of(int(luma(H / 2 + line, f * W + x))) : 0xFFFF;
    return word(luma(line, f * W + x) << 8, chroma(y / 4, f * W, 0) << 8,
                chroma(y / 4, f * W, 1) << 8, a);
}

struct anim_scenario {
    explicit anim_scenario(matrix_options mo) : m(std::move(mo)) {}
    // True means that the player process was started, not that it is ready; tests then wait for a
    // log line or a frame.
    bool start(std::vector<std::string> extra, std::vector<std::pair<std::string, std::string>> env = {}) {
        if (!m.start())
            return false;
        auto rpc = m.rpc();
        // Retried, because the matrix may not answer yet. The route has to stand before the player
        // starts, so that frames published on kOxtInput reach the output it reads.
        if (!wait_until(
                [&] {
                    return rpc->call("VorlixMatrix.SetOutput", "(ii)", kOxtOutput, kOxtInput).ok;
                },
                10s))
            return false;
        std::vector<std::string> a{"--matrix=" + m.matrix_path(),
                                   "--matrix-input-pin=" + std::to_string(kPin),
                                   "--log-file-name=" + m.dir().file("anim.log")};
        a.insert(a.end(), extra.begin(), extra.end());
        p = std::make_unique<process>(ANIM_BIN, a, env, m.dir().file("anim.out"));
        return p->start();
    }
    std::string log() const { return read_file(m.dir().file("anim.log")); }
    bool logged(const std::string &line, std::chrono::milliseconds t = 10s) {
        return wait_until([&] { return log().find(line) != std::string::npos; }, t);
    }
    // Polls the player's input until check accepts a frame. For the failure message, why keeps the
    // last reason given by check, or "no frame" if none could be fetched.
    bool wait_output(const std::function<bool(const matrix_frame_copy &, std::string &)> &check,
                     std::chrono::milliseconds timeout = 10s) {
        why = "no frame";
        return wait_until(
            [&] {
                auto f = m.fetch_input(kPin);
                if (!f)
                    return false;
                why.clear();
                return check(*f, why);
            },
            timeout);
    }
    // Publishes one frame on kOxtInput, with the payload as Oxtel metadata or, if it is empty,
    // with none, then gives back its own pool reference. It returns void because the ASSERT macros
    // need that.
    void publish_commands(const std::string &payload) {
        const int f = m.pool_frame();
        ASSERT_GE(f, 0);
        if (!payload.empty()) {
            ASSERT_TRUE(m.add_meta(f, MATRIX_META_OXTEL, payload));
        }
        ASSERT_EQ(m.publish(kOxtInput, f), 0);
        m.release(f);
    }
    // Declared before p and so destroyed after it: the player goes before its matrix.
    matrix_fixture m;
    std::unique_ptr<process> p;
    std::string why;
};

bool all_pixels(const matrix_frame_copy &f, const std::function<uint64_t(int, int)> &want,
                std::string &why) {
    for (int y = 0; y < f.height; y++)
        for (int x = 0; x < f.width; x++)
            if (f.pixel_yuva(x, y) != want(x, y)) {
                char b[128];
                snprintf(b, sizeof b, "pixel (%d, %d) = %016llx, want %016llx", x, y,
                         (unsigned long long)f.pixel_yuva(x, y), (unsigned long long)want(x, y));
                why = b;
                return false;
            }
    return true;
}

bool silent(const matrix_frame_copy &f, std::string &why) {
    for (int16_t s : f.audio)
        if (s != 0) {
            why = "audio not silent";
            return false;
        }
    return true;
}

} // namespace

// One player runs through the whole test, so each step starts from the clip and play state that
// the step before it left; the order of the steps matters.
TEST(AnimPlayer, LayoutsCommandsAndPlayback) {
    temp_dir root, other;
    const int W = 720, H = 576;
    struct clip {
        const char *name;
        layout l;
        int w, h;
    } clips[] = {{"plain.mp4", layout::plain, W, H},
                 {"matte.mp4", layout::matte, W, 2 * H},
                 {"fields.mp4", layout::fields, 2 * W, H / 2},
                 {"fields_matte.mp4", layout::fields_matte, 2 * W, H}};
    for (const clip &c : clips) {
        std::vector<std::vector<uint8_t>> frames;
        for (int n = 0; n < 3; n++) {
            // First line of the matte: 576 for matte, 288 for fields_matte, and past the end for
            // clips without one.
            const int split = c.l == layout::matte ? H : c.l == layout::fields_matte ? H / 2 : c.h;
            // The pattern moves by one with n, so a later frame does not match ref[0]. Chroma
            // stays busy in the matte area, where it must have no effect on the output.
            frames.push_back(yuv420(
                c.w, c.h,
                [&](int x, int y) {
                    // x % W gives each field's half its own three bands.
                    return y < split ? uint8_t(busy_y(x + n, y))
                                     : matte_y(c.l == layout::fields_matte ? x % W : x, W);
                },
                [&](int x, int y) { return busy_u(x + n, y); },
                [&](int x, int y) { return busy_v(x, y + n); }));
        }
        ASSERT_TRUE(make_raw_clip(root.file(c.name), c.w, c.h, frames)) << c.name;
    }
    std::vector<std::vector<uint8_t>> flat;
    // Each frame has one flat luma level, 16 + 7 * n, so a single pixel tells which frame is
    // shown: 16 is the first and 219 the last of the 30.
    for (int n = 0; n < 30; n++)
        flat.push_back(yuv420(
            W, H, [n](int, int) { return uint8_t(16 + 7 * n); }, [](int, int) { return uint8_t(128); },
            [](int, int) { return uint8_t(128); }));
    // Lies outside --root, to be loaded by its absolute name.
    ASSERT_TRUE(make_raw_clip(other.file("flat.mp4"), W, H, flat));
    ASSERT_TRUE(make_clip(root.file("big.mp4"), "testsrc2=size=1280x720:rate=25:duration=0.2",
                          "-c:v libx264 -pix_fmt yuv420p"));
    ASSERT_TRUE(make_clip(root.file("deep.mkv"), "testsrc2=size=720x576:rate=25:duration=0.2",
                          "-c:v libx264 -pix_fmt yuv420p10le"));

    anim_scenario s(matrix_options().with_mode("pal").with_pool(10));
    const int ox = free_tcp_port();
    ASSERT_TRUE(s.start({"--oxtel-port=" + std::to_string(ox), "--oxtel-layer=0",
                         "--root=" + root.path(),
                         "--matrix-output-pin=" + std::to_string(kOxtOutput)}));
    // The player must be in its main loop before the test connects to its port.
    ASSERT_TRUE(s.logged("main: entering main loop...", 30s)) << s.log();
    tcp_peer peer(ox);
    ASSERT_TRUE(peer.ok());

    // The black frame, silent, before anything is loaded.
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return all_pixels(f, [](int, int) { return kBlack; }, why) && silent(f, why);
    })) << s.why;

    // The four layouts, each held on its first frame.
    for (const clip &c : clips) {
        SCOPED_TRACE(c.name);
        const auto ref = reference_nv12(root.file(c.name), c.w, c.h);
        ASSERT_EQ(ref.size(), 3u);
        ASSERT_TRUE(peer.send(std::string("R00") + c.name + ":"));
        EXPECT_TRUE(s.wait_output([&](const matrix_frame_copy &f, std::string &why) {
            return all_pixels(
                       f, [&](int x, int y) { return expected(c.l, ref[0], c.w, c.h, W, H, x, y); },
                       why) &&
                   silent(f, why);
        })) << s.why;
    }
    // The matte levels: 16 transparent, 235 opaque, 126 about half.
    {
        auto f = s.m.fetch_input(kPin);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->pixel_yuva(10, 10) >> 48, 0u);
        EXPECT_EQ(f->pixel_yuva(W / 2, 10) >> 48, 65535u);
        EXPECT_NEAR(double(f->pixel_yuva(W - 10, 11) >> 48), 32768.0, 400.0);
    }
    // Sizes and formats the player does not take: logged, the input keeps its frame.
    ASSERT_TRUE(peer.send("R00big.mp4:"));
    EXPECT_TRUE(s.logged("loop: frame width=1280, height=720 not supported"));
    ASSERT_TRUE(peer.send("R00deep.mkv:"));
    EXPECT_TRUE(s.logged("loop: hw_frame->sw_format=[p010le] not supported"));
    // Another layer is refused.
    ASSERT_TRUE(peer.send("R01plain.mp4:"));
    EXPECT_TRUE(s.logged("_LoadImage: layer=[1] != oxtel.layer=[0]"));

    // An absolute name, held, started, stopped, started, ended on its last frame.
    const auto flat_y = [&](const matrix_frame_copy &f) { return int(f.pixel_yuva(5, 5) & 0xFFFF) >> 8; };
    ASSERT_TRUE(peer.send("R00" + other.file("flat.mp4") + ":"));
    EXPECT_TRUE(s.wait_output([&](const matrix_frame_copy &f, std::string &) { return flat_y(f) == 16; }));
    ASSERT_TRUE(s.m.wait_ticks(6));
    EXPECT_EQ(flat_y(*s.m.fetch_input(kPin)), 16);
    ASSERT_TRUE(peer.send("S00:"));
    // Asks for frame 5 or later, not for an exact one, since polling can miss frames during play.
    EXPECT_TRUE(s.wait_output([&](const matrix_frame_copy &f, std::string &) { return flat_y(f) >= 16 + 7 * 5; }));
    ASSERT_TRUE(peer.send("S100:"));
    EXPECT_TRUE(s.logged("_StopAnimation: layer=[0]"));
    ASSERT_TRUE(s.m.wait_ticks(4));
    // Read four ticks after the stop was logged, so that frames already on their way have passed.
    // It must be below the last level, or a clip that simply ran out would pass for a stopped one.
    const int stopped = flat_y(*s.m.fetch_input(kPin));
    EXPECT_LT(stopped, 16 + 7 * 29);
    ASSERT_TRUE(s.m.wait_ticks(8));
    EXPECT_EQ(flat_y(*s.m.fetch_input(kPin)), stopped);
    // Embedded: StartAnimation in a frame of the output pin.
    s.publish_commands("S00:");
    EXPECT_TRUE(s.logged("[S00], r=3"));
    // Takes the place of the frame that carried the command.
    s.publish_commands("");
    EXPECT_TRUE(s.wait_output([&](const matrix_frame_copy &f, std::string &) { return flat_y(f) == 16 + 7 * 29; }));
    // Eight ticks later the last frame is still there: the clip neither loops nor turns black at
    // its end.
    ASSERT_TRUE(s.m.wait_ticks(8));
    EXPECT_EQ(flat_y(*s.m.fetch_input(kPin)), 16 + 7 * 29);

    // A tick while every pool frame is held: nothing is published, nothing breaks.
    ASSERT_TRUE(peer.send("R00plain.mp4:"));
    ASSERT_TRUE(s.logged("loaded animation [" + root.file("plain.mp4") + "]"));
    std::vector<int> held;
    // Takes frames until the pool answers with a negative result, which leaves none for the
    // player's ticks.
    for (int f; (f = s.m.pool_frame()) >= 0;)
        held.push_back(f);
    ASSERT_TRUE(s.m.wait_ticks(8));
    EXPECT_TRUE(s.p->running());
    // Given back so that the player can publish again in the steps below.
    for (int f : held)
        s.m.release(f);

    // EraseStore for any layer: back to the black frame.
    ASSERT_TRUE(peer.send("A5:"));
    EXPECT_TRUE(s.wait_output([](const matrix_frame_copy &f, std::string &why) {
        return all_pixels(f, [](int, int) { return kBlack; }, why);
    })) << s.why;
    // A relative name embedded in a frame is read from --root.
    s.publish_commands("R00plain.mp4:");
    EXPECT_TRUE(s.logged("_LoadImage: layer=[0], file=[plain.mp4]"));
    s.publish_commands("");

    ASSERT_TRUE(s.p->signal(SIGHUP));
    EXPECT_EQ(s.p->wait_exit(15s), 0) << s.log();
    EXPECT_TRUE(s.logged("main: exited from main loop"));
    EXPECT_TRUE(s.logged("Bye!"));
}

TEST(AnimPlayer, BgraMatrixIsRefused) {
    anim_scenario s(matrix_options().with_mode("pal").with_pool(6).with_bgra());
    // This succeeds because the process does start; the refusal shows in its exit status.
    ASSERT_TRUE(s.start({}));
    const auto status = s.p->wait_exit(40s);
    // Empty if the player was still running after 40 s, so it is checked before it is read.
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_TRUE(s.logged("main: the matrix is not 16-bit YUVA (pixel_format=0), refused"));
}

TEST(AnimPlayer, WithoutADecoderDeviceTheBlackFrameRuns) {
    anim_scenario s(matrix_options().with_mode("pal").with_pool(6));
    // The variable is passed to the player process, whose decoder then fails to open its device;
    // the player must go on and publish black rather than exit.
    ASSERT_TRUE(s.start({}, {{"VORLIX_HWDEC_FAIL", "1"}}));
    EXPECT_TRUE(s.logged("decoder_init: av_hwdevice_ctx_create failed", 10s));
    EXPECT_TRUE(s.wait_output(
        [](const matrix_frame_copy &f, std::string &why) {
            return all_pixels(f, [](int, int) { return kBlack; }, why);
        },
        30s))
        << s.why;
    ASSERT_TRUE(s.p->signal(SIGTERM));
    EXPECT_EQ(s.p->wait_exit(15s), 0);
    EXPECT_TRUE(s.logged("sighandler: [" + std::to_string(s.p->pid()) + "] catched 15"));
    EXPECT_TRUE(s.logged("Bye!"));
}
