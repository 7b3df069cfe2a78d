// The segment mutex and the frame clock.
//
// Waiting is built on a shared futex over tick.seq rather than on the
// segment's process-shared condition variable: a process killed inside
// pthread_cond_wait leaves the condition in a state where the next broadcast
// hangs with the mutex held, freezing every process. A futex keeps no record
// of its waiters in the segment, so a dead waiter blocks nobody. Waits sleep
// in bounded slices and check between slices that the server still exists.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/runtime/logger.h"
#include "matrix/client/matrix_internal.h"
#include "matrix/client/vorlix_matrix.h"

namespace vorlix_matrix_detail {

namespace {

struct held_lock {
    const matrix_segment *seg;
    int depth;
};
// A thread rarely holds more than one segment; a few entries are plenty.
constexpr int kHeldSlots = 8;
thread_local held_lock held[kHeldSlots];

} // namespace

int lock_depth(const matrix_segment *seg) {
    for (auto &h : held)
        if (h.seg == seg)
            return h.depth;
    return 0;
}

void lock_depth_add(const matrix_segment *seg, int delta) {
    for (auto &h : held)
        if (h.seg == seg) {
            h.depth += delta;
            if (h.depth <= 0)
                h = {nullptr, 0};
            return;
        }
    if (delta <= 0)
        return;
    for (auto &h : held)
        if (!h.seg) {
            h = {seg, delta};
            return;
        }
}

void lock_depth_forget(const matrix_segment *seg) {
    for (auto &h : held)
        if (h.seg == seg)
            h = {nullptr, 0};
}

} // namespace vorlix_matrix_detail

using namespace vorlix_matrix_detail;

namespace {

constexpr int64_t kSliceNs = 100'000'000;    // waits for a tick
constexpr int64_t kStopSliceNs = 50'000'000; // waits that also watch a stop flag

uint32_t load_seq(matrix_segment *seg) {
    return std::atomic_ref<uint32_t>(seg->tick.seq).load(std::memory_order_acquire);
}

int futex_wait(uint32_t *word, uint32_t expected, int64_t timeout_ns) {
    timespec ts{(time_t)(timeout_ns / 1'000'000'000), (long)(timeout_ns % 1'000'000'000)};
    // Not FUTEX_PRIVATE_FLAG: the word lives in memory shared between processes.
    if (syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0) == 0)
        return 0;
    return errno;
}

void futex_wake_all(uint32_t *word) {
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool server_alive(const matrix_segment *seg) {
    return process_alive_as(seg->pid, seg->apps[0].name);
}

bool stop_set(const int32_t *stop) {
    return stop && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0;
}

// Sleeps until tick.seq differs from seq0. 0 on a change, 1 when *stop is set,
// MATRIX_ERR_SERVER_GONE when the server ended, minus errno on a futex fault.
int sleep_for_seq(matrix_segment *seg, uint32_t seq0, const int32_t *stop) {
    const int64_t slice = stop ? kStopSliceNs : kSliceNs;
    for (;;) {
        if (stop_set(stop))
            return 1;
        if (load_seq(seg) != seq0)
            return 0;
        const int e = futex_wait(&seg->tick.seq, seq0, slice);
        if (e == 0 || e == EAGAIN || e == EINTR)
            continue;
        if (e == ETIMEDOUT) {
            if (!server_alive(seg))
                return MATRIX_ERR_SERVER_GONE;
            continue;
        }
        logger_printf(LOGGER_ERROR, "%s:%d futex wait failed, r=%d (%s)", __func__, __LINE__, -e,
                      strerror(e));
        return -e;
    }
}

// Raw lock/unlock of one level, keeping the depth record.
int lock_levels(matrix_segment *seg, int n) {
    for (int i = 0; i < n; i++) {
        const int r = vorlix_matrix_lock(seg);
        if (r) {
            for (int j = 0; j < i; j++)
                vorlix_matrix_unlock(seg);
            return r;
        }
    }
    return 0;
}

void unlock_levels(matrix_segment *seg, int n) {
    for (int i = 0; i < n; i++)
        vorlix_matrix_unlock(seg);
}

enum class wait_mode { field, frame, field_stop };

// Common body of the waits. The caller's own lock levels are released while
// sleeping and given back at the end; field and frame waits return 0 holding
// one more level than on entry, everything else returns with the entry levels.
int wait_tick(matrix_segment *seg, wait_mode mode, const int32_t *stop, int64_t *tick_count,
              int64_t *tick_time) {
    if (!seg)
        return -22;
    const int depth = lock_depth(seg);
    // Sample the clock under the mutex: the caller may have checked its stop
    // condition under it, and a wake-up sent after that check must be seen.
    int r = vorlix_matrix_lock(seg);
    if (r)
        return -r;
    uint32_t seq0 = load_seq(seg);
    const int64_t count0 = seg->tick.count;
    unlock_levels(seg, depth + 1);

    for (;;) {
        r = sleep_for_seq(seg, seq0, stop);
        if (r != 0) {
            lock_levels(seg, depth);
            return r;
        }
        r = vorlix_matrix_lock(seg);
        if (r) {
            lock_levels(seg, depth);
            return -r;
        }
        seq0 = load_seq(seg);
        const int64_t count = seg->tick.count;
        // Spurious wake-ups and wakes without a tick leave the count unchanged.
        const bool again =
            count == count0 || (mode == wait_mode::frame && seg->interlaced && (count & 1));
        if (again) {
            vorlix_matrix_unlock(seg);
            continue;
        }
        if (tick_count)
            *tick_count = count;
        if (tick_time)
            *tick_time = seg->tick.time;
        if (mode == wait_mode::field_stop)
            vorlix_matrix_unlock(seg);
        lock_levels(seg, depth);
        return 0;
    }
}

int advance(matrix_segment *seg, const int64_t *tick_time) {
    if (!seg)
        return -22;
    const int r = vorlix_matrix_lock(seg);
    if (r)
        return -r;
    if (tick_time) {
        seg->tick.count++;
        seg->tick.time = *tick_time;
    }
    std::atomic_ref<uint32_t>(seg->tick.seq).fetch_add(1, std::memory_order_release);
    futex_wake_all(&seg->tick.seq);
    vorlix_matrix_unlock(seg);
    return 0;
}

} // namespace

int vorlix_matrix_lock(matrix_segment *seg) {
    if (!seg)
        return -22;
    int r = pthread_mutex_lock(&seg->mutex);
    if (r == EOWNERDEAD) {
        // The previous owner died inside a locked section; the guarded data is
        // used as it stands.
        pthread_mutex_consistent(&seg->mutex);
        logger_printf(LOGGER_ERROR, "%s: EOWNERDEAD", __func__);
        r = 0;
    }
    if (r) {
        logger_printf(LOGGER_ERROR, "%s: lock failed with %d (%s)", __func__, r, strerror(r));
        return r;
    }
    lock_depth_add(seg, 1);
    return 0;
}

int vorlix_matrix_unlock(matrix_segment *seg) {
    if (!seg)
        return -22;
    const int r = pthread_mutex_unlock(&seg->mutex);
    if (r == 0)
        lock_depth_add(seg, -1);
    return r;
}

int vorlix_matrix_wait_lock(matrix_segment *seg, int reserved) {
    (void)reserved;
    return wait_tick(seg, wait_mode::field, nullptr, nullptr, nullptr);
}

int vorlix_matrix_wait_field_lock(matrix_segment *seg, int reserved, int64_t *tick_count,
                                  int64_t *tick_time) {
    (void)reserved;
    return wait_tick(seg, wait_mode::field, nullptr, tick_count, tick_time);
}

int vorlix_matrix_wait_frame_lock(matrix_segment *seg, int reserved, int64_t *tick_count,
                                  int64_t *tick_time) {
    (void)reserved;
    return wait_tick(seg, wait_mode::frame, nullptr, tick_count, tick_time);
}

int vorlix_matrix_wait_field_stop(matrix_segment *seg, const int32_t *stop, int64_t *tick_count,
                                  int64_t *tick_time) {
    if (!seg || !stop)
        return -22;
    if (stop_set(stop))
        return 1;
    return wait_tick(seg, wait_mode::field_stop, stop, tick_count, tick_time);
}

int vorlix_matrix_tick(matrix_segment *seg, int64_t tick_time) {
    return advance(seg, &tick_time);
}

int vorlix_matrix_wake(matrix_segment *seg) {
    return advance(seg, nullptr);
}

int64_t vorlix_matrix_now(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return (int64_t)ts.tv_sec * 1'000'000'000 + ts.tv_nsec;
}

int64_t vorlix_matrix_overrun_frame(matrix_segment *seg, int64_t tick_time) {
    if (!seg)
        return -22;
    const int64_t num = seg->rate_num;
    const int64_t period = num > 0 ? (int64_t)seg->rate_den * 1'000'000'000 / num : 0;
    return vorlix_matrix_now() - (tick_time + period);
}

int64_t vorlix_matrix_overrun_field(matrix_segment *seg, int64_t tick_time) {
    if (!seg)
        return -22;
    const int64_t num = (int64_t)seg->rate_num << (seg->interlaced ? 1 : 0);
    const int64_t period = num > 0 ? (int64_t)seg->rate_den * 1'000'000'000 / num : 0;
    return vorlix_matrix_now() - (tick_time + period);
}

int vorlix_matrix_predelay(void) {
    // sleep_for resumes after signals, so a stop signal does not cut the delay
    // short; it takes effect at the frame loop's first test.
    std::this_thread::sleep_for(std::chrono::seconds(7));
    return 0;
}
