// The LTC ring: creation and attachment, pushes, the non-blocking read, the
// wait deadline and refusal of a segment that is not a ring.
#include "common/ltc/ltc_ring.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/proc/test_support.h"

namespace {

// A path for a ring whose segment is removed at the end of the test.
struct ring_path {
    vorlix_test::temp_dir dir{"ltc-ring"};
    std::string path = dir.key_file("ltc");
    ~ring_path() {
        // ftok needs the key file to exist; the directory member is destroyed only after this body
        // has run, so the same key can still be computed here.
        key_t key = ftok(path.c_str(), LTC_RING_FTOK_PROJ_ID);
        // Size 0 without IPC_CREAT only looks a segment up, so a test that never created a ring
        // has nothing to remove.
        int id = key == -1 ? -1 : shmget(key, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }
};

// Each field is a different multiple of n, so a value read back names its push: time_ns 129000 can
// only be entry 129.
ltc_entry entry(int64_t n) {
    return ltc_entry{n * 10, uint64_t(n), n * 1000};
}

TEST(LtcRing, CreateThenAttachAndPush) {
    ring_path p;
    ltc_ring *a = nullptr, *b = nullptr;
    ASSERT_EQ(ltc_ring_open(p.path.c_str(), &a), 0);
    // 17 is EEXIST, a positive result that still hands out a usable pointer to the ring already
    // there.
    ASSERT_EQ(ltc_ring_open(p.path.c_str(), &b), 17);
    ltc_entry e{};
    // An unwritten ring reads as zero entries at once.
    EXPECT_EQ(ltc_ring_wait(b, &e, 0), -110);
    EXPECT_EQ(e.wall_us, 0);
    EXPECT_EQ(e.time_ns, 0);
    // The newest entry sits at index 0 and older ones move up, so after 129 pushes into 128 places
    // entry n is at 129 - n: entry 2 is at 127 and entry 1 has dropped out.
    for (int n = 1; n <= 129; n++)
        {
        ltc_entry e2 = entry(n);
        ASSERT_EQ(ltc_ring_push(a, &e2), 0);
    }
    EXPECT_EQ(b->entries[0].time_ns, 129000);
    EXPECT_EQ(b->entries[127].time_ns, 2000);
    // With no wait allowed the result is still -110 (ETIMEDOUT), but the newest entry is copied
    // out.
    EXPECT_EQ(ltc_ring_wait(b, &e, 0), -110);
    EXPECT_EQ(e.time_ns, 129000);
    EXPECT_EQ(ltc_ring_close(a), 0);
    EXPECT_EQ(ltc_ring_close(b), 0);
}

TEST(LtcRing, PublishNeedsAnExistingRing) {
    ring_path p;
    ltc_entry e = entry(5);
    EXPECT_EQ(ltc_ring_publish(p.path.c_str(), &e), -2); // created, nothing stored
    EXPECT_EQ(ltc_ring_publish(p.path.c_str(), &e), 0);
    ltc_ring *r = nullptr;
    ASSERT_EQ(ltc_ring_open(p.path.c_str(), &r), 17);
    EXPECT_EQ(r->entries[0].time_ns, 5000);
    // A zero second place shows that the first, failed publish left no entry behind.
    EXPECT_EQ(r->entries[1].time_ns, 0);
    ltc_ring_close(r);
    EXPECT_LT(ltc_ring_publish("/nonexistent/ltc/path", &e), 0);
}

TEST(LtcRing, ReadWithoutTimeoutNeverWaitsOnAHeldMutex) {
    ring_path p;
    ltc_ring *r = nullptr;
    ASSERT_EQ(ltc_ring_open(p.path.c_str(), &r), 0);
    ltc_entry e = entry(7);
    ltc_ring_push(r, &e);
    // A writer process that dies holding the ring mutex (not robust).
    pid_t pid = fork();
    if (pid == 0) {
        pthread_mutex_lock(&r->mutex);
        _exit(0);
    }
    int st = 0;
    // Reaping the child first makes sure it has taken the shared mutex before the read below tries
    // it.
    waitpid(pid, &st, 0);
    ltc_entry got{};
    EXPECT_EQ(ltc_ring_wait(r, &got, 0), -16);
    EXPECT_EQ(got.time_ns, 0); // nothing copied
    ltc_ring_close(r);
}

TEST(LtcRing, WaitsForAPushOrTheDeadline) {
    ring_path p;
    ltc_ring *r = nullptr;
    ASSERT_EQ(ltc_ring_open(p.path.c_str(), &r), 0);
    ltc_entry e{};
    EXPECT_EQ(ltc_ring_wait(r, &e, 20000), -110);
    struct {
        long now_ns;
        int64_t timeout_us;
        long sec, nsec;
    } cases[] = {
        {999999000, 1, 11, 0},
        {999999999, 1000000, 11, 999999999},
        {500000000, 2600000, 13, 100000000},
        {0, 0, 10, 0},
    };
    // 500000000 ns plus 2600000 us is 2 s and 1100000000 ns; the carry gives second 13 and
    // 100000000 ns.
    for (auto &c : cases) {
        timespec d = ltc_ring_deadline(timespec{10, c.now_ns}, c.timeout_us);
        EXPECT_EQ(d.tv_sec, c.sec) << c.timeout_us;
        EXPECT_EQ(d.tv_nsec, c.nsec) << c.timeout_us;
    }
    ltc_ring_close(r);
}

TEST(LtcRing, ASegmentOfAnotherSizeIsRefused) {
    ring_path p;
    key_t key = ftok(p.path.c_str(), LTC_RING_FTOK_PROJ_ID);
    int id = shmget(key, 8192, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0);
    auto *mem = static_cast<unsigned char *>(shmat(id, nullptr, 0));
    memset(mem, 0xAB, 8192);
    // Starts non-null so that the check for nullptr proves a refused open clears the pointer.
    ltc_ring *r = reinterpret_cast<ltc_ring *>(1);
    EXPECT_EQ(ltc_ring_open(p.path.c_str(), &r), LTC_RING_ERR_SIZE);
    EXPECT_EQ(r, nullptr);
    for (int i = 0; i < 8192; i++)
        ASSERT_EQ(mem[i], 0xAB) << i;
    shmdt(mem);
}

TEST(LtcRing, TimecodeDigits) {
    struct {
        uint32_t bcd;
        int64_t frames;
    } cases[] = {
        {0x00000000, 0}, {0x00000124, 49}, {0x01000000, 90000}, {0x23595924, 2159999},
        {0x10000000, 900000},
    };
    // At 25 frames a second 0x00000124 is 1 s and 24 frames, 49 in all. The set upper 32 bits must
    // not change the result.
    for (auto &c : cases) {
        EXPECT_EQ(ltc_bcd_frames(c.bcd | 0xFFFFFFFF00000000ull), c.frames) << c.bcd;
        EXPECT_EQ(ltc_frames_bcd(c.frames), c.bcd) << c.frames;
    }
    // One day is 2160000 frames: that count wraps to zero, and -1 wraps to the day's last frame.
    EXPECT_EQ(ltc_frames_bcd(2160000), 0u);
    EXPECT_EQ(ltc_frames_bcd(-1), 0x23595924u);
}

} // namespace
