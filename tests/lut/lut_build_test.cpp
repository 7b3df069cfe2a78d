// The four builders against their formulas: edge values and extreme
// parameters (saturated entries, never wrapped ones).
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "common/lut/cuda_pix_lut.h"
#include "tests/lut/lut_host.h"

namespace {

// Gammas are given in tenths and w in hundredths: 20 means g = 2, and -200 means W = -2.
lut_contrast_params contrast(int32_t contrast_, int32_t brightness, int32_t saturation,
                             int32_t gamma, int32_t gr, int32_t gg, int32_t gb, int32_t w) {
    return {contrast_, brightness, saturation, gamma, gr, gg, gb, w};
}

TEST(LutClamp, BitsAndUnit) {
    struct {
        int64_t v;
        int bits;
        int64_t want;
    } cases[] = {{-1, 16, 0}, {0, 16, 0}, {65535, 16, 65535}, {65536, 16, 65535},
                 {1023, 10, 1023}, {1024, 10, 1023}, {-5000000000LL, 10, 0}, {512, 10, 512}};
    // Out-of-range values stick to the nearest end: 65536 at 16 bits gives 65535 instead of
    // wrapping to 0, and 1024 at 10 bits gives 1023.
    for (auto &c : cases)
        EXPECT_EQ(clamp_bits(c.v, c.bits), c.want) << c.v;
    // The fraction is dropped, not rounded. Converting NaN or 1e300 straight to an integer is
    // undefined in C++, so both need handling before the conversion.
    EXPECT_EQ(clamp_bits_trunc(-0.5, 16), 0);
    EXPECT_EQ(clamp_bits_trunc(12.9, 16), 12);
    EXPECT_EQ(clamp_bits_trunc(1e300, 16), 65535);
    EXPECT_EQ(clamp_bits_trunc(NAN, 16), 0);
    EXPECT_EQ(clamp_unit(-0.1, 0, 1), 0.0);
    EXPECT_EQ(clamp_unit(1.5, 0, 1), 1.0);
    EXPECT_EQ(clamp_unit(0.25, 0, 1), 0.25);
}

TEST(LutContrast, DefaultsAreIdentity) {
    host_lut h(false);
    ASSERT_EQ(lut_build_contrast(&h.c, &lut_contrast_defaults), 0);
    EXPECT_EQ(h.c.dirty, 1);
    for (int k = 0; k < 3; k++)
        for (uint32_t j = 0; j < 65536; j++) {
            // The scale is 65536 over an index range of 65535. The quotient is j plus j/65535,
            // which truncates to j everywhere but at the top, where 65536 has to be clamped to
            // 65535.
            const uint32_t want = j == 65535 ? 65535 : uint32_t(uint64_t(65536) * j / 65535);
            ASSERT_EQ(h.c.host[k][j], want) << "table " << k << " entry " << j;
        }
}

TEST(LutContrast, EdgeValues) {
    host_lut h(false);
    // With contrast 0 the input no longer matters and every luma entry sits at mid level, 0.5 *
    // 65536 = 32768.
    auto p = contrast(0, 0, 100, 10, 10, 10, 10, 100);
    lut_build_contrast(&h.c, &p);
    for (int j = 0; j < 65536; j++)
        ASSERT_EQ(h.t0[j], 32768) << j;
    EXPECT_EQ(h.t1[65535], 65535); // chroma untouched

    // Brightness -60 subtracts 0.6 of full scale. Entry 39321 is exactly 0.6 * 65535, so it is the
    // last one at 0, and the top entry keeps 0.4 * 65536, truncated to 26214.
    p = contrast(100, -60, 100, 10, 10, 10, 10, 100);
    lut_build_contrast(&h.c, &p);
    for (int j = 0; j <= 39321; j++)
        ASSERT_EQ(h.t0[j], 0) << j;
    EXPECT_GT(h.t0[39322], 0);
    EXPECT_EQ(h.t0[65535], 26214);
}

// Extreme parameters: entries whose w is not above 0 (or not a number) are 0.
TEST(LutContrast, ExtremesSaturate) {
    host_lut h(false);
    // W = -2, g = 2: w = -2 sqrt(v) + 3 v is negative for small v.
    auto p = contrast(100, 0, 100, 20, 10, 10, 10, -200);
    lut_build_contrast(&h.c, &p);
    // Here v is about 0.015, so w is about -0.247 + 0.046, below 0. At full scale v is 1 and w is
    // -2 + 3 = 1, hence the 65535 that follows.
    EXPECT_EQ(h.t0[1000], 0);
    EXPECT_EQ(h.t0[65535], 65535);
    // gamma_b -10: g of Cb is sqrt(-1), every entry 0 but the last (pow(1, NaN) is 1).
    p = contrast(100, 0, 100, 10, 10, 10, -10, 100);
    lut_build_contrast(&h.c, &p);
    for (int j = 0; j < 65535; j++)
        ASSERT_EQ(h.t1[j], 0) << j;
    EXPECT_EQ(h.t1[65535], 65535);
    EXPECT_EQ(h.t2[65535], 65535);
    // gamma 0: an infinite power, 0 below full scale.
    p = contrast(100, 0, 100, 0, 10, 10, 10, 100);
    lut_build_contrast(&h.c, &p);
    EXPECT_EQ(h.t0[40000], 0);
    // 1 to an infinite power is still 1, so only the last entry escapes the collapse to 0.
    EXPECT_EQ(h.t0[65535], 65535);
    // Huge gain: everything above mid level saturates, below is 0.
    p = contrast(2000000000, 0, 100, 10, 10, 10, 10, 100);
    lut_build_contrast(&h.c, &p);
    EXPECT_EQ(h.t0[0], 0);
    EXPECT_EQ(h.t0[65535], 65535);
}

TEST(LutBalance, ZeroIsIdentityAndPlIgnored) {
    host_lut h(false), g(false);
    lut_balance_params p = lut_balance_defaults;
    lut_build_balance(&h.c, &p);
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 65536; i++)
            ASSERT_EQ(h.c.host[k][i], i);
    p = {0, 30, -20, 10, 5, 7, -9, 40, 50, -60};
    lut_build_balance(&h.c, &p);
    // Only pl differs between the two builds. The other settings are not the defaults, so equal
    // tables mean more than two identities.
    p.pl = 12345;
    lut_build_balance(&g.c, &p);
    EXPECT_EQ(h.t0, g.t0);
    EXPECT_EQ(h.t1, g.t1);
    EXPECT_EQ(h.t2, g.t2);
}

TEST(LutBalance, RedShadows) {
    host_lut h(false);
    lut_balance_params p = lut_balance_defaults;
    // rs acts on table 2 alone. The shift is largest at entry 0, where 0.7 * 65535 truncates to
    // 45874, and has faded to nothing by entry 60000.
    p.rs = 100;
    lut_build_balance(&h.c, &p);
    EXPECT_EQ(h.t2[0], 45874); // 0.7 of full scale
    EXPECT_EQ(h.t2[65535], 65535);
    EXPECT_EQ(h.t2[60000], 60000);
    for (int i = 0; i < 65536; i++) {
        ASSERT_EQ(h.t0[i], i);
        ASSERT_EQ(h.t1[i], i);
        // These two bounds hold for the whole red table: no entry is raised by more than the shift
        // at 0, and none is lowered.
        ASSERT_LE(h.t2[i] - i, 45874);
        ASSERT_GE(h.t2[i], i);
    }
}

TEST(LutBalance, ExtremesSaturate) {
    host_lut h(false);
    lut_balance_params p = lut_balance_defaults;
    // Each huge setting drives its own table: bs table 0, gh table 1 and rs table 2. The ends with
    // no weight must still come out as the identity.
    p.rs = 2000000000;
    p.bs = -2000000000;
    p.gh = 2000000000;
    lut_build_balance(&h.c, &p);
    EXPECT_EQ(h.t2[0], 65535);
    EXPECT_EQ(h.t0[0], 0);
    EXPECT_EQ(h.t0[65535], 65535); // no shadow weight at full scale
    EXPECT_EQ(h.t1[65535], 65535);
    EXPECT_EQ(h.t1[0], 0); // no highlight weight at zero
}

TEST(LutHsb, RotationHalfTurnNegatesChroma) {
    host_lut h(true);
    // A saturation of 10 is a gain of 1, so cos(180) in 16.16 fixed point is -65536.
    lut_hsb_params p{180, 10, 0};
    int32_t cc = 0, sc = 0;
    hsb_coefficients(&p, &cc, &sc);
    EXPECT_EQ(cc, -65536);
    EXPECT_EQ(sc, 0);
    ASSERT_EQ(lut_build_hsb(&h.c, &p), 0);
    EXPECT_EQ(h.c.dirty, 1);
    for (int i = 0; i < 1024; i++)
        for (int j = 0; j < 1024; j++) {
            // Chroma is mirrored around 512: 512 - (j - 512) = 1024 - j. Column 0 would give 1024,
            // one past the 10-bit range, so it is clamped to 1023. The factor 64 returns to 16
            // bits.
            ASSERT_EQ(h.t1[i * 1024 + j], std::min(1024 - j, 1023) * 64) << i << "," << j;
            ASSERT_EQ(h.t2[i * 1024 + j], std::min(1024 - i, 1023) * 64) << i << "," << j;
        }
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ(h.t0[i], i);
}

TEST(LutHsb, EdgeValues) {
    host_lut h(true);
    // Zero saturation sends all chroma to the centre, 512 * 64 = 32768.
    lut_hsb_params p{0, 0, 0};
    lut_build_hsb(&h.c, &p);
    for (int i = 0; i < 1 << 20; i++) {
        ASSERT_EQ(h.t1[i], 32768);
        ASSERT_EQ(h.t2[i], 32768);
    }
    // Brightness 10 adds 0.1 of full scale, 6553. Entry 58982 reaches 65535 exactly and entries
    // from 58983 on saturate.
    p = {0, 10, 10};
    lut_build_hsb(&h.c, &p);
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ(h.t0[i], i < 58983 ? i + 6553 : 65535) << i;
    // Defaults: identity at 10-bit precision.
    p = lut_hsb_defaults;
    lut_build_hsb(&h.c, &p);
    // Row and column differ, so swapped axes would show: table 1 returns the column, table 2 the
    // row.
    EXPECT_EQ(h.t1[687 * 1024 + 72], 72 * 64);
    EXPECT_EQ(h.t2[687 * 1024 + 72], 687 * 64);
    // A one-dimensional context cannot hold the chroma tables.
    host_lut one(false);
    EXPECT_EQ(lut_build_hsb(&one.c, &p), -22);
}

// The coefficients and products of extreme gains saturate.
TEST(LutHsb, ExtremesSaturate) {
    struct {
        lut_hsb_params p;
        int32_t cc, sc;
        bool check_sc; // sin(float(pi)) is not 0: Sc of a half turn is left unchecked
    } coeffs[] = {
        {{0, 2000000000, 0}, INT32_MAX, 0, true},
        {{180, 2000000000, 0}, INT32_MIN, 0, false},
        {{90, 2000000000, 0}, 0, INT32_MAX, false},
        {{270, 2000000000, 0}, 0, INT32_MIN, true},
        {{90, 10, 0}, 0, 65536, true},
    };
    for (auto &c : coeffs) {
        int32_t cc = 0, sc = 0;
        hsb_coefficients(&c.p, &cc, &sc);
        // The cosine of a float quarter turn is not exactly 0, and a huge gain blows the remainder
        // up, so Cc is compared only at multiples of 180.
        if (c.p.h % 180 == 0) {
            EXPECT_EQ(cc, c.cc) << c.p.h << " " << c.p.s;
        }
        if (c.check_sc) {
            EXPECT_EQ(sc, c.sc) << c.p.h << " " << c.p.s;
        }
    }
    host_lut h(true);
    // Saturation 1000 is a gain of 100: any sizeable distance from 512 runs into 0 or 1023 (1023 *
    // 64 = 65472), while the centre itself stays put.
    lut_hsb_params p{0, 1000, 0};
    lut_build_hsb(&h.c, &p);
    EXPECT_EQ(h.t1[512 * 1024 + 1023], 65472);
    EXPECT_EQ(h.t1[512 * 1024 + 0], 0);
    EXPECT_EQ(h.t1[512 * 1024 + 512], 32768);
    EXPECT_EQ(h.t2[1023 * 1024 + 512], 65472);
    EXPECT_EQ(h.t2[0 * 1024 + 512], 0);
    p = {0, 10, 2000000000};
    lut_build_hsb(&h.c, &p);
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ(h.t0[i], 65535);
    p = {0, 10, -2000000000};
    lut_build_hsb(&h.c, &p);
    for (int i = 0; i < 65536; i++)
        ASSERT_EQ(h.t0[i], 0);
}

TEST(LutIdentity, OneAndTwoD) {
    host_lut a(false), b(true);
    lut_build_identity(&a.c);
    lut_build_identity(&b.c);
    for (int i = 0; i < 65536; i++) {
        ASSERT_EQ(a.t0[i], i);
        ASSERT_EQ(a.t1[i], i);
        ASSERT_EQ(a.t2[i], i);
        ASSERT_EQ(b.t0[i], i);
    }
    for (int i = 0; i < 1024; i++)
        for (int j = 0; j < 1024; j++) {
            // The two-dimensional identity keeps only the upper ten bits: table 1 gives back its
            // column, table 2 its row.
            ASSERT_EQ(b.t1[i * 1024 + j], j * 64);
            ASSERT_EQ(b.t2[i * 1024 + j], i * 64);
        }
    EXPECT_EQ(b.c.dirty, 1);
    EXPECT_EQ(lut_build_identity(nullptr), -22);
}

} // namespace
