// The segment mutex and the frame clock: waits, ticks, dead lock owners,
// dead waiters and a server that goes away.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <vector>

#include "tests/matrix_client/test_server.h"

namespace matrix_test {
namespace {

// True when another thread cannot take the mutex (this thread holds it).
bool held_elsewhere(matrix_segment *seg) {
    return std::async(std::launch::async,
                      [seg] {
                          const int r = pthread_mutex_trylock(&seg->mutex);
                          if (r == 0)
                              pthread_mutex_unlock(&seg->mutex);
                          return r == EBUSY;
                      })
        .get();
}

// Releases every level of the mutex this thread still holds at scope exit, so
// that a failed assertion cannot leave the ticker blocked in the teardown.
struct unlock_all {
    test_server &s;
    ~unlock_all() {
        s.stop_ticker();
        while (held_elsewhere(s.seg()))
            vorlix_matrix_unlock(s.seg());
    }
};

struct pacing_case {
    const char *name;
    int interlaced;
    bool frame_wait;
    int step; // difference between successive returned counts (a multiple of it)
};

class MatrixClockPacing : public testing::TestWithParam<pacing_case> {};

TEST_P(MatrixClockPacing, WaitsReturnOnTheirTicksHoldingTheMutex) {
    const auto &c = GetParam();
    test_server s;
    ASSERT_TRUE(s.create({.interlaced = c.interlaced}));
    matrix_segment *seg = s.seg();
    // Holding the mutex between waits keeps the clock from ticking until the
    // next wait has sampled it, so every tick is seen.
    unlock_all guard{s};
    ASSERT_EQ(vorlix_matrix_lock(seg), 0);
    s.start_ticker(5ms);
    int64_t prev = -1;
    for (int i = 0; i < 6; i++) {
        int64_t count = -1, time = -1;
        const int r = c.frame_wait ? vorlix_matrix_wait_frame_lock(seg, 0, &count, &time)
                                   : vorlix_matrix_wait_field_lock(seg, 0, &count, &time);
        ASSERT_EQ(r, 0);
        EXPECT_TRUE(held_elsewhere(seg));
        EXPECT_EQ(time, seg->tick.time);
        EXPECT_EQ(count, seg->tick.count);
        ASSERT_EQ(vorlix_matrix_unlock(seg), 0);
        EXPECT_TRUE(held_elsewhere(seg));
        if (c.frame_wait && c.interlaced) {
            EXPECT_EQ(count % 2, 0) << "frame waits skip second fields";
        }
        // A waiter starved between its wake and re-taking the mutex may miss
        // a tick: any whole number of steps is right, never none or a part.
        if (prev >= 0) {
            EXPECT_GE(count - prev, c.step);
            EXPECT_EQ((count - prev) % c.step, 0) << count << " after " << prev;
        }
        prev = count;
    }
    ASSERT_EQ(vorlix_matrix_unlock(seg), 0);
    s.stop_ticker();
    EXPECT_FALSE(held_elsewhere(seg));
}

INSTANTIATE_TEST_SUITE_P(Modes, MatrixClockPacing,
                         testing::Values(pacing_case{"progressive_field", 0, false, 1},
                                         pacing_case{"progressive_frame", 0, true, 1},
                                         pacing_case{"interlaced_field", 1, false, 1},
                                         pacing_case{"interlaced_frame", 1, true, 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MatrixClock, WaitWithTheMutexAlreadyHeldLetsTheClockRun) {
    test_server s;
    ASSERT_TRUE(s.create());
    matrix_segment *seg = s.seg();
    s.start_ticker(5ms);
    unlock_all guard{s};
    ASSERT_EQ(vorlix_matrix_lock(seg), 0);
    const int64_t before = seg->tick.count;
    int64_t count = -1;
    // The wait gives the mutex up completely while it sleeps.
    ASSERT_EQ(vorlix_matrix_wait_field_lock(seg, 0, &count, nullptr), 0);
    EXPECT_GT(count, before);
    ASSERT_EQ(vorlix_matrix_wait_lock(seg, 0), 0);
    EXPECT_TRUE(held_elsewhere(seg));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(vorlix_matrix_unlock(seg), 0);
    s.stop_ticker();
    EXPECT_FALSE(held_elsewhere(seg));
}

TEST(MatrixClock, StopAwareWait) {
    test_server s;
    ASSERT_TRUE(s.create());
    matrix_segment *seg = s.seg();
    int32_t stop = 1;
    int64_t count = -1, time = -1;
    EXPECT_EQ(vorlix_matrix_wait_field_stop(seg, &stop, &count, &time), 1) << "stop already set";
    EXPECT_EQ(vorlix_matrix_wait_field_stop(seg, nullptr, &count, &time), -22);
    EXPECT_EQ(vorlix_matrix_wait_field_stop(nullptr, &stop, &count, &time), -22);

    // A tick: 0, the tick's values, and the mutex free. The mutex is looked
    // at once the test no longer ticks (a tick takes it for a moment).
    stop = 0;
    std::atomic<bool> returned{false}, quiet{false};
    auto waiter = std::async(std::launch::async, [&] {
        const int r = vorlix_matrix_wait_field_stop(seg, &stop, &count, &time);
        returned = true;
        while (!quiet)
            std::this_thread::sleep_for(1ms);
        return std::pair{r, held_elsewhere(seg)};
    });
    // The time of every tick, by count: on a loaded machine the loop may tick
    // again after the waiter has returned, so the waiter's values are those
    // of its own tick, not necessarily of the latest.
    std::vector<int64_t> times{0};
    while (!returned && times.size() < 1000) {
        const int64_t now = vorlix_matrix_now();
        vorlix_matrix_lock(seg);
        vorlix_matrix_tick(seg, now);
        times.push_back(now);
        vorlix_matrix_unlock(seg);
        std::this_thread::sleep_for(10ms);
    }
    if (!returned) // never woken: end it through the stop flag
        __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    quiet = true;
    const auto [r, held] = waiter.get();
    EXPECT_EQ(r, 0);
    ASSERT_GE(count, 1);
    ASSERT_LT(count, int64_t(times.size()));
    EXPECT_EQ(time, times[size_t(count)]);
    EXPECT_FALSE(held);

    // A wake-up without a tick does not end it; the stop flag does.
    auto stopped = std::async(std::launch::async, [&] {
        return vorlix_matrix_wait_field_stop(seg, &stop, nullptr, nullptr);
    });
    EXPECT_EQ(stopped.wait_for(150ms), std::future_status::timeout);
    vorlix_matrix_wake(seg);
    EXPECT_EQ(stopped.wait_for(150ms), std::future_status::timeout);
    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 1);
}

// Field waits return on ticks only: wake-ups without a tick (and spurious
// futex returns) send them back to sleep.
TEST(MatrixClock, FieldWaitsIgnoreWakesWithoutATick) {
    test_server s;
    ASSERT_TRUE(s.create());
    matrix_segment *seg = s.seg();
    int64_t count = -1;
    auto waiter = std::async(std::launch::async, [&] {
        const int r = vorlix_matrix_wait_field_lock(seg, 0, &count, nullptr);
        if (r == 0)
            vorlix_matrix_unlock(seg);
        return r;
    });
    for (int i = 0; i < 10; i++) {
        vorlix_matrix_wake(seg);
        EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    }
    // The waiter may not have sampled the clock before the first tick.
    while (waiter.wait_for(20ms) != std::future_status::ready)
        s.tick();
    EXPECT_EQ(waiter.get(), 0);
    EXPECT_GE(count, 1);
}

TEST(MatrixClock, DeadLockOwnerIsRepaired) {
    test_server s;
    ASSERT_TRUE(s.create());
    auto &holder = s.child({"attach", "lock", "pause"});
    ASSERT_TRUE(holder.wait_for("pause = 0", 10s)) << holder.output();
    EXPECT_TRUE(held_elsewhere(s.seg()));
    holder.signal(SIGKILL);
    ASSERT_TRUE(holder.wait_exit(10s).has_value());

    const std::string out = s.run({"attach", "lock", "unlock", "pool", "detach"});
    EXPECT_NE(out.find("vorlix_matrix_lock: EOWNERDEAD"), std::string::npos) << out;
    const auto r = results_of(out);
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0].second, 0);
    EXPECT_EQ(r[1].second, 0);
    EXPECT_EQ(r[2].second, 0);
    EXPECT_EQ(r[3].second, 0);
    EXPECT_EQ(vorlix_matrix_lock(s.seg()), 0);
    EXPECT_EQ(vorlix_matrix_unlock(s.seg()), 0);
}

TEST(MatrixClock, KilledWaitersBlockNobody) {
    test_server s;
    ASSERT_TRUE(s.create());
    s.start_ticker(2ms);
    std::vector<vorlix_test::process *> waiters;
    for (int i = 0; i < 4; i++)
        waiters.push_back(&s.child({"attach", "wait_field:1000000"}));
    for (auto *w : waiters)
        ASSERT_TRUE(w->wait_for("tick = ", 10s, 5)) << w->output();
    for (int i = 0; i < 3; i++) {
        waiters[i]->signal(SIGKILL);
        ASSERT_TRUE(waiters[i]->wait_exit(10s).has_value());
    }
    // The clock goes on and the survivor keeps waking.
    const int64_t after_kill = s.tick_count();
    const int seen = waiters[3]->count("tick = ");
    EXPECT_TRUE(vorlix_test::wait_until([&] { return s.tick_count() > after_kill + 50; }, 10s));
    EXPECT_TRUE(waiters[3]->wait_for("tick = ", 10s, seen + 20));
    // A newcomer gets ticks too.
    auto &late = s.child({"attach", "wait_frame:5", "detach"});
    EXPECT_EQ(late.wait_exit(10s).value_or(-1), 0) << late.output();
    EXPECT_EQ(late.count("tick = "), 5);
}

// The server's pid now belongs to another program: the server is gone.
TEST(MatrixClock, ServerPidTakenOverEndsWaits) {
    test_server s;
    ASSERT_TRUE(s.create());
    auto &element = s.child({"attach", "pause", "wait_forever", "detach"});
    ASSERT_TRUE(element.wait_for("pause = 0", 10s)) << element.output();
    element.signal(SIGTERM);
    // Untouched, the waiter keeps waiting on a live server without ticks.
    EXPECT_FALSE(element.wait_exit(300ms).has_value());
    vorlix_matrix_lock(s.seg());
    strcpy(s.seg()->apps[0].name, "/usr/bin/some-other-program");
    vorlix_matrix_unlock(s.seg());
    ASSERT_EQ(element.wait_exit(20s).value_or(-1), 0) << element.output();
    EXPECT_EQ(result_of(element.output(), "wait_forever"), MATRIX_ERR_SERVER_GONE);
}

struct gone_case {
    const char *name;
    int signal;
    const char *wait_step;
};

class MatrixClockServerGone : public testing::TestWithParam<gone_case> {};

// An element waiting on a matrix whose server ended returns and can stop.
TEST_P(MatrixClockServerGone, WaitersReturn) {
    const auto &c = GetParam();
    test_server s; // private path and clean-up only: the server is a child
    auto &server = s.child({"serve:2000"});
    ASSERT_TRUE(server.wait_for("serve:2000 = 0", 10s)) << server.output();
    auto &element = s.child({"attach", "wait_field:3", c.wait_step, "detach"});
    ASSERT_TRUE(element.wait_for("tick = ", 10s, 3)) << element.output();
    server.signal(c.signal);
    const auto st = element.wait_exit(20s);
    ASSERT_TRUE(st.has_value()) << element.output();
    EXPECT_EQ(*st, 0);
    EXPECT_EQ(result_of(element.output(), c.wait_step), MATRIX_ERR_SERVER_GONE) << element.output();
    EXPECT_TRUE(server.wait_exit(10s).has_value());
}

INSTANTIATE_TEST_SUITE_P(Ends, MatrixClockServerGone,
                         testing::Values(gone_case{"killed_field_wait", SIGKILL, "wait_forever"},
                                         gone_case{"killed_stop_wait", SIGKILL, "wait_stop"},
                                         gone_case{"stopped_field_wait", SIGTERM, "wait_forever"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace matrix_test
