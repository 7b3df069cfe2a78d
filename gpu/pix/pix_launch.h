// Launch geometry shared by every picture kernel: one thread per work item,
// blocks whose sides divide the work size, a grid that covers it exactly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorlix_cuda_kernel.h"
#include <cuda_runtime.h>

// Block and grid for a work size of wx x wy items with blocks of 2^lx x 2^ly
// threads (sides that divide the work size). A work size that is zero or
// negative gives a zero grid side, which the launch refuses.
inline void pix_launch_geometry(int wx, int wy, int lx, int ly, dim3 *grid, dim3 *block) {
    *block = dim3(1u << lx, 1u << ly, 1);
    *grid = dim3(wx > 0 ? unsigned(wx >> lx) : 0u, wy > 0 ? unsigned(wy >> ly) : 0u, 1);
}

// The block shape (lx, ly above) for a work size: supplied by the library the
// kernels are built into, so that the kernels know nothing above the CUDA
// layer (the picture library takes the matrix client's thread dimensions).
void pix_block_shape(int wx, int wy, int *lx, int *ly);

inline void pix_launch_geometry(int wx, int wy, dim3 *grid, dim3 *block) {
    int lx = 0, ly = 0;
    pix_block_shape(wx, wy, &lx, &ly);
    pix_launch_geometry(wx, wy, lx, ly, grid, block);
}

// A large kernel argument that a GPU receives by value; on the CPU stand-in
// every thread reads the launch's own copy instead of copying it again.
#ifndef VORLIX_BY_VALUE
#define VORLIX_BY_VALUE(T) const T &
#endif

// Positions in 64 bits: widening the unsigned thread indices keeps the
// position affine in threadIdx, so the compiler can vectorise over a block's
// threads on the CPU stand-in.
inline ptrdiff_t pix_thread_x(VORLIX_THREAD t) {
    return ptrdiff_t(t.blockIdx.x) * ptrdiff_t(t.blockDim.x) + ptrdiff_t(t.threadIdx.x);
}
inline ptrdiff_t pix_thread_y(VORLIX_THREAD t) {
    return ptrdiff_t(t.blockIdx.y) * ptrdiff_t(t.blockDim.y) + ptrdiff_t(t.threadIdx.y);
}

// Start of line y of a picture with the given line size in bytes.
template <typename T> inline T *pix_line(void *pic, int line_size, ptrdiff_t y) {
    return reinterpret_cast<T *>(static_cast<uint8_t *>(pic) + y * line_size);
}
template <typename T> inline const T *pix_line(const void *pic, int line_size, ptrdiff_t y) {
    return reinterpret_cast<const T *>(static_cast<const uint8_t *>(pic) + y * line_size);
}
