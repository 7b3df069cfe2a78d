// Texture references of the CUDA stand-in: binding rules and element reads.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include "vorlix_cuda_texture.h"

namespace {

// The first argument 0 means coordinates count in texels. This reference and tex_border differ
// only in address mode, so the same reads can be compared outside the edges.
texture<ushort4, cudaTextureType2D, cudaReadModeElementType> tex_clamp(0, cudaFilterModePoint,
                                                                       cudaAddressModeClamp);
texture<ushort4, cudaTextureType2D, cudaReadModeElementType> tex_border(0, cudaFilterModePoint,
                                                                        cudaAddressModeBorder);
// With normalised coordinates 1.0 spans the full width, which wrapping needs.
texture<uchar4, cudaTextureType2D, cudaReadModeElementType> tex_norm(1, cudaFilterModePoint,
                                                                     cudaAddressModeWrap);
texture<unsigned int, cudaTextureType1D, cudaReadModeElementType> tex_1d;

// Provides 64 KiB with a small texel table at its start. The texture references are globals that
// outlive a test, so TearDown unbinds them before the memory is freed.
struct Texture : ::testing::Test {
    uint8_t *mem = nullptr;
    void SetUp() override {
        void *p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, 1 << 16), cudaSuccess);
        mem = static_cast<uint8_t *>(p);
        // The binding cases rely on this: mem + 32 is a misaligned base only if mem itself is
        // aligned.
        ASSERT_EQ(reinterpret_cast<uintptr_t>(mem) % 512, 0u);
        // 4 x 3 ushort4 texels, pitch 64: texel (i, j) = (i, j, 7, 9)
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 4; i++)
                reinterpret_cast<ushort4 *>(mem + 64 * j)[i] =
                    make_ushort4(uint16_t(i), uint16_t(j), 7, 9);
        // Reading the last error also clears it, so an earlier failure cannot show up in a test's
        // own checks.
        cudaGetLastError();
    }
    void TearDown() override {
        cudaUnbindTexture(tex_clamp);
        cudaUnbindTexture(tex_border);
        cudaUnbindTexture(tex_norm);
        cudaUnbindTexture(tex_1d);
        cudaFree(mem);
    }
};

TEST_F(Texture, Binding2DRules) {
    const cudaChannelFormatDesc d16 = cudaCreateChannelDesc<ushort4>(),
                                d8 = cudaCreateChannelDesc<uchar4>();
    EXPECT_EQ(d16.x, 16);
    EXPECT_EQ(d16.w, 16);
    EXPECT_EQ(d16.f, cudaChannelFormatKindUnsigned);
    struct bind_case {
        const char *name;
        const void *ptr;
        const cudaChannelFormatDesc *desc;
        size_t w, h, pitch;
        cudaError_t result;
    };
    // Each failing row breaks one rule. A width of 9 needs 9 * 8 = 72 bytes against a pitch of 64.
    // The row with 131073 texels has a pitch that is large enough and a multiple of 32, so only
    // the width limit can refuse it.
    const bind_case cases[] = {
        {"good", mem, &d16, 4, 3, 64, cudaSuccess},
        {"base off 512", mem + 32, &d16, 4, 3, 64, cudaErrorInvalidValue},
        {"pitch off 32", mem, &d16, 4, 3, 48, cudaErrorInvalidValue},
        {"width past pitch", mem, &d16, 9, 3, 64, cudaErrorInvalidValue},
        {"width 0", mem, &d16, 0, 3, 64, cudaErrorInvalidValue},
        {"width past the limit", mem, &d16, 131073, 1, 2097120, cudaErrorInvalidValue},
        {"height past the limit", mem, &d16, 4, 65001, 64, cudaErrorInvalidValue},
        {"element type differs", mem, &d8, 4, 3, 64, cudaErrorInvalidChannelDescriptor},
        {"null", nullptr, &d16, 4, 3, 64, cudaErrorInvalidValue},
    };
    for (const bind_case &c : cases) {
        // A nonzero start value proves that the offset is written as 0 even when binding fails.
        size_t offset = 77;
        EXPECT_EQ(cudaBindTexture2D(&offset, &tex_clamp, c.ptr, c.desc, c.w, c.h, c.pitch),
                  c.result)
            << c.name;
        EXPECT_EQ(offset, 0u) << c.name;
        EXPECT_EQ(cudaGetLastError(), c.result) << c.name;
    }
}

TEST_F(Texture, PointReadsPerAddressMode) {
    ASSERT_EQ(cudaBindTexture2D(nullptr, tex_clamp, mem, 4, 3, 64), cudaSuccess);
    ASSERT_EQ(cudaBindTexture2D(nullptr, tex_border, mem, 4, 3, 64), cudaSuccess);
    struct read_case {
        float x, y;
        int ci, cj;  // clamp: texel read
        bool inside; // border: inside the texture
    };
    // Coordinates are rounded down, not toward zero: -0.25 belongs to texel -1, so the border read
    // is outside, while truncation would have made it texel 0. 4.0 is the first position past the
    // width, where clamping goes back to texel 3.
    const read_case cases[] = {
        {0.0f, 0.0f, 0, 0, true},     {0.99f, 0.5f, 0, 0, true}, {1.0f, 2.99f, 1, 2, true},
        {3.5f, 1.5f, 3, 1, true},     {4.0f, 1.0f, 3, 1, false}, {-0.25f, 1.0f, 0, 1, false},
        {-50.0f, 90.0f, 0, 2, false}, {2.5f, 3.0f, 2, 2, false},
    };
    for (const read_case &c : cases) {
        const ushort4 a = tex2D(tex_clamp, c.x, c.y), b = tex2D(tex_border, c.x, c.y);
        EXPECT_EQ(a.x, c.ci) << c.x << "," << c.y;
        EXPECT_EQ(a.y, c.cj) << c.x << "," << c.y;
        EXPECT_EQ(a.w, 9);
        // Valid texels hold 9 in w, so a 0 can only come from the border.
        EXPECT_EQ(b.w, c.inside ? 9 : 0) << c.x << "," << c.y;
    }
    cudaUnbindTexture(tex_clamp);
    EXPECT_EQ(tex2D(tex_clamp, 1.0f, 1.0f).w, 0); // unbound reads zero
}

TEST_F(Texture, NormalisedWrap) {
    // Offset 1024 keeps the base a multiple of 512 and lies behind the table written by SetUp.
    for (int i = 0; i < 4; i++)
        reinterpret_cast<uchar4 *>(mem + 1024)[i] = make_uchar4(uint8_t(i), 0, 0, 0);
    ASSERT_EQ(cudaBindTexture2D(nullptr, tex_norm, mem + 1024, 4, 1, 32), cudaSuccess);
    EXPECT_EQ(tex2D(tex_norm, 0.3f, 0.0f).x, 1);  // 1.2 texels
    EXPECT_EQ(tex2D(tex_norm, 1.3f, 0.0f).x, 1);  // wraps
    // -0.1 wraps to 0.9, and 0.9 * 4 = 3.6 falls in texel 3.
    EXPECT_EQ(tex2D(tex_norm, -0.1f, 0.0f).x, 3); // wraps from the left
}

TEST_F(Texture, Linear1DOffset) {
    const cudaChannelFormatDesc d = cudaCreateChannelDesc<unsigned int>();
    // Replaces the table from SetUp, so element i reads as 100 + i.
    for (int i = 0; i < 64; i++)
        reinterpret_cast<uint32_t *>(mem)[i] = uint32_t(100 + i);
    size_t offset = 0;
    // A misaligned address needs an offset to be handed back; with nowhere to store it, the call
    // is refused.
    EXPECT_EQ(cudaBindTexture(nullptr, &tex_1d, mem + 8, &d, 64), cudaErrorInvalidValue);
    ASSERT_EQ(cudaBindTexture(&offset, &tex_1d, mem + 8, &d, 64), cudaSuccess);
    EXPECT_EQ(offset, 8u); // bound at the aligned address below
    // The offset is in bytes: 8 / 4 = 2 elements, which leads to the value at mem + 8, 102.
    EXPECT_EQ(tex1Dfetch(tex_1d, int(offset / 4)), 102u);
    ASSERT_EQ(cudaBindTexture(&offset, tex_1d, mem, 64), cudaSuccess);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(tex1Dfetch(tex_1d, 15), 115u);
    // 64 bytes hold elements 0 to 15. Element 16 exists in memory as 116, so the 0 shows that the
    // bound size is checked.
    EXPECT_EQ(tex1Dfetch(tex_1d, 16), 0u); // past the bound size
}

} // namespace
