// VorlixColor: the colour corrector. Each frame one source goes through the
// enabled correction functions 0..3 (each a LUT context) and the result,
// with the source's audio and metadata, is published on one matrix input.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

#include "common/element/element.h"
#include "common/lut/cuda_pix_lut.h"

#define COLOR_FUNCS 4
#define COLOR_MAGIC 1978

// One function's persisted record (every record has every group).
struct color_func {
    lut_balance_params balance;   // function 1
    lut_contrast_params contrast; // function 0
    lut_hsb_params hsb;           // function 2
    int32_t en;                   // enabled when not 0
    int32_t magic;                // COLOR_MAGIC once the record holds defaults
    int32_t counter;              // +1 per FuncParam on the function
};
static_assert(sizeof(color_func) == 96);
static_assert(offsetof(color_func, balance) == 0);
static_assert(offsetof(color_func, contrast) == 40);
static_assert(offsetof(color_func, hsb) == 72);
static_assert(offsetof(color_func, en) == 84);
static_assert(offsetof(color_func, magic) == 88);
static_assert(offsetof(color_func, counter) == 92);

// Persisted as "connections", 396 bytes, little-endian.
struct color_connections {
    int32_t amend;
    int32_t inp; // v > 0 matrix output v, v <= 0 matrix input -v
    int32_t out; // matrix input |out|; 0 not published
    color_func funcs[COLOR_FUNCS];
};
static_assert(sizeof(color_connections) == 396);
static_assert(offsetof(color_connections, amend) == 0);
static_assert(offsetof(color_connections, inp) == 4);
static_assert(offsetof(color_connections, out) == 8);
static_assert(offsetof(color_connections, funcs) == 12);

// The frame thread's view of one function (not persisted).
struct color_func_state {
    int32_t seen;  // change counter of the latest snapshot
    int32_t built; // change counter the tables were built from; -1 none
    int32_t en;
    lut_balance_params balance;
    lut_contrast_params contrast;
    lut_hsb_params hsb;
    cuda_pix_lut_ctx *lut;
};

struct color_instance {
    element_base base; // first: the shell's part
    color_connections connections;
    int32_t state;

    int32_t black; // pool frame shown when the source has none; -1 without
    cudaStream_t stream;
    color_func_state funcs[COLOR_FUNCS];
    int32_t pool_failing; // a pool shortage is being logged once per episode
};

// Fills the defaults of every function whose magic is missing.
void color_defaults(color_connections *c);

extern const element_desc color_element;
