/*
 * Turns readings from an LTC ring into one timecode text per output frame. dsp_ltc_frame keeps the
 * ring for the configured path open and passes its reading to dsp_ltc_take, which collects the
 * history, has dsp_ltc_estimate check it and lets dsp_ltc_format write the text. All progress
 * lives in the caller's dsp_ltc_state, which is not locked here, so calls for one state must not
 * overlap. A text first appears with the 26th distinct reading, and a stale or inconsistent
 * history starts the count again.
 */
#include "elements/dsp/dsp_ltc.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "common/runtime/logger.h"
#include "common/runtime/utils.h"

namespace {

const char *const kMain = "main";

// Deviations beyond this (about 18 minutes) fail the check whatever the rest:
// it keeps the squares far inside 128 bits.
constexpr __int128 kDevMax = (__int128)1 << 40;

// Largest whole number whose square does not exceed v, and 0 for zero or less. For 10 the
// estimates run 10, 5, 3 and stop, as the next one is 3 again.
int64_t isqrt(__int128 v) {
    if (v <= 0)
        return 0;
    // Newton's method from an upper bound.
    __int128 x = v, y = (x + 1) / 2;
    while (y < x) {
        x = y;
        y = (x + v / x) / 2;
    }
    return int64_t(x);
}

// The old readings may stay: with a count of 0 the next reading overwrites the first slot, and the
// rest are pushed out before the history is used again.
void reset(dsp_ltc_state *s) {
    s->count = 0;
    s->ref_value = 0;
}

} // namespace

dsp_ltc_check dsp_ltc_estimate(const ltc_entry *h) {
    __int128 origin[DSP_LTC_HISTORY];
    __int128 sum = 0;
    for (int i = 0; i < DSP_LTC_HISTORY; i++) {
        // The clock instant at which this reading's timecode would have been zero. Perfect
        // readings all give the same origin, so the spread of the origins measures how far they
        // disagree.
        origin[i] = (__int128)h[i].time_ns - (__int128)ltc_bcd_frames(h[i].bcd) * LTC_FRAME_NS;
        sum += origin[i];
    }
    __int128 mean = sum / DSP_LTC_HISTORY;
    __int128 sq = 0;
    bool wild = false;
    for (int i = 0; i < DSP_LTC_HISTORY; i++) {
        __int128 d = origin[i] - mean;
        if (d > kDevMax || d < -kDevMax) {
            wild = true;
            break;
        }
        sq += d * d;
    }
    dsp_ltc_check c{};
    // The mean is computed in 128 bits and limited to what the field can hold.
    c.mean = mean > INT64_MAX ? INT64_MAX : mean < INT64_MIN ? INT64_MIN : int64_t(mean);
    if (wild) {
        c.sd = INT64_MAX / 231;
        c.trust = INT64_MAX / 100;
        c.ok = false;
        return c;
    }
    // Deviations of about 10 ms in all 25 readings sum to 2.5e15, which gives an sd near 2.04 ms
    // and a trust near 4.7 ms.
    c.sd = isqrt(sq / 600);
    c.trust = c.sd * 231 / 100;
    c.ok = c.trust <= LTC_FRAME_NS - 1;
    return c;
}

void dsp_ltc_format(int64_t ref_value, int32_t offset, char *text) {
    // The offset is widened before the addition so the sum cannot overflow 32 bits. The remainder
    // keeps the sign of a negative sum, hence the correction below.
    int64_t t = (int64_t(offset) + ref_value) % LTC_FRAMES_PER_DAY;
    if (t < 0)
        t += LTC_FRAMES_PER_DAY;
    // At 25 frames per second an hour has 90000 frames and a minute 1500, so 93787 becomes
    // 01:02:31:12. The limit of 12 is eleven characters and the terminator.
    snprintf(text, 12, "%.2d:%.2d:%.2d:%.2d", int(t / 90000 % 24), int(t / 1500 % 60),
             int(t / 25 % 60), int(t % 25));
}

bool dsp_ltc_take(dsp_ltc_state *s, const ltc_entry &e, int64_t tick_time, int64_t now_us,
                  int32_t offset, char *text) {
    if (s->count == 0) {
        s->history[0] = e;
        s->count = 1;
    } else if (e.time_ns != s->history[0].time_ns) {
        // Only a reading with a new time stamp enters the history. The same one seen again is not
        // counted, though the steps below still run.
        memmove(&s->history[1], &s->history[0], sizeof(ltc_entry) * (DSP_LTC_HISTORY - 1));
        s->history[0] = e;
        s->count++;
    }
    if (s->count <= DSP_LTC_HISTORY)
        return false;
    // Catches a ring that is no longer written: its last reading stays readable but grows older
    // than DSP_LTC_STALE_US.
    int64_t age = now_us - e.wall_us;
    if (age > DSP_LTC_STALE_US) {
        logger_printf(LOGGER_ERROR, "%s: resetting history len e.bcd=%.8X (%d us ago)", kMain,
                      unsigned(e.bcd & 0xFFFFFFFFu), int(age > INT_MAX ? INT_MAX : age));
        reset(s);
        return false;
    }
    dsp_ltc_check c = dsp_ltc_estimate(s->history);
    if (!c.ok) {
        logger_printf(LOGGER_ERROR, "%s: resetting... sq=%ld, mean=%ld, trust=%ld", kMain,
                      long(c.sd), long(c.mean), long(c.trust));
        reset(s);
        return false;
    }
    if (s->ref_value == 0) {
        // The origin is subtracted from the frame's tick time and the rest counted in whole
        // frames. This happens once; afterwards the value only steps by one, so jitter in the
        // readings cannot make the timecode jump or repeat.
        s->ref_value = int64_t(((__int128)tick_time - c.mean) / LTC_FRAME_NS);
        logger_printf(LOGGER_ERROR, "%s: ltc_ref_value=%ld", kMain, long(s->ref_value));
    } else {
        s->ref_value++;
    }
    dsp_ltc_format(s->ref_value, offset, text);
    return true;
}

bool dsp_ltc_frame(dsp_ltc_state *s, const char *path, int64_t tick_time, int32_t offset,
                   char *text) {
    text[0] = '\0';
    if (strncmp(path, s->path, sizeof(s->path)) != 0) {
        strlcpy(s->path, path, sizeof(s->path));
        s->open_logged = 0;
        if (s->ring) {
            ltc_ring_close(s->ring);
            s->ring = nullptr;
            s->count = 0;
        }
    }
    if (!s->ring) {
        // Tried again on each frame while no ring is open, so a ring created later is picked up.
        // Only a segment of the wrong size is logged, once per path.
        int r = ltc_ring_open(s->path, &s->ring);
        if (r < 0) {
            if (r == LTC_RING_ERR_SIZE && !s->open_logged) {
                logger_printf(LOGGER_ERROR, "%s: ltc_ring_open(%s): not an LTC ring segment", kMain,
                              s->path);
                s->open_logged = 1;
            }
            s->ring = nullptr;
            reset(s);
            return false;
        }
    }
    ltc_entry e{};
    // The zero wait keeps the output frame from being held up. A result of -110 goes on like 0,
    // since the established timecode must advance on frames without a new reading too.
    int r = ltc_ring_wait(s->ring, &e, 0);
    if (r != 0 && r != -110)
        return false;
    return dsp_ltc_take(s, e, tick_time, utils_now_us(), offset, text);
}
