// Only the alpha component changes: multiplied in double precision by the
// field's factor and truncated toward zero. A factor outside 0..1
// saturates the word at 0 or its maximum instead of wrapping.
#include "gpu/dve/alpha_premul.h"

#include "gpu/pix/pix_launch.h"

namespace {

template <typename W> inline W alpha_scale(W a, float f, double max) {
    const double v = double(a) * double(f);
    if (!(v > 0.0)) // also NaN
        return 0;
    return v >= max ? W(max) : W(v);
}

} // namespace

VORLIX_KERNEL void cu_alpha_premul_yuva(VORLIX_THREAD t, void *picture, float alpha_even,
                                        float alpha_odd, int32_t line_size) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    uint16_t *px = pix_line<uint16_t>(picture, line_size, y) + x * 4;
    px[3] = alpha_scale<uint16_t>(px[3], (y & 1) ? alpha_odd : alpha_even, 65535.0);
}

VORLIX_KERNEL void cu_alpha_premul_bgra(VORLIX_THREAD t, void *picture, float alpha_even,
                                        float alpha_odd, int32_t line_size) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    uint8_t *px = pix_line<uint8_t>(picture, line_size, y) + x * 4;
    px[3] = alpha_scale<uint8_t>(px[3], (y & 1) ? alpha_odd : alpha_even, 255.0);
}

cudaError_t cuda_alpha_premul(int32_t width, int32_t height, void *picture, int32_t line_size,
                              int32_t is16, cudaStream_t stream, float alpha_even,
                              float alpha_odd) {
    dim3 grid, block;
    pix_launch_geometry(width, height, &grid, &block);
    // A zero side is refused by the launch, which then runs nothing.
    if (is16)
        return vorlix_cuda_launch<cu_alpha_premul_yuva>(grid, block, stream, picture, alpha_even,
                                                        alpha_odd, line_size);
    return vorlix_cuda_launch<cu_alpha_premul_bgra>(grid, block, stream, picture, alpha_even,
                                                    alpha_odd, line_size);
}
