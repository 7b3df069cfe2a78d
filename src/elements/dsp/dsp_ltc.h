// LTC embedding of the audio DSP: from the newest 25 distinct readings of the
// LTC ring, the matrix-clock instant of 00:00:00:00 is estimated and checked
// to be consistent within one frame; the current frame's timecode is derived
// from it once and then advanced by one per output frame.
#pragma once

#include <cstdint>

#include "common/ltc/ltc_ring.h"

#define DSP_LTC_HISTORY 25
#define DSP_LTC_STALE_US 1000000

struct dsp_ltc_state {
    ltc_ring *ring; // null while none is open
    char path[4096];
    ltc_entry history[DSP_LTC_HISTORY]; // newest first
    int64_t count;                      // readings taken since the last reset
    int64_t ref_value;                  // frames since 00:00:00:00 of this frame; 0: not established
    int32_t open_logged;                // a refused segment of this path was logged
};

// The consistency check over a full history.
struct dsp_ltc_check {
    int64_t mean;  // mean origin (ns)
    int64_t sd;    // truncated square root of the variance over 600
    int64_t trust; // sd * 231 / 100
    bool ok;       // trust below one frame
};
dsp_ltc_check dsp_ltc_estimate(const ltc_entry *history);

// Takes one reading into the state (steps a and b): updates the history, and
// once it holds more than 25 readings checks it against the wall clock now_us
// and the frame's tick time. Writes the timecode text (at least 12 bytes)
// and returns true while established; resets (with its log line) otherwise.
bool dsp_ltc_take(dsp_ltc_state *s, const ltc_entry &reading, int64_t tick_time, int64_t now_us,
                  int32_t offset, char *text);

// The whole per-frame step: follows a change of path (closing the ring and
// clearing the count), opens the ring when none is open, reads the newest
// reading without blocking and takes it. text is emptied first; true when a
// timecode was written into it.
bool dsp_ltc_frame(dsp_ltc_state *s, const char *path, int64_t tick_time, int32_t offset,
                   char *text);

// "HH:MM:SS:FF" of (offset + ref_value) modulo 24 hours.
void dsp_ltc_format(int64_t ref_value, int32_t offset, char *text);
