// The LUT engine on the CUDA stand-in: slots, uploads, 1D and 2D lookups
// against the host tables.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include "common/lut/cuda_pix_lut.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/lut/lut_host.h"

namespace {

// Fills every pixel of a new picture, padding included, so that a pixel nobody wrote can be
// recognised.
constexpr uint64_t CANARY = 0xA5A5A5A5A5A5A5A5ull;

struct picture {
    int w, h, ls; // line size in bytes, with room past the width
    uint64_t *p = nullptr;
    // Each line has three spare pixels: a width of 1921 gives 1924 * 8 = 15392 bytes.
    picture(int w_, int h_) : w(w_), h(h_), ls((w_ + 3) * 8) {
        void *q = nullptr;
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor.
        EXPECT_EQ(cudaMalloc(&q, size_t(ls) * h), cudaSuccess);
        p = static_cast<uint64_t *>(q);
        for (size_t i = 0; i < size_t(ls / 8) * h; i++)
            p[i] = CANARY;
    }
    ~picture() { cudaFree(p); }
    uint64_t &at(int x, int y) { return p[size_t(y) * (ls / 8) + x]; }
};

// Only the visible width is filled; the padding keeps its canary. The fixed seed makes a failure
// repeatable.
void fill_random(picture &pic, uint32_t seed) {
    std::mt19937_64 rng(seed);
    for (int y = 0; y < pic.h; y++)
        for (int x = 0; x < pic.w; x++)
            pic.at(x, y) = rng();
}

// The kernel's mapping of one pixel on the host.
uint64_t reference(const cuda_pix_lut_ctx *c, uint64_t w) {
    return lut_map_host(*c, w);
}

class LutEngine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { vorlix_matrix_cuda_threads_init(0); }
    void SetUp() override { ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess); }
    void TearDown() override { cudaStreamDestroy(stream); }
    void apply(cuda_pix_lut_ctx *c, picture &src, picture &dst) {
        cuda_pix_lut_apply(c, src.w, src.h, src.p, src.ls, dst.p, dst.ls, stream);
        // The lookup is queued on the stream, so dst may be read only after this.
        cudaStreamSynchronize(stream);
    }
    // Compares with the host tables as they are now, so call it before the context's tables are
    // rebuilt.
    void expect_mapped(cuda_pix_lut_ctx *c, picture &src, picture &dst) {
        for (int y = 0; y < src.h; y++)
            for (int x = 0; x < src.w; x++)
                ASSERT_EQ(dst.at(x, y), reference(c, src.at(x, y))) << x << "," << y;
    }
    cudaStream_t stream = nullptr;
};

TEST_F(LutEngine, CreateSizesAndDestroy) {
    cuda_pix_lut_ctx *a = nullptr, *b = nullptr;
    ASSERT_EQ(cuda_pix_lut_ctx_create(&a, 0), 0);
    ASSERT_EQ(cuda_pix_lut_ctx_create(&b, 1), 0);
    // A one-dimensional table has 65536 two-byte entries, 131072 bytes; a two-dimensional one has
    // 1024 * 1024, 2097152 bytes.
    EXPECT_EQ(a->size[0], 131072);
    EXPECT_EQ(a->size[1], 131072);
    EXPECT_EQ(b->size[0], 131072);
    EXPECT_EQ(b->size[1], 2097152);
    EXPECT_EQ(b->size[2], 2097152);
    EXPECT_EQ(b->two_d, 1);
    EXPECT_NE(a->slot, b->slot);
    EXPECT_EQ(cuda_pix_lut_ctx_destroy(&a), 0);
    EXPECT_EQ(a, nullptr);
    // The first destroy cleared the pointer, so this one is given a null context and returns -22
    // (EINVAL).
    EXPECT_EQ(cuda_pix_lut_ctx_destroy(&a), -22);
    EXPECT_EQ(cuda_pix_lut_ctx_destroy(nullptr), -22);
    EXPECT_EQ(cuda_pix_lut_ctx_destroy(&b), 0);
}

TEST_F(LutEngine, SeventeenthRefusedLowestFreedReused) {
    cuda_pix_lut_ctx *c[16] = {};
    for (int i = 0; i < 16; i++) {
        ASSERT_EQ(cuda_pix_lut_ctx_create(&c[i], i & 1), 0);
        // Holds only if no slot is in use when the test starts, so other tests must destroy their
        // contexts.
        EXPECT_EQ(c[i]->slot, i);
    }
    cuda_pix_lut_ctx *x = nullptr;
    EXPECT_EQ(cuda_pix_lut_ctx_create(&x, 0), -16);
    EXPECT_EQ(x, nullptr);
    cuda_pix_lut_ctx_destroy(&c[9]);
    cuda_pix_lut_ctx_destroy(&c[3]);
    // Slots 3 and 9 are free and the lower one is taken. It held a two-dimensional context before
    // (3 & 1) and now gets a one-dimensional one.
    ASSERT_EQ(cuda_pix_lut_ctx_create(&x, 0), 0);
    EXPECT_EQ(x->slot, 3);
    // The reused slot works with its own tables.
    lut_build_identity(x);
    picture src(16, 4), dst(16, 4);
    fill_random(src, 5);
    apply(x, src, dst);
    expect_mapped(x, src, dst);
    cuda_pix_lut_ctx_destroy(&x);
    // c[3] and c[9] are already null and are skipped.
    for (auto &p : c)
        if (p)
            cuda_pix_lut_ctx_destroy(&p);
}

TEST_F(LutEngine, IdentityLeavesEveryPixel) {
    cuda_pix_lut_ctx *c = nullptr;
    ASSERT_EQ(cuda_pix_lut_ctx_create(&c, 0), 0);
    lut_build_identity(c);
    picture src(64, 32), dst(64, 32);
    fill_random(src, 1);
    apply(c, src, dst);
    // The apply has uploaded the tables and cleared the mark that a builder sets.
    EXPECT_EQ(c->dirty, 0);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++)
            ASSERT_EQ(dst.at(x, y), src.at(x, y));
    cuda_pix_lut_ctx_destroy(&c);
}

TEST_F(LutEngine, TwoDAddressing) {
    cuda_pix_lut_ctx *c = nullptr;
    ASSERT_EQ(cuda_pix_lut_ctx_create(&c, 1), 0);
    // Entries that differ under swapped axes or shifted indexes.
    for (int i = 0; i < 65536; i++)
        c->host[0][i] = uint16_t(i * 7 + 3);
    for (int r = 0; r < 1024; r++)
        for (int k = 0; k < 1024; k++) {
            c->host[1][r * 1024 + k] = uint16_t(r * 1031 + k * 17 + 1);
            c->host[2][r * 1024 + k] = uint16_t(r * 29 + k * 1021 + 5);
        }
    // The builders set this themselves; tables filled by hand have to be marked as changed here.
    c->dirty = 1;
    // Makes sure the chosen pixel can tell the axes apart: the two entries are 54162 and 20376.
    ASSERT_NE(c->host[1][687 * 1024 + 72], c->host[1][72 * 1024 + 687]);
    picture src(32, 16), dst(32, 16);
    fill_random(src, 2);
    // Set after the random fill, which would overwrite it. The second word 0x1234 >> 6 is column
    // 72 and the third, 0xABCD >> 6, is row 687; the low word 0x42 indexes table 0.
    src.at(3, 2) = 0x7777ABCD12340042ull;
    apply(c, src, dst);
    const uint64_t w = dst.at(3, 2);
    EXPECT_EQ(w & 0xFFFF, uint16_t(0x42 * 7 + 3));
    EXPECT_EQ(w >> 16 & 0xFFFF, c->host[1][687 * 1024 + 72]);
    EXPECT_EQ(w >> 32 & 0xFFFF, c->host[2][687 * 1024 + 72]);
    // The top 16 bits are not looked up and pass through unchanged.
    EXPECT_EQ(w >> 48, 0x7777u);
    expect_mapped(c, src, dst);
    cuda_pix_lut_ctx_destroy(&c);
}

TEST_F(LutEngine, TablesChangedBetweenAppliesTakeEffect) {
    cuda_pix_lut_ctx *c = nullptr;
    ASSERT_EQ(cuda_pix_lut_ctx_create(&c, 0), 0);
    lut_build_identity(c);
    picture src(16, 8), dst(16, 8);
    fill_random(src, 3);
    apply(c, src, dst);
    expect_mapped(c, src, dst);
    lut_contrast_params p = lut_contrast_defaults;
    p.contrast = 0;
    // The rebuild marks the tables as changed again; if the second apply kept the first upload,
    // luma would still be the identity and not 32768.
    lut_build_contrast(c, &p);
    apply(c, src, dst);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 16; x++)
            ASSERT_EQ(dst.at(x, y) & 0xFFFF, 32768u);
    expect_mapped(c, src, dst);
    cuda_pix_lut_ctx_destroy(&c);
}

// Odd sizes: block sides come from the trailing zero bits, the whole
// picture is covered and nothing past its width is written.
TEST_F(LutEngine, OddWidthNothingPastTheEdge) {
    cuda_pix_lut_ctx *c = nullptr;
    ASSERT_EQ(cuda_pix_lut_ctx_create(&c, 0), 0);
    lut_build_identity(c);
    // 1921 and 7 have no trailing zero bits, 720 has four and 576 six, 1920 has seven and 1080
    // three.
    for (auto [w, h] : {std::pair{1921, 7}, std::pair{720, 576}, std::pair{1920, 1080}}) {
        picture src(w, h), dst(w, h);
        fill_random(src, 4);
        apply(c, src, dst);
        expect_mapped(c, src, dst);
        // The three spare pixels of each line must still hold the canary.
        for (int y = 0; y < h; y++)
            for (int x = w; x < w + 3; x++)
                ASSERT_EQ(dst.at(x, y), CANARY);
    }
    cuda_pix_lut_ctx_destroy(&c);
}

TEST_F(LutEngine, TwoContextsInOneFrameReadTheirOwnTables) {
    cuda_pix_lut_ctx *a = nullptr, *b = nullptr, *d = nullptr;
    ASSERT_EQ(cuda_pix_lut_ctx_create(&a, 0), 0);
    ASSERT_EQ(cuda_pix_lut_ctx_create(&b, 1), 0);
    ASSERT_EQ(cuda_pix_lut_ctx_create(&d, 0), 0);
    lut_contrast_params p = lut_contrast_defaults;
    p.contrast = 0;
    lut_build_contrast(a, &p);
    lut_hsb_params hp{180, 10, 10};
    lut_build_hsb(b, &hp);
    lut_balance_params bp = lut_balance_defaults;
    bp.rs = 100;
    lut_build_balance(d, &bp);
    picture src(64, 8), da(64, 8), db(64, 8), dd(64, 8);
    fill_random(src, 6);
    // All three are queued before the single synchronise, with the two-dimensional context in the
    // middle. If they shared tables, a later upload could show up in an earlier picture.
    cuda_pix_lut_apply(a, 64, 8, src.p, src.ls, da.p, da.ls, stream);
    cuda_pix_lut_apply(b, 64, 8, src.p, src.ls, db.p, db.ls, stream);
    cuda_pix_lut_apply(d, 64, 8, src.p, src.ls, dd.p, dd.ls, stream);
    cudaStreamSynchronize(stream);
    expect_mapped(a, src, da);
    expect_mapped(b, src, db);
    expect_mapped(d, src, dd);
    cuda_pix_lut_ctx_destroy(&a);
    cuda_pix_lut_ctx_destroy(&b);
    cuda_pix_lut_ctx_destroy(&d);
}

TEST_F(LutEngine, NullContextDoesNothing) {
    picture src(8, 8), dst(8, 8);
    cuda_pix_lut_apply(nullptr, 8, 8, src.p, src.ls, dst.p, dst.ls, stream);
    cudaStreamSynchronize(stream);
    // With no context nothing is written, not even a plain copy of src.
    EXPECT_EQ(dst.at(0, 0), CANARY);
}

} // namespace
