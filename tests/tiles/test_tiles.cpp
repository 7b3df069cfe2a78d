// The tile-drawing helpers on pictures of a segment record built in this
// process: the stand-in's device memory is host memory, so the pictures are
// filled with a canary and read back directly. Every picture has padding
// past its right edge and one extra line below it, so writes outside the
// picture show.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "common/picture/cuda_pix_conv.h"
#include "common/tiles/frame_tiles.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

constexpr uint8_t CANARY = 0xA5;

struct tiles_instance {
    matrix_segment *segment;
    void *frames[MATRIX_FRAMES_MAX];
    text_renderer *renderer;
};

class Tiles : public ::testing::TestWithParam<int> {
  protected:
    static constexpr int W = 160, H = 90, PAD = 64;
    static text_renderer *tr;
    tiles_instance inst{};
    std::vector<std::unique_ptr<uint8_t, void (*)(void *)>> bufs;
    int bpp = 8, stride = 0;

    static void SetUpTestSuite() {
        vorlix_matrix_cuda_threads_init(0);
        text_renderer_init();
        ASSERT_EQ(text_renderer_create(&tr), 0);
    }
    static void TearDownTestSuite() { text_renderer_destroy(&tr); }

    void make(int pixel_format) {
        inst.segment = static_cast<matrix_segment *>(calloc(1, sizeof(matrix_segment)));
        inst.segment->width = W;
        inst.segment->height = H;
        inst.segment->pixel_format = pixel_format;
        bpp = pixel_format == 1 ? 8 : 4;
        stride = W * bpp + PAD;
        for (int f = 0; f < 4; f++) {
            void *p = nullptr;
            ASSERT_EQ(cudaMalloc(&p, size_t(stride) * (H + 1)), cudaSuccess);
            memset(p, CANARY, size_t(stride) * (H + 1));
            bufs.emplace_back(static_cast<uint8_t *>(p), [](void *q) { cudaFree(q); });
            inst.segment->frames[f].stride = stride;
            inst.frames[f] = p;
        }
        inst.renderer = tr;
    }
    void SetUp() override { make(GetParam()); }
    void TearDown() override {
        bufs.clear();
        free(inst.segment);
    }
    uint8_t *pic(int f) { return static_cast<uint8_t *>(inst.frames[f]); }
    uint64_t px(int f, int x, int y) {
        uint64_t v = 0;
        memcpy(&v, pic(f) + size_t(y) * stride + size_t(x) * bpp, bpp);
        return v;
    }
    uint64_t canary() const { return bpp == 8 ? 0xA5A5A5A5A5A5A5A5ull : 0xA5A5A5A5ull; }
    uint64_t word(uint32_t colour) const {
        return bpp == 8 ? pix_conv_bgra_to_yuva(colour) : colour;
    }
    void fill_frame(int f, uint32_t colour) {
        frame_fill_rect(&inst, f, colour, 0, 0, W, H, 0);
        cudaStreamSynchronize(0);
    }
    // Every byte outside the picture (padding and the line below) still holds the canary.
    void expect_outside_untouched(int f) {
        for (int y = 0; y <= H; y++)
            for (int b = (y < H ? W * bpp : 0); b < stride; b++)
                ASSERT_EQ(pic(f)[size_t(y) * stride + b], CANARY) << "byte " << b << " line " << y;
    }
};
text_renderer *Tiles::tr = nullptr;

INSTANTIATE_TEST_SUITE_P(Formats, Tiles, ::testing::Values(1, 0),
                         [](const auto &i) { return i.param == 1 ? "yuva" : "bgra"; });

TEST_P(Tiles, FillStoresTheConvertedColourAndClipsAtRightAndBottom) {
    frame_fill_rect(&inst, 0, 0x80112233u, W - 3, H - 2, 10, 10, 0);
    frame_fill_rect(&inst, 0, 0xFFFFFFFFu, -1, 5, 10, 10, 0); // corner outside: nothing
    frame_fill_rect(&inst, 0, 0xFFFFFFFFu, 5, H, 10, 10, 0);
    cudaStreamSynchronize(0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            ASSERT_EQ(px(0, x, y), (x >= W - 3 && y >= H - 2) ? word(0x80112233u) : canary())
                << x << "," << y;
    expect_outside_untouched(0);
}

TEST_P(Tiles, BorderOfTwoOnTenByTenFillsOnlyTheOuterRowsAndColumns) {
    EXPECT_EQ(frame_draw_border(&inst, 0, 0xFF00FF00u, 20, 30, 10, 10, 2, 0), 0);
    cudaStreamSynchronize(0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const bool in = x >= 20 && x < 30 && y >= 30 && y < 40;
            const bool inner = x >= 22 && x < 28 && y >= 32 && y < 38;
            ASSERT_EQ(px(0, x, y), in && !inner ? word(0xFF00FF00u) : canary()) << x << "," << y;
        }
}

TEST_P(Tiles, CopyIntoRect) {
    fill_frame(1, 0xFF2040C0u);
    // (x, y) outside the picture: -34, nothing written.
    EXPECT_EQ(frame_copy_into_rect(&inst, 0, 1, W, 0, 10, 10, 0, nullptr), -34);
    EXPECT_EQ(frame_copy_into_rect(&inst, 0, 1, -1, 0, 10, 10, 0, nullptr), -34);
    EXPECT_EQ(frame_copy_into_rect(&inst, 0, 1, 0, H, 10, 10, 0, nullptr), -34);
    cudaStreamSynchronize(0);
    for (int y = 0; y <= H; y++)
        for (int b = 0; b < stride; b++)
            ASSERT_EQ(pic(0)[size_t(y) * stride + b], CANARY);

    // The right half with a width of W: cut at the right edge, left half untouched.
    cuda_pix_scale_ctx *ctx = nullptr;
    ASSERT_EQ(cuda_pix_scale_ctx_create(&ctx, 0, 0, 0, 0, bpp == 8), 0);
    EXPECT_EQ(frame_copy_into_rect(&inst, 0, 1, W / 2, 0, W, H, 0, ctx), 0);
    cudaStreamSynchronize(0);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            ASSERT_EQ(px(0, x, y), x >= W / 2 ? word(0xFF2040C0u) : canary()) << x << "," << y;
    expect_outside_untouched(0);

    // The full picture: one unscaled copy of every line, padding included.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const uint64_t v = (uint64_t(x) << 20) ^ uint64_t(y) ^ 0xFF000000u;
            memcpy(pic(2) + size_t(y) * stride + size_t(x) * bpp, &v, bpp);
        }
    EXPECT_EQ(frame_copy_into_rect(&inst, 3, 2, 0, 0, W, H, 0, ctx), 0);
    cudaStreamSynchronize(0);
    EXPECT_EQ(memcmp(pic(3), pic(2), size_t(stride) * H), 0);
    for (int b = 0; b < stride; b++)
        ASSERT_EQ(pic(3)[size_t(H) * stride + b], CANARY);
    cuda_pix_scale_ctx_destroy(&ctx);
}

// The caption box: centred on x, its bottom 8 pixels above y, its size that
// of the rendered bitmap, the box colour inside a 2-pixel outline of the
// text colour.
TEST_P(Tiles, LabelPlacedByTheBitmapsSize) {
    const int r = frame_draw_label(&inst, 0, W / 2, H - 2, "PGM", 0);
    ASSERT_GE(r, 0);
    cudaStreamSynchronize(0);
    const text_renderer_bitmap *b = text_renderer_get(tr, r);
    ASSERT_NE(b, nullptr);
    const int bw = b->width, bh = b->height;
    ASSERT_LT(bw, W);
    const int x0 = W / 2 - bw / 2, y0 = H - 2 - bh - 8;
    ASSERT_GE(y0, 0);
    const uint64_t text = word(0xFFECEBEDu), box = word(0xA048402Eu);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            const bool in = x >= x0 && x < x0 + bw && y >= y0 && y < y0 + bh;
            const bool edge = in && (x < x0 + 2 || x >= x0 + bw - 2 || y < y0 + 2 || y >= y0 + bh - 2);
            if (!in) {
                ASSERT_EQ(px(0, x, y), canary()) << x << "," << y;
            } else if (edge) {
                ASSERT_EQ(px(0, x, y), text) << x << "," << y;
            }
        }
    EXPECT_EQ(px(0, x0 + 3, y0 + 2), box); // above the text line
    expect_outside_untouched(0);
}

// Captions centred near the left and top edges or wider than the picture
// write only inside the frame.
TEST_P(Tiles, LabelClippedOnAllFourSides) {
    const std::string wide(40, 'W');
    EXPECT_GE(frame_draw_label(&inst, 0, 3, 5, "left top", 0), 0);
    EXPECT_GE(frame_draw_label(&inst, 1, W / 2, H / 2, wide.c_str(), 0), 0);
    EXPECT_GE(frame_draw_label(&inst, 2, W - 2, H + 30, "right below", 0), 0);
    cudaStreamSynchronize(0);
    for (int f = 0; f < 3; f++)
        expect_outside_untouched(f);
    // The wide caption's outline runs along its visible top edge.
    const int r = frame_draw_label(&inst, 1, W / 2, H / 2, wide.c_str(), 0);
    const text_renderer_bitmap *b = text_renderer_get(tr, r);
    ASSERT_NE(b, nullptr);
    ASSERT_GT(b->width, W);
    const int y0 = H / 2 - b->height - 8;
    if (y0 >= 0) {
        EXPECT_EQ(px(1, 0, y0), word(0xFFECEBEDu));
        EXPECT_EQ(px(1, W - 1, y0 + 1), word(0xFFECEBEDu));
    }
    // The caption near the top left corner left the right part of the frame alone.
    EXPECT_EQ(px(0, W - 1, 0), canary());
}

TEST_P(Tiles, BadFrameIndicesDrawNothing) {
    EXPECT_EQ(frame_fill_rect(&inst, -1, 0xFFFFFFFFu, 0, 0, 4, 4, 0), 0);
    EXPECT_EQ(frame_fill_rect(&inst, MATRIX_FRAMES_MAX, 0xFFFFFFFFu, 0, 0, 4, 4, 0), 0);
    EXPECT_EQ(frame_copy_into_rect(&inst, 0, -104, 0, 0, W, H, 0, nullptr), 0);
    cudaStreamSynchronize(0);
    for (int y = 0; y <= H; y++)
        for (int b = 0; b < stride; b++)
            ASSERT_EQ(pic(0)[size_t(y) * stride + b], CANARY);
}

} // namespace

namespace {

// Outlined text boxes: centred on x with the top at y, outlined inside; a
// box whose top lies above the frame is cut there.
TEST_P(Tiles, OutlinedTextPlacedAndClipped) {
    const int r = frame_draw_text_outlined(&inst, 0, nullptr, W / 2, 10, "TC", 15, 5, 0xFFFFFFFFu,
                                           0xFF000000u, 0xFF0000FFu, 2, 0);
    ASSERT_GE(r, 0);
    cudaStreamSynchronize(0);
    const text_renderer_bitmap *b = text_renderer_get(tr, r);
    ASSERT_NE(b, nullptr);
    const int x0 = W / 2 - b->width / 2;
    EXPECT_EQ(px(0, x0, 10), word(0xFF0000FFu));
    EXPECT_EQ(px(0, x0 + b->width - 1, 10 + 1), word(0xFF0000FFu));
    EXPECT_EQ(px(0, x0 - 1, 10), canary());
    EXPECT_EQ(px(0, x0, 9), canary());
    // The top 20 lines above the frame: nothing outside, the visible part drawn.
    EXPECT_GE(frame_draw_text_outlined(&inst, 1, nullptr, 5, -20, "Long text at the top", 15, 5,
                                       0xFFFFFFFFu, 0xFF000000u, 0xFF0000FFu, 2, 0),
              0);
    cudaStreamSynchronize(0);
    expect_outside_untouched(1);
    EXPECT_NE(px(1, 0, 0), canary()); // the box's visible part starts at the top left
}

} // namespace
