#include "gpu/flash/cuda_interlace.h"

#include "vorlix_cuda_kernel.h"

VORLIX_KERNEL void cu_interlace_frames(VORLIX_THREAD t, const uint32_t *a, const uint32_t *b,
                                       uint32_t *dst, int pitch, int height) {
    const ptrdiff_t x = ptrdiff_t(t.blockIdx.x) * t.blockDim.x + t.threadIdx.x;
    const ptrdiff_t y = ptrdiff_t(t.blockIdx.y) * t.blockDim.y + t.threadIdx.y;
    const uint32_t *src = (y & 1) ? a : b;
    dst[(height - 1 - y) * ptrdiff_t(pitch) + x] = src[y * ptrdiff_t(pitch) + x];
}

cudaError_t cuda_interlace_frames(const uint32_t *a, const uint32_t *b, uint32_t *dst, int pitch,
                                  int height, cudaStream_t stream) {
    const dim3 block(16, 8, 1);
    const dim3 grid(pitch > 0 ? unsigned(pitch) / 16 : 0u, height > 0 ? unsigned(height) / 8 : 0u, 1);
    // A picture of fewer than 8 rows has no whole block row: only the rest.
    cudaError_t e = cudaSuccess;
    if (grid.y > 0 || grid.x == 0)
        e = vorlix_cuda_launch<cu_interlace_frames>(grid, block, stream, a, b, dst, pitch, height);
    const int done = int(grid.y) * 8, rest = height - done;
    if (e != cudaSuccess || rest <= 0)
        return e;
    // The last rows, woven as rows done.. of the same pictures: done is even,
    // so each row keeps its field, and the row reversal of the shorter
    // picture lands on the top rows of dst.
    const ptrdiff_t skip = ptrdiff_t(done) * pitch;
    return vorlix_cuda_launch<cu_interlace_frames>(dim3(grid.x, unsigned(rest), 1), dim3(16, 1, 1),
                                                   stream, a + skip, b + skip, dst, pitch, rest);
}
