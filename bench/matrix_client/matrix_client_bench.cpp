// Costs of the matrix operations every element runs per frame: the mutex, a
// pool take and release, a fetch, and the latency from a tick to the return
// of a waiting thread. Runs on a private segment that it removes at the end.
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "matrix/client/vorlix_matrix.h"

namespace {

// One segment for the whole run, keyed on a private temp file.
struct bench_matrix {
    std::string dir, path;
    matrix_segment *seg = nullptr;
    bench_matrix() {
        char tmpl[] = "/tmp/matrix-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        dir = tmpl;
        path = dir + "/matrix";
        if (FILE *f = fopen(path.c_str(), "w"))
            fclose(f);
        if (vorlix_matrix_create(&seg, path.c_str()) || vorlix_matrix_init(seg))
            abort();
        seg->frame_count = 8;
        seg->rate_num = 25;
        seg->rate_den = 1;
        for (int f = 0; f < 8; f++)
            seg->frames[f].dev_ptr = &seg->frames[f]; // allocated, never touched
    }
    ~bench_matrix() {
        vorlix_matrix_release(seg);
        shmdt(seg);
        remove(path.c_str());
        rmdir(dir.c_str());
    }
};

bench_matrix &matrix() {
    static bench_matrix m;
    return m;
}

void BM_LockUnlock(benchmark::State &state) {
    matrix_segment *seg = matrix().seg;
    for (auto _ : state) {
        vorlix_matrix_lock(seg);
        vorlix_matrix_unlock(seg);
    }
}
BENCHMARK(BM_LockUnlock);

void BM_PoolDecref(benchmark::State &state) {
    matrix_segment *seg = matrix().seg;
    for (auto _ : state)
        vorlix_matrix_frame_decref(seg, vorlix_matrix_frame_pool(seg));
}
BENCHMARK(BM_PoolDecref);

void BM_PublishAndFetch(benchmark::State &state) {
    matrix_segment *seg = matrix().seg;
    const int f = vorlix_matrix_frame_pool(seg);
    for (auto _ : state) {
        vorlix_matrix_set_input(seg, 5, f);
        vorlix_matrix_frame_decref(seg, vorlix_matrix_get_input(seg, 5));
    }
    vorlix_matrix_frame_decref(seg, f);
}
BENCHMARK(BM_PublishAndFetch);

// Nanoseconds from vorlix_matrix_tick to the return of a thread in
// vorlix_matrix_wait_field_lock.
void BM_TickToWake(benchmark::State &state) {
    matrix_segment *seg = matrix().seg;
    std::atomic<int64_t> woke{0};
    std::atomic<bool> run{true}, done{false};
    std::thread waiter([&] {
        while (run) {
            int64_t count;
            if (vorlix_matrix_wait_field_lock(seg, 0, &count, nullptr) == 0) {
                woke = vorlix_matrix_now();
                vorlix_matrix_unlock(seg);
            }
        }
        done = true;
    });
    int64_t total = 0;
    for (auto _ : state) {
        woke = 0;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        int64_t t0 = vorlix_matrix_now();
        vorlix_matrix_tick(seg, t0);
        // A waiter that was not yet asleep misses the tick: tick again.
        while (woke == 0) {
            if (vorlix_matrix_now() - t0 > 10'000'000) {
                t0 = vorlix_matrix_now();
                vorlix_matrix_tick(seg, t0);
            }
            std::this_thread::yield();
        }
        total += woke - t0;
        state.SetIterationTime((woke - t0) / 1e9);
    }
    state.counters["wake_ns"] = benchmark::Counter((double)total / state.iterations());
    run = false;
    // The waiter may be between two waits: wake until it has seen the flag.
    while (!done) {
        vorlix_matrix_wake(seg);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
}
BENCHMARK(BM_TickToWake)->UseManualTime()->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
