// What the DeckLink benchmarks share: the all-core memcpy reference and the
// CPU time of this process and of a program under test.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace dl_bench {

// memcpy of n bytes split over every core, joined.
void copy_all_cores(uint8_t *dst, const uint8_t *src, size_t n);
// CPU time of this process (all threads) in ns.
double cpu_ns();
// utime + stime of a process in ns.
double process_cpu_ns(pid_t pid);

} // namespace dl_bench
