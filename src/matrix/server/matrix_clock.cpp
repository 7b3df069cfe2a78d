/*
 * Runs the server's frame clock: sleep until the next deadline, latch the routing under the
 * segment mutex, then advance the tick and wake the waiters. Deadlines lie a whole number of
 * periods after the previous one, so a late loop skips ticks instead of shifting them. Threads
 * that follow the clock use matrix_next_tick, which returns without the mutex. The trace flag is
 * shared with a signal handler and is therefore accessed atomically.
 */
#include "matrix/server/matrix_clock.h"

#include <time.h>
#include <unistd.h>

#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"

int32_t matrix_trace = 0;

void sighandler_trace_toggle(int) {
    __atomic_xor_fetch(&matrix_trace, 1, __ATOMIC_RELAXED);
}

int64_t matrix_tick_period(int32_t rate_num, int32_t rate_den, int32_t interlaced) {
    if (rate_num <= 0)
        return 0;
    // Multiplies first, in 64 bits, to keep precision: 30000/1001 interlaced gives 33366666 / 2 =
    // 16683333 ns. `interlaced` must be 0 or 1.
    return int64_t(rate_den) * 1000000000 / rate_num / (interlaced + 1);
}

int64_t matrix_clock_period(int64_t tick_period, int64_t drift) {
    // Drift can shorten a tick to half its length at most: 20000000 with drift -15000000 gives
    // 10000000, not 5000000. The minimum of 1 keeps matrix_clock_next from dividing by zero.
    const int64_t floor = tick_period / 2 > 0 ? tick_period / 2 : 1;
    const int64_t period = tick_period + drift;
    return period < floor ? floor : period;
}

int64_t matrix_clock_next(int64_t prev, int64_t curr, int64_t period) {
    // Rounds up to the first deadline not before curr: with prev 0 and period 20000000, curr
    // 45000000 gives n = 3 and 60000000.
    int64_t n = curr > prev ? (curr - prev + period - 1) / period : 1;
    if (n < 1)
        n = 1;
    return prev + n * period;
}

namespace {

// Points `slot` at frame f, moving the server's reference from the frame it
// held before.
inline void latch_entry(matrix_segment *seg, int32_t &slot, int32_t f) {
    const int32_t old = slot;
    slot = f;
    // The new reference is taken before the old one is dropped, so relatching the same frame never
    // brings its count to zero.
    vorlix_matrix_frame_incref_int(seg, f, 0);
    if (old != MATRIX_NO_FRAME)
        vorlix_matrix_frame_decref_int(seg, old, 0);
}

inline bool is_frame(int32_t f) {
    return f >= 0 && f < MATRIX_FRAMES_MAX;
}

inline int32_t load_flag(const int32_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

} // namespace

// The caller holds the mutex across the whole call, so outputs and latched inputs come from the
// same pending entries. An output without a valid source keeps its previous frame.
void matrix_latch(matrix_segment *seg) {
    for (int o = 0; o < MATRIX_OUTPUTS; o++) {
        const int32_t s = seg->inputs_src[o];
        if (s < 0 || s >= MATRIX_INPUTS || !is_frame(seg->inputs[s]))
            continue;
        latch_entry(seg, seg->outputs[o], seg->inputs[s]);
    }
    for (int i = 0; i < MATRIX_INPUTS; i++) {
        if (is_frame(seg->inputs[i]))
            latch_entry(seg, seg->inputs_latched[i], seg->inputs[i]);
    }
}

bool matrix_next_tick(matrix_segment *seg, const int32_t *stop) {
    for (;;) {
        const int r = vorlix_matrix_wait_field_stop(seg, stop, nullptr, nullptr);
        if (r == 0)
            return true;
        if (r == 1)
            return false;
        // Nothing but a broken segment gets here; do not spin on it.
        usleep(10000);
        if (load_flag(stop))
            return false;
    }
}

void matrix_clock_run(matrix_segment *seg, const int32_t *stop, const int32_t *trace) {
    int64_t prev = vorlix_matrix_now();
    bool limited = false;
    while (!load_flag(stop)) {
        // The mutex is held just for reading drift, never during the sleep below.
        vorlix_matrix_lock(seg);
        const int64_t drift = seg->drift;
        vorlix_matrix_unlock(seg);

        int64_t curr = vorlix_matrix_now();
        const int64_t period = matrix_clock_period(seg->tick.period, drift);
        // True only when the limited state changes, so a lasting excess is logged once.
        if ((period != seg->tick.period + drift) != limited) {
            limited = !limited;
            if (limited)
                logger_printf(LOGGER_ERROR, "%s: drift=%ld limited, period=%ld ns", "main",
                              static_cast<long>(drift), static_cast<long>(period));
        }
        const int64_t next = matrix_clock_next(prev, curr, period);
        if (load_flag(trace))
            logger_printf(LOGGER_INFO, "%s:%d curr=%ld, next=%ld, prev=%ld, period=%ld, drift=%ld",
                          "main", __LINE__, static_cast<long>(curr), static_cast<long>(next),
                          static_cast<long>(prev), static_cast<long>(period),
                          static_cast<long>(drift));
        // The deadline is kept, not the real wake-up time, so lateness does not add up.
        prev = next;

        // Halving sleeps: each one ends before the deadline, the last ones are
        // a few microseconds long.
        while (curr < next) {
            // With 20 ms left it sleeps 10, then 5, then 2.5 ms. The time left is measured again
            // after each sleep, so one cut short by a signal does no harm.
            const int64_t half = (next - curr) / 2;
            const timespec ts{static_cast<time_t>(half / 1000000000),
                              static_cast<long>(half % 1000000000)};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
            curr = vorlix_matrix_now();
        }
        if (load_flag(trace) || curr - next > 5000000)
            logger_printf(LOGGER_INFO, "%s:%d curr=%ld, delta=%ld", "main", __LINE__,
                          static_cast<long>(curr), static_cast<long>(curr - next));

        // Latch before the tick wakes the waiters, so that the lock is
        // released right after the wake-up; nobody can see the order, since
        // waiters return only with the mutex.
        vorlix_matrix_lock(seg);
        // Interlaced segments latch only when the coming count is even: 7 to 8 latches, 8 to 9
        // does not, so both fields show the same frame.
        if (!seg->interlaced || ((seg->tick.count + 1) & 1) == 0)
            matrix_latch(seg);
        // Passes the planned deadline, not the measured time, so tick.time is free of wake-up
        // jitter.
        vorlix_matrix_tick(seg, next);
        vorlix_matrix_unlock(seg);
    }
}
