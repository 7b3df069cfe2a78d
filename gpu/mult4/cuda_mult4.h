// The four-way split screen: four pictures shrunk to half width and height
// (the top-left pixel of every 2 x 2 block, no filtering) and tiled 2 x 2.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

// Tiles a (top left), b (top right), c (bottom left) and d (bottom right) into
// dst, one thread per destination pixel (kernel cu_mult4). Every picture has
// the line size of dst; 8 bytes per pixel when yuva is 1, else 4. The launch
// result; nothing is launched when the launch shape is refused.
cudaError_t cuda_mult4(int yuva, int width, int height, const void *a, const void *b,
                       const void *c, const void *d, void *dst, int line_size,
                       cudaStream_t stream);
