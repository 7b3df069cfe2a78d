// The scaler's texture slots: 32 texture references and 32 kernels per texel
// type, kernel N reading texture N only.
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

// Binds slot idx of the texel type (is16: ushort4, else uchar4) to pitched
// linear memory; the CUDA result.
cudaError_t cu_img_scale_bind(int is16, int idx, const void *ptr, size_t width, size_t height,
                              size_t pitch, size_t *offset);
cudaError_t cu_img_scale_unbind(int is16, int idx);

// Launches kernel idx of the texel type over the destination; dst_line_size
// is in bytes. The source's texel (x, y) is texel src_offset + y x src_row +
// x of the bound picture, whose lines are src_row texels long. The launch is
// not checked.
void cu_img_scale_launch(int is16, int idx, void *dst, int dst_width, int dst_height,
                         int dst_line_size, int src_width, int src_height, int src_offset,
                         int src_row, cudaStream_t stream);
