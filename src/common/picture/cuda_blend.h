// Compositing of matrix pictures (straight alpha) and rectangle fills.
//
// All pictures of one blend have the same size and line size. Factors are
// in 1/255 (bgra) or 1/65535 (yuva) and scale each picture's own alpha; the
// first of a pair applies to even lines, the second to odd lines; factors
// above the maximum count as the maximum. The last argument of a blend
// selects yuva (non-zero) or bgra (zero). Everything is enqueued on the
// caller's stream; nothing is checked or reported.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

// Lays top over bottom in place (bottom is the destination).
void cuda_blend_1over1(uint32_t width, uint32_t height, const void *top, void *bottom,
                       uint32_t line_size, cudaStream_t stream, int yuva);

void cuda_blend_2to1(uint32_t width, uint32_t height, const void *a, uint32_t a_even,
                     uint32_t a_odd, const void *b, uint32_t b_even, uint32_t b_odd, void *dst,
                     uint32_t line_size, cudaStream_t stream, int yuva);

// Layer 0 is the top of the stack. A null picture or two zero factors mean
// the layer is absent.
void cuda_blend_18to1(uint32_t width, uint32_t height, const void *p0, uint32_t f0e, uint32_t f0o,
                      const void *p1, uint32_t f1e, uint32_t f1o, const void *p2, uint32_t f2e,
                      uint32_t f2o, const void *p3, uint32_t f3e, uint32_t f3o, const void *p4,
                      uint32_t f4e, uint32_t f4o, const void *p5, uint32_t f5e, uint32_t f5o,
                      const void *p6, uint32_t f6e, uint32_t f6o, const void *p7, uint32_t f7e,
                      uint32_t f7o, const void *p8, uint32_t f8e, uint32_t f8o, const void *p9,
                      uint32_t f9e, uint32_t f9o, const void *p10, uint32_t f10e, uint32_t f10o,
                      const void *p11, uint32_t f11e, uint32_t f11o, const void *p12, uint32_t f12e,
                      uint32_t f12o, const void *p13, uint32_t f13e, uint32_t f13o, const void *p14,
                      uint32_t f14e, uint32_t f14o, const void *p15, uint32_t f15e, uint32_t f15o,
                      const void *p16, uint32_t f16e, uint32_t f16o, const void *p17, uint32_t f17e,
                      uint32_t f17o, void *dst, uint32_t line_size, cudaStream_t stream, int yuva);

// Fills the rectangle (x, y, bar_width, bar_height), cut at the right and
// bottom edges of the picture, with the colour word as it stands. Nothing is
// drawn when (x, y) lies outside the picture or the cut size is below 1.
void cuda_pix_draw_bar_bgra(int32_t pic_width, int32_t pic_height, void *pic, int32_t line_size,
                            int32_t x, int32_t y, int32_t bar_width, int32_t bar_height,
                            uint32_t colour, cudaStream_t stream);
void cuda_pix_draw_bar_yuva(int32_t pic_width, int32_t pic_height, void *pic, int32_t line_size,
                            int32_t x, int32_t y, int32_t bar_width, int32_t bar_height,
                            uint64_t colour, cudaStream_t stream);
