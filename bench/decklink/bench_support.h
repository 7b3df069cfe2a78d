// What the DeckLink benchmarks share: the all-core memcpy reference of one
// 1080-line yuva frame, a matrix segment for running a frame path outside a
// matrix, and the CPU share of a running program.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "io/decklink/decklink_shell.h"

struct matrix_segment;

namespace dl_bench {

const int W = 1920, H = 1080;
const size_t kYuvaBytes = size_t(W) * 8 * H;

// memcpy of n bytes split over every core, joined.
void copy_all_cores(uint8_t *dst, const uint8_t *src, size_t n);
// The all-core memcpy of one yuva frame per iteration; its mean wall time
// per frame in *wall_ns when given.
void memcpy_reference(benchmark::State &state, double *wall_ns = nullptr);
// CPU time of this process (all threads) in ns.
double cpu_ns();
// utime + stime of a process in ns.
double process_cpu_ns(pid_t pid);

// A 1080i25 16-bit yuva segment and an instance on it whose pool frame 0 is
// allocated (freed with the holder).
struct hd_matrix {
    hd_matrix();
    ~hd_matrix();
    std::unique_ptr<matrix_segment> seg;
    instance inst{};
    int32_t stop = 0;
};

// The CPU share of a running program over `seconds`, reported as cpu_share
// and, against 25 x the frame path's CPU time per frame, vs_25x_path.
void report_cpu_share(benchmark::State &state, pid_t pid, double path_cpu_ns, int seconds = 30);

// The benchmark program's main: logger to no file, run, release.
int run_benchmarks(int argc, char **argv);

} // namespace dl_bench
