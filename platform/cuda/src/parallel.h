// The stand-in's own parallel loops on the kernel worker pool.
#pragma once

#include <cstdint>

// Calls body(ctx, first, end) for disjoint ranges that together cover
// [0, n), on the pool and the calling thread, with at least min_per_chunk
// items per range; returns when all have run.
void vorlix_cuda_parallel(uint64_t n, uint64_t min_per_chunk,
                          void (*body)(void *, uint64_t, uint64_t), void *ctx);
