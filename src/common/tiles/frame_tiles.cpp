/*
 * Draws bars, outlines, scaled pictures and text boxes into device-memory frames by queueing CUDA
 * work on the caller's stream. A frame index is first turned into a picture pointer, and drawing
 * without a picture quietly does nothing. Bars are the base: an outline is four of them, drawn
 * through either the plain or the clipped fill. Text takes a longer path: the renderer makes a
 * bitmap in host memory, the code waits for it, uploads the part inside the frame and then
 * outlines the box, so a text call can block its caller.
 */
#include "common/tiles/frame_tiles.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"

namespace {

constexpr uint32_t kLabelText = 0xFFECEBEDu;
// The alpha is 0xA0, 160 of 255, but the upload overwrites the picture beneath, so nothing is
// mixed at this stage.
constexpr uint32_t kLabelBox = 0xA048402Eu;

bool yuva(const frame_tiles *t) {
    return t->segment->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
}

// The picture of a frame, or null for an index outside the table.
uint8_t *picture(const frame_tiles *t, int frame) {
    if (!t || !t->segment || !t->frames || frame < 0 || frame >= MATRIX_FRAMES_MAX)
        return nullptr;
    // The entry itself may be null, so callers test the result even for a valid index.
    return static_cast<uint8_t *>(t->frames[frame]);
}

using fill_fn = int (*)(const frame_tiles *, int, uint32_t, int32_t, int32_t, int32_t, int32_t,
                        cudaStream_t);

// The sides leave out the rows that the top and bottom bars cover: with y = 10, h = 20 and th = 2
// the bars take rows 10-11 and 28-29, and the sides the 16 rows from 12 to 27.
int border_with(fill_fn fill, const frame_tiles *t, int frame, uint32_t colour, int32_t x,
                int32_t y, int32_t w, int32_t h, int32_t th, cudaStream_t stream) {
    fill(t, frame, colour, x, y, w, th, stream);
    fill(t, frame, colour, x, y + h - th, w, th, stream);
    fill(t, frame, colour, x, y + th, th, h - 2 * th, stream);
    fill(t, frame, colour, x + w - th, y + th, th, h - 2 * th, stream);
    return 0;
}

} // namespace

uint64_t frame_colour_yuva(uint32_t colour) {
    return pix_conv_bgra_to_yuva(colour);
}

int frame_fill_rect_on(const frame_tiles *t, int frame, uint32_t colour, int32_t x, int32_t y,
                       int32_t w, int32_t h, cudaStream_t stream) {
    uint8_t *pic = picture(t, frame);
    if (!pic)
        return 0;
    const matrix_segment *s = t->segment;
    const int32_t line = s->frames[frame].stride;
    if (yuva(t))
        cuda_pix_draw_bar_yuva(s->width, s->height, pic, line, x, y, w, h,
                               pix_conv_bgra_to_yuva(colour), stream);
    else
        cuda_pix_draw_bar_bgra(s->width, s->height, pic, line, x, y, w, h, colour, stream);
    return 0;
}

int frame_fill_rect_clipped_on(const frame_tiles *t, int frame, uint32_t colour, int32_t x,
                               int32_t y, int32_t w, int32_t h, cudaStream_t stream) {
    // In 64 bits: x + w must not wrap for extreme sizes.
    int64_t x0 = x, y0 = y, x1 = int64_t(x) + w, y1 = int64_t(y) + h;
    // Cutting the left or top edge moves the origin but keeps the far edge: x = -5 with w = 20
    // gives x0 = 0 and x1 = 15, a width of 15.
    x0 = std::max<int64_t>(x0, 0);
    y0 = std::max<int64_t>(y0, 0);
    // Also rejects zero and negative sizes, such as the side height h - 2 * th = -1 of an outline
    // with h = 3 and th = 2.
    if (!t || !t->segment || x1 <= x0 || y1 <= y0)
        return 0;
    x1 = std::min<int64_t>(x1, t->segment->width);
    y1 = std::min<int64_t>(y1, t->segment->height);
    if (x1 <= x0 || y1 <= y0)
        return 0;
    return frame_fill_rect_on(t, frame, colour, int32_t(x0), int32_t(y0), int32_t(x1 - x0),
                              int32_t(y1 - y0), stream);
}

int frame_draw_border_on(const frame_tiles *t, int frame, uint32_t colour, int32_t x, int32_t y,
                         int32_t w, int32_t h, int32_t th, cudaStream_t stream) {
    return border_with(frame_fill_rect_on, t, frame, colour, x, y, w, h, th, stream);
}

// The cut shrinks the target, not the source: at W = 1920, x = 1800 and w = 400 the target becomes
// 120 wide and the whole source is squeezed into it.
int frame_copy_into_rect_on(const frame_tiles *t, int dst, int src, int32_t x, int32_t y,
                            int32_t w, int32_t h, cudaStream_t stream, cuda_pix_scale_ctx *ctx) {
    uint8_t *d = picture(t, dst);
    const uint8_t *s = picture(t, src);
    if (!t || !t->segment)
        return -34;
    const int32_t W = t->segment->width, H = t->segment->height;
    if (x < 0 || x >= W || y < 0 || y >= H)
        return -34;
    if (!d || !s)
        return 0;
    if (int64_t(x) + w >= W)
        w = W - x;
    if (int64_t(y) + h >= H)
        h = H - y;
    // The source's line size is used for both pictures, so the two frames must share it.
    const int32_t line = t->segment->frames[src].stride;
    // A full-frame target needs no scaling: whole lines, padding included, are copied as one block
    // and ctx is not used.
    if (x == 0 && y == 0 && w == W && h == H) {
        cudaMemcpyAsync(d, s, size_t(H) * size_t(line), cudaMemcpyDeviceToDevice, stream);
        return 0;
    }
    const int bpp = yuva(t) ? 8 : 4;
    cuda_pix_scale_src_with_offset(ctx, s, 0, W, H, line,
                                   d + size_t(y) * size_t(line) + size_t(x) * bpp, w, h, line,
                                   stream);
    return 0;
}

namespace {

// Renders a text box (text plus margins on each side), centred on x; its top
// at y, or with top_from_bottom its bottom `y_gap` pixels above y. The box is
// cut to the frame on every side (the bitmap's origin moves with it) and
// outlined inside with the clipped fill.
int draw_box(const frame_tiles *t, int frame, const text_renderer_font &font, const char *text,
             int32_t margin_x, int32_t margin_y, uint32_t fg, uint32_t bg, uint32_t outline,
             int32_t outline_width, int32_t x, int32_t y, bool top_from_bottom, int32_t y_gap,
             cudaStream_t stream) {
    if (!t || !t->segment)
        return -22;
    const bool deep = yuva(t);
    const int bpp = deep ? 8 : 4;

    // The requests are 4 KiB each: keep them off the caller's stack.
    auto req = std::make_unique<text_renderer_text>(); // zeroed
    req->text_ptr = text ? text : "";
    // Margins go to the renderer as negative box sizes, -15 and -5 for a label; the final size is
    // read back from the bitmap.
    req->box_w = -margin_x;
    req->box_h = -margin_y;
    req->align = 0;
    req->y = 4;
    req->deep = deep ? 1 : 0;
    req->fg = fg;
    req->bg = bg;
    req->fg64 = pix_conv_bgra_to_yuva(fg);
    req->bg64 = pix_conv_bgra_to_yuva(bg);

    // A negative index is already the error, so it is returned without a wait.
    const int idx = text_renderer_rendr(t->renderer, font, *req);
    const int r = idx < 0 ? idx : text_renderer_wait(t->renderer, idx);
    if (r < 0)
        return r;
    const text_renderer_bitmap *b = text_renderer_get(t->renderer, idx);
    uint8_t *pic = picture(t, frame);
    if (!b || !b->pixels || !pic)
        return r;

    const int32_t bw = b->width, bh = b->height;
    // With top_from_bottom, y = 100, bh = 30 and y_gap = 8 put the top at 62, so the last row of
    // the box is 91.
    const int32_t x0 = x - bw / 2, y0 = top_from_bottom ? y - bh - y_gap : y;
    const int32_t W = t->segment->width, H = t->segment->height;
    // With x0 = -10 and bw = 100, cx0 is 0 and cx1 is 90, and the copy starts 10 pixels into each
    // bitmap line.
    const int64_t cx0 = std::max<int64_t>(x0, 0), cy0 = std::max<int64_t>(y0, 0);
    const int64_t cx1 = std::min<int64_t>(int64_t(x0) + bw, W);
    const int64_t cy1 = std::min<int64_t>(int64_t(y0) + bh, H);
    // A box wholly outside the frame gives an empty range; skipping it keeps negative differences
    // out of the size_t casts.
    if (cx1 > cx0 && cy1 > cy0) {
        const size_t line = size_t(t->segment->frames[frame].stride);
        const uint8_t *from =
            b->pixels + size_t(cy0 - y0) * size_t(b->pitch) + size_t(cx0 - x0) * bpp;
        cudaMemcpy2DAsync(pic + size_t(cy0) * line + size_t(cx0) * bpp, line, from,
                          size_t(b->pitch), size_t(cx1 - cx0) * bpp, size_t(cy1 - cy0),
                          cudaMemcpyHostToDevice, stream);
    }
    // The outline gets the uncut box, so a side beyond the frame disappears instead of moving to
    // the frame's edge. Queued after the upload on the same stream, it lands on top of the bitmap.
    border_with(frame_fill_rect_clipped_on, t, frame, outline, x0, y0, bw, bh, outline_width,
                stream);
    return r;
}

// The name and its NUL must fit the request's name array.
std::unique_ptr<text_renderer_font> font_request(const char *name, int32_t size) {
    auto f = std::make_unique<text_renderer_font>(); // zeroed
    strcpy(f->name, name);
    f->size = size;
    f->weight = 10;
    return f;
}

} // namespace

int frame_draw_label_on(const frame_tiles *t, int frame, int32_t x, int32_t y, const char *text,
                        cudaStream_t stream) {
    // Built on the first call and reused until the program ends; C++ makes this initialisation
    // thread-safe.
    static const std::unique_ptr<text_renderer_font> font = font_request("Tahoma", 22);
    return draw_box(t, frame, *font, text, 15, 5, kLabelText, kLabelBox, kLabelText, 2, x, y, true,
                    8, stream);
}

int frame_draw_text_outlined_on(const frame_tiles *t, int frame, const text_renderer_font *font,
                                int32_t x, int32_t y, const char *text, int32_t margin_x,
                                int32_t margin_y, uint32_t fg, uint32_t bg, uint32_t outline,
                                int32_t outline_width, cudaStream_t stream) {
    // Built on the first call even when the caller brings its own font.
    static const std::unique_ptr<text_renderer_font> fallback = font_request("Tahoma", 36);
    return draw_box(t, frame, font ? *font : *fallback, text, margin_x, margin_y, fg, bg, outline,
                    outline_width, x, y, false, 0, stream);
}
