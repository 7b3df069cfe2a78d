// The frame clock of the matrix server: one tick per field at real-time
// priority, latching the routing on every frame tick.
#pragma once

#include <cstdint>

#include "matrix/client/matrix_segment.h"

// rate_den x 1e9 / rate_num / (interlaced + 1), divisions in that order.
int64_t matrix_tick_period(int32_t rate_num, int32_t rate_den, int32_t interlaced);

// The period of the next tick: tick_period + drift, but never below half the
// nominal period, so a runaway drift cannot stop or race the clock.
int64_t matrix_clock_period(int64_t tick_period, int64_t drift);

// The first tick time prev + n x period that is not before curr (n rounded
// up, at least 1): missed ticks are skipped, not made up.
int64_t matrix_clock_next(int64_t prev, int64_t curr, int64_t period);

// The latch of a frame tick, under the segment mutex: every output from the
// pending frame of its routed input, then every latched input from its
// pending frame, moving the server's references; entries without a frame
// keep what they hold.
void matrix_latch(matrix_segment *seg);

// Runs the clock until *stop is not 0. While *trace is 1 every tick logs
// its schedule and wake-up.
void matrix_clock_run(matrix_segment *seg, const int32_t *stop, const int32_t *trace);

// Waits for the next tick without holding the mutex, for the server's own
// threads; false once *stop is not 0.
bool matrix_next_tick(matrix_segment *seg, const int32_t *stop);

// The process-wide trace flag, flipped by SIGUSR1 and SIGUSR2.
extern int32_t matrix_trace;
void sighandler_trace_toggle(int sig);
