// Tile drawing on matrix frames: filled rectangles, outlines inside a
// rectangle, a whole picture scaled into a rectangle, and captions (a text
// box centred on a point above a given line, with a 2-pixel outline).
//
// Frames are named by index; the segment gives the picture size, the pixel
// format and each frame's line size, the frame table the pictures. Colours
// are 0xAARRGGBB words, converted to yuva words on yuva matrices; they are
// stored as they stand (no blending). Everything is enqueued on the caller's
// stream and nothing is synchronised.
//
// Each helper has a form on an explicit target (frame_tiles) and one on a
// program's instance, which finds its segment, frame table and text renderer
// either in an element shell's `base` or as members of its own.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

#include "common/picture/cuda_pix_scale.h"
#include "common/picture/text_renderer.h"
#include "matrix/client/matrix_segment.h"

struct frame_tiles {
    matrix_segment *segment;
    void *const *frames;
    text_renderer *renderer; // only frame_draw_label needs it
};

// pix_conv_bgra_to_yuva of the colour.
uint64_t frame_colour_yuva(uint32_t colour);

// Fills (x, y, w, h), cut at the right and bottom edges; nothing when (x, y)
// lies outside the picture. 0.
int frame_fill_rect_on(const frame_tiles *t, int frame, uint32_t colour, int32_t x, int32_t y,
                       int32_t w, int32_t h, cudaStream_t stream);
// As frame_fill_rect_on, but a rectangle reaching past the left or top edge is
// cut there too.
int frame_fill_rect_clipped_on(const frame_tiles *t, int frame, uint32_t colour, int32_t x,
                               int32_t y, int32_t w, int32_t h, cudaStream_t stream);
// An outline of thickness th inside (x, y, w, h): top, bottom, left, right. 0.
int frame_draw_border_on(const frame_tiles *t, int frame, uint32_t colour, int32_t x, int32_t y,
                         int32_t w, int32_t h, int32_t th, cudaStream_t stream);
// The whole source picture scaled into (x, y, w, h) of dst, cut at the right
// and bottom edges; the full picture is copied without scaling. 0, or -34
// when (x, y) lies outside the picture (nothing done).
int frame_copy_into_rect_on(const frame_tiles *t, int dst, int src, int32_t x, int32_t y,
                            int32_t w, int32_t h, cudaStream_t stream, cuda_pix_scale_ctx *ctx);
// A caption: the text ("Tahoma" 22, heavy) in a box of 0xA048402E with text
// and outline 0xFFECEBED, centred on x with its bottom edge 8 pixels above y.
// The box is cut on all four sides of the frame. The text's index in the
// renderer, or the negative result of waiting for it (nothing drawn).
int frame_draw_label_on(const frame_tiles *t, int frame, int32_t x, int32_t y, const char *text,
                        cudaStream_t stream);

// A text box of the text plus the margins on each side, fg on bg, centred on
// x with its top at y, outlined inside with outline_width pixels of the
// outline colour; cut to the frame on all four sides. The font request null
// means "Tahoma" 36, heavy. The text's index, or the negative result of
// waiting for it (nothing drawn).
int frame_draw_text_outlined_on(const frame_tiles *t, int frame, const text_renderer_font *font,
                                int32_t x, int32_t y, const char *text, int32_t margin_x,
                                int32_t margin_y, uint32_t fg, uint32_t bg, uint32_t outline,
                                int32_t outline_width, cudaStream_t stream);

// The target of a program's instance.
template <typename Instance> inline frame_tiles frame_tiles_of(Instance *inst) {
    if constexpr (requires { inst->base.segment; })
        return frame_tiles{inst->base.segment, inst->base.frames, inst->renderer};
    else
        return frame_tiles{inst->segment, inst->frames, inst->renderer};
}

template <typename Instance>
inline int frame_fill_rect(Instance *inst, int frame, uint32_t colour, int32_t x, int32_t y,
                           int32_t w, int32_t h, cudaStream_t stream) {
    const frame_tiles t = frame_tiles_of(inst);
    return frame_fill_rect_on(&t, frame, colour, x, y, w, h, stream);
}
template <typename Instance>
inline int frame_draw_border(Instance *inst, int frame, uint32_t colour, int32_t x, int32_t y,
                             int32_t w, int32_t h, int32_t th, cudaStream_t stream) {
    const frame_tiles t = frame_tiles_of(inst);
    return frame_draw_border_on(&t, frame, colour, x, y, w, h, th, stream);
}
template <typename Instance>
inline int frame_copy_into_rect(Instance *inst, int dst, int src, int32_t x, int32_t y, int32_t w,
                                int32_t h, cudaStream_t stream, cuda_pix_scale_ctx *ctx) {
    const frame_tiles t = frame_tiles_of(inst);
    return frame_copy_into_rect_on(&t, dst, src, x, y, w, h, stream, ctx);
}
template <typename Instance>
inline int frame_draw_text_outlined(Instance *inst, int frame, const text_renderer_font *font,
                                    int32_t x, int32_t y, const char *text, int32_t margin_x,
                                    int32_t margin_y, uint32_t fg, uint32_t bg, uint32_t outline,
                                    int32_t outline_width, cudaStream_t stream) {
    const frame_tiles t = frame_tiles_of(inst);
    return frame_draw_text_outlined_on(&t, frame, font, x, y, text, margin_x, margin_y, fg, bg,
                                       outline, outline_width, stream);
}
template <typename Instance>
inline int frame_draw_label(Instance *inst, int frame, int32_t x, int32_t y, const char *text,
                            cudaStream_t stream) {
    const frame_tiles t = frame_tiles_of(inst);
    return frame_draw_label_on(&t, frame, x, y, text, stream);
}
