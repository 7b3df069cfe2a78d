/*
 * Keeps a short history of timecode entries in System V shared memory, newest first, for exchange
 * between processes. A path is turned into a key; the opener that creates the segment also
 * initialises it, and others attach to what exists. Writers push under the mutex and wake the
 * waiting readers, which copy out entry 0. Separate helpers convert between packed BCD timecode
 * and a frame count.
 */
#include "common/ltc/ltc_ring.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

int init_ring(ltc_ring *r) {
    memset(r, 0, sizeof(*r));
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    // The mutex lies in the segment and is locked by several processes, which a default,
    // process-private mutex does not support.
    pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
    int e = pthread_mutex_init(&r->mutex, &ma);
    pthread_mutexattr_destroy(&ma);
    if (e)
        return -e;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
    e = pthread_cond_init(&r->cond, &ca);
    pthread_condattr_destroy(&ca);
    return -e;
}

} // namespace

int ltc_ring_open(const char *path, ltc_ring **ring) {
    if (!path || !ring)
        return -EINVAL;
    *ring = nullptr;
    key_t key = ftok(path, LTC_RING_FTOK_PROJ_ID);
    if (key == -1)
        return -errno;
    int created = 1;
    // IPC_EXCL makes creation succeed for one process only, so init_ring never wipes a ring that
    // already existed.
    int id = shmget(key, LTC_RING_SIZE, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0 && errno == EEXIST) {
        created = 0;
        id = shmget(key, LTC_RING_SIZE, 0666);
    }
    if (id < 0)
        return -errno;
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1))
        return -errno;
    // A larger segment under the same key (the matrix of the same path, or
    // any other program's) also satisfies shmget: never write into it.
    shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0 || ds.shm_segsz != LTC_RING_SIZE) {
        shmdt(p);
        return LTC_RING_ERR_SIZE;
    }
    auto *r = static_cast<ltc_ring *>(p);
    if (created) {
        if (int e = init_ring(r)) {
            shmdt(p);
            return e;
        }
    }
    *ring = r;
    // 17 tells the caller that the ring already existed, 0 that this call made it.
    return created ? 0 : 17;
}

int ltc_ring_close(ltc_ring *ring) {
    if (ring)
        shmdt(ring);
    return 0;
}

int ltc_ring_push(ltc_ring *ring, const ltc_entry *entry) {
    if (!ring || !entry)
        return -EINVAL;
    pthread_mutex_lock(&ring->mutex);
    // Shifts every entry one place down, dropping the oldest; the ranges overlap, hence memmove.
    memmove(&ring->entries[1], &ring->entries[0], sizeof(ltc_entry) * (LTC_RING_ENTRIES - 1));
    ring->entries[0] = *entry;
    pthread_cond_broadcast(&ring->cond);
    pthread_mutex_unlock(&ring->mutex);
    return 0;
}

int ltc_ring_publish(const char *path, const ltc_entry *entry) {
    ltc_ring *r = nullptr;
    int e = ltc_ring_open(path, &r);
    // Only a ring that existed before is written to; a newly created one and a failed open both
    // give -2.
    if (e != 17) {
        if (e == 0)
            ltc_ring_close(r);
        return -2;
    }
    ltc_ring_push(r, entry);
    ltc_ring_close(r);
    return 0;
}

timespec ltc_ring_deadline(timespec now, int64_t timeout_us) {
    // The sum can pass one second and is carried over: 10.9 s plus 1500000 us gives 1400000000 ns
    // here, so the deadline is 12.4 s.
    int64_t ns = int64_t(now.tv_nsec) + (timeout_us % 1000000) * 1000;
    timespec d;
    d.tv_sec = now.tv_sec + time_t(timeout_us / 1000000 + ns / 1000000000);
    d.tv_nsec = long(ns % 1000000000);
    return d;
}

int ltc_ring_wait(ltc_ring *ring, ltc_entry *entry, int64_t timeout_us) {
    if (!ring || !entry)
        return -EINVAL;
    if (timeout_us <= 0) {
        // The frame loop's read: a writer that died holding the mutex, or a
        // busy one, costs this frame's reading, never the frame.
        if (pthread_mutex_trylock(&ring->mutex) != 0)
            return -EBUSY;
        *entry = ring->entries[0];
        pthread_mutex_unlock(&ring->mutex);
        // The entry has been filled in although the result is -ETIMEDOUT; only -EBUSY leaves it
        // untouched.
        return -ETIMEDOUT;
    }
    timespec now;
    // The condition keeps its default clock, CLOCK_REALTIME, so the deadline must be taken from
    // the same one.
    clock_gettime(CLOCK_REALTIME, &now);
    timespec deadline = ltc_ring_deadline(now, timeout_us);
    pthread_mutex_lock(&ring->mutex);
    int e = pthread_cond_timedwait(&ring->cond, &ring->mutex, &deadline);
    if (e == 0 || e == ETIMEDOUT)
        *entry = ring->entries[0];
    pthread_mutex_unlock(&ring->mutex);
    return -e;
}

int64_t ltc_ring_now_ns(void) {
    timespec ts;
    // Unaffected by changes to the wall clock, so not comparable with the deadlines of
    // ltc_ring_wait.
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t ltc_bcd_frames(uint64_t bcd) {
    auto digit = [&](int shift) { return int64_t((bcd >> shift) & 0xF); };
    int64_t h = 10 * digit(28) + digit(24), m = 10 * digit(20) + digit(16);
    int64_t s = 10 * digit(12) + digit(8), f = 10 * digit(4) + digit(0);
    return ((h * 60 + m) * 60 + s) * LTC_FPS + f;
}

uint32_t ltc_frames_bcd(int64_t frames) {
    // Wraps into one day, negative counts included: -1 becomes the day's last frame.
    frames %= LTC_FRAMES_PER_DAY;
    if (frames < 0)
        frames += LTC_FRAMES_PER_DAY;
    auto bcd2 = [](int64_t v) { return uint32_t((v / 10) << 4 | (v % 10)); };
    // Frame 90061 is 1 h, 0 min, 2 s and 11 frames, packed as 0x01000211.
    return bcd2(frames / 90000 % 24) << 24 | bcd2(frames / 1500 % 60) << 16 |
           bcd2(frames / 25 % 60) << 8 | bcd2(frames % 25);
}
