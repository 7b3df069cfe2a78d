// The LUT engine: three lookup tables applied to every pixel of a 16-bit
// picture (8 bytes per pixel: components c0, c1, c2 mapped, c3 copied), and
// the host builders of the colour corrector's four correction functions.
//
// A context owns one of 16 texture slots. Tables are unsigned 16-bit: table
// 0 always one-dimensional (65,536 entries); tables 1 and 2 one-dimensional,
// or, in a two-d context, 1024 x 1024 (row c2 >> 6, column c1 >> 6, rows of
// 2,048 bytes). Builders fill the host tables and set dirty; the next apply
// uploads them on its stream before its kernel.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

struct cuda_pix_lut_ctx {
    int32_t slot;  // 0..15
    int32_t dirty; // host tables changed since the last upload
    int32_t two_d; // tables 1 and 2 are two-dimensional
    uint16_t *host[3];
    void *dev[3];
    int32_t size[3]; // bytes
};

#define LUT_1D_BYTES 131072
#define LUT_2D_BYTES 2097152

// 0, or -16 when all 16 slots are taken (nothing allocated).
int cuda_pix_lut_ctx_create(cuda_pix_lut_ctx **ctx, int two_d);
// 0, or -22 for a null pointer or an empty context; clears *ctx.
int cuda_pix_lut_ctx_destroy(cuda_pix_lut_ctx **ctx);
// Width and height in pixels; only whole blocks of the matrix client's
// thread dimensions are processed.
void cuda_pix_lut_apply(cuda_pix_lut_ctx *ctx, int width, int height, const void *src,
                        int src_line_size, void *dst, int dst_line_size, cudaStream_t stream);

// Parameters of the correction functions, in the units of the control
// interface (laid out as they are persisted).
struct lut_balance_params { // function 1, hundredths
    int32_t pl, rs, gs, bs, rm, gm, bm, rh, gh, bh;
};
struct lut_contrast_params { // function 0
    int32_t contrast, brightness, saturation, gamma, gamma_r, gamma_g, gamma_b, gamma_weight;
};
struct lut_hsb_params { // function 2: degrees, tenths, percent
    int32_t h, s, b;
};
static_assert(sizeof(lut_balance_params) == 40);
static_assert(sizeof(lut_contrast_params) == 32);
static_assert(sizeof(lut_hsb_params) == 12);

// The default (identity) parameters.
constexpr lut_contrast_params lut_contrast_defaults = {100, 0, 100, 10, 10, 10, 10, 100};
constexpr lut_balance_params lut_balance_defaults = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr lut_hsb_params lut_hsb_defaults = {0, 10, 0};

// Each -> 0 after filling the context's host tables and setting dirty; -22
// for a null context (and for hsb, a context that is not two-d).
int lut_build_contrast(cuda_pix_lut_ctx *ctx, const lut_contrast_params *p);
int lut_build_balance(cuda_pix_lut_ctx *ctx, const lut_balance_params *p);
int lut_build_hsb(cuda_pix_lut_ctx *ctx, const lut_hsb_params *p);
int lut_build_identity(cuda_pix_lut_ctx *ctx);

// The steps of lut_build_hsb. Coefficients beyond the int32 range saturate.
void hsb_coefficients(const lut_hsb_params *p, int32_t *cc, int32_t *sc);
void hsb_chroma_tables(uint16_t *cb_table, uint16_t *cr_table, int32_t cc, int32_t sc);
void hsb_luma_table(uint16_t *y_table, const lut_hsb_params *p);

// value limited to 0 .. 2^bits - 1.
int64_t clamp_bits(int64_t value, int bits);
// trunc(value) limited to 0 .. 2^bits - 1 in double (never a wrapping
// conversion); NaN gives 0.
int64_t clamp_bits_trunc(double value, int bits);
double clamp_unit(double value, double low, double high);
