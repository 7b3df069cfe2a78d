// The LUT engine's texture slots: per slot three 1D and three 2D texture
// references of unsigned 16-bit texels and one kernel reading only them.
#pragma once

#include <cstddef>

#include <cuda_runtime.h>

#define LUT_SLOTS 16

// Binds table k of slot to 1D texture k over size bytes.
cudaError_t cu_lut_bind_1d(int slot, int k, const void *table, size_t size);
// Binds table k (1 or 2) of slot to 2D texture k as 1024 x 1024 texels with
// rows of 2,048 bytes.
cudaError_t cu_lut_bind_2d(int slot, int k, const void *table);
cudaError_t cu_lut_unbind(int slot, int k, int two_d);

// Launches the slot's kernel (_lut_apply_<slot>) with the given shape: each
// thread maps the components 0..2 of one 8-byte pixel through the slot's
// tables and copies component 3. Not checked.
void cu_lut_launch(int slot, dim3 grid, dim3 block, cudaStream_t stream, const void *src,
                   int src_line_size, void *dst, int dst_line_size, int two_d);
