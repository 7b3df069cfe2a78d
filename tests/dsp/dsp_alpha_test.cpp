// The fill/key alpha ramp through the kernel on the CUDA stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <cuda_runtime.h>

#include "gpu/dsp/cuda_alpha.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

TEST(DspAlpha, RampFromLuma) {
    ASSERT_EQ(vorlix_matrix_cuda_threads_init(0), 0);
    // The expected alphas fit (y - 4096) * 65535 / 56064 rounded down and clamped at both ends.
    // Luma 32128 is exactly halfway and gives 32767.5, so 32767; 60159 gives 65533.83, so 65533.
    struct {
        uint16_t y, a;
    } cases[] = {{0, 0},         {4096, 0},         {4097, 1},    {32128, 32767},
                 {60159, 65533}, {60160, 65535},    {65535, 65535}};
    // The line size is in bytes: four 16-bit components per pixel make 16 * 8 = 128.
    const int w = 16, h = 2, ls = w * 8;
    // The 0x1234 fill marks components the kernel must leave alone.
    std::vector<uint16_t> src(size_t(w) * h * 4), dst(size_t(w) * h * 4, 0x1234);
    int i = 0;
    for (auto &c : cases)
        src[size_t(i++) * 4] = c.y;
    void *dsrc = nullptr, *ddst = nullptr;
    ASSERT_EQ(cudaMalloc(&dsrc, src.size() * 2), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&ddst, dst.size() * 2), cudaSuccess);
    cudaMemcpy(dsrc, src.data(), src.size() * 2, cudaMemcpyHostToDevice);
    cudaMemcpy(ddst, dst.data(), dst.size() * 2, cudaMemcpyHostToDevice);
    EXPECT_EQ(cuda_alpha_from_Y_yuva(w, h, ddst, dsrc, ls, 1, nullptr), cudaSuccess);
    cudaMemcpy(dst.data(), ddst, dst.size() * 2, cudaMemcpyDeviceToHost);
    i = 0;
    for (auto &c : cases) {
        EXPECT_EQ(dst[size_t(i) * 4 + 3], c.a) << c.y;
        EXPECT_EQ(dst[size_t(i) * 4], 0x1234); // Y, Cb, Cr stay
        i++;
    }
    // The ramp never falls.
    for (uint32_t y = 1; y < 65536; y++)
        ASSERT_LE(alpha_from_Y(y - 1), alpha_from_Y(y)) << y;
    // Not yuva: nothing is written.
    std::vector<uint16_t> before = dst;
    // Luma 0 maps to alpha 0, so a kernel that ran despite the flag would overwrite the non-zero
    // alphas of the earlier pass and differ from the copy.
    std::vector<uint16_t> zero(src.size(), 0);
    cudaMemcpy(dsrc, zero.data(), zero.size() * 2, cudaMemcpyHostToDevice);
    EXPECT_EQ(cuda_alpha_from_Y_yuva(w, h, ddst, dsrc, ls, 0, nullptr), cudaSuccess);
    cudaMemcpy(dst.data(), ddst, dst.size() * 2, cudaMemcpyDeviceToHost);
    EXPECT_EQ(dst, before);
    cudaFree(dsrc);
    cudaFree(ddst);
}

} // namespace

#include "elements/dsp/dsp.h"

namespace {

TEST(DspHwRef, DifferenceClasses) {
    // The limit of 40000000 is inclusive on both sides. INT64_MIN has no positive counterpart, so
    // a class worked out from a plain absolute value would overflow on it.
    struct {
        int64_t diff;
        int cls;
    } cases[] = {{0, 0},         {40000000, 0},  {40000001, 1},          {-40000000, 0},
                 {-40000001, -1}, {INT64_MAX, 1}, {INT64_MIN, -1}};
    for (auto &c : cases)
        EXPECT_EQ(dsp_hw_ref_class(c.diff), c.cls) << c.diff;
}

} // namespace
