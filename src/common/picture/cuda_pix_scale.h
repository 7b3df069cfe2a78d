// Texture-slot scaler: scales a whole source picture into a whole destination
// window with four point-filtered texture taps per output pixel.
//
// Each context owns one of the 32 texture slots of its texel type (uchar4 for
// bgra, ushort4 for yuva and 16-bit BGRA) for its whole life and rebinds the
// current source before every scale. A context belongs to one thread at a
// time; different contexts may be used concurrently.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#define CUDA_PIX_SCALE_SLOTS 32

struct cuda_pix_scale_ctx {
    int32_t is16;  // 1: ushort4 texels (8 bytes per pixel), 0: uchar4 (4 bytes)
    void *buf;     // the context's own picture, or null
    int32_t idx;   // slot 0-31 of the texel type
    int32_t bound; // 1 while the slot's texture is bound
    int32_t width; // size of the bound picture in pixels
    int32_t height;
    int32_t line_size; // line size of the own buffer in bytes
};

// 0 (context stored), -22 (null out pointer) or -12 (no free slot or no
// memory; *ctx becomes null). With size, or line_size x height, non-zero the
// context allocates its own picture and binds its texture to it.
int32_t cuda_pix_scale_ctx_create(cuda_pix_scale_ctx **ctx, size_t size, int32_t width,
                                  int32_t height, int32_t line_size, int32_t is16);
// Clears *ctx, unbinds, frees and releases the slot; 0 or -22.
int32_t cuda_pix_scale_ctx_destroy(cuda_pix_scale_ctx **ctx);

// Binds src (src_line_size bytes per line) and scales the src_width x
// src_height picture that starts `offset` bytes into it (texel (x, y) at src
// + offset + y x src_line_size + x x pixel size) into dst (dst_width x
// dst_height, dst_line_size) on the stream. src itself must meet the
// binding's alignment rules; the offset must be whole pixels. When the
// binding fails (alignment, pitch or size rules) nothing is launched and dst
// keeps its contents.
void cuda_pix_scale_src_with_offset(cuda_pix_scale_ctx *ctx, const void *src, int32_t offset,
                                    int32_t src_width, int32_t src_height, int32_t src_line_size,
                                    void *dst, int32_t dst_width, int32_t dst_height,
                                    int32_t dst_line_size, cudaStream_t stream);

// Scales whatever the context's texture is bound to, with the context's
// width and height as the source size.
void cuda_pix_scale(cuda_pix_scale_ctx *ctx, void *dst, int32_t dst_width, int32_t dst_height,
                    int32_t dst_line_size, cudaStream_t stream);
