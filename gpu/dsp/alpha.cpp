/*
 * Gives a picture its alpha from the brightness of another: one thread per pixel reads the first
 * 16-bit word of the source pixel and stores the computed alpha in the fourth word of the
 * destination pixel.
 */
#include "gpu/dsp/cuda_alpha.h"

#include "gpu/pix/pix_launch.h"

VORLIX_KERNEL void cu_alpha_from_Y_yuva(VORLIX_THREAD t, void *dst, const void *src,
                                        int line_size) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint16_t luma = pix_line<uint16_t>(src, line_size, y)[x * 4];
    // The other three words are not touched, so src and dst may be the same picture.
    pix_line<uint16_t>(dst, line_size, y)[x * 4 + 3] = alpha_from_Y(luma);
}

cudaError_t cuda_alpha_from_Y_yuva(int width, int height, void *dst, const void *src,
                                   int line_size, int is_yuva, cudaStream_t stream) {
    if (!is_yuva)
        return cudaSuccess;
    dim3 grid, block;
    pix_launch_geometry(width, height, &grid, &block);
    return vorlix_cuda_launch<cu_alpha_from_Y_yuva>(grid, block, stream, dst, src, line_size);
}
