// VorlixFlash with the test plug-in drawing its scene on a real matrix: the
// matrix input carries the plug-in's colours exactly and upright, the
// counter bar moves frame by frame (woven from two fields on an interlaced
// mode), a reload keeps the context and the drawing, and nothing is held
// after the stop.
#include <gtest/gtest.h>

#include <signal.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/picture/cuda_pix_conv.h"
#include "flash_test_host.h"
#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"

namespace {

using namespace std::chrono_literals;
using flash_test::host;

constexpr int kInput = 4;
constexpr uint32_t kColour = 0xFF2040C0;

struct render_case {
    const char *label;
    const char *mode;
    bool bgra;
};

// Lines of the trace that start with prefix, without it.
std::vector<std::string> trace_values(const std::string &trace, const std::string &prefix) {
    std::vector<std::string> v;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            v.push_back(line.substr(prefix.size()));
    return v;
}

class FlashRender : public ::testing::TestWithParam<render_case> {};

TEST_P(FlashRender, MatrixCarriesThePluginsPicture) {
    auto opts = vorlix_test::matrix_options().with_mode(GetParam().mode).with_pool(10);
    if (GetParam().bgra)
        opts.with_bgra();
    vorlix_test::matrix_fixture m(opts);
    host h;
    vorlix_test::write_file(h.template_path("empty.png"), "colour=FF2040C0\ndraw=counter\n");
    ASSERT_TRUE(h.start(m.matrix_path(), {"--input-idx=" + std::to_string(kInput)}));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(h.wait_trace("swap 10", 60s)) << h.output();

    const int w = m.width(), ht = m.height();
    const bool yuva = !GetParam().bgra, interlaced = m.interlaced() != 0;
    auto word = [&](uint32_t argb) -> uint64_t { return yuva ? pix_conv_bgra_to_yuva(argb) : argb; };
    auto pixel = [&](const vorlix_test::matrix_frame_copy &f, int x, int y) -> uint64_t {
        return yuva ? f.pixel_yuva(x, y) : f.pixel_bgra(x, y);
    };
    const uint64_t white = word(0xFFFFFFFF), back = word(kColour);
    // The slot of the counter bar on row y, or -1 when the row is not one
    // background with one bar of 1/16 of the width.
    auto bar_slot = [&](const vorlix_test::matrix_frame_copy &f, int y) {
        int slot = -1;
        for (int s = 0; s < 16; s++) {
            const int x0 = s * w / 16, x1 = (s + 1) * w / 16;
            const uint64_t p = pixel(f, x0, y);
            if (p != pixel(f, x1 - 1, y) || (p != white && p != back))
                return -1;
            if (p == white) {
                if (slot >= 0)
                    return -1;
                slot = s;
            }
        }
        return slot;
    };
    // Band over the top eighth, background below it and at the bottom, in
    // every field: the picture is upright and its colours exact.
    auto scene_ok = [&](const vorlix_test::matrix_frame_copy &f) {
        for (int y : {0, 1, ht / 8 - 2, ht / 8 - 1})
            for (int x : {0, w / 2, w - 1})
                if (pixel(f, x, y) != white)
                    return false;
        for (int y : {ht / 8, ht / 8 + 1, ht - 2, ht - 1})
            for (int x : {0, w - 1})
                if (pixel(f, x, y) != back)
                    return false;
        return true;
    };

    std::set<int> slots;
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            auto f = m.fetch_input(kInput);
            if (!f || !scene_ok(*f))
                return false;
            for (int16_t s : f->audio)
                if (s != 0)
                    return false;
            const int even = bar_slot(*f, ht / 2), odd = bar_slot(*f, ht / 2 + 1);
            if (even < 0 || odd < 0)
                return false;
            // Progressive: one picture. Interlaced: the odd rows come from
            // the frame drawn for the next field (or the same one repeated).
            EXPECT_TRUE(interlaced ? (odd == even || odd == (even + 1) % 16) : odd == even)
                << even << " " << odd;
            slots.insert(even);
            return slots.size() >= 3;
        },
        30s))
        << "slots seen: " << slots.size();

    // A reload: a new instance gets the same context and keeps drawing.
    const auto ids = trace_values(h.trace(), "graphics ");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_NE(ids[0], "0");
    ASSERT_TRUE(h.proc().signal(SIGHUP));
    ASSERT_TRUE(h.wait_trace("destroy", 20s)) << h.trace();
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] { return trace_values(h.trace(), "graphics ").size() == 2; }, 20s));
    EXPECT_EQ(trace_values(h.trace(), "graphics ")[1], ids[0]);
    const std::string trace = h.trace();
    const size_t second = trace.rfind("graphics ");
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] { return h.trace().find("swap 5\n", second) != std::string::npos; }, 30s));

    ASSERT_TRUE(h.proc().signal(SIGINT));
    EXPECT_EQ(h.proc().wait_exit(30s), std::optional<int>(0)) << h.output();
    EXPECT_NE(h.output().rfind("Bye"), std::string::npos);
    EXPECT_EQ(h.trace_count("offthread"), 0);
    EXPECT_EQ(h.trace_count("scene failed"), 0);
    EXPECT_NE(h.output().find("Unknow attr 0x00007777"), std::string::npos);
    // The player holds no frame once it has gone.
    const pid_t pid = h.proc().pid();
    for (const matrix_app &a : m.segment()->apps)
        EXPECT_EQ(a.pid == pid ? a.cnt : 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FlashRender,
                         ::testing::Values(render_case{"p1080_yuva", "1080p25", false},
                                           render_case{"p1080_bgra", "1080p25", true},
                                           render_case{"pal_yuva", "pal", false}),
                         [](const auto &i) { return std::string(i.param.label); });

} // namespace
