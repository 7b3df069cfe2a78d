// cu_mult4 on small pictures of odd and even sizes in both pixel formats:
// every destination pixel is the top-left pixel of a 2 x 2 block of its tile.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <cuda_runtime.h>

#include "gpu/mult4/cuda_mult4.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// A recognisable word per (picture, x, y, byte).
uint8_t word(int pic, int x, int y, int byte) {
    return static_cast<uint8_t>(pic * 64 + x * 7 + y * 13 + byte);
}

TEST(Mult4Kernel, TilesTopLeftOfEveryBlock) {
    ASSERT_EQ(vorlix_matrix_cuda_threads_init(0), 0);
    struct {
        int w, h, yuva;
    } cases[] = {{8, 4, 1}, {8, 4, 0}, {7, 5, 1}, {9, 3, 0}, {6, 6, 1}, {2, 2, 0}};
    for (auto &c : cases) {
        const int p = c.yuva ? 8 : 4, ls = c.w * p + 16; // padded lines
        const size_t size = static_cast<size_t>(ls) * c.h;
        void *src[4], *dst = nullptr;
        for (int k = 0; k < 4; ++k) {
            std::vector<uint8_t> host(size);
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x)
                    for (int b = 0; b < p; ++b)
                        host[size_t(y) * ls + size_t(x) * p + b] = word(k, x, y, b);
            ASSERT_EQ(cudaMalloc(&src[k], size), cudaSuccess);
            cudaMemcpy(src[k], host.data(), size, cudaMemcpyHostToDevice);
        }
        ASSERT_EQ(cudaMalloc(&dst, size), cudaSuccess);
        std::vector<uint8_t> out(size, 0xEE);
        cudaMemcpy(dst, out.data(), size, cudaMemcpyHostToDevice);
        EXPECT_EQ(cuda_mult4(c.yuva, c.w, c.h, src[0], src[1], src[2], src[3], dst, ls, nullptr),
                  cudaSuccess);
        cudaDeviceSynchronize();
        cudaMemcpy(out.data(), dst, size, cudaMemcpyDeviceToHost);
        const int w2 = c.w / 2, h2 = c.h / 2;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const int k = (y < h2 ? 0 : 2) + (x < w2 ? 0 : 1);
                const int sx = x < w2 ? x : x - w2, sy = y < h2 ? y : y - h2;
                for (int b = 0; b < p; ++b)
                    ASSERT_EQ(out[size_t(y) * ls + size_t(x) * p + b], word(k, 2 * sx, 2 * sy, b))
                        << c.w << "x" << c.h << " yuva " << c.yuva << " at " << x << "," << y;
            }
        // The padding past the picture is never written.
        for (int y = 0; y < c.h; ++y)
            EXPECT_EQ(out[size_t(y) * ls + size_t(c.w) * p], 0xEE);
        for (auto *s : src)
            cudaFree(s);
        cudaFree(dst);
    }
}

} // namespace
