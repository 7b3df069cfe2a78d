// The mixer's arithmetic: gains, fade pairs, the transition stepping and the
// per-frame sample counts.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "elements/mixer/mixer.h"

// Calls the mixer's calculations directly, with no process or matrix server: the state is a zeroed
// local struct, and the segment a zeroed heap block with only its rate filled in.
TEST(MixerArithmetic, GainsAndFadePairs) {
    EXPECT_DOUBLE_EQ(mixer_gain(0), 1.0);
    EXPECT_EQ(int64_t(10000 * mixer_gain(-600)), 5011);
    EXPECT_TRUE(std::isinf(mixer_gain(2147483647)));
    uint32_t e, o;
    // The pairs fit F * 2c / 2n for e and F * (2c + 1) / 2n for o, rounded down: 12 of 25 at 255
    // gives 122 and 127. Counters outside 0..n-1 are clamped, and n = 0 gives F for both.
    struct { int c, n; uint32_t F, e, o; } cases[] = {
        {0, 25, 65535, 0, 1310},   {24, 25, 65535, 62913, 64224}, {0, 25, 255, 0, 5},
        {12, 25, 255, 122, 127},   {-3, 25, 65535, 0, 1310},      {30, 25, 65535, 62913, 64224},
        {0, 0, 65535, 65535, 65535}};
    for (auto c : cases) {
        mixer_fade_pair(c.c, c.n, c.F, &e, &o);
        EXPECT_EQ(e, c.e) << c.c << "/" << c.n;
        EXPECT_EQ(o, c.o) << c.c << "/" << c.n;
    }
}

TEST(MixerArithmetic, TransitionStepping) {
    mixer_state s{};
    s.bkng = 1;
    s.pgm.src = 2;
    s.prv.src = 5;
    s.prv.key[1] = 1;
    s.auto_trans = {1, 0, 0, 0, 3};
    // Two frames against three for auto_trans, so the two end in different steps and amend shows
    // one count for each end.
    s.dsk_trans[2] = {1, 0, 0, 0, 2};
    s.pgm.dsk[2] = 1;
    mixer_step_transitions(&s);
    EXPECT_EQ(s.auto_trans.counter, 1);
    EXPECT_EQ(s.dsk_trans[2].counter, 1);
    mixer_step_transitions(&s);
    EXPECT_EQ(s.dsk_trans[2].running, 0);
    EXPECT_EQ(s.pgm.dsk[2], 0);
    EXPECT_EQ(s.amend, 1);
    mixer_step_transitions(&s);
    EXPECT_EQ(s.auto_trans.running, 0);
    EXPECT_EQ(s.pgm.src, 5);
    EXPECT_EQ(s.prv.src, 2);
    EXPECT_EQ(s.pgm.key[1], 1);
    EXPECT_EQ(s.amend, 2);
    // Held: no step.
    s.auto_trans = {1, 1, 0, 0, 3};
    mixer_step_transitions(&s);
    EXPECT_EQ(s.auto_trans.counter, 0);
    // A cut racing the end is applied once: Act 8 aborts before the step.
    s.auto_trans = {1, 0, 0, 2, 3};
    // Counter 2 of 3 is one step before the end, where the sources would swap.
    mixer_act(&s, 8, 0, 0);
    mixer_step_transitions(&s);
    EXPECT_EQ(s.pgm.src, 5);
}

TEST(MixerArithmetic, SampleCountsPerFrame) {
    auto *seg = static_cast<matrix_segment *>(calloc(1, sizeof(matrix_segment)));
    // Each count is the step between running totals rounded to nearest: at 1601.6 samples a frame
    // the totals are 1602, 3203, 4805, 6406, 8008. At 10 fps the 4800 is capped at 2160.
    struct { int num, den; std::vector<int> counts; } cases[] = {
        {25, 1, {1920, 1920}},
        {50, 1, {960, 960}},
        {30000, 1001, {1602, 1601, 1602, 1601, 1602, 1602, 1601}},
        {60000, 1001, {801, 801, 800, 801, 801}},
        {24, 1, {2000}},
        {10, 1, {2160}},
    };
    for (auto &c : cases) {
        seg->rate_num = c.num;
        seg->rate_den = c.den;
        for (size_t k = 0; k < c.counts.size(); k++)
            EXPECT_EQ(mixer_result_samples(seg, int64_t(k)), c.counts[k]) << c.num << "/" << c.den << " frame " << k;
    }
    seg->rate_num = 30000;
    seg->rate_den = 1001;
    int sum = 0;
    // Five frames of 1601.6 are exactly 8008, so a large frame index must not drift.
    for (int k = 0; k < 5; k++)
        sum += mixer_result_samples(seg, 1000000 + k);
    EXPECT_EQ(sum, 8008);
    free(seg);
}
