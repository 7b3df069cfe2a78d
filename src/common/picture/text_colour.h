// Colour of one text-bitmap pixel from its glyph coverage g (0-255).
// Without a box the pixel is the text colour with the coverage as alpha;
// over a box, partly covered pixels mix the two colours and are opaque.
#pragma once

#include <cstdint>

inline uint32_t text_colour_bgra(uint32_t g, uint32_t fg, uint32_t bg) {
    const uint32_t fa = fg >> 24;
    if (bg == 0)
        return (fg & 0x00FFFFFFu) | ((g * fa) >> 8) << 24;
    if (g == 0)
        return bg;
    if (g == 255)
        return fg;
    const uint32_t c = (g * fa) >> 8;
    uint32_t px = 0xFF000000u;
    for (int s = 0; s < 24; s += 8)
        px |= ((((fg >> s) & 0xFF) * c + ((bg >> s) & 0xFF) * (255 - c)) >> 8) << s;
    return px;
}

// bg is the 32-bit box colour (0: no box); fg64 and bg64 the yuva words.
inline uint64_t text_colour_yuva(uint64_t g, uint32_t bg, uint64_t fg64, uint64_t bg64) {
    const uint64_t fa = fg64 >> 48;
    if (bg == 0)
        return (fg64 & 0x0000FFFFFFFFFFFFull) | ((g * fa) >> 8) << 48;
    if (g == 0)
        return bg64;
    if (g == 255)
        return fg64;
    const uint64_t c = (g * fa) >> 8;
    uint64_t px = 0xFFFF000000000000ull;
    for (int s = 0; s < 48; s += 16)
        px |= ((((fg64 >> s) & 0xFFFF) * c + ((bg64 >> s) & 0xFFFF) * (65535 - c)) >> 16) << s;
    return px;
}
