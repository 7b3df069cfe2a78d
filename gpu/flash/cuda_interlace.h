// The interlacer's weave: two field pictures into one frame, turned upright.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

// dst row (height - 1 - y) = row y of b for even y, of a for odd y; 32-bit
// words, pitch words per row in all three. Blocks of 16 x 8 threads over
// (pitch / 16) x (height / 8) blocks; the rows past the last whole block
// (a height that is not a multiple of 8) are woven by a second launch of
// the same kernel. The first launch error, or cudaSuccess.
cudaError_t cuda_interlace_frames(const uint32_t *a, const uint32_t *b, uint32_t *dst, int pitch,
                                  int height, cudaStream_t stream);
