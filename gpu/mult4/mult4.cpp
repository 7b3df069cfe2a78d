/*
 * Builds the split screen from the destination side: a thread finds the quadrant its pixel lies
 * in, takes that quadrant's picture and copies one source pixel unchanged. The host function
 * supplies the half sizes that mark the quadrant borders.
 */
#include "gpu/mult4/cuda_mult4.h"

#include <cstring>

#include "gpu/pix/pix_launch.h"

VORLIX_KERNEL void cu_mult4(VORLIX_THREAD t, int yuva, const uint8_t *a, const uint8_t *b,
                            const uint8_t *c, const uint8_t *d, uint8_t *dst, int line_size,
                            int w2, int h2) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const ptrdiff_t p = yuva == 1 ? 8 : 4;
    const bool left = x < w2, top = y < h2;
    const uint8_t *src = top ? (left ? a : b) : (left ? c : d);
    // Position inside the quadrant, doubled below to reach the source pixel. With w2 = 960, x =
    // 1,000 gives sx = 40 and source column 80.
    const ptrdiff_t sx = left ? x : x - w2, sy = top ? y : y - h2;
    const uint8_t *from = src + 2 * sy * line_size + 2 * sx * p;
    uint8_t *to = dst + y * line_size + x * p;
    memcpy(to, from, 4);
    if (yuva == 1)
        memcpy(to + 4, from + 4, 4);
}

cudaError_t cuda_mult4(int yuva, int width, int height, const void *a, const void *b,
                       const void *c, const void *d, void *dst, int line_size,
                       cudaStream_t stream) {
    dim3 grid, block;
    pix_launch_geometry(width, height, &grid, &block);
    // The halves round down: for width 5, w2 is 2 and the last column, x = 4, reads source column
    // 4, still inside the picture.
    return vorlix_cuda_launch<cu_mult4>(grid, block, stream, yuva, static_cast<const uint8_t *>(a),
                                        static_cast<const uint8_t *>(b),
                                        static_cast<const uint8_t *>(c),
                                        static_cast<const uint8_t *>(d),
                                        static_cast<uint8_t *>(dst), line_size, width / 2,
                                        height / 2);
}
