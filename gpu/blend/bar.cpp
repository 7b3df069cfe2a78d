// Rectangle fills: the colour word is stored as it stands, alpha included.
#include "common/picture/cuda_blend.h"

#include "gpu/pix/pix_launch.h"

// Runs once per pixel of the bar. The pointer first is already the bar's top left pixel, so the
// thread's coordinates count from there and not from the picture's corner.
VORLIX_KERNEL void cu_pix_draw_bar_bgra(VORLIX_THREAD t, void *first, int32_t ls, uint32_t colour) {
    pix_line<uint32_t>(first, ls, pix_thread_y(t))[pix_thread_x(t)] = colour;
}

VORLIX_KERNEL void cu_pix_draw_bar_yuva(VORLIX_THREAD t, void *first, int32_t ls, uint64_t colour) {
    pix_line<uint64_t>(first, ls, pix_thread_y(t))[pix_thread_x(t)] = colour;
}

namespace {
// Cuts the bar to the picture; false when nothing is left to draw.
bool bar_clip(int32_t pw, int32_t ph, int32_t x, int32_t y, int32_t *bw, int32_t *bh) {
    // A bar that starts left of or above the picture is dropped whole, not cut.
    if (x < 0 || x >= pw || y < 0 || y >= ph)
        return false;
    // The sum is taken in 64 bits because x plus a large width can pass the int32_t range. With pw
    // 1920, x 1900 and a width of 50, 20 pixels remain.
    if (int64_t(x) + *bw > pw)
        *bw = pw - x;
    if (int64_t(y) + *bh > ph)
        *bh = ph - y;
    // The cuts only ever shrink the bar, so a zero or negative size from the caller ends here.
    return *bw >= 1 && *bh >= 1;
}

template <auto Kernel, typename W>
void draw_bar(int32_t pw, int32_t ph, void *pic, int32_t ls, int32_t x, int32_t y, int32_t bw,
              int32_t bh, W colour, cudaStream_t stream) {
    if (!bar_clip(pw, ph, x, y, &bw, &bh))
        return;
    dim3 grid, block;
    pix_launch_geometry(bw, bh, &grid, &block);
    // The line size is in bytes, hence the byte pointer: x = 100 moves 400 bytes in bgra and 800
    // in yuva.
    void *first = pix_line<uint8_t>(pic, ls, y) + ptrdiff_t(x) * ptrdiff_t(sizeof(W));
    vorlix_cuda_launch<Kernel>(grid, block, stream, first, ls, colour);
}
} // namespace

void cuda_pix_draw_bar_bgra(int32_t pic_width, int32_t pic_height, void *pic, int32_t line_size,
                            int32_t x, int32_t y, int32_t bar_width, int32_t bar_height,
                            uint32_t colour, cudaStream_t stream) {
    draw_bar<cu_pix_draw_bar_bgra>(pic_width, pic_height, pic, line_size, x, y, bar_width,
                                   bar_height, colour, stream);
}

void cuda_pix_draw_bar_yuva(int32_t pic_width, int32_t pic_height, void *pic, int32_t line_size,
                            int32_t x, int32_t y, int32_t bar_width, int32_t bar_height,
                            uint64_t colour, cudaStream_t stream) {
    draw_bar<cu_pix_draw_bar_yuva>(pic_width, pic_height, pic, line_size, x, y, bar_width,
                                   bar_height, colour, stream);
}
