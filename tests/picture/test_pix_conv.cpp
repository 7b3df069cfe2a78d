// Pixel-format conversions against tables of expected words.
#include <vector>

#include "common/picture/cuda_pix_conv.h"
#include "tests/picture/pic_test_util.h"

namespace {

struct colour_case {
    uint32_t bgra;
    uint64_t yuva;
};
// Worked out from the BT.709 integer formulas by hand.
const colour_case kColours[] = {
    {0xFF000000, 0xFFFF800080001000ull},                                      // opaque black
    {0xFFFFFFFF, 0xFFFF800F800FEAE4ull},                                      // opaque white
    {0xFFFF0000, 0xFFFFEFEF66493EA1ull},                                      // red
    {0xFF00FF00, 0xFFFF1A4629D6AC82ull},                                      // green
    {0xFF0000FF, 0xFFFF75DAEFEF1FC0ull},                                      // blue
    {0x80123456, 0x80806FBC925D3885ull}, {0x00000000, 0x0000800080001000ull}, // transparent black
    {0x7F808080, 0x7F7F800880087DE0ull},
};

using PixConv = PictureTest;

TEST_F(PixConv, BgraToYuvaWords) {
    const int n = int(std::size(kColours));
    dev_buf src(n * 4), dst(n * 8);
    for (int i = 0; i < n; i++)
        src.at<uint32_t>(0, 0, i) = kColours[i].bgra;
    cuda_pix_conv_bgra_to_yuva(n, 1, src.p, n * 4, dst.p, n * 8, 0);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(dst.at<uint64_t>(0, 0, i), kColours[i].yuva) << std::hex << kColours[i].bgra;
        EXPECT_EQ(pix_conv_bgra_to_yuva(kColours[i].bgra), kColours[i].yuva)
            << std::hex << kColours[i].bgra;
    }
}

// The CPU word must equal the GPU result for every colour; alpha varies too.
TEST_F(PixConv, CpuWordMatchesKernelForAllColours) {
    const int w = 4096, h = 256; // 2^20 colours per pass, 16 passes
    dev_buf src(size_t(w) * 4 * h), dst(size_t(w) * 8 * h);
    size_t mismatches = 0;
    for (uint32_t pass = 0; pass < 16; pass++) {
        uint32_t *s = reinterpret_cast<uint32_t *>(src.p);
        for (uint32_t i = 0; i < uint32_t(w * h); i++) {
            const uint32_t rgb = pass << 20 | i;
            s[i] = rgb | ((rgb * 2654435761u) >> 24) << 24;
        }
        cuda_pix_conv_bgra_to_yuva(w, h, src.p, w * 4, dst.p, w * 8, 0);
        const uint64_t *d = reinterpret_cast<const uint64_t *>(dst.p);
        for (uint32_t i = 0; i < uint32_t(w * h); i++)
            mismatches += d[i] != pix_conv_bgra_to_yuva(s[i]);
    }
    EXPECT_EQ(mismatches, 0u);
}

struct yuv_out_case {
    uint64_t yuva;
    uint32_t bgra;
    uint64_t BGRA;
};
const yuv_out_case kYuvOut[] = {
    {0xFFFF80008000EB00ull, 0xFFFEFEFE, 0xFFFFFEE0FEE0FEE0ull}, // nominal white gives 254
    {0xFFFF800080001000ull, 0xFF000000, 0xFFFF000000000000ull}, // black
    {0x80FF800080000800ull, 0x80000000, 0x80FF000000000000ull}, // Y below black, A high byte
    {0xFFFFEFEF66493EA1ull, 0xFFFE0000, 0xFFFFFEF600000000ull}, // red
    {0x12348000F0008000ull, 0x12826AFF, 0x123482596A81FFFFull},
    {0xFFFF0000FFFFFFFFull, 0xFF31FFFF, 0xFFFF31CFFFFFFFFFull}, // sums past the top
};

TEST_F(PixConv, YuvaToBgraAndBGRAWords) {
    const int n = int(std::size(kYuvOut));
    dev_buf src(n * 8), d8(n * 4), d16(n * 8), planes(4 * n);
    for (int i = 0; i < n; i++)
        src.at<uint64_t>(0, 0, i) = kYuvOut[i].yuva;
    cuda_pix_conv_yuva_to_bgra(n, 1, src.p, n * 8, d8.p, n * 4, 0);
    cuda_pix_conv_yuva_to_BGRA(n, 1, src.p, n * 8, d16.p, n * 8, 0);
    uint8_t *const pl[4] = {planes.p, planes.p + n, planes.p + 2 * n, planes.p + 3 * n};
    const int32_t ls[4] = {n, n, n, n};
    cuda_pix_conv_yuva_to_bgra_planar(n, 1, src.p, n * 8, pl, ls, 0);
    for (int i = 0; i < n; i++) {
        const uint32_t c = kYuvOut[i].bgra;
        EXPECT_EQ(d8.at<uint32_t>(0, 0, i), c) << i;
        EXPECT_EQ(d16.at<uint64_t>(0, 0, i), kYuvOut[i].BGRA) << i;
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(pl[k][i], uint8_t(c >> (8 * k))) << i << " plane " << k;
    }
}

// bgra splits into its planes byte for byte: every value of every channel,
// line sizes with padding on both sides.
TEST_F(PixConv, BgraToPlanarIsExact) {
    const int w = 256, h = 3, src_ls = w * 4 + 16, pl_ls = w + 32;
    dev_buf src(size_t(src_ls) * h), planes(size_t(pl_ls) * h * 4);
    memset(planes.p, 0xA5, planes.size);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            src.at<uint32_t>(src_ls, y, x) = uint32_t(x) | uint32_t(255 - x) << 8 |
                                             uint32_t((x + 85 * y) & 255) << 16 |
                                             uint32_t((x * 7) & 255) << 24;
    uint8_t *const pl[4] = {planes.p, planes.p + pl_ls * h, planes.p + 2 * pl_ls * h,
                            planes.p + 3 * pl_ls * h};
    const int32_t ls[4] = {pl_ls, pl_ls, pl_ls, pl_ls};
    cuda_pix_conv_bgra_to_bgra_planar(w, h, src.p, src_ls, pl, ls, 0);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            const uint32_t c = src.at<uint32_t>(src_ls, y, x);
            for (int k = 0; k < 4; k++)
                ASSERT_EQ(pl[k][y * pl_ls + x], uint8_t(c >> (8 * k))) << x << "," << y << " " << k;
        }
        for (int x = w; x < pl_ls; x++)
            for (int k = 0; k < 4; k++)
                ASSERT_EQ(pl[k][y * pl_ls + x], 0xA5) << "padding written at " << x;
    }
}

TEST_F(PixConv, BGRA16ToYuvaWords) {
    const uint16_t in[][4] = {{0, 0, 0, 65535},
                              {65535, 65535, 65535, 65535},
                              {0, 0, 65535, 1234},
                              {1000, 20000, 40000, 0}};
    const uint64_t out[] = {0xFFFF800080001000ull, 0xFFFF800F800FEBBFull, 0x04D2F05F66303ECFull,
                            0x0000A544578F5CC3ull};
    dev_buf src(4 * 8), dst(4 * 8);
    memcpy(src.p, in, sizeof in);
    cuda_pix_conv_BGRA_to_yuva(4, 1, src.p, 32, dst.p, 32, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(dst.at<uint64_t>(0, 0, i), out[i]) << i;
}

// 4:2:2 in: both pixels of a pair share its chroma; Y below 16 counts as 16.
TEST_F(PixConv, Packed422ToBgra) {
    struct c422 {
        uint8_t y0, cb, y1, cr;
        uint32_t p0, p1;
    };
    const c422 cases[] = {
        {16, 128, 235, 128, 0xFF000000, 0xFFFEFEFE},
        {0, 128, 16, 128, 0xFF000000, 0xFF000000},
        {81, 90, 145, 240, 0xFFFF1700, 0xFFFF6245},
        {145, 54, 145, 34, 0xFF00D800, 0xFF00D800},
    };
    const int n = int(std::size(cases));
    dev_buf yuyv(n * 4), uyvy(n * 4), a(n * 8), b(n * 8);
    for (int i = 0; i < n; i++) {
        const c422 &c = cases[i];
        yuyv.at<uint32_t>(0, 0, i) = c.y0 | c.cb << 8 | c.y1 << 16 | uint32_t(c.cr) << 24;
        uyvy.at<uint32_t>(0, 0, i) = c.cb | c.y0 << 8 | c.cr << 16 | uint32_t(c.y1) << 24;
    }
    cuda_pix_conv_YUYV709_to_bgra(2 * n, 1, yuyv.p, n * 4, a.p, n * 8, 0);
    cuda_pix_conv_UYVY709_to_bgra(2 * n, 1, uyvy.p, n * 4, b.p, n * 8, 0);
    for (int i = 0; i < n; i++) {
        EXPECT_EQ(a.at<uint32_t>(0, 0, 2 * i), cases[i].p0) << i;
        EXPECT_EQ(a.at<uint32_t>(0, 0, 2 * i + 1), cases[i].p1) << i;
        EXPECT_EQ(b.at<uint32_t>(0, 0, 2 * i), cases[i].p0) << i;
        EXPECT_EQ(b.at<uint32_t>(0, 0, 2 * i + 1), cases[i].p1) << i;
    }
}

// Chroma is picked: Cb of the even pixel, Cr of the odd pixel.
TEST_F(PixConv, BgraTo422PicksChroma) {
    dev_buf src(3 * 2 * 4), yuyv(3 * 4), uyvy(3 * 4);
    const uint32_t px[6] = {0xFFFF0000, 0xFF0000FF, 0xFFFFFFFF, 0xFF000000, 0x00FF0000, 0x000000FF};
    memcpy(src.p, px, sizeof px);
    cuda_pix_conv_bgra_to_YUYV709(6, 1, yuyv.p, 12, src.p, 24, 0);
    cuda_pix_conv_bgra_to_UYVY709(6, 1, uyvy.p, 12, src.p, 24, 0);
    // red then blue: Y 62, 31; Cb of red 102; Cr of blue 117 (alpha ignored)
    const uint8_t expect_yuyv[12] = {62, 102, 31, 117, 234, 128, 16, 128, 62, 102, 31, 117};
    const uint8_t expect_uyvy[12] = {102, 62, 117, 31, 128, 234, 128, 16, 102, 62, 117, 31};
    EXPECT_EQ(0, memcmp(yuyv.p, expect_yuyv, 12));
    EXPECT_EQ(0, memcmp(uyvy.p, expect_uyvy, 12));
}

TEST_F(PixConv, BgraToArgbCoverageMask) {
    const uint32_t in[] = {0x00000000, 0xFF000000, 0x00000001, 0x00010000, 0xFF000100, 0x80FFFFFF};
    const uint32_t out[] = {0, 0, 1, 1, 1, 1};
    dev_buf src(sizeof in), dst(sizeof in);
    memcpy(src.p, in, sizeof in);
    cuda_pix_conv_bgra_to_argb(6, 1, dst.p, 24, src.p, 24, 0);
    EXPECT_EQ(0, memcmp(dst.p, out, sizeof out));
}

uint32_t v210_word(uint32_t a, uint32_t b, uint32_t c) {
    return a | b << 10 | c << 20;
}

// Pixel i of a group: 10-bit Y 0x40+i, Cb 0x100+i, Cr 0x300+i, with low bits
// set that the packing drops.
uint64_t yuva_test_word(int i) {
    const uint64_t y = uint64_t(0x40 + i) << 6 | 0x3F, cb = uint64_t(0x100 + i) << 6 | 0x21,
                   cr = uint64_t(0x300 + i) << 6 | 0x15;
    return y | cb << 16 | cr << 32 | 0xFFFFull << 48;
}

TEST_F(PixConv, V210ToYuvaGroup) {
    dev_buf src(16), dst(6 * 8);
    // Cb0 Y0 Cr0 | Y1 Cb1 Y2 | Cr1 Y3 Cb2 | Y4 Cr2 Y5
    const uint32_t w[4] = {v210_word(0x101, 0x040, 0x3FF), v210_word(0x041, 0x102, 0x042),
                           v210_word(0x103, 0x043, 0x104), v210_word(0x044, 0x105, 0x3AC)};
    memcpy(src.p, w, 16);
    cuda_pix_conv_v210_to_yuva(6, 1, src.p, 16, dst.p, 48, 0);
    const uint64_t expect[6] = {0xFFFFFFC040401000ull, 0xFFFFFFC040401040ull,
                                0xFFFF40C040801080ull, 0xFFFF40C0408010C0ull,
                                0xFFFF414041001100ull, 0xFFFF41404100EB00ull};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(dst.at<uint64_t>(0, 0, i), expect[i]) << i;
}

// yuva to v210 takes Cb0, Cr0 from pixel 0, Cb1 from 2, Cr1 from 3, Cb2 from 4, Cr2 from 5.
TEST_F(PixConv, YuvaToV210PicksChroma) {
    dev_buf src(6 * 8), dst(16);
    for (int i = 0; i < 6; i++)
        src.at<uint64_t>(0, 0, i) = yuva_test_word(i);
    cuda_pix_conv_yuva_to_v210(6, 1, src.p, 48, dst.p, 16, 0);
    const uint32_t expect[4] = {v210_word(0x100, 0x040, 0x300), v210_word(0x041, 0x102, 0x042),
                                v210_word(0x303, 0x043, 0x104), v210_word(0x044, 0x305, 0x045)};
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(dst.at<uint32_t>(0, 0, i), expect[i]) << i;
}

// A 1280-pixel line holds 213 whole groups: 1278 pixels convert and the rest
// of each destination line keeps its contents; the round trip gives the
// same words back.
TEST_F(PixConv, V210RoundTripAndUnwrittenTail) {
    const int w = 1280, h = 4, vls = 3456, yls = w * 8;
    dev_buf v(size_t(vls) * h), y(size_t(yls) * h), back(size_t(vls) * h);
    uint32_t seed = 12345;
    for (int j = 0; j < h; j++)
        for (int i = 0; i < 213 * 4; i++) {
            seed = seed * 1103515245u + 12345u;
            v.at<uint32_t>(vls, j, i) = (seed >> 2) & 0x3FFFFFFF;
        }
    cuda_pix_conv_v210_to_yuva(w, h, v.p, vls, y.p, yls, 0);
    cuda_pix_conv_yuva_to_v210(w, h, y.p, yls, back.p, vls, 0);
    for (int j = 0; j < h; j++) {
        EXPECT_EQ(0, memcmp(v.p + size_t(j) * vls, back.p + size_t(j) * vls, 213 * 16)) << j;
        EXPECT_EQ(back.at<uint32_t>(vls, j, 213 * 4), canary_word<uint32_t>());
        EXPECT_EQ(y.at<uint64_t>(yls, j, 1277) >> 48, 0xFFFFu);
        EXPECT_EQ(y.at<uint64_t>(yls, j, 1278), canary_word<uint64_t>());
        EXPECT_EQ(y.at<uint64_t>(yls, j, 1279), canary_word<uint64_t>());
    }
}

// 8-bit 4:2:2 in: bytes x 256, shared chroma, opaque; an odd last column is not written.
TEST_F(PixConv, Packed422ToYuvaOddWidth) {
    dev_buf uyvy(8), yuyv(8), a(5 * 8), b(5 * 8);
    const uint8_t u[8] = {0x40, 0x10, 0xC0, 0xEB, 0x41, 0x20, 0xC1, 0x30};
    const uint8_t y[8] = {0x10, 0x40, 0xEB, 0xC0, 0x20, 0x41, 0x30, 0xC1};
    memcpy(uyvy.p, u, 8);
    memcpy(yuyv.p, y, 8);
    cuda_pix_conv_CbY0CrY1_to_yuva(5, 1, uyvy.p, 8, a.p, 40, 0);
    cuda_pix_conv_Y0CbY1Cr_to_yuva(5, 1, yuyv.p, 8, b.p, 40, 0);
    const uint64_t expect[4] = {0xFFFFC00040001000ull, 0xFFFFC0004000EB00ull, 0xFFFFC10041002000ull,
                                0xFFFFC10041003000ull};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(a.at<uint64_t>(0, 0, i), expect[i]) << i;
        EXPECT_EQ(b.at<uint64_t>(0, 0, i), expect[i]) << i;
    }
    EXPECT_EQ(a.at<uint64_t>(0, 0, 4), canary_word<uint64_t>());
    EXPECT_EQ(b.at<uint64_t>(0, 0, 4), canary_word<uint64_t>());
}

// yuva to YUYV: high bytes of Y0, Cb (even), Y1, Cr (even).
TEST_F(PixConv, YuvaToYUYVAndPlanar422) {
    dev_buf src(4 * 8), dst(8), py(8), pcb(4), pcr(4);
    const uint64_t px[4] = {0xFFFFC1224012EB34ull, 0xFFFFC2564078105Full, 0x0000D0014F0180FFull,
                            0x1234E0025F022002ull};
    memcpy(src.p, px, sizeof px);
    cuda_pix_conv_yuva_to_Y0CbY1Cr(4, 1, src.p, 32, dst.p, 8, 0);
    const uint8_t expect[8] = {0xEB, 0x40, 0x10, 0xC1, 0x80, 0x4F, 0x20, 0xD0};
    EXPECT_EQ(0, memcmp(dst.p, expect, 8));
    cuda_pix_conv_yuva_to_yuv422p16(4, 1, src.p, 32, py.p, 8, pcb.p, 4, pcr.p, 4, 0);
    const uint16_t ey[4] = {0xEB34, 0x105F, 0x80FF, 0x2002}, ecb[2] = {0x4012, 0x4F01},
                   ecr[2] = {0xC256, 0xE002};
    EXPECT_EQ(0, memcmp(py.p, ey, 8));
    EXPECT_EQ(0, memcmp(pcb.p, ecb, 4));
    EXPECT_EQ(0, memcmp(pcr.p, ecr, 4));
}

TEST_F(PixConv, AlphaPlaneWritesOnlyAlpha) {
    dev_buf a(3), dst(3 * 8);
    const uint8_t k[3] = {0, 0x80, 0xFF};
    memcpy(a.p, k, 3);
    cuda_pix_conv_ALPHA_to_yuva(3, 1, a.p, 3, dst.p, 24, 0);
    EXPECT_EQ(dst.at<uint64_t>(0, 0, 0), 0x0000A5A5A5A5A5A5ull);
    EXPECT_EQ(dst.at<uint64_t>(0, 0, 1), 0x8080A5A5A5A5A5A5ull);
    EXPECT_EQ(dst.at<uint64_t>(0, 0, 2), 0xFFFFA5A5A5A5A5A5ull);
}

// NV12 4x3: two whole 2x2 blocks per line pair; the odd last line is not written.
TEST_F(PixConv, NV12Blocks) {
    const int w = 4, h = 3;
    dev_buf luma(w * h), chroma(w * 2), dst(size_t(w) * 8 * h);
    for (int i = 0; i < w * h; i++)
        luma.p[i] = uint8_t(0x10 + i);
    const uint8_t c[4] = {0x40, 0xC0, 0x50, 0xB0};
    memcpy(chroma.p, c, 4);
    cuda_pix_conv_NV12_to_yuva(w, h, luma.p, w, chroma.p, w, dst.p, w * 8, 0);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < w; x++) {
            const uint64_t cb = x < 2 ? 0x4000 : 0x5000, cr = x < 2 ? 0xC000 : 0xB000;
            const uint64_t e =
                uint64_t(0x10 + y * w + x) << 8 | cb << 16 | cr << 32 | 0xFFFFull << 48;
            EXPECT_EQ(dst.at<uint64_t>(w * 8, y, x), e) << x << "," << y;
        }
    for (int x = 0; x < w; x++)
        EXPECT_EQ(dst.at<uint64_t>(w * 8, 2, x), canary_word<uint64_t>());
}

// Interlaced NV12: source line j holds frame line 2j then 2j+1 side by side.
TEST_F(PixConv, NV12InterlacedFields) {
    const int w = 2, h = 4; // one block: frame lines 0..3
    dev_buf luma(2 * w * 2), chroma(2 * w), dst(size_t(w) * 8 * h);
    // luma line 0: frame line 0 | frame line 1; luma line 1: frame line 2 | frame line 3
    const uint8_t l[8] = {0x20, 0x21, 0x30, 0x31, 0x40, 0x41, 0x50, 0x51};
    memcpy(luma.p, l, 8);
    const uint8_t c[4] = {0x60, 0x70, 0x80, 0x90}; // first half lines 0,2; second half lines 1,3
    memcpy(chroma.p, c, 4);
    cuda_pix_conv_NV12i_to_yuva(w, h, luma.p, 2 * w, chroma.p, 2 * w, dst.p, w * 8, 0);
    const uint8_t fl[4] = {0x20, 0x30, 0x40, 0x50};
    for (int y = 0; y < h; y++) {
        const uint64_t cb = (y & 1) ? 0x8000 : 0x6000, cr = (y & 1) ? 0x9000 : 0x7000;
        for (int x = 0; x < w; x++)
            EXPECT_EQ(dst.at<uint64_t>(w * 8, y, x),
                      uint64_t(fl[y] + x) << 8 | cb << 16 | cr << 32 | 0xFFFFull << 48)
                << x << "," << y;
    }
}

// Key levels to alpha with low 16 and high 235, progressive and interlaced.
TEST_F(PixConv, NV12AlphaKeyLevels) {
    const uint8_t a[8] = {0, 16, 17, 125, 234, 235, 255, 100};
    const uint16_t expect[8] = {0, 0, 299, 32617, 65235, 65535, 65535, 25136};
    const int w = 8, h = 2;
    dev_buf luma(w * h, 0x80), chroma(w, 0x80), alpha(w * h), dst(size_t(w) * 8 * h);
    memcpy(alpha.p, a, 8);
    memcpy(alpha.p + 8, a, 8);
    cuda_pix_conv_NV12a_to_yuva(w, h, luma.p, w, chroma.p, w, alpha.p, w, 16, 235, dst.p, w * 8, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            EXPECT_EQ(dst.at<uint64_t>(w * 8, y, x) >> 48, expect[x]) << x;
    // interlaced: 4 frame lines of width 4 from 2 source lines of 8 bytes
    dev_buf dsti(size_t(4) * 8 * 4);
    cuda_pix_conv_NV12ia_to_yuva(4, 4, luma.p, 8, chroma.p, 8, alpha.p, 8, 16, 235, dsti.p, 32, 0);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(dsti.at<uint64_t>(32, y, x) >> 48, expect[(y & 1) * 4 + x]) << x << "," << y;
}

// High equal to low is a threshold at that level instead of a division by zero.
TEST_F(PixConv, NV12AlphaEqualLevels) {
    const uint8_t a[4] = {99, 100, 101, 255};
    dev_buf luma(8, 0x80), chroma(4, 0x80), alpha(8), dst(4 * 8 * 2);
    memcpy(alpha.p, a, 4);
    memcpy(alpha.p + 4, a, 4);
    cuda_pix_conv_NV12a_to_yuva(4, 2, luma.p, 4, chroma.p, 4, alpha.p, 4, 100, 100, dst.p, 32, 0);
    const uint16_t expect[4] = {0, 0, 65535, 65535};
    for (int x = 0; x < 4; x++)
        EXPECT_EQ(dst.at<uint64_t>(32, 1, x) >> 48, expect[x]) << x;
}

// A zero size launches nothing and only records the refused configuration.
TEST_F(PixConv, ZeroSizeConvertsNothing) {
    dev_buf src(64), dst(64);
    cuda_pix_conv_bgra_to_yuva(0, 4, src.p, 16, dst.p, 32, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    cuda_pix_conv_v210_to_yuva(5, 4, src.p, 16, dst.p, 32, 0); // fewer than 6 pixels
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    for (size_t i = 0; i < dst.size; i++)
        ASSERT_EQ(dst.p[i], CANARY);
}

} // namespace
