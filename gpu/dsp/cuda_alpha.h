// Fill/key of the audio DSP: the alpha of a yuva picture from the luma of
// another.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

// Alpha of one luma value: 0 at or below video black (4,096), 65,535 at or
// above video white (60,160), a linear ramp between.
inline uint16_t alpha_from_Y(uint32_t y) {
    if (y <= 4096)
        return 0;
    if (y >= 60160)
        return 65535;
    return uint16_t(uint64_t(y - 4096) * 65535 / 56064);
}

// Writes alpha_from_Y of src's luma into dst's alpha, one thread per pixel
// (kernel cu_alpha_from_Y_yuva); dst's Y, Cb and Cr stay. Nothing when
// is_yuva is 0. Returns the launch result.
cudaError_t cuda_alpha_from_Y_yuva(int width, int height, void *dst, const void *src,
                                   int line_size, int is_yuva, cudaStream_t stream);
