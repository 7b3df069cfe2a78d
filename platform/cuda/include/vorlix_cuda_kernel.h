// Kernel launches on the CPU stand-in for the CUDA runtime.
//
// A kernel is written once as a per-work-item function that receives the
// position of its thread in the grid (the CUDA built-ins threadIdx, blockIdx,
// blockDim and gridDim) followed by its own arguments:
//
//   VORLIX_KERNEL void cu_example(VORLIX_THREAD t, uint8_t *dst, int pitch) {
//       const int x = t.blockIdx.x * t.blockDim.x + t.threadIdx.x; ...
//   }
//
// and is launched by its launcher with the exact grid and block the launcher
// computed:
//
//   vorlix_cuda_launch(grid, block, stream, cu_example, dst, pitch);
//
// The launch validates the configuration the way the CUDA runtime does (a zero
// dimension or a block over the device limits records
// cudaErrorInvalidConfiguration as the last error and runs nothing), then runs
// every thread of the grid, spreading the blocks over all cores. Work on a
// stream runs in order and is complete when the launch returns.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cuda_runtime_api.h"

#define VORLIX_KERNEL static inline
#define VORLIX_THREAD const vorlix_cuda_thread &

struct vorlix_cuda_thread {
    uint3 threadIdx;
    uint3 blockIdx;
    dim3 blockDim;
    dim3 gridDim;
};

// Type-erased body: called once per thread of the grid with `ctx`.
typedef void (*vorlix_cuda_body)(void *ctx, const vorlix_cuda_thread &t);

// Validates the configuration, sets the last error on failure, otherwise runs
// body(ctx, t) for every thread of grid x block on the stand-in's worker pool
// and returns when all threads have run. Returns the launch result.
cudaError_t vorlix_cuda_run_grid(dim3 grid, dim3 block, cudaStream_t stream,
                                 vorlix_cuda_body body, void *ctx);

template <typename... KArgs, typename... Args>
cudaError_t vorlix_cuda_launch(dim3 grid, dim3 block, cudaStream_t stream,
                               void (*kernel)(const vorlix_cuda_thread &, KArgs...),
                               Args &&...args) {
    struct call {
        void (*kernel)(const vorlix_cuda_thread &, KArgs...);
        std::tuple<std::decay_t<KArgs>...> args;
    };
    call c{kernel, std::tuple<std::decay_t<KArgs>...>(std::forward<Args>(args)...)};
    return vorlix_cuda_run_grid(
        grid, block, stream,
        [](void *p, const vorlix_cuda_thread &t) {
            auto *cc = static_cast<call *>(p);
            std::apply([&](auto &...a) { cc->kernel(t, a...); }, cc->args);
        },
        &c);
}
