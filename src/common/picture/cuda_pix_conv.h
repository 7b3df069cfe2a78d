// Conversions between the matrix pixel formats (yuva, bgra) and the formats
// met at the edges of the system (4:2:2, v210, NV12, planar, alpha planes).
//
// Every launcher takes (width, height) of the full picture in pixels, then its
// pictures as (device pointer, line size in bytes), then the stream. It
// enqueues one kernel and returns nothing; launch errors surface at the
// caller's next synchronisation. Columns or lines past the last whole work
// item (4:2:2 pair, v210 group of 6, NV12 block) are not written.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

// The yuva word of one 0xAARRGGBB colour, bit-identical to the GPU conversion.
uint64_t pix_conv_bgra_to_yuva(uint32_t colour);

void cuda_pix_conv_YUYV709_to_bgra(int width, int height, const void *src, int src_line_size,
                                   void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_UYVY709_to_bgra(int width, int height, const void *src, int src_line_size,
                                   void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_bgra_to_YUYV709(int width, int height, void *dst, int dst_line_size,
                                   const void *src, int src_line_size, cudaStream_t stream);
void cuda_pix_conv_bgra_to_UYVY709(int width, int height, void *dst, int dst_line_size,
                                   const void *src, int src_line_size, cudaStream_t stream);
void cuda_pix_conv_bgra_to_argb(int width, int height, void *dst, int dst_line_size,
                                const void *src, int src_line_size, cudaStream_t stream);

void cuda_pix_conv_bgra_to_yuva(int width, int height, const void *src, int src_line_size,
                                void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_BGRA_to_yuva(int width, int height, const void *src, int src_line_size,
                                void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_yuva_to_bgra(int width, int height, const void *src, int src_line_size,
                                void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_yuva_to_BGRA(int width, int height, const void *src, int src_line_size,
                                void *dst, int dst_line_size, cudaStream_t stream);

void cuda_pix_conv_v210_to_yuva(int width, int height, const void *src, int src_line_size,
                                void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_yuva_to_v210(int width, int height, const void *src, int src_line_size,
                                void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_CbY0CrY1_to_yuva(int width, int height, const void *src, int src_line_size,
                                    void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_Y0CbY1Cr_to_yuva(int width, int height, const void *src, int src_line_size,
                                    void *dst, int dst_line_size, cudaStream_t stream);
// Writes only the A word of each yuva pixel (a x 257).
void cuda_pix_conv_ALPHA_to_yuva(int width, int height, const void *src, int src_line_size,
                                 void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_yuva_to_Y0CbY1Cr(int width, int height, const void *src, int src_line_size,
                                    void *dst, int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_yuva_to_yuv422p16(int width, int height, const void *src, int src_line_size,
                                     void *dst_y, int y_line_size, void *dst_cb, int cb_line_size,
                                     void *dst_cr, int cr_line_size, cudaStream_t stream);
// Planes in the order B, G, R, A.
void cuda_pix_conv_yuva_to_bgra_planar(int width, int height, const void *src, int src_line_size,
                                       uint8_t *const planes[4], const int32_t line_sizes[4],
                                       cudaStream_t stream);
// The 8-bit channels of a bgra picture split as they are into B, G, R, A.
void cuda_pix_conv_bgra_to_bgra_planar(int width, int height, const void *src, int src_line_size,
                                       uint8_t *const planes[4], const int32_t line_sizes[4],
                                       cudaStream_t stream);

void cuda_pix_conv_NV12_to_yuva(int width, int height, const void *luma, int luma_line_size,
                                const void *chroma, int chroma_line_size, void *dst,
                                int dst_line_size, cudaStream_t stream);
// Interlaced NV12: width and height are the frame's; each source line holds
// one line of each field side by side.
void cuda_pix_conv_NV12i_to_yuva(int width, int height, const void *luma, int luma_line_size,
                                 const void *chroma, int chroma_line_size, void *dst,
                                 int dst_line_size, cudaStream_t stream);
// A = (a - low) x 65535 / (high - low), limited to 0..65535.
void cuda_pix_conv_NV12a_to_yuva(int width, int height, const void *luma, int luma_line_size,
                                 const void *chroma, int chroma_line_size, const void *alpha,
                                 int alpha_line_size, int32_t low, int32_t high, void *dst,
                                 int dst_line_size, cudaStream_t stream);
void cuda_pix_conv_NV12ia_to_yuva(int width, int height, const void *luma, int luma_line_size,
                                  const void *chroma, int chroma_line_size, const void *alpha,
                                  int alpha_line_size, int32_t low, int32_t high, void *dst,
                                  int dst_line_size, cudaStream_t stream);
