// Host builders of the four correction functions' tables. Every conversion
// to an integer is clamped in double first, so extreme parameters give
// saturated entries, never wrapped or undefined ones.
#include <cmath>
#include <vector>

#include "common/lut/cuda_pix_lut.h"

int64_t clamp_bits(int64_t value, int bits) {
    const int64_t max = (int64_t(1) << bits) - 1;
    return value < 0 ? 0 : value > max ? max : value;
}

int64_t clamp_bits_trunc(double value, int bits) {
    const double max = double((int64_t(1) << bits) - 1);
    // The test is negated so that NaN, which fails every ordered comparison, leaves here together
    // with zero and the negatives.
    if (!(value > 0.0))
        return 0;
    // The upper bound is checked in double because converting an out-of-range double to an integer
    // is undefined. With 16 bits, 70000.0 returns 65535 here, while 65534.9 goes on to the cast
    // and gives 65534.
    if (value >= max)
        return int64_t(max);
    return int64_t(value); // truncation towards zero
}

double clamp_unit(double value, double low, double high) {
    return value < low ? low : value > high ? high : value;
}

namespace {

// cuda_pix_lut_ctx_create can succeed with a null host table when a pinned allocation failed, so
// the builders check all three pointers before writing.
bool host_ok(const cuda_pix_lut_ctx *c) {
    return c && c->host[0] && c->host[1] && c->host[2];
}

// One table of function 0: gain and offset around mid level, then the gamma
// curve mixed in with weight W.
void contrast_table(uint16_t *t, double gain, double offset, double g, double W) {
    for (int j = 0; j < 65536; j++) {
        const double v = (j / 65535.0 - 0.5) * gain + 0.5 + offset;
        // Leaving before pow matters: a negative base with a fractional exponent would give NaN.
        // With gain 2 and offset 0, j = 0 gives v = -0.5 and ends here as 0.
        if (!(v > 0.0)) {
            t[j] = 0;
            continue;
        }
        // For v = 0.25, g = 2 and W = 0.5 the curve gives 0.5, the mix 0.375 and the entry 24576.
        // W = 0 leaves the straight line alone.
        const double w = W * pow(v, 1.0 / g) + (1.0 - W) * v;
        // Values from 1.0 up are taken first, so the product with 65536 stays below 65536 and fits
        // the cast. A NaN w fails this test and is caught by the negated one, giving 0.
        if (w >= 1.0)
            t[j] = 65535;
        else if (!(w > 0.0))
            t[j] = 0;
        else
            t[j] = uint16_t(w * 65536.0);
    }
}

// Nearest integer (lrint's rounding) saturated to the int32 range.
int32_t saturating_lrint(double v) {
    // Only NaN differs from itself.
    if (!(v == v))
        return 0;
    const double r = nearbyint(v);
    if (r >= 2147483647.0)
        return INT32_MAX;
    if (r <= -2147483648.0)
        return INT32_MIN;
    return int32_t(r);
}

} // namespace

int lut_build_contrast(cuda_pix_lut_ctx *c, const lut_contrast_params *p) {
    if (!host_ok(c) || !p)
        return -22;
    const double C = p->contrast / 100.0, B = p->brightness / 100.0, S = p->saturation / 100.0;
    const double G = p->gamma / 10.0, Gr = p->gamma_r / 10.0, Gg = p->gamma_g / 10.0,
                 Gb = p->gamma_b / 10.0, W = p->gamma_weight / 100.0;
    // Table 0 takes the master gamma times the green one; tables 1 and 2 take only the root of
    // blue or red over green. Equal channel gammas therefore give exponent 1 there, while gamma_b
    // 40 against gamma_g 10 gives table 1 a g of 2.
    contrast_table(c->host[0], C, B, G * Gg, W);
    contrast_table(c->host[1], S, 0.0, sqrt(Gb / Gg), W);
    contrast_table(c->host[2], S, 0.0, sqrt(Gr / Gg), W);
    c->dirty = 1;
    return 0;
}

int lut_build_balance(cuda_pix_lut_ctx *c, const lut_balance_params *p) {
    if (!host_ok(c) || !p)
        return -22;
    constexpr int n = 65536;
    // The weights are ramps a = 16384 wide. Shadows are full up to about 13631 and zero from about
    // 30015; midtones rise over that same span and fall between about 35520 and 51904.
    const double a = 0.25 * n, k = (n - 1) * 0.333, scale = (n - 1) * 0.7;
    std::vector<double> shadows(n), midtones(n), highlights(n);
    for (int i = 0; i < n; i++) {
        shadows[i] = clamp_unit((i - k) / (-a) + 0.5, 0, 1) * scale;
        midtones[i] = clamp_unit((i - k) / a + 0.5, 0, 1) *
                      clamp_unit((i + k - (n - 1)) / (-a) + 0.5, 0, 1) * scale;
    }
    // Highlights are the shadow curve mirrored, so they start at about 35520 and are full from
    // about 51904.
    for (int i = 0; i < n; i++)
        highlights[n - 1 - i] = shadows[i];
    // Rows follow the host table order: blue for table 0, green for table 1, red for table 2.
    const double amounts[3][3] = {
        {p->bs / 100.0, p->bm / 100.0, p->bh / 100.0},
        {p->gs / 100.0, p->gm / 100.0, p->gh / 100.0},
        {p->rs / 100.0, p->rm / 100.0, p->rh / 100.0},
    };
    for (int t = 0; t < 3; t++) {
        const double s = amounts[t][0], m = amounts[t][1], h = amounts[t][2];
        uint16_t *table = c->host[t];
        for (int i = 0; i < n; i++) {
            // Each step looks up its weight at the result of the step before, so the order affects
            // the entry. The 16-bit clamp also keeps x a valid index. With a shadow amount of 0.1,
            // i = 0 becomes 4587, where the other two weights are zero.
            int64_t x = i;
            x = clamp_bits_trunc(double(x) + shadows[x] * s, 16);
            x = clamp_bits_trunc(double(x) + midtones[x] * m, 16);
            x = clamp_bits_trunc(double(x) + highlights[x] * h, 16);
            table[i] = uint16_t(x);
        }
    }
    c->dirty = 1;
    return 0;
}

// The results are the cosine and sine of the hue angle times the saturation gain, in 16.16 fixed
// point. The defaults (h 0, s 10) give cc = 65536 and sc = 0, which is no rotation and unit gain.
void hsb_coefficients(const lut_hsb_params *p, int32_t *cc, int32_t *sc) {
    const float angle = float(p->h * 3.1415926 / 180);
    const float g = float(p->s / 10.0);
    *cc = saturating_lrint(double(g) * (65536.0 * cos(double(angle))));
    *sc = saturating_lrint(double(g) * (65536.0 * sin(double(angle))));
}

void hsb_chroma_tables(uint16_t *cb_table, uint16_t *cr_table, int32_t cc, int32_t sc) {
    // 64-bit products: the same as the int32 arithmetic wherever that does
    // not overflow, saturated entries where it would.
    for (int i = 0; i < 1024; i++) {
        const int64_t v = i - 512;
        for (int j = 0; j < 1024; j++) {
            const int64_t u = j - 512;
            // 33587200 is 512 * 65536 + 32768: it restores the centre removed from u and v and
            // rounds to nearest. With cc = 65536 and sc = 0, j = 612 gives 612 again, and the
            // factor 64 moves the 10-bit result to the top of the 16-bit entry, 39168.
            cb_table[i * 1024 + j] =
                uint16_t(clamp_bits((int64_t(sc) * v + int64_t(cc) * u + 33587200) >> 16, 10) * 64);
            cr_table[i * 1024 + j] =
                uint16_t(clamp_bits((int64_t(cc) * v - int64_t(sc) * u + 33587200) >> 16, 10) * 64);
        }
    }
}

void hsb_luma_table(uint16_t *y_table, const lut_hsb_params *p) {
    // b = 10 gives o = 1 and an offset of 6553.6, a tenth of the range, so entry 0 becomes 6553.
    const float o = float(p->b / 10.0);
    for (int i = 0; i < 65536; i++)
        y_table[i] = uint16_t(clamp_bits_trunc(double(o) * 6553.6 + i, 16));
}

int lut_build_hsb(cuda_pix_lut_ctx *c, const lut_hsb_params *p) {
    // The chroma tables are 1024 x 1024: a one-dimensional context cannot hold them.
    if (!host_ok(c) || !p || !c->two_d)
        return -22;
    int32_t cc = 0, sc = 0;
    hsb_coefficients(p, &cc, &sc);
    hsb_chroma_tables(c->host[1], c->host[2], cc, sc);
    hsb_luma_table(c->host[0], p);
    c->dirty = 1;
    return 0;
}

int lut_build_identity(cuda_pix_lut_ctx *c) {
    if (!host_ok(c))
        return -22;
    for (int i = 0; i < 65536; i++)
        c->host[0][i] = uint16_t(i);
    // The two-dimensional tables are indexed by the top ten bits of each component, so identity
    // here returns the input with its low six bits cleared: 65535 comes back as 65472.
    if (c->two_d) {
        for (int i = 0; i < 1024; i++)
            for (int j = 0; j < 1024; j++) {
                c->host[1][i * 1024 + j] = uint16_t(j * 64);
                c->host[2][i * 1024 + j] = uint16_t(i * 64);
            }
    } else {
        for (int i = 0; i < 65536; i++)
            c->host[1][i] = c->host[2][i] = uint16_t(i);
    }
    c->dirty = 1;
    return 0;
}
