// Audio bar sprites: four sheets, one per window height a 1080-line mosaic
// gives with the built-in layouts (1080, 540, 270, 360), each a strip of
// level sprites (sprite 0 the loudest, one per dB below full scale, the
// last for everything quieter) and a strip of four label tiles (bar
// positions 1-4). Their pixels are generated at start, uploaded once in
// the matrix pixel format, and copied per bar (two device copies).
#pragma once

#include <cstdint>

#include <cuda_runtime.h>

struct audiobars_strip {
    int32_t x, y;          // top-left pixel in the sheet
    int32_t width, height; // of one sprite
    int32_t step;          // between the left edges of neighbouring sprites
    int32_t count;
};

struct audiobars_sheet {
    uint8_t *host;   // 8-bit BGRA with alpha
    void *device;    // in the matrix pixel format, after audiobars_init
    void *upload;    // the BGRA picture on the device (yuva only)
    int32_t width, height;
    int32_t device_line; // width x bytes per pixel
    int32_t bpp;
    int32_t host_line; // width x 4
    audiobars_strip bars;
    audiobars_strip labels;
};

// The four sheets in table order, ended by null.
extern audiobars_sheet *const audiobars_sheets[5];

// Generates the host pixels (once), then uploads every sheet. 0, or the
// negated CUDA error of the first failing step.
int audiobars_init(cudaStream_t stream, int yuva);
int audiobars_release(void);
// The bar strip (which 0) or the label strip (which 1) of the first sheet of
// that height; null when none or which is neither.
const audiobars_strip *audiobars_find(int32_t height, int which);
// The sprite index of a slot value for a strip of count sprites.
int audiobars_sprite_index(double value, int count);
// Copies the level sprite of value and label tile `label` to (x, y); 0, or
// -2 when no sheet has that height.
int audiobars_draw(int32_t height, void *picture, int32_t line_size, int32_t x, int32_t y,
                   int label, double value, cudaStream_t stream);
