// The LTC ring: a 3,160-byte System V segment (key ftok(path, 77)) holding the
// newest 128 LTC readings, newest first, with a process-shared recursive
// mutex and a condition broadcast after every push. An LTC reader process
// pushes one entry per decoded LTC frame; the audio DSP reads the newest one
// per matrix frame.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#define LTC_RING_ENTRIES 128
#define LTC_RING_SIZE 3160
#define LTC_RING_FTOK_PROJ_ID 77

struct ltc_entry {
    int64_t wall_us; // gettimeofday of the reading, microseconds since the epoch
    uint64_t bcd;    // time address, eight BCD digits HHMMSSFF in the low 32 bits
    int64_t time_ns; // instant of the LTC frame on CLOCK_MONOTONIC_RAW
};

struct ltc_ring {
    ltc_entry entries[LTC_RING_ENTRIES]; // entry 0 is the newest
    pthread_mutex_t mutex;               // process-shared, recursive, not robust
    pthread_cond_t cond;                 // process-shared
};

static_assert(sizeof(ltc_entry) == 24);
static_assert(offsetof(ltc_entry, wall_us) == 0);
static_assert(offsetof(ltc_entry, bcd) == 8);
static_assert(offsetof(ltc_entry, time_ns) == 16);
static_assert(sizeof(pthread_mutex_t) == 40 && sizeof(pthread_cond_t) == 48);
static_assert(offsetof(ltc_ring, entries) == 0);
static_assert(offsetof(ltc_ring, mutex) == 3072);
static_assert(offsetof(ltc_ring, cond) == 3112);
static_assert(sizeof(ltc_ring) == LTC_RING_SIZE);

// Result of ltc_ring_open for a segment under the path's key that is not an
// LTC ring (another size, such as the matrix segment of the same path).
#define LTC_RING_ERR_SIZE (-22)

// Attaches the ring of path, creating and initialising it when it does not
// exist yet: 0 when this call created it, 17 when it attached to an existing
// ring, minus errno (ftok, shmget, shmat), or LTC_RING_ERR_SIZE when the
// segment under the key is not 3,160 bytes (it is detached again and never
// written). *ring is set on success, null otherwise.
int ltc_ring_open(const char *path, ltc_ring **ring);
// Detaches; the segment stays. 0.
int ltc_ring_close(ltc_ring *ring);
// Under the ring mutex: shifts the entries down by one (the oldest falls
// off), stores entry as entry 0 and broadcasts the condition. 0.
int ltc_ring_push(ltc_ring *ring, const ltc_entry *entry);
// The writer's one-call form: opens the ring; when it existed, pushes the
// entry, detaches and returns 0; when this call created it (or the open
// failed) nothing is stored and -2 is returned.
int ltc_ring_publish(const char *path, const ltc_entry *entry);
// Waits up to timeout_us for the next push and copies entry 0: 0 after a
// push, -110 at the deadline, minus errno of another wait failure (nothing
// copied). A timeout of 0 never blocks and never waits on the condition:
// it try-locks the mutex and copies entry 0 (-110), or returns -16 and copies
// nothing while another process holds the mutex.
int ltc_ring_wait(ltc_ring *ring, ltc_entry *entry, int64_t timeout_us);
// CLOCK_MONOTONIC_RAW now in nanoseconds: the clock of time_ns.
int64_t ltc_ring_now_ns(void);

// The deadline of a wait: CLOCK_REALTIME `now` plus timeout_us, with the
// nanoseconds below one second.
struct timespec ltc_ring_deadline(struct timespec now, int64_t timeout_us);

// Frames in 24 hours at the ring's 25 frames per second.
#define LTC_FRAMES_PER_DAY 2160000
#define LTC_FPS 25
#define LTC_FRAME_NS 40000000LL

// The frame count ((H * 60 + M) * 60 + S) * 25 + F of a BCD time address
// (low 32 bits; digits taken as they stand).
int64_t ltc_bcd_frames(uint64_t bcd);
// The BCD time address of a frame count (taken modulo 24 hours).
uint32_t ltc_frames_bcd(int64_t frames);
