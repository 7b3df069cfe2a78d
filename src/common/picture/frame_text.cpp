// Text boxes copied into matrix frames.
#include "common/picture/frame_text.h"

#include <cstring>
#include <memory>

#include "common/picture/cuda_pix_conv.h"

// Renders a text through the text renderer, waits for the bitmap and queues its copy into one
// frame, cut to the picture. The request is made in both colour forms, with the segment's pixel
// format selecting the depth. A negative result means that no bitmap came; an index can also come
// back when nothing was drawn, because the frame has no picture or the corner lies outside.
int frame_draw_text_on(matrix_segment *segment, void *const *frames, text_renderer *renderer,
                       int frame_idx, const text_renderer_font *font, int x, int y,
                       const char *text, int margin_x, int margin_y, uint32_t fg, uint32_t bg,
                       uint32_t, int32_t, int32_t, cudaStream_t stream) {
    if (!segment || !frames || frame_idx < 0 || frame_idx >= MATRIX_FRAMES_MAX)
        return -34;
    const bool deep = segment->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    const int bpp = deep ? 8 : 4;

    // The requests are 4 KiB each: keep them off the caller's stack.
    auto t = std::make_unique<text_renderer_text>(); // zeroed
    t->text_ptr = text ? text : "";
    t->box_w = -margin_x;
    t->box_h = -margin_y;
    t->align = 0;
    t->y = 4;
    t->deep = deep ? 1 : 0;
    t->fg = fg;
    t->bg = bg;
    t->fg64 = pix_conv_bgra_to_yuva(fg);
    t->bg64 = pix_conv_bgra_to_yuva(bg);

    auto f = std::make_unique<text_renderer_font>(); // zeroed
    if (font) {
        *f = *font;
    } else {
        strcpy(f->name, "Tahoma");
        f->size = 24;
        f->weight = 10;
    }

    const int idx = text_renderer_rendr(renderer, *f, *t);
    // A refused request has no index: for the wait that is a bad index.
    const int r = idx < 0 ? -34 : text_renderer_wait(renderer, idx);
    if (r < 0)
        return r;
    const text_renderer_bitmap *b = text_renderer_get(renderer, idx);
    void *pic = frames[frame_idx];
    if (!b || !b->pixels || !pic)
        return idx;
    // Nothing is written outside the frame's picture.
    const int W = segment->width, H = segment->height;
    if (x < 0 || y < 0 || x >= W || y >= H)
        return idx;
    // The corner test above guarantees at least one column and line here. With W = 1920 and x =
    // 1900, a box 50 wide is cut to 20.
    const int w = b->width < W - x ? b->width : W - x;
    const int h = b->height < H - y ? b->height : H - y;
    if (w < 1 || h < 1)
        return idx;
    const size_t stride = size_t(segment->frames[frame_idx].stride);
    // The copy is asynchronous, so the bitmap must stay unchanged until the stream has passed it.
    cudaMemcpy2DAsync(static_cast<uint8_t *>(pic) + size_t(y) * stride + size_t(x) * bpp, stride,
                      b->pixels, size_t(b->pitch), size_t(w) * bpp, size_t(h),
                      cudaMemcpyHostToDevice, stream);
    return idx;
}
