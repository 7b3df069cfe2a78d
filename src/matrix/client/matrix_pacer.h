// A loop paced by the matrix clock: one call per pass checks how late the
// previous pass ended, waits for the next frame (or field) tick and notices a
// matrix server that is gone.
//
//   matrix_pacer pace{seg, "main"};
//   while (!stopping()) {
//       int r = vorlix_matrix_pacer_wait(&pace);
//       if (r == MATRIX_ERR_SERVER_GONE)
//           break;             // logged; the caller decides the exit
//       ... one frame ...
//   }
#pragma once

#include <cstdint>
#include <source_location>

#include "matrix/client/matrix_segment.h"

enum {
    MATRIX_PACER_FIELD = 1 << 0,      // wakes on every field tick, not only on frame ticks
    MATRIX_PACER_NO_OVERRUN = 1 << 1, // no overrun check at all
    MATRIX_PACER_SILENT = 1 << 2,     // no log lines: the caller logs from overrun and the result
    MATRIX_PACER_HOLD_LOCK = 1 << 3,  // returns 0 with the segment mutex held (caller unlocks)
    MATRIX_PACER_GONE_PID = 1 << 4,   // the gone line names the server's pid
    MATRIX_PACER_EVERY_OVERRUN = 1 << 5, // the overrun line on every pass, late or not (debug)
};

struct matrix_pacer {
    matrix_segment *segment;
    const char *fn = "main"; // prefix of the log lines
    unsigned flags = 0;      // MATRIX_PACER_*
    // Of the latest successful wait.
    int64_t tick_count = 0;
    int64_t tick_time = 0;
    // Nanoseconds the previous pass ran past one frame period from its tick
    // (positive: late); 0 before the first wait and with NO_OVERRUN.
    int64_t overrun = 0;
    bool waited = false;
};

// One pass: from the second call on, the overrun of the previous pass (and,
// when positive or with EVERY_OVERRUN, the line
// "<fn>:<line>: overrun <ns> ns" with the caller's line); then the frame wait
// (field wait with FIELD). Returns the wait's result: 0 with the mutex
// released (held with HOLD_LOCK), negative without it. MATRIX_ERR_SERVER_GONE is logged as "<fn>: the matrix server is gone"
// (with GONE_PID: "<fn>: matrix server gone (pid <pid>), stopping").
int vorlix_matrix_pacer_wait(matrix_pacer *p,
                             std::source_location at = std::source_location::current());
