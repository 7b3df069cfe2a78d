// Wake-up lateness of the matrix clock: a real VorlixMatrix (pal, 50 ticks
// per second) and an attached waiter that measures, on every tick, the time
// from the tick's scheduled time to the moment its wait returned. Run idle
// and with every core kept busy by spinning threads of normal priority; the
// waiter runs at normal priority like an element, or (rt:1) at SCHED_FIFO 50
// to show what the wake-up path itself costs under load.
//
//   clock_lateness_bench [--benchmark_filter=...]
//   VORLIX_BENCH_SECONDS=30 (default) sets the measuring time of each case.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/matrix_fixture.h"

namespace {

int seconds() {
    const char *s = getenv("VORLIX_BENCH_SECONDS");
    const int n = s ? atoi(s) : 0;
    return n > 0 ? n : 30;
}

double percentile(std::vector<int64_t> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return static_cast<double>(v[i]);
}

void BM_ClockWakeLateness(benchmark::State &state) {
    const bool busy = state.range(0) != 0;
    const bool rt = state.range(1) != 0;
    vorlix_test::matrix_fixture m(vorlix_test::matrix_options().with_pool(2));
    if (!m.start()) {
        state.SkipWithError("the matrix server did not start");
        return;
    }
    std::atomic<bool> spin{busy};
    std::vector<std::thread> load;
    if (busy)
        for (unsigned i = 0; i < std::thread::hardware_concurrency(); i++)
            load.emplace_back([&] {
                volatile uint64_t x = 0;
                while (spin.load(std::memory_order_relaxed))
                    x = x + 1;
            });

    int old_policy = 0;
    sched_param old_param{};
    pthread_getschedparam(pthread_self(), &old_policy, &old_param);
    if (rt) {
        sched_param sp{};
        sp.sched_priority = 50;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
            state.SkipWithError("SCHED_FIFO refused (not root?)");
            spin = false;
            for (auto &t : load)
                t.join();
            return;
        }
    }

    std::vector<int64_t> late;
    for (auto _ : state) {
        const int64_t end = vorlix_matrix_now() + int64_t(seconds()) * 1000000000;
        while (vorlix_matrix_now() < end) {
            int64_t count = 0, time = 0;
            if (vorlix_matrix_wait_field_lock(m.segment(), 0, &count, &time) != 0)
                break;
            const int64_t now = vorlix_matrix_now();
            vorlix_matrix_unlock(m.segment());
            late.push_back(now - time);
        }
    }
    if (rt)
        pthread_setschedparam(pthread_self(), old_policy, &old_param);
    spin = false;
    for (auto &t : load)
        t.join();
    state.counters["ticks"] = static_cast<double>(late.size());
    state.counters["median_us"] = percentile(late, 0.5) / 1000.0;
    state.counters["p99_us"] = percentile(late, 0.99) / 1000.0;
    state.counters["max_us"] =
        late.empty() ? 0 : *std::max_element(late.begin(), late.end()) / 1000.0;
    m.stop();
}

BENCHMARK(BM_ClockWakeLateness)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->ArgNames({"busy", "rt"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
