// The reference of the element benchmarks: a memcpy of `bytes` spread over
// every core (one chunk per core, each core copying its own source to its own
// destination), timed per round. Returns the mean seconds per round.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

inline double memcpy_all_cores(benchmark::State &state, size_t bytes) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    const size_t chunk = (bytes / n + 63) & ~size_t(63);
    std::vector<std::vector<char>> src(n, std::vector<char>(chunk, 1)),
        dst(n, std::vector<char>(chunk, 0));
    int64_t rounds = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::vector<std::thread> th;
        for (unsigned i = 0; i < n; i++)
            th.emplace_back([&, i] { memcpy(dst[i].data(), src[i].data(), chunk); });
        for (auto &t : th)
            t.join();
        benchmark::DoNotOptimize(dst[0].data());
        rounds++;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return rounds ? s / double(rounds) : 0;
}

// Runs one frame per iteration; the mean seconds per frame.
template <typename Frame> double time_frames(benchmark::State &state, Frame &&frame) {
    int64_t frames = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        frame();
        frames++;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    return frames ? s / double(frames) : 0;
}

// The summary: the frame time against the 40 ms frame and 20 ms field
// periods and against the memcpy of the same bytes, and whether it fits.
inline void print_frame_ratios(const char *what, int width, int height, double frame_s,
                               double memcpy_s, double copied_bytes, double target,
                               double fit_ms, const char *fit_name) {
    if (frame_s <= 0 || memcpy_s <= 0)
        return;
    const double ms = frame_s * 1e3;
    printf("\n%s frame at %dx%d: %.2f ms = %.2f x the 40 ms frame period, %.2f x the 20 ms field "
           "period\n",
           what, width, height, ms, ms / 40.0, ms / 20.0);
    printf("memcpy over all cores of the same %.0f MB: %.2f ms; the frame takes %.2f x that "
           "(target: at most %gx)\n",
           copied_bytes / 1e6, memcpy_s * 1e3, frame_s / memcpy_s, target);
    printf("the frame %s %s\n", ms <= fit_ms ? "fits" : "does not fit", fit_name);
}
