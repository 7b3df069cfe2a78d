// Helpers around the matrix: device choice, block geometry, overrun.
#include <cstdlib>

#include <gtest/gtest.h>

#include "matrix/client/vorlix_matrix.h"

namespace {

// Checks helpers that need no running matrix server: the split of a picture into thread blocks,
// the device number taken from the environment, and the time by which a tick is overdue. Block
// sides are returned as powers of two and need the device properties read first, so the call
// before init must yield zeros.
TEST(MatrixHelpers, ThreadsDim) {
    int lx = -1, ly = -1, lz = -1;
    EXPECT_EQ(vorlix_matrix_cuda_threads_dim(1920, 1080, &lx, &ly, &lz), 0)
        << "no device properties before init";
    EXPECT_EQ(lx, 0);
    EXPECT_EQ(ly, 0);
    EXPECT_EQ(lz, 0);

    ASSERT_EQ(vorlix_matrix_cuda_threads_init(0), 0);
    struct test_case {
        int width, height, lx, ly;
    };
    // The expected values match the largest power of two dividing each side, reduced until the
    // block has at most 1,024 threads. For 3840 x 2160 that is 8 and 4, sum 12, so x drops twice
    // to 6 and 4.
    const test_case cases[] = {
        {1920, 1080, 7, 3}, // 128 x 8
        {720, 576, 4, 6},   // exactly 1,024
        {3840, 2160, 6, 4}, // larger side shrinks first
        {1024, 1024, 5, 5}, // ties shrink y first
        {1024, 512, 5, 5},  {360, 288, 3, 5}, {320, 1, 6, 0},           {1, 1, 0, 0},
        {0, 0, 0, 0},       {0, 64, 0, 6},    {1 << 30, 1 << 30, 5, 5},
    };
    for (const auto &c : cases) {
        lz = -1;
        EXPECT_EQ(vorlix_matrix_cuda_threads_dim(c.width, c.height, &lx, &ly, &lz), 1024);
        EXPECT_EQ(lx, c.lx) << c.width << "x" << c.height;
        EXPECT_EQ(ly, c.ly) << c.width << "x" << c.height;
        EXPECT_EQ(lz, 0);
    }
}

// Text that is not a number counts as device 0, the same as an unset variable.
TEST(MatrixHelpers, Device) {
    unsetenv("VORLIX_DEVICE");
    EXPECT_EQ(vorlix_device(), 0);
    for (auto [text, value] : {std::pair{"1", 1}, {"3", 3}, {"0", 0}, {"x", 0}}) {
        setenv("VORLIX_DEVICE", text, 1);
        EXPECT_EQ(vorlix_device(), value) << text;
    }
    unsetenv("VORLIX_DEVICE");
}

TEST(MatrixHelpers, Overrun) {
    struct test_case {
        int rate_num, rate_den, interlaced;
        int64_t frame_ns, field_ns;
    };
    const test_case cases[] = {
        {25, 1, 1, 40'000'000, 20'000'000},
        {30000, 1001, 1, 33'366'666, 16'683'333},
        {50, 1, 0, 20'000'000, 20'000'000},
    };
    for (const auto &c : cases) {
        // A zeroed private block is enough, since the calls are given the tick time directly.
        matrix_segment *seg = static_cast<matrix_segment *>(calloc(1, sizeof(matrix_segment)));
        ASSERT_NE(seg, nullptr);
        seg->rate_num = c.rate_num;
        seg->rate_den = c.rate_den;
        seg->interlaced = c.interlaced;
        const int64_t margin = 2'000'000;
        const int64_t now = vorlix_matrix_now();
        // A tick older than one period (plus margin) overruns, a younger one does not.
        EXPECT_GT(vorlix_matrix_overrun_frame(seg, now - c.frame_ns - margin), 0);
        // The slack of 20 ms absorbs delays between taking now and the call.
        EXPECT_LT(vorlix_matrix_overrun_frame(seg, now - c.frame_ns + 10 * margin), 0);
        EXPECT_GT(vorlix_matrix_overrun_field(seg, now - c.field_ns - margin), 0);
        EXPECT_LT(vorlix_matrix_overrun_field(seg, now - c.field_ns + 10 * margin), 0);
        const int64_t o = vorlix_matrix_overrun_frame(seg, vorlix_matrix_now());
        EXPECT_LE(o, -c.frame_ns + 20 * margin);
        free(seg);
    }
    EXPECT_GT(vorlix_matrix_now(), 0);
}

} // namespace
