// Before vorlix_matrix_cuda_threads_init every block is one thread: the
// launches are slower but give the same words. This binary never initialises.
#include <gtest/gtest.h>

#include <cstring>

#include <cuda_runtime.h>

#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

TEST(PixNoInit, SingleThreadBlocksGiveTheSameWords) {
    // Starting at -1 shows that the call itself wrote the zeros.
    int lx = -1, ly = -1, lz = -1;
    EXPECT_EQ(vorlix_matrix_cuda_threads_dim(1920, 1080, &lx, &ly, &lz), 0);
    EXPECT_EQ(lx, 0);
    EXPECT_EQ(ly, 0);
    const int w = 64, h = 4;
    void *src = nullptr, *dst = nullptr;
    ASSERT_EQ(cudaMalloc(&src, w * 4 * h), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dst, w * 8 * h), cudaSuccess);
    // The host dereferences cudaMalloc pointers here, so the test needs a runtime whose device
    // memory the host can address.
    auto *s = static_cast<uint32_t *>(src);
    // Even indices are blue and odd ones white; w is even, so each line starts with blue.
    for (int i = 0; i < w * h; i++)
        s[i] = i % 2 ? 0xFFFFFFFFu : 0xFF0000FFu;
    cuda_pix_conv_bgra_to_yuva(w, h, src, w * 4, dst, w * 8, 0);
    const auto *d = static_cast<const uint64_t *>(dst);
    for (int i = 0; i < w * h; i++)
        ASSERT_EQ(d[i], i % 2 ? 0xFFFF800F800FEAE4ull : 0xFFFF75DAEFEF1FC0ull) << i;
    cuda_pix_draw_bar_yuva(w, h, dst, w * 8, 3, 1, 5, 2, 0x0000800080001000ull, 0);
    for (int y = 1; y < 3; y++)
        for (int x = 3; x < 8; x++)
            ASSERT_EQ(d[y * w + x], 0x0000800080001000ull) << x << "," << y;
    // Index 64 + 8 = 72 is even, so this pixel must still hold blue's word.
    EXPECT_EQ(d[w + 8], 0xFFFF75DAEFEF1FC0ull); // just right of the bar
    cudaFree(src);
    cudaFree(dst);
}

} // namespace
