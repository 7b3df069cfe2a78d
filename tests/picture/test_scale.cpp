// Texture-slot scaler: tap positions per ratio, rounding, binding rules and
// the slot registry.
#include <functional>
#include <regex>
#include <vector>

#include "common/picture/cuda_pix_scale.h"
#include "common/runtime/logger.h"
#include "tests/picture/pic_test_util.h"
#include "tests/support/proc/test_support.h"

namespace {

using Scale = PictureTest;

// Texel (i, j) of a coded ushort4 source: the channels carry the column and
// its square and the row and its square (mod 64, times 16), so the rounded
// mean of four taps (a, c), (b, c), (a, d), (b, d) reads back as
// 8 (a + b), 8 (a^2 + b^2), 8 (c + d), 8 (c^2 + d^2).
ushort4 coded_texel(int i, int j) {
    const int a = i % 64, c = j % 64;
    return make_ushort4(uint16_t(16 * a), uint16_t(16 * a * a), uint16_t(16 * c),
                        uint16_t(16 * c * c));
}
ushort4 expected_from_taps(int a, int b, int c, int d) {
    a %= 64, b %= 64, c %= 64, d %= 64;
    return make_ushort4(uint16_t(8 * (a + b)), uint16_t(8 * (a * a + b * b)), uint16_t(8 * (c + d)),
                        uint16_t(8 * (c * c + d * d)));
}

using taps_fn = std::function<std::pair<int, int>(int)>;

struct ratio_case {
    const char *name;
    int sw, sh, dw, dh;
    taps_fn tx, ty; // the two source columns (rows) sampled for output x (y)
};

bool same(ushort4 a, ushort4 b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

TEST_F(Scale, TapPositionsPerRatio) {
    const taps_fn one = [](int x) { return std::pair{x, x}; };
    const taps_fn two = [](int x) { return std::pair{2 * x, 2 * x + 1}; };
    const taps_fn three = [](int x) { return std::pair{3 * x, 3 * x + 2}; };
    const taps_fn four = [](int x) { return std::pair{4 * x + 1, 4 * x + 2}; };
    const taps_fn eight = [](int x) { return std::pair{8 * x + 3, 8 * x + 4}; };
    const taps_fn half = [](int x) { return std::pair{x / 2, x / 2}; };
    const ratio_case cases[] = {
        {"1:1", 48, 24, 48, 24, one, one},
        {"2:1 1080", 1920, 1080, 960, 540, two, two},
        {"3:1", 48, 24, 16, 8, three, three},
        {"4:1 1080", 1920, 1080, 480, 270, four, four},
        {"8:1", 64, 64, 8, 8, eight, eight},
        {"4:1 x 2:1 y", 1920, 1080, 480, 540, four, two},
        {"1:2 enlarge", 24, 12, 48, 24, half, half},
    };
    cuda_pix_scale_ctx *ctx = nullptr;
    ASSERT_EQ(cuda_pix_scale_ctx_create(&ctx, 0, 0, 0, 0, 1), 0);
    for (const ratio_case &c : cases) {
        const int sls = c.sw * 8, dls = c.dw * 8 + 64;
        dev_buf src(size_t(sls) * c.sh), dst(size_t(dls) * c.dh);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(src.p) % 512, 0u);
        for (int j = 0; j < c.sh; j++)
            for (int i = 0; i < c.sw; i++)
                src.at<ushort4>(sls, j, i) = coded_texel(i, j);
        cuda_pix_scale_src_with_offset(ctx, src.p, 0, c.sw, c.sh, sls, dst.p, c.dw, c.dh, dls, 0);
        EXPECT_EQ(ctx->bound, 1);
        int bad = 0;
        for (int y = 0; y < c.dh; y++)
            for (int x = 0; x < c.dw; x++) {
                const auto [a, b] = c.tx(x);
                const auto [cc, d] = c.ty(y);
                if (!same(dst.at<ushort4>(dls, y, x), expected_from_taps(a, b, cc, d)) && bad++ < 3)
                    ADD_FAILURE() << c.name << " at " << x << "," << y;
            }
        EXPECT_EQ(bad, 0) << c.name;
        EXPECT_EQ(dst.at<uint64_t>(dls, 0, c.dw), canary_word<uint64_t>()) << c.name;
    }
    EXPECT_EQ(cuda_pix_scale_ctx_destroy(&ctx), 0);
}

// 2:1 averages each 2x2 block with rounding, in both texel types.
// The stand-in scales whole destination lines at once; its words must be the
// per-pixel kernel's for every ratio (reductions, odd ratios, enlargements,
// 1:1), destination windows inside larger pictures and both texel types.
TEST_F(Scale, LinesGiveTheKernelsWords) {
    // off: the source starts that many pixels into the bound picture; lines:
    // the source's line size in lines of the picture (2: one field).
    struct size_case {
        int sw, sh, dw, dh, off = 0, lines = 1;
    };
    const size_case sizes[] = {
        {1920, 1080, 960, 540}, {1920, 1080, 480, 270}, {720, 576, 237, 119}, {64, 48, 64, 48},
        {48, 24, 100, 77},      {1280, 720, 1919, 3},   {33, 17, 7, 5},       {512, 8, 1, 1},
        {1000, 2, 999, 2},      {96, 96, 40, 96},
        {1920, 540, 960, 270, 1920 + 0, 2}, // the odd field of a 1080-line picture
        {100, 40, 50, 20, 3 * 128 + 17},    // a crop
        {127, 30, 64, 30, 128 + 5},         // a crop whose lines run past the picture's
    };
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int is16 = 0; is16 < 2; is16++) {
        cuda_pix_scale_ctx *ctx = nullptr;
        ASSERT_EQ(cuda_pix_scale_ctx_create(&ctx, 0, 0, 0, 0, is16), 0);
        const int bpp = is16 ? 8 : 4;
        for (const size_case &c : sizes) {
            // Pictures of 128 pixels or more a line, in 512-byte multiples.
            const int pic_w = c.sw < 128 ? 128 : c.sw;
            const int pls = (pic_w * bpp + 511) / 512 * 512, sls = pls * c.lines;
            dev_buf src(size_t(pls) * (c.sh * c.lines + 8));
            for (size_t i = 0; i < src.size; i++) {
                seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
                src.p[i] = uint8_t(seed);
            }
            // A window 3 pixels in and one line down in a larger destination.
            const int dls = (c.dw + 5) * bpp;
            dev_buf per_item(size_t(dls) * (c.dh + 2)), lines(size_t(dls) * (c.dh + 2));
            uint8_t *win_a = per_item.p + dls + 3 * bpp, *win_b = lines.p + dls + 3 * bpp;
            vorlix_cuda_set_row_forms(0);
            cuda_pix_scale_src_with_offset(ctx, src.p, c.off * bpp, c.sw, c.sh, sls, win_a, c.dw,
                                           c.dh, dls, 0);
            vorlix_cuda_set_row_forms(1);
            cuda_pix_scale_src_with_offset(ctx, src.p, c.off * bpp, c.sw, c.sh, sls, win_b, c.dw,
                                           c.dh, dls, 0);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
            EXPECT_EQ(memcmp(per_item.p, lines.p, per_item.size), 0)
                << "is16=" << is16 << " " << c.sw << "x" << c.sh << " to " << c.dw << "x" << c.dh
                << " from " << c.off;
        }
        cuda_pix_scale_ctx_destroy(&ctx);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Scale, RoundedMeanOfBlock) {
    struct mean_case {
        uint8_t v[4];        // the block's samples
        uint8_t mean, inv;   // rounded means of v and of 255 - v
        uint16_t m257, m256; // rounded means of v x 257 and v << 8
    };
    const mean_case cases[] = {
        {{1, 1, 1, 0}, 1, 254, 193, 192},
        {{1, 0, 0, 0}, 0, 255, 64, 64},
        {{2, 1, 1, 1}, 1, 254, 321, 320},
        {{3, 3, 3, 2}, 3, 252, 707, 704},
        {{255, 255, 255, 255}, 255, 0, 65535, 65280},
        {{0, 0, 0, 2}, 1, 255, 129, 128},
    };
    const int n = int(std::size(cases)), sw = 2 * n, sls = 512;
    dev_buf s8(sls * 2), s16(sls * 2), d8(4 * n), d16(8 * n);
    for (int k = 0; k < n; k++)
        for (int q = 0; q < 4; q++) {
            const uint8_t v = cases[k].v[q];
            s8.at<uchar4>(sls, q / 2, 2 * k + q % 2) = make_uchar4(v, uint8_t(255 - v), v, v);
            s16.at<ushort4>(sls, q / 2, 2 * k + q % 2) =
                make_ushort4(uint16_t(v * 257), v, 0, uint16_t(v << 8));
        }
    cuda_pix_scale_ctx *c8 = nullptr, *c16 = nullptr;
    ASSERT_EQ(cuda_pix_scale_ctx_create(&c8, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(cuda_pix_scale_ctx_create(&c16, 0, 0, 0, 0, 1), 0);
    cuda_pix_scale_src_with_offset(c8, s8.p, 0, sw, 2, sls, d8.p, n, 1, 4 * n, 0);
    cuda_pix_scale_src_with_offset(c16, s16.p, 0, sw, 2, sls, d16.p, n, 1, 8 * n, 0);
    for (int k = 0; k < n; k++) {
        const uchar4 p = d8.at<uchar4>(0, 0, k);
        EXPECT_EQ(p.x, cases[k].mean) << k;
        EXPECT_EQ(p.y, cases[k].inv) << k;
        const ushort4 q = d16.at<ushort4>(0, 0, k);
        EXPECT_EQ(q.x, cases[k].m257) << k;
        EXPECT_EQ(q.y, cases[k].mean) << k;
        EXPECT_EQ(q.w, cases[k].m256) << k;
    }
    cuda_pix_scale_ctx_destroy(&c8);
    cuda_pix_scale_ctx_destroy(&c16);
}

// A byte offset selects a rectangle of the picture: a crop at (3, 2), and
// the odd field of a crop read with a doubled line size, whose offset lies
// past the end of a doubled line's first half. Taps near the crop's edges
// clamp to the crop, never to its neighbours.
TEST_F(Scale, SourceOffsetSelectsCropsAndOddFields) {
    const int w = 40, h = 12, ls = 800; // a line size off the texture alignment
    dev_buf src(size_t(ls) * (h + 1)), dst(size_t(ls) * h);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            src.at<ushort4>(ls, j, i) = coded_texel(i, j);
    cuda_pix_scale_ctx *ctx = nullptr;
    ASSERT_EQ(cuda_pix_scale_ctx_create(&ctx, 0, 0, 0, 0, 1), 0);
    // Crop 20x6 at (3, 2), 1:1.
    cuda_pix_scale_src_with_offset(ctx, src.p, 2 * ls + 3 * 8, 20, 6, ls, dst.p, 20, 6, ls, 0);
    EXPECT_EQ(ctx->bound, 1);
    for (int k = 0; k < 6; k++)
        for (int i = 0; i < 20; i++)
            ASSERT_TRUE(same(dst.at<ushort4>(ls, k, i),
                             expected_from_taps(i + 3, i + 3, k + 2, k + 2)))
                << i << "," << k;
    // Crop 20x6 at (3, 2) halved: taps 2x, 2x+1 inside the crop.
    cuda_pix_scale_src_with_offset(ctx, src.p, 2 * ls + 3 * 8, 20, 6, ls, dst.p, 10, 3, ls, 0);
    for (int k = 0; k < 3; k++)
        for (int i = 0; i < 10; i++)
            ASSERT_TRUE(same(dst.at<ushort4>(ls, k, i),
                             expected_from_taps(2 * i + 3, 2 * i + 4, 2 * k + 2, 2 * k + 3)))
                << i << "," << k;
    // Odd lines of the crop at (5, 2): offset one line further, line size doubled.
    cuda_pix_scale_src_with_offset(ctx, src.p, 2 * ls + 5 * 8 + ls, 16, 4, 2 * ls, dst.p, 16, 4,
                                   ls, 0);
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 16; i++)
            ASSERT_TRUE(same(dst.at<ushort4>(ls, k, i),
                             expected_from_taps(i + 5, i + 5, 3 + 2 * k, 3 + 2 * k)))
                << i << "," << k;
    // Enlarged 1:2 at the crop's edges: the outer taps repeat the crop's border.
    cuda_pix_scale_src_with_offset(ctx, src.p, 2 * ls + 3 * 8, 4, 2, ls, dst.p, 8, 4, ls, 0);
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 8; i++)
            ASSERT_TRUE(same(dst.at<ushort4>(ls, k, i),
                             expected_from_taps(i / 2 + 3, i / 2 + 3, k / 2 + 2, k / 2 + 2)))
                << i << "," << k;
    // An offset of part of a pixel is refused.
    memset(dst.p, 0x5a, dst.size);
    cuda_pix_scale_src_with_offset(ctx, src.p, 4, 8, 2, ls, dst.p, 8, 2, ls, 0);
    EXPECT_EQ(ctx->bound, 0);
    EXPECT_NE(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(dst.p[0], 0x5a);
    cuda_pix_scale_ctx_destroy(&ctx);
}

// A source bound with twice its line size and half its height is one field.
TEST_F(Scale, FieldOfInterlacedSource) {
    const int w = 16, h = 8, ls = 512; // a line size on the texture alignment
    dev_buf src(size_t(ls) * h), top(size_t(ls) * h / 2), bottom(size_t(ls) * h / 2);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            src.at<ushort4>(ls, j, i) = coded_texel(i, j);
    cuda_pix_scale_ctx *ctx = nullptr;
    ASSERT_EQ(cuda_pix_scale_ctx_create(&ctx, 0, 0, 0, 0, 1), 0);
    cuda_pix_scale_src_with_offset(ctx, src.p, 0, w, h / 2, 2 * ls, top.p, w, h / 2, ls, 0);
    cuda_pix_scale_src_with_offset(ctx, src.p + ls, 0, w, h / 2, 2 * ls, bottom.p, w, h / 2, ls, 0);
    for (int k = 0; k < h / 2; k++)
        for (int i = 0; i < w; i++) {
            EXPECT_TRUE(same(top.at<ushort4>(ls, k, i), expected_from_taps(i, i, 2 * k, 2 * k)))
                << i << "," << k;
            EXPECT_TRUE(
                same(bottom.at<ushort4>(ls, k, i), expected_from_taps(i, i, 2 * k + 1, 2 * k + 1)))
                << i << "," << k;
        }
    cuda_pix_scale_ctx_destroy(&ctx);
}

// Bindings off the texture alignment or pitch rules fail: nothing is
// launched, the destination keeps its contents, the context is unbound, and
// the next good source binds afresh.
TEST_F(Scale, FailedBindingLeavesDestination) {
    const int w = 16, h = 4, ls = 512;
    dev_buf src(size_t(ls) * (h + 1), 0x11), dst(size_t(w) * 8 * h);
    struct bad_case {
        const char *name;
        const void *ptr;
        int w, h, ls;
    };
    const bad_case cases[] = {
        {"pointer off 512", src.p + 8, w, h, ls},
        {"pointer off 512 by 256", src.p + 256, w, h, ls},
        {"pitch not a multiple of 32", src.p, w, h, 200},
        {"line shorter than the width", src.p, 80, h, ls},
        {"zero width", src.p, 0, h, ls},
        {"negative height", src.p, w, -2, ls},
        {"null pointer", nullptr, w, h, ls},
    };
    cuda_pix_scale_ctx *ctx = nullptr;
    ASSERT_EQ(cuda_pix_scale_ctx_create(&ctx, 0, 0, 0, 0, 1), 0);
    for (const bad_case &c : cases) {
        cuda_pix_scale_src_with_offset(ctx, src.p, 0, w, h, ls, dst.p, w, h, w * 8, 0);
        ASSERT_EQ(ctx->bound, 1);
        memset(dst.p, CANARY, dst.size);
        cuda_pix_scale_src_with_offset(ctx, c.ptr, 0, c.w, c.h, c.ls, dst.p, w, h, w * 8, 0);
        EXPECT_EQ(ctx->bound, 0) << c.name;
        EXPECT_EQ(ctx->width, c.w) << c.name;
        EXPECT_NE(cudaGetLastError(), cudaSuccess) << c.name;
        for (size_t i = 0; i < dst.size; i++)
            ASSERT_EQ(dst.p[i], CANARY) << c.name << " byte " << i;
    }
    cuda_pix_scale_src_with_offset(ctx, src.p, 0, w, h, ls, dst.p, w, h, w * 8, 0);
    EXPECT_EQ(ctx->bound, 1);
    EXPECT_EQ(dst.at<uint64_t>(w * 8, 0, 0), 0x1111111111111111ull);
    cuda_pix_scale_ctx_destroy(&ctx);
}

// Failed allocations and bindings are logged with the operation's name and
// the CUDA code; the context is still returned, without buffer or binding.
TEST_F(Scale, FailuresAreLogged) {
    vorlix_test::temp_dir dir("vorlix-scale-log");
    const std::string path = dir.file("scale.log");
    logger_set_stderr(0);
    ASSERT_EQ(logger_init(path.c_str(), 86400), 0);

    cuda_pix_scale_ctx *huge = nullptr, *bad_pitch = nullptr, *ctx = nullptr;
    EXPECT_EQ(cuda_pix_scale_ctx_create(&huge, size_t(1) << 62, 16, 4, 512, 1), 0);
    ASSERT_NE(huge, nullptr);
    EXPECT_EQ(huge->buf, nullptr);
    EXPECT_EQ(huge->bound, 0);
    EXPECT_EQ(cuda_pix_scale_ctx_create(&bad_pitch, 0, 16, 4, 500, 1), 0);
    ASSERT_NE(bad_pitch, nullptr);
    EXPECT_NE(bad_pitch->buf, nullptr);
    EXPECT_EQ(bad_pitch->bound, 0);
    ASSERT_EQ(cuda_pix_scale_ctx_create(&ctx, 0, 0, 0, 0, 1), 0);
    dev_buf src(512 * 5), dst(16 * 8 * 4);
    cuda_pix_scale_src_with_offset(ctx, src.p + 8, 0, 16, 4, 512, dst.p, 16, 4, 16 * 8, 0);
    const int idx = ctx->idx;
    cuda_pix_scale_ctx_destroy(&ctx);
    cuda_pix_scale_ctx_destroy(&bad_pitch);
    cuda_pix_scale_ctx_destroy(&huge);
    logger_release();
    logger_set_stderr(1);

    // Every line carries the error tag "! ".
    const std::string log = vorlix_test::read_file(path);
    const auto tagged = [&log](const std::string &pattern) {
        return std::regex_search(log, std::regex("(^|\n)! \\[[^\\]]*\\] " + pattern + "\n"));
    };
    EXPECT_TRUE(tagged("cuda_pix_scale_ctx_create: cudaMalloc failed, e=2")) << log;
    EXPECT_TRUE(tagged("cuda_pix_scale_ctx_create: cudaBindTexture2D failed, e=1")) << log;
    EXPECT_TRUE(tagged("cuda_pix_scale_src_with_offset:[0-9]+: cudaBindTexture2D failed, e=1 "
                       "\\(invalid argument\\), ctx->idx=" +
                       std::to_string(idx) +
                       ", ptr=0x[0-9a-f]+, src_width=16, src_height=4, src_line_size=512"))
        << log;
}

// 32 slots per texel type; the 33rd create fails, a destroy frees the
// lowest slot for the next create, and the two types count separately.
TEST_F(Scale, SlotRegistry) {
    cuda_pix_scale_ctx *c16[CUDA_PIX_SCALE_SLOTS] = {}, *c8 = nullptr,
                       *extra = reinterpret_cast<cuda_pix_scale_ctx *>(1);
    for (int i = 0; i < CUDA_PIX_SCALE_SLOTS; i++) {
        ASSERT_EQ(cuda_pix_scale_ctx_create(&c16[i], 0, 0, 0, 0, 1), 0);
        EXPECT_EQ(c16[i]->idx, i);
        EXPECT_EQ(c16[i]->bound, 0);
        EXPECT_EQ(c16[i]->buf, nullptr);
    }
    EXPECT_EQ(cuda_pix_scale_ctx_create(&extra, 0, 0, 0, 0, 1), -12);
    EXPECT_EQ(extra, nullptr);
    ASSERT_EQ(cuda_pix_scale_ctx_create(&c8, 0, 0, 0, 0, 0), 0);
    EXPECT_EQ(c8->idx, 0);
    EXPECT_EQ(cuda_pix_scale_ctx_destroy(&c16[5]), 0);
    EXPECT_EQ(c16[5], nullptr);
    EXPECT_EQ(cuda_pix_scale_ctx_destroy(&c16[9]), 0);
    ASSERT_EQ(cuda_pix_scale_ctx_create(&extra, 0, 0, 0, 0, 1), 0);
    EXPECT_EQ(extra->idx, 5);
    cuda_pix_scale_ctx *none = nullptr;
    EXPECT_EQ(cuda_pix_scale_ctx_destroy(&none), -22);
    EXPECT_EQ(cuda_pix_scale_ctx_destroy(nullptr), -22);
    EXPECT_EQ(cuda_pix_scale_ctx_create(nullptr, 0, 0, 0, 0, 1), -22);
    for (auto *&c : c16)
        if (c)
            cuda_pix_scale_ctx_destroy(&c);
    cuda_pix_scale_ctx_destroy(&extra);
    cuda_pix_scale_ctx_destroy(&c8);
}

// A context created with a size owns a bound picture that cuda_pix_scale reads.
TEST_F(Scale, OwnBufferScale) {
    const int w = 32, h = 16, ls = 512;
    cuda_pix_scale_ctx *ctx = nullptr;
    ASSERT_EQ(cuda_pix_scale_ctx_create(&ctx, 0, w, h, ls, 1), 0);
    ASSERT_NE(ctx->buf, nullptr);
    EXPECT_EQ(ctx->bound, 1);
    EXPECT_EQ(ctx->line_size, ls);
    EXPECT_EQ(ctx->width, w);
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++)
            reinterpret_cast<ushort4 *>(static_cast<uint8_t *>(ctx->buf) + size_t(j) * ls)[i] =
                coded_texel(i, j);
    dev_buf dst(size_t(w / 2) * 8 * (h / 2));
    cuda_pix_scale(ctx, dst.p, w / 2, h / 2, w / 2 * 8, 0);
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++)
            EXPECT_TRUE(same(dst.at<ushort4>(w / 2 * 8, y, x),
                             expected_from_taps(2 * x, 2 * x + 1, 2 * y, 2 * y + 1)));
    EXPECT_EQ(cuda_pix_scale_ctx_destroy(&ctx), 0);
}

} // namespace
