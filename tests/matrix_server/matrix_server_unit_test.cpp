// Arithmetic of the matrix server that needs no running program: tick
// periods and scheduling, the latch on a private segment, pattern lines,
// label cuts, the mode table and the embedded pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "matrix/client/vorlix_matrix.h"
#include "matrix/server/matrix_clock.h"
#include "matrix/server/matrix_ctl.h"
#include "matrix/server/matrix_server.h"
#include "matrix/server/test_pattern.h"
#include "matrix/server/test_pictures.h"

namespace {

// Packs four 16-bit components into one pixel word: alpha on top, then Cr, Cb and Y at the bottom,
// so yuva(0x1000, 0x8000, 0x8000) is 0xFFFF800080001000. Nothing is masked, so a component above
// 0xFFFF would spill into its neighbour.
uint64_t yuva(uint64_t y, uint64_t cb, uint64_t cr, uint64_t a = 0xFFFF) {
    return a << 48 | cr << 32 | cb << 16 | y;
}

TEST(MatrixClock, TickPeriodOfEveryMode) {
    struct row {
        const char *mode;
        int64_t period;
    };
    // Periods are whole nanoseconds, rounded down: 50 ticks a second give 1,000,000,000 / 50 =
    // 20,000,000, and 60000/1001 a second gives 16,683,333.33, kept as 16,683,333.
    const row rows[] = {{"2160p50", 20000000},  {"1080p25", 40000000}, {"1080p50", 20000000},
                        {"pal_wide", 20000000}, {"pal", 20000000},     {"ntsc_hd", 16683333}};
    for (const row &r : rows) {
        const matrix_mode *m = matrix_mode_find(r.mode);
        ASSERT_NE(m, nullptr) << r.mode;
        EXPECT_EQ(matrix_tick_period(m->rate_num, m->rate_den, m->interlaced), r.period) << r.mode;
    }
    // The default format: 1080i25.
    instance inst{};
    matrix_instance_defaults(&inst);
    // 25 frames a second alone would give 40,000,000 ns. The interlaced flag halves that, so the
    // clock ticks once per field.
    EXPECT_EQ(matrix_tick_period(inst.rate_num, inst.rate_den, inst.interlaced), 20000000);
}

TEST(MatrixClock, ModeNamesIgnoreCase) {
    ASSERT_NE(matrix_mode_find("PAL"), nullptr);
    // par_num tells the two PAL entries apart, which proves that the lookup found the right row
    // and not just some row.
    EXPECT_EQ(matrix_mode_find("PAL")->par_num, 16);
    EXPECT_EQ(matrix_mode_find("Pal_Wide")->par_num, 64);
    EXPECT_EQ(matrix_mode_find("1080P50")->colorimetry, 709);
    // A name outside the table, an empty name and a null pointer all give nullptr; there is no
    // fallback to a default mode.
    EXPECT_EQ(matrix_mode_find("1080i50"), nullptr);
    EXPECT_EQ(matrix_mode_find(""), nullptr);
    EXPECT_EQ(matrix_mode_find(nullptr), nullptr);
}

TEST(MatrixClock, DriftIsAddedAndLimited) {
    const int64_t p = 16683333;
    EXPECT_EQ(matrix_clock_period(p, 0), p);
    EXPECT_EQ(matrix_clock_period(p, 1000), p + 1000);
    EXPECT_EQ(matrix_clock_period(p, -1000), p - 1000);
    // A drift that would stop or race the clock is held at half a period.
    EXPECT_EQ(matrix_clock_period(p, -p), p / 2);
    EXPECT_EQ(matrix_clock_period(p, -p - 5), p / 2);
    EXPECT_EQ(matrix_clock_period(p, INT64_MIN / 2), p / 2);
    // p is odd, so p / 2 is 8,341,666 and this drift leaves 8,341,667. That is one above the
    // floor, so the plain sum is returned and the limit does not act.
    EXPECT_EQ(matrix_clock_period(p, -p / 2), p - p / 2);
}

// The next tick is the first prev + k * period, with k at least 1, that is not before curr. For
// prev 0, curr 250 and period 100 that is k = 3, so 300; the ticks at 100 and 200 are dropped and
// the phase is kept.
TEST(MatrixClock, NextTickSkipsMissedTicks) {
    struct row {
        int64_t prev, curr, period, next;
    };
    const row rows[] = {
        {0, 1, 100, 100},
        {0, 100, 100, 100}, // an exact multiple is not rounded up
        {0, 101, 100, 200},
        {0, 250, 100, 300},      // missed ticks are not made up
        {1000, 1000, 100, 1100}, // never a second tick at the same time
        {5, 6, 1, 6},
    };
    for (const row &r : rows)
        EXPECT_EQ(matrix_clock_next(r.prev, r.curr, r.period), r.next)
            << r.prev << " " << r.curr << " " << r.period;
}

// A segment in private memory, initialised as the server initialises it.
struct private_segment {
    // The memory comes from calloc, so the deleter has to be free and not delete. Zeroed memory
    // also gives every field that is not set below a known start.
    std::unique_ptr<matrix_segment, decltype(&free)> seg{
        static_cast<matrix_segment *>(calloc(1, sizeof(matrix_segment))), &free};
    // The process enters itself both as the server and as application 0, so the references taken
    // in these tests are booked in apps[0].refs.
    private_segment() {
        seg->pid = getpid();
        seg->apps[0].pid = getpid();
        seg->frame_count = 8;
        vorlix_matrix_init(seg.get());
    }
    matrix_segment *operator->() { return seg.get(); }
    matrix_segment *get() { return seg.get(); }
};

// A frame's reference count is the sum of its holders: the pending entry of an input, the latched
// entry of an input and every output that shows it. The latch must move these counts together with
// the frame numbers, or frames would leak or be freed while on show.
TEST(MatrixLatch, OutputsFollowRoutesAndMoveReferences) {
    private_segment s;
    // Input 0 carries frame 1 on every route; input 3 carries frame 2.
    ASSERT_EQ(vorlix_matrix_set_input(s.get(), 0, 1), 0);
    ASSERT_EQ(vorlix_matrix_set_input(s.get(), 3, 2), 0);
    s->inputs_src[7] = 3;
    matrix_latch(s.get());
    EXPECT_EQ(s->outputs[7], 2);
    EXPECT_EQ(s->outputs[0], 1);
    EXPECT_EQ(s->inputs_latched[3], 2);
    // An input that was never given a frame latches the no-frame marker and adds no reference.
    EXPECT_EQ(s->inputs_latched[5], MATRIX_NO_FRAME);
    // Frame 1: one pending, one latched (input 0), 63 outputs.
    EXPECT_EQ(s->frames[1].refcount, 1 + 1 + 63);
    // Frame 2 is pending and latched on input 3 and shown by output 7 alone, so it has three
    // holders.
    EXPECT_EQ(s->frames[2].refcount, 1 + 1 + 1);

    // Latching again changes nothing.
    matrix_latch(s.get());
    EXPECT_EQ(s->frames[1].refcount, 65);

    // Re-routing output 7 to input 0 moves its reference from frame 2 to 1.
    s->inputs_src[7] = 0;
    matrix_latch(s.get());
    EXPECT_EQ(s->outputs[7], 1);
    // All 64 outputs now show frame 1: 1 pending + 1 latched + 64 = 66.
    EXPECT_EQ(s->frames[1].refcount, 66);
    // No output shows frame 2 any more, but input 3 still holds it as pending and latched.
    EXPECT_EQ(s->frames[2].refcount, 2);
    // The application's own tally must match the frame's total, since this process is the only
    // holder here.
    EXPECT_EQ(s->apps[0].refs[1], 66);
}

TEST(MatrixLatch, EntriesWithoutFrameKeepWhatTheyShow) {
    private_segment s;
    ASSERT_EQ(vorlix_matrix_set_input(s.get(), 0, 4), 0);
    matrix_latch(s.get());
    // Routed to an input that never received a frame, or out of range.
    s->inputs_src[1] = 9;
    s->inputs_src[2] = 64;
    s->inputs_src[3] = -1;
    matrix_latch(s.get());
    for (int o : {1, 2, 3})
        EXPECT_EQ(s->outputs[o], 4) << o;
    EXPECT_EQ(s->inputs_latched[9], MATRIX_NO_FRAME);
    // The three outputs with unusable routes still hold their references, so the count stays at 1
    // + 1 + 64.
    EXPECT_EQ(s->frames[4].refcount, 1 + 1 + 64);
}

TEST(TestPattern, BarsAre192PixelsWideOn1920Lines) {
    std::vector<uint64_t> line(1920);
    test_pattern_bars100_line(line.data(), 1920);
    // Components are 10-bit levels times 64, for example 940 * 64 = 0xEB00. The first and the last
    // bar share one value.
    const uint64_t bars[10] = {yuva(0x7D80, 0x8000, 0x8000), yuva(0xEB00, 0x8000, 0x8000),
                               yuva(0xDB40, 0x1000, 0x8540), yuva(0xBC80, 0x99C0, 0x1000),
                               yuva(0xACC0, 0x29C0, 0x1A40), yuva(0x4E40, 0xD640, 0xE5C0),
                               yuva(0x3E80, 0x6640, 0xF000), yuva(0x1FC0, 0xF000, 0x75C0),
                               yuva(0x1000, 0x8000, 0x8000), yuva(0x7D80, 0x8000, 0x8000)};
    for (int i = 0; i < 10; i++) {
        // The first and last pixel of a bar pin both edges: bar 1 must cover 192 to 383, so an
        // error of one pixel at either side shows.
        EXPECT_EQ(line[i * 192], bars[i]) << i;
        EXPECT_EQ(line[i * 192 + 191], bars[i]) << i;
    }
    // A width that is not a multiple of ten: the remainder takes bar 9.
    std::vector<uint64_t> odd(725);
    test_pattern_bars100_line(odd.data(), 725);
    // 725 / 10 gives bars of 72 pixels, which end at 719. Pixels 720 to 724 are the remainder.
    EXPECT_EQ(odd[719], bars[9]);
    EXPECT_EQ(odd[724], bars[9]);
    EXPECT_EQ(odd[72], bars[1]);
    EXPECT_EQ(odd[71], bars[0]);
}

TEST(TestPattern, RampBoundaries) {
    struct row {
        int width, idx, x;
        uint64_t y, cb, cr; // 10-bit
    };
    const row rows[] = {
        {1920, 0, 0, 940, 512, 512},
        {1920, 0, 63, 940, 512, 512},
        {1920, 0, 64, 4, 512, 512},
        {1920, 0, 64 + 896, 511, 512, 512},
        {1920, 0, 1856, 1019, 512, 512},
        {1920, 0, 1857, 64, 512, 512},
        {1920, 0, 1919, 64, 512, 512},
        {720, 1, 0, 64, 512, 512},
        {720, 1, 64, 127, 960, 471},
        {720, 1, 656, 877, 64, 553},
        {720, 1, 657, 940, 512, 512},
        {720, 2, 64 + 296, 250 + 504 * 296 / 592, 409 + 206 / 2, 960 - 896 / 2},
    };
    // A ramp has a flat margin of 64 pixels on the left, then runs from x = 64 up to and including
    // x = width - 64. With 720 pixels that is 592 steps, so 656 holds the end value and 657 is
    // already the right margin. The midpoint x = 360 of ramp 2 gives Y = 250 + 504 * 296 / 592 =
    // 502.
    for (const row &r : rows) {
        std::vector<uint64_t> line(r.width);
        test_pattern_ramp_line(line.data(), r.width, r.idx, nullptr);
        EXPECT_EQ(line[r.x], yuva(r.y * 64, r.cb * 64, r.cr * 64))
            << "width " << r.width << " ramp " << r.idx << " x " << r.x;
    }
}

TEST(TestPattern, RampTraceLines) {
    // Unnamed: nothing stays behind when a check fails.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::vector<uint64_t> line(720);
    test_pattern_ramp_line(line.data(), 720, 0, f);
    fflush(f);
    // C allows a stream to turn from writing to reading only after a flush or a reposition.
    rewind(f);
    char first[128] = {};
    ASSERT_NE(fgets(first, sizeof(first), f), nullptr);
    int lines = 1;
    char buf[128];
    while (fgets(buf, sizeof(buf), f))
        lines++;
    fclose(f);
    EXPECT_STREQ(first, "[    0 /    64] FFFF800080000100 |     4   512   512 |    4  200  200\n");
    // One line for each ramp position and none for the margins: 592 steps plus the inclusive end
    // make 593. The line read into first is already counted.
    EXPECT_EQ(lines, 720 - 128 + 1);
}

// The limit and the result count bytes, not characters. A character that does not fit whole is
// dropped whole, so a cut label stays valid UTF-8 if the input was.
TEST(MatrixLabels, CutOnCharacterBoundary) {
    struct row {
        std::string in;
        size_t cut;
    };
    const row rows[] = {
        {"short", 5},
        {"exactly-15-byte", 15},
        {"twenty-characters-xx", 15},
        {"abcdefghijklmn\xC3\xA9", 14},               // 'é' would straddle byte 15
        {"abcdefghijklm\xC3\xA9z", 15},               // 'é' ends at byte 15
        {"abcdefghijkl\xE2\x82\xAC\xE2\x82\xAC", 15}, // '€' ends at 15
        {"abcdefghijklm\xE2\x82\xAC", 13},            // '€' straddles
        {"abcdefghijk\xF0\x9F\x8E\xA5\xF0", 15},
        {"abcdefghijklmn\xF0\x9F\x8E\xA5", 14},
    };
    for (const row &r : rows)
        EXPECT_EQ(matrix_label_cut(r.in.data(), r.in.size(), 15), r.cut) << r.in;
}

TEST(TestPictures, FourDistinctOpaquePictures) {
    EXPECT_EQ(test_picture(0), nullptr);
    EXPECT_EQ(test_picture(5), nullptr);
    std::set<uint64_t> sums;
    for (int n = 1; n <= 4; n++) {
        const uint8_t *p = test_picture(n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, test_picture(n)) << "drawn once";
        // The hash depends on the order of the pixels, so the same colours in another arrangement
        // normally give another sum.
        uint64_t h = 1469598103934665603ull;
        bool opaque = true;
        std::set<uint32_t> colours;
        for (size_t i = 0; i < TEST_PICTURE_SIZE; i += 4) {
            opaque &= p[i + 3] == 255;
            uint32_t c;
            memcpy(&c, p + i, 4);
            // Three colours are enough for the check below, so the set stops growing at 64 and the
            // loop stays cheap.
            if (colours.size() < 64)
                colours.insert(c);
            h = (h ^ c) * 1099511628211ull;
        }
        EXPECT_TRUE(opaque) << n;
        EXPECT_GE(colours.size(), 3u) << "picture " << n << " has detail";
        sums.insert(h);
    }
    // Different sums can only come from different pixels, so four sums prove four pictures.
    EXPECT_EQ(sums.size(), 4u);
}

} // namespace
