// The 2D DVE's opacity: the alpha of every pixel scaled by the opacity of
// its field (even lines alpha_even, odd lines alpha_odd).
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

// Launches cu_alpha_premul_yuva (is16) or cu_alpha_premul_bgra over the
// picture; the launch result. Nothing runs when the geometry is empty.
cudaError_t cuda_alpha_premul(int32_t width, int32_t height, void *picture, int32_t line_size,
                              int32_t is16, cudaStream_t stream, float alpha_even,
                              float alpha_odd);
