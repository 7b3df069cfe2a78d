// The LTC estimator and its per-frame state machine, fed with histories.
#include "elements/dsp/dsp_ltc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/runtime/logger.h"

namespace {

constexpr int64_t kOrigin = 1'000'000'000'000; // matrix-clock instant of 00:00:00:00
constexpr int64_t kNow = 1'700'000'000'000'000; // wall clock (us)

ltc_entry reading(int64_t frames, int64_t dev_ns = 0, int64_t age_us = 0) {
    return ltc_entry{kNow - age_us, ltc_frames_bcd(frames), kOrigin + frames * LTC_FRAME_NS + dev_ns};
}

// Feeds readings n0, n0 + 1, ... and returns the text after each.
struct feeder {
    dsp_ltc_state s{};
    int32_t offset = 0;
    std::string take(const ltc_entry &e, int64_t tick) {
        char text[128] = "";
        if (!dsp_ltc_take(&s, e, tick, kNow, offset, text))
            return "";
        return text;
    }
};

TEST(DspLtc, TheTwentySixthDistinctReadingEstablishes) {
    feeder f;
    int64_t n0 = 10 * 90000; // 10:00:00:00
    for (int k = 0; k < 25; k++)
        EXPECT_EQ(f.take(reading(n0 + k), 0), "") << k;
    // Tick time half a frame after reading 25's instant.
    int64_t tick = kOrigin + (n0 + 25) * LTC_FRAME_NS + LTC_FRAME_NS / 2;
    EXPECT_EQ(f.take(reading(n0 + 25), tick), "10:00:01:00");
    EXPECT_EQ(f.s.ref_value, n0 + 25);
    // A repeated reading: the count stays, the timecode advances per frame.
    int64_t count = f.s.count;
    EXPECT_EQ(f.take(reading(n0 + 25), tick), "10:00:01:01");
    EXPECT_EQ(f.s.count, count);
    EXPECT_EQ(f.take(reading(n0 + 26), tick), "10:00:01:02");
}

TEST(DspLtc, OffsetsGiveValidTimecodes) {
    struct {
        int64_t ref;
        int32_t offset;
        const char *text;
    } cases[] = {
        {10, -25, "23:59:59:10"},
        {10, 90000, "01:00:00:10"},
        {23 * 90000, 90000, "00:00:00:00"},
        {10, -2160025, "23:59:59:10"},
        {10, INT32_MIN, nullptr},
        {INT64_MAX / 2, INT32_MAX, nullptr},
    };
    for (auto &c : cases) {
        char text[16];
        dsp_ltc_format(c.ref, c.offset, text);
        if (c.text) {
            EXPECT_STREQ(text, c.text) << c.ref << " " << c.offset;
        }
        int h, m, s, fr;
        ASSERT_EQ(sscanf(text, "%d:%d:%d:%d", &h, &m, &s, &fr), 4) << text;
        EXPECT_TRUE(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 60 && fr >= 0 && fr < 25)
            << text;
    }
}

// A history whose origins are 12 x (+d), 12 x (-d) and one 0: mean exact, sd = d / 5.
void spread(ltc_entry *h, int64_t d) {
    for (int i = 0; i < DSP_LTC_HISTORY; i++) {
        int64_t dev = i == 24 ? 0 : (i % 2 ? d : -d);
        h[i] = reading(1000 - i, dev);
    }
}

TEST(DspLtc, ConsistencyCheckBoundary) {
    struct {
        int64_t sd;
        bool ok;
        int64_t trust;
    } cases[] = {
        {17316017, true, 39999999},
        {17316018, false, 40000001},
        {0, true, 0},
    };
    for (auto &c : cases) {
        ltc_entry h[DSP_LTC_HISTORY];
        spread(h, c.sd * 5);
        dsp_ltc_check r = dsp_ltc_estimate(h);
        EXPECT_EQ(r.sd, c.sd);
        EXPECT_EQ(r.trust, c.trust);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.mean, kOrigin);
    }
}

TEST(DspLtc, WildHistoriesFailWithoutOverflow) {
    ltc_entry h[DSP_LTC_HISTORY];
    for (int i = 0; i < DSP_LTC_HISTORY; i++)
        h[i] = ltc_entry{0, 0, i % 2 ? INT64_MAX : INT64_MIN};
    EXPECT_FALSE(dsp_ltc_estimate(h).ok);
    // Consistent readings whose origins lie below the int64 range.
    for (int i = 0; i < DSP_LTC_HISTORY; i++)
        h[i] = ltc_entry{0, 0x23595924, INT64_MIN + i};
    dsp_ltc_check c = dsp_ltc_estimate(h);
    EXPECT_TRUE(c.ok);
    EXPECT_EQ(c.mean, INT64_MIN);
}

TEST(DspLtc, StaleJumpAndMidnightReset) {
    struct {
        const char *name;
        int64_t start;  // first frame count
        int64_t jump_at; // reading index from which the timecode jumps
        int64_t jump;    // frames
        int64_t age_us;  // of the last reading
        const char *line;
    } cases[] = {
        {"stale", 1000, -1, 0, 1000001, "resetting history len"},
        {"jump of 3 s", 1000, 20, 75, 0, "resetting..."},
        {"midnight", 2160000 - 15, -1, 0, 0, "resetting..."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        feeder f;
        std::string last;
        for (int k = 0; k < 26; k++) {
            int64_t frames = c.start + k + (c.jump_at >= 0 && k >= c.jump_at ? c.jump : 0);
            ltc_entry e = reading(frames, 0, k == 25 ? c.age_us : 0);
            e.bcd = ltc_frames_bcd(frames);
            e.time_ns = kOrigin + (c.start + k) * LTC_FRAME_NS; // the real instants
            last = f.take(e, e.time_ns);
        }
        EXPECT_EQ(last, "");
        EXPECT_EQ(f.s.count, 0);
        EXPECT_EQ(f.s.ref_value, 0);
    }
}

TEST(DspLtc, FrameStepFollowsThePathAndRefusesForeignSegments) {
    dsp_ltc_state s{};
    char text[128] = "x";
    EXPECT_FALSE(dsp_ltc_frame(&s, "/nonexistent/ltc", 0, 0, text));
    EXPECT_STREQ(text, "");
    EXPECT_EQ(s.ring, nullptr);
    EXPECT_STREQ(s.path, "/nonexistent/ltc");
}

} // namespace
