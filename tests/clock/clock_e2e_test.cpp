// VorlixClock against real VorlixMatrix servers: the digital box clipped to
// the picture on pal and 1080p25, transparent elsewhere; the analogue dial
// converted on yuva and copied on bgra; one new frame per second, held in
// between; silence and no metadata; --PRV 0 refused by the matrix; the
// server without methods; the state files written once, no directory made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"

using namespace std::chrono_literals;
using namespace vorlix_test;

namespace {

constexpr uint64_t kClear = 0x0000800080001000ull, kOpaqueBlack = 0xFFFF800080001000ull;

struct clock_run {
    int port = free_tcp_port();
    std::unique_ptr<process> proc;
    clock_run(const matrix_fixture &m, const std::string &name, std::vector<std::string> extra) {
        std::vector<std::string> args{"--matrix=" + m.matrix_path(), "--port=" + std::to_string(port),
                                      "--log-file-name=" + m.dir().file(name + ".log")};
        args.insert(args.end(), extra.begin(), extra.end());
        proc = std::make_unique<process>(VORLIX_CLOCK_BIN, args,
                                         std::vector<std::pair<std::string, std::string>>{},
                                         m.dir().file(name + ".out"));
    }
};

// The first frame on the input that the clock drew (an input starts on the
// matrix's own transparent frame): one whose pixel (x, y) is opaque.
std::optional<matrix_frame_copy> wait_input(const matrix_fixture &m, int input, int x = 0,
                                            int y = 300) {
    std::optional<matrix_frame_copy> f;
    if (!wait_until(
            [&] {
                f = m.fetch_input(input);
                if (!f)
                    return false;
                const int px = std::min(x, f->width - 1);
                return f->pixel_format == 1 ? f->pixel_yuva(px, y) >> 48 == 0xFFFF
                                            : f->pixel_bgra(px, y) >> 24 == 0xFF;
            },
            40s))
        return std::nullopt;
    return f;
}

void expect_silent(const matrix_frame_copy &f) {
    EXPECT_TRUE(std::all_of(f.audio.begin(), f.audio.end(), [](int16_t s) { return s == 0; }));
    EXPECT_TRUE(f.meta.empty());
}

// The digital box: rows above 300 transparent, the 2-pixel black border
// from line 300, cut at the left and right edges and, when it runs past it,
// at the bottom.
void expect_digital(const matrix_frame_copy &f, bool cut_at_bottom) {
    const int w = f.width, h = f.height, x = std::min(960, w - 1);
    EXPECT_EQ(f.pixel_yuva(0, 0), kClear);
    EXPECT_EQ(f.pixel_yuva(x, 299), kClear);
    EXPECT_EQ(f.pixel_yuva(x, 300), kOpaqueBlack);
    EXPECT_EQ(f.pixel_yuva(x, 301), kOpaqueBlack);
    EXPECT_EQ(f.pixel_yuva(w - 1, 300), kOpaqueBlack); // cut at the right edge
    EXPECT_EQ(f.pixel_yuva(0, 300), kOpaqueBlack);     // and at the left
    int last = 300;
    while (last + 1 < h && f.pixel_yuva(x, last + 1) >> 48 == 0xFFFF)
        ++last;
    if (cut_at_bottom) {
        EXPECT_EQ(last, h - 1);
    } else {
        // The bottom border, then transparent again.
        ASSERT_LT(last, h - 1);
        EXPECT_EQ(f.pixel_yuva(x, last), kOpaqueBlack);
        EXPECT_EQ(f.pixel_yuva(x, last - 1), kOpaqueBlack);
        EXPECT_EQ(f.pixel_yuva(x, last + 1), kClear);
        EXPECT_GT(last, 500); // a 460-point text
    }
    expect_silent(f);
}

// Frames published on the input during about three seconds: one per second.
void expect_once_per_second(const matrix_fixture &m, int input) {
    std::vector<int> seen;
    const auto end = std::chrono::steady_clock::now() + 3s;
    int ticks = 0;
    while (std::chrono::steady_clock::now() < end) {
        m.wait_frame_tick();
        ++ticks;
        const int f = m.input_latched(input);
        if (seen.empty() || seen.back() != f)
            seen.push_back(f);
    }
    EXPECT_GE(seen.size(), 3u);
    EXPECT_LE(seen.size(), 5u);
    EXPECT_GT(ticks, int(seen.size()) * 4); // held between the seconds
}

TEST(ClockProgram, PalDigitalAnalogueAndState) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(12));
    ASSERT_TRUE(m.start());
    const std::string state = m.dir().file("clock-state"), missing = m.dir().file("no-such-dir");
    std::filesystem::create_directories(state);
    clock_run digital(m, "digital", {"--PRV=5", "--state-save=" + state, "--font=Courier"});
    clock_run analogue(m, "analogue", {"--PRV=6", "--analogue", "--analogue",
                                       "--state-save=" + missing});
    clock_run zero(m, "zero", {});
    for (auto *c : {&digital, &analogue, &zero})
        ASSERT_TRUE(c->proc->start());

    auto f = wait_input(m, 5, 960, 300);
    ASSERT_TRUE(f) << digital.proc->output();
    expect_digital(*f, true);

    auto a = wait_input(m, 6, 0, 0);
    ASSERT_TRUE(a) << analogue.proc->output();
    EXPECT_EQ(a->pixel_yuva(0, 0), kOpaqueBlack);
    const uint64_t centre = a->pixel_yuva(a->width / 2, a->height / 2);
    EXPECT_EQ(centre >> 48, 0xFFFFu);
    EXPECT_GT((centre >> 32) & 0xFFFF, 0x8000u); // red: Cr above neutral
    expect_silent(*a);
    EXPECT_TRUE(analogue.proc->wait_for("loop: buf_host=", 5s));
    EXPECT_TRUE(analogue.proc->wait_for("loop: stride=2880", 5s));

    expect_once_per_second(m, 5);
    expect_once_per_second(m, 6);

    // Without --PRV the matrix refuses input 0, every second.
    EXPECT_TRUE(zero.proc->wait_for("input 0 writable only by matrix", 10s, 2)) << zero.proc->output();

    // The server answers every call with the default fault.
    auto r = rpc_client(digital.port).call("VorlixClock.GetTally", "()");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.fault_string.find("not bypassed"), std::string::npos) << r.fault_string;

    // The state files are written once; no directory is made.
    ASSERT_TRUE(wait_until([&] { return read_file(state + "/connections").size() == 20; }, 10s));
    EXPECT_EQ(read_file(state + "/connections"), std::string(20, '\0'));
    EXPECT_EQ(read_file(state + "/state").size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(missing));

    for (auto *c : {&digital, &analogue, &zero}) {
        EXPECT_EQ(c->proc->stop(20s), 0) << c->proc->output();
        EXPECT_EQ(c->proc->count("sighandler"), 0); // the quiet handlers
        EXPECT_NE(c->proc->output().find("Bye!"), std::string::npos);
    }
}

TEST(ClockProgram, HdDigitalClipped) {
    matrix_fixture m(matrix_options().with_mode("1080p25").with_pool(6));
    ASSERT_TRUE(m.start());
    clock_run digital(m, "digital", {"--PRV=7"});
    ASSERT_TRUE(digital.proc->start());
    auto f = wait_input(m, 7, 960, 300);
    ASSERT_TRUE(f) << digital.proc->output();
    expect_digital(*f, false);
    expect_once_per_second(m, 7);
    EXPECT_EQ(digital.proc->stop(20s), 0) << digital.proc->output();
}

TEST(ClockProgram, BgraAnalogueCopied) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(6).with_bgra());
    ASSERT_TRUE(m.start());
    clock_run analogue(m, "analogue", {"--PRV=8", "--analogue"});
    clock_run digital(m, "digital", {"--PRV=9"});
    ASSERT_TRUE(analogue.proc->start());
    ASSERT_TRUE(digital.proc->start());
    auto a = wait_input(m, 8, 0, 0);
    ASSERT_TRUE(a) << analogue.proc->output();
    EXPECT_EQ(a->pixel_bgra(0, 0), 0xFF000000u);
    EXPECT_EQ(a->pixel_bgra(a->width / 2, a->height / 2), 0xFF660000u);
    expect_silent(*a);
    auto d = wait_input(m, 9, 960, 300);
    ASSERT_TRUE(d) << digital.proc->output();
    EXPECT_EQ(d->pixel_bgra(0, 0), 0u);
    EXPECT_EQ(d->pixel_bgra(d->width - 1, 300), 0xFF000000u);
    EXPECT_EQ(d->pixel_bgra(d->width - 1, 299), 0u);
    for (auto *c : {&analogue, &digital})
        EXPECT_EQ(c->proc->stop(20s), 0) << c->proc->output();
}

} // namespace
