// Text boxes burned into matrix frames: render with the program's text
// renderer, wait for the bitmap, copy it into the frame on the caller's
// stream. The box replaces the frame's pixels (no blending) and is cut at the
// frame's right and bottom edges; a box whose corner lies outside the frame
// draws nothing.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

#include "common/picture/text_renderer.h"
#include "matrix/client/matrix_segment.h"

// The text index when drawn, the negative result of text_renderer_wait when
// not (-34 when the renderer refused the request), -34 for a frame index
// outside the frame table. Colours are 0xAARRGGBB, bg 0 meaning no box; the
// outline colour, outline width and `further` are accepted and not used.
int frame_draw_text_on(matrix_segment *segment, void *const *frames, text_renderer *renderer,
                       int frame_idx, const text_renderer_font *font, int x, int y,
                       const char *text, int margin_x, int margin_y, uint32_t fg, uint32_t bg,
                       uint32_t outline_colour, int32_t outline_width, int32_t further,
                       cudaStream_t stream);

// Where an instance keeps its segment and frame table: in its element shell
// record `base` when it has one, else in its own members.
template <typename Instance> inline auto &frame_text_matrix_of(Instance *inst) {
    if constexpr (requires { inst->base.segment; })
        return inst->base;
    else
        return *inst;
}

// On a program's instance: its `segment` and frame table `frames` (its own or
// those of its element shell record `base`) and its text renderer `renderer`.
template <typename Instance>
inline int frame_draw_text(Instance *inst, int frame_idx, const text_renderer_font *font, int x,
                           int y, const char *text, int margin_x, int margin_y, uint32_t fg,
                           uint32_t bg, uint32_t outline_colour, int32_t outline_width,
                           int32_t further, cudaStream_t stream) {
    auto &m = frame_text_matrix_of(inst);
    return frame_draw_text_on(m.segment, m.frames, inst->renderer, frame_idx, font, x, y, text,
                              margin_x, margin_y, fg, bg, outline_colour, outline_width, further,
                              stream);
}

// White text on an opaque black box with margins 15 and 5; "Tahoma" 24 when
// no font is given.
template <typename Instance>
inline void frame_draw_text_default(Instance *inst, int frame_idx, const text_renderer_font *font,
                                    int x, int y, const char *text, cudaStream_t stream) {
    frame_draw_text(inst, frame_idx, font, x, y, text, 15, 5, 0xFFFFFFFFu, 0xFF000000u, 0xFF000000u,
                    2, 8, stream);
}
