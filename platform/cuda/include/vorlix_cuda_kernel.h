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
// computed, in one of two forms:
//
//   vorlix_cuda_launch<cu_example>(grid, block, stream, dst, pitch);
//   vorlix_cuda_launch(grid, block, stream, cu_example, dst, pitch);
//
// The first form names the kernel at compile time, so the per-thread loop
// inlines the kernel body (use it for anything that runs per pixel). The
// second takes a function pointer and costs one indirect call per thread.
//
// The launch validates the configuration the way the CUDA runtime does (a zero
// dimension or a block or grid over the device limits records
// cudaErrorInvalidConfiguration as the last error and runs nothing), then runs
// every thread of the grid, spreading the blocks over all cores. Work on a
// stream runs in order and is complete when the launch returns.
//
// Threads of a block run one after the other on one core: kernels must not
// wait for each other (no __syncthreads, no shared-memory exchange).
#pragma once

#include <cstddef>
#include <cstdint>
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

// A run of blocks of one launch, by linear block index
// (x fastest, then y, then z): [first, end).
struct vorlix_cuda_blocks {
    dim3 grid;
    dim3 block;
    uint64_t first;
    uint64_t end;
};

// Type-erased body: runs every thread of the blocks in `r` with `ctx`.
typedef void (*vorlix_cuda_body)(void *ctx, const vorlix_cuda_blocks &r);

// Validates the configuration and the stream, sets the last error on failure,
// otherwise calls body for disjoint runs of blocks that together cover the
// grid exactly once, on the stand-in's worker pool and the calling thread,
// and returns when all have run. Safe to call from several threads at once.
cudaError_t vorlix_cuda_run_grid(dim3 grid, dim3 block, cudaStream_t stream,
                                 vorlix_cuda_body body, void *ctx);

// Calls f(t) for every thread of the blocks in r, threadIdx.x fastest.
template <typename F>
static inline void vorlix_cuda_for_blocks(const vorlix_cuda_blocks &r, F &&f) {
    // Locals only: a kernel's byte stores may alias anything in memory, and
    // would make the compiler reload loop bounds from `r` after each one.
    const unsigned gx = r.grid.x, gy = r.grid.y;
    const unsigned bdx = r.block.x, bdy = r.block.y, bdz = r.block.z;
    const uint64_t first = r.first, end = r.end;
    vorlix_cuda_thread t;
    t.blockDim = r.block;
    t.gridDim = r.grid;
    uint64_t q = first / gx;
    unsigned bx = static_cast<unsigned>(first % gx);
    unsigned by = static_cast<unsigned>(q % gy);
    unsigned bz = static_cast<unsigned>(q / gy);
    for (uint64_t b = first; b < end; ++b) {
        t.blockIdx = uint3{bx, by, bz};
        for (unsigned z = 0; z < bdz; ++z)
            for (unsigned y = 0; y < bdy; ++y)
                for (unsigned x = 0; x < bdx; ++x) {
                    t.threadIdx = uint3{x, y, z};
                    f(static_cast<const vorlix_cuda_thread &>(t));
                }
        if (++bx == gx) {
            bx = 0;
            if (++by == gy) {
                by = 0;
                ++bz;
            }
        }
    }
}

// Runs Walk::run(r, args...) on runs of blocks r covering the grid, each with
// its own copy of the arguments.
template <typename Walk, typename... Args>
cudaError_t vorlix_cuda_launch_walk(dim3 grid, dim3 block, cudaStream_t stream, Args &&...args) {
    using args_t = std::tuple<std::decay_t<Args>...>;
    args_t a(std::forward<Args>(args)...);
    return vorlix_cuda_run_grid(
        grid, block, stream,
        [](void *p, const vorlix_cuda_blocks &r) {
            // A private copy: the compiler can keep the arguments in
            // registers, as kernels' byte stores cannot alias it.
            args_t aa = *static_cast<const args_t *>(p);
            std::apply([&](auto &...v) { Walk::run(r, v...); }, aa);
        },
        &a);
}

template <auto Kernel> struct vorlix_cuda_per_thread {
    template <typename... V> static void run(const vorlix_cuda_blocks &r, V &...v) {
        vorlix_cuda_for_blocks(r, [&](const vorlix_cuda_thread &t) { Kernel(t, v...); });
    }
};

template <auto Kernel, typename... Args>
cudaError_t vorlix_cuda_launch(dim3 grid, dim3 block, cudaStream_t stream, Args &&...args) {
    return vorlix_cuda_launch_walk<vorlix_cuda_per_thread<Kernel>>(grid, block, stream,
                                                                   std::forward<Args>(args)...);
}

// Row forms. A kernel may come with a row form for the stand-in:
//
//   VORLIX_KERNEL void cu_example_row(VORLIX_THREAD t, unsigned n, unsigned lines,
//                                     uint8_t *dst, int pitch)
//
// does the work of the n x lines threads from thread t: global x positions
// x(t) .. x(t) + n - 1 (a run may pass from one block into the next) on each
// of the thread lines threadIdx.y(t) .. threadIdx.y(t) + lines - 1 of t's
// block, the same z, with results identical bit for bit to calls of the
// kernel for each of them. The CPU then works on whole runs of pixels at once
// and shares what lines of a run have in common. The per-item kernel stays
// the definition: a GPU build launches the kernel alone, and the stand-in
// runs it in place of the row form while row forms are switched off (tests
// compare the two).
//
//   vorlix_cuda_launch_rows<cu_example, cu_example_row>(grid, block, stream, dst, pitch);

// For the work functions of row forms: compiled for the wider vector units
// of the CPU too, the one the CPU has chosen at load time. Whatever they call
// must inline into them (VORLIX_ROW_INLINE) to share the wider code.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define VORLIX_ROW_CLONES                                                                          \
    __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VORLIX_ROW_CLONES
#endif
#define VORLIX_ROW_INLINE inline __attribute__((always_inline))

// Row forms are on by default; off, launches with a row form run the kernel.
void vorlix_cuda_set_row_forms(int on);
int vorlix_cuda_row_forms(void);

// The thread i places further along x than t (carrying into blockIdx.x).
static inline vorlix_cuda_thread vorlix_cuda_thread_next_x(const vorlix_cuda_thread &t,
                                                           unsigned i) {
    vorlix_cuda_thread u = t;
    const uint64_t x = uint64_t(t.threadIdx.x) + i;
    u.blockIdx.x = t.blockIdx.x + static_cast<unsigned>(x / t.blockDim.x);
    u.threadIdx.x = static_cast<unsigned>(x % t.blockDim.x);
    return u;
}

// The thread j lines further down than t in its block.
static inline vorlix_cuda_thread vorlix_cuda_thread_next_y(const vorlix_cuda_thread &t,
                                                           unsigned j) {
    vorlix_cuda_thread u = t;
    u.threadIdx.y = t.threadIdx.y + j;
    return u;
}

// Calls row(t, n, lines) for runs covering every thread of the blocks in r
// exactly once: blocks next to each other along x in one grid line make one
// run of all their thread lines per z.
template <typename F>
static inline void vorlix_cuda_for_rows(const vorlix_cuda_blocks &r, F &&row) {
    const unsigned gx = r.grid.x, gy = r.grid.y;
    const unsigned bdx = r.block.x, bdy = r.block.y, bdz = r.block.z;
    vorlix_cuda_thread t;
    t.blockDim = r.block;
    t.gridDim = r.grid;
    for (uint64_t b = r.first; b < r.end;) {
        const uint64_t q = b / gx;
        const unsigned bx = static_cast<unsigned>(b % gx);
        // The run of blocks from bx to the end of its grid line or of r.
        const uint64_t line_end = (q + 1) * gx;
        const uint64_t e = line_end < r.end ? line_end : r.end;
        const unsigned n = static_cast<unsigned>((e - b) * bdx);
        t.blockIdx = uint3{bx, static_cast<unsigned>(q % gy), static_cast<unsigned>(q / gy)};
        for (unsigned z = 0; z < bdz; ++z) {
            t.threadIdx = uint3{0, 0, z};
            row(static_cast<const vorlix_cuda_thread &>(t), n, bdy);
        }
        b = e;
    }
}

template <auto Row> struct vorlix_cuda_per_run {
    template <typename... V> static void run(const vorlix_cuda_blocks &r, V &...v) {
        vorlix_cuda_for_rows(r, [&](const vorlix_cuda_thread &t, unsigned n, unsigned lines) {
            Row(t, n, lines, v...);
        });
    }
};

template <auto Kernel, auto Row, typename... Args>
cudaError_t vorlix_cuda_launch_rows(dim3 grid, dim3 block, cudaStream_t stream, Args &&...args) {
    if (!vorlix_cuda_row_forms())
        return vorlix_cuda_launch<Kernel>(grid, block, stream, std::forward<Args>(args)...);
    return vorlix_cuda_launch_walk<vorlix_cuda_per_run<Row>>(grid, block, stream,
                                                            std::forward<Args>(args)...);
}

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
        [](void *p, const vorlix_cuda_blocks &r) {
            const call cc = *static_cast<const call *>(p);
            std::apply(
                [&](auto &...a) {
                    vorlix_cuda_for_blocks(r, [&](const vorlix_cuda_thread &t) { cc.kernel(t, a...); });
                },
                cc.args);
        },
        &c);
}
