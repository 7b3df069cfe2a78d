// Test patterns of a running VorlixMatrix read back through the client
// library: black, colour bars, ramps, white, the embedded pictures, and the
// bgra self-test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/picture/cuda_pix_conv.h"
#include "matrix/server/test_pictures.h"
#include "tests/matrix_server/e2e_util.h"

namespace {

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;

// Packs one pixel with Y in the lowest 16 bits, then Cb, Cr and alpha. The values are not masked,
// so each has to fit in 16 bits or it spills into its neighbour. yuva(0xEB00, 0x8000, 0x8000)
// gives 0xFFFF80008000EB00.
uint64_t yuva(uint64_t y, uint64_t cb, uint64_t cr, uint64_t a = 0xFFFF) {
    return a << 48 | cr << 32 | cb << 16 | y;
}

// Expected bars from left to right, each a tenth of the width: 192 pixels at 1920, 72 at 720. The
// values are 10-bit levels times 64, as in 0xEB00 = 940 * 64.
const uint64_t BARS[10] = {yuva(0x7D80, 0x8000, 0x8000), yuva(0xEB00, 0x8000, 0x8000),
                           yuva(0xDB40, 0x1000, 0x8540), yuva(0xBC80, 0x99C0, 0x1000),
                           yuva(0xACC0, 0x29C0, 0x1A40), yuva(0x4E40, 0xD640, 0xE5C0),
                           yuva(0x3E80, 0x6640, 0xF000), yuva(0x1FC0, 0xF000, 0x75C0),
                           yuva(0x1000, 0x8000, 0x8000), yuva(0x7D80, 0x8000, 0x8000)};

bool silent(const vorlix_test::matrix_frame_copy &f) {
    for (int16_t s : f.audio)
        if (s != 0)
            return false;
    return true;
}

// The pool of 6 is just enough: one frame for black and one for each of the five patterns.
TEST(MatrixPattern, FullHdBarsRampsWhiteAndPictures) {
    vorlix_test::temp_dir tmp("vorlix-ramp");
    matrix_fixture m(
        matrix_options()
            .with_mode("")
            .with_pool(6)
            .with_args({"--test-pattern-b100=5", "--test-pattern-y-ramp=6",
                        "--test-pattern-white=9", "--test-pattern-1=10", "--test-pattern-4=11"})
            .with_env({{"TMPDIR", tmp.path()}}));
    ASSERT_TRUE(m.start(30s)) << m.log();
    ASSERT_EQ(m.width(), 1920);

    auto bars = m.fetch_input(5);
    ASSERT_TRUE(bars);
    // Reading the first and last pixel of each bar would show an edge that is off by one; bar 9
    // runs from 1728 to 1919.
    for (int y : {0, 539, 1079})
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(bars->pixel_yuva(i * 192, y), BARS[i]) << i;
            EXPECT_EQ(bars->pixel_yuva(i * 192 + 191, y), BARS[i]) << i;
        }
    EXPECT_TRUE(silent(*bars));
    EXPECT_TRUE(bars->meta.empty());

    auto ramp = m.fetch_input(6);
    ASSERT_TRUE(ramp);
    struct px {
        int x;
        uint64_t y10;
    };
    // The points lie on both sides of each edge: white up to column 63, luma from 4 at column 64
    // to 1019 at column 1856, then black. That makes 1856 - 64 + 1 = 1793 ramp columns, the number
    // of lines expected in the trace file.
    for (const px &p : {px{0, 940}, {63, 940}, {64, 4}, {1856, 1019}, {1857, 64}, {1919, 64}})
        EXPECT_EQ(ramp->pixel_yuva(p.x, 700), yuva(p.y10 * 64, 0x8000, 0x8000)) << p.x;
    // The ramp's trace file, in the temporary directory.
    const std::string trace = vorlix_test::read_file(tmp.file("test_pattern_yuva_BT1729_ramp0"));
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1793);

    auto white = m.fetch_input(9);
    ASSERT_TRUE(white);
    EXPECT_EQ(white->pixel_yuva(0, 0), 0xFFFF80008000EB00ull);
    EXPECT_EQ(white->pixel_yuva(1919, 1079), 0xFFFF80008000EB00ull);

    // Embedded pictures arrive converted to yuva, pixel for pixel.
    for (auto [input, n] : {std::pair{10, 1}, {11, 4}}) {
        auto pic = m.fetch_input(input);
        ASSERT_TRUE(pic);
        const uint8_t *src = test_picture(n);
        for (auto [x, y] : {std::pair{0, 0}, {100, 100}, {960, 540}, {1500, 900}, {1919, 1079}}) {
            // The source has 4 bytes a pixel and no gap between rows, so pixel (100, 100) starts
            // at byte (100 * 1920 + 100) * 4 = 768,400. memcpy reads it without needing src to be
            // aligned.
            uint32_t c;
            memcpy(&c, src + (size_t(y) * 1920 + x) * 4, 4);
            EXPECT_EQ(pic->pixel_yuva(x, y), pix_conv_bgra_to_yuva(c)) << n << " " << x << "," << y;
        }
    }

    // Routed outputs show the bars after the next frame tick.
    ASSERT_EQ(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 4, 5).as_int(), 0);
    // The first tick seen may already have been under way when the route was set; the second one
    // then covers the change.
    ASSERT_TRUE(m.wait_frame_tick());
    ASSERT_TRUE(m.wait_frame_tick());
    auto out = m.fetch_output(4);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->index, bars->index);
    EXPECT_EQ(out->pixel_yuva(192 * 3, 10), BARS[3]);
    EXPECT_EQ(m.stop(), 0);
}

TEST(MatrixPattern, PalPatternsAndIgnoredPicture) {
    matrix_fixture m(matrix_options().with_args({"--test-pattern-b100=5", "--test-pattern-b-ramp=6",
                                                 "--test-pattern-r-ramp=8", "--test-pattern-1=7"}));
    ASSERT_TRUE(m.start()) << m.log();
    auto black = m.fetch_input(0);
    ASSERT_TRUE(black);
    // Black on an input without a pattern has alpha 0, unlike the opaque black bar in BARS.
    EXPECT_EQ(black->pixel_yuva(0, 0), 0x0000800080001000ull);

    auto bars = m.fetch_input(5);
    ASSERT_TRUE(bars);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(bars->pixel_yuva(i * 72 + 71, 300), BARS[i]) << i;

    auto b = m.fetch_input(6);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->pixel_yuva(0, 0), yuva(64 * 64, 512 * 64, 512 * 64));
    // The ramp fills columns 64 to 656, with black before it and white after. It starts at the
    // blue of BARS[7] and ends at its complement: luma 127 + 877 equals 64 + 940, and the two Cb
    // values, like the two Cr values, add up to 1024.
    EXPECT_EQ(b->pixel_yuva(64, 0), yuva(127 * 64, 960 * 64, 471 * 64));
    EXPECT_EQ(b->pixel_yuva(656, 0), yuva(877 * 64, 64 * 64, 553 * 64));
    EXPECT_EQ(b->pixel_yuva(657, 0), yuva(940 * 64, 512 * 64, 512 * 64));
    auto r = m.fetch_input(8);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pixel_yuva(64, 575), yuva(250 * 64, 409 * 64, 960 * 64));

    // An embedded picture on a 576-line format: logged, frame still published.
    EXPECT_TRUE(m.server().wait_for("load_test_pattern: ignored pattern", 20s)) << m.log();
    auto ignored = m.fetch_input(7);
    ASSERT_TRUE(ignored);
    // The ignored picture still took a frame of its own from the pool; its input does not share
    // the black one.
    EXPECT_NE(ignored->index, black->index);
    EXPECT_TRUE(silent(*ignored));
    EXPECT_EQ(m.stop(), 0);
}

TEST(MatrixPattern, BgraBlackAndSelfTest) {
    matrix_fixture m(matrix_options().with_bgra().with_args({"--test-pattern-b100=3"}));
    ASSERT_TRUE(m.start()) << m.log();
    EXPECT_EQ(m.segment()->pixel_format, MATRIX_PIXEL_FORMAT_BGRA);
    EXPECT_EQ(m.segment()->frames[0].stride, 720 * 4);
    auto black = m.fetch_input(0);
    ASSERT_TRUE(black);
    EXPECT_EQ(black->pixel_bgra(0, 0), 0u);
    EXPECT_EQ(black->pixel_bgra(719, 575), 0u);
    // Bars are yuva only: the frame is published as it was, with silent audio.
    auto bars = m.fetch_input(3);
    ASSERT_TRUE(bars);
    EXPECT_TRUE(silent(*bars));

    const std::string log = m.log();
    EXPECT_NE(log.find("yuv: bars UYVY:   80 EB 80 EB 2C A8 88 A8"), std::string::npos) << log;
    for (auto [label, bytes] : {std::pair{"bars UYVY: ", 32},
                                {"      rgb: ", 64},
                                {"     UYVY: ", 32},
                                {"     YUYV: ", 32}}) {
        // The leading blanks in the labels matter: they tell the plain UYVY line from that of the
        // bars.
        const size_t at = log.find(std::string("yuv: ") + label);
        ASSERT_NE(at, std::string::npos) << label;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        // Left after the 5 characters of the prefix, the label and one more blank are three
        // characters a byte: 96 for 32 bytes, 192 for 64.
        const size_t values = line.size() - 5 - strlen(label) - 1;
        EXPECT_EQ(values, size_t(bytes) * 3) << line;
    }
    EXPECT_EQ(m.stop(), 0);
}

TEST(MatrixPattern, BgraFullHdPictureIsCopiedAsItIs) {
    matrix_fixture m(matrix_options().with_mode("1080p25").with_pool(3).with_bgra().with_args(
        {"--test-pattern-2=2", "--test-pattern-white=3"}));
    ASSERT_TRUE(m.start()) << m.log();
    // A stride of 1920 * 4 means rows without padding, so one memcmp can compare the whole
    // picture. The size is asserted first to keep that comparison inside the copy.
    ASSERT_EQ(m.segment()->frames[0].stride, 7680);
    auto pic = m.fetch_input(2);
    ASSERT_TRUE(pic);
    const uint8_t *src = test_picture(2);
    ASSERT_EQ(pic->picture.size(), TEST_PICTURE_SIZE);
    EXPECT_EQ(memcmp(pic->picture.data(), src, TEST_PICTURE_SIZE), 0);
    EXPECT_TRUE(m.server().wait_for("cudaMemcpy(", 20s));
    // The white pattern is yuva only: that frame is published undrawn.
    auto white = m.fetch_input(3), black = m.fetch_input(0);
    ASSERT_TRUE(white && black);
    EXPECT_NE(white->index, black->index);
    EXPECT_EQ(m.stop(), 0);
}

TEST(MatrixPattern, PoolLimits) {
    // A pool too small for every pattern: the extra pattern is skipped.
    matrix_fixture small(matrix_options().with_pool(2).with_args(
        {"--test-pattern-b100=5", "--test-pattern-white=6"}));
    ASSERT_TRUE(small.start()) << small.log();
    // Black takes one of the two frames and the bars the other, so input 6 goes on showing black.
    auto bars = small.fetch_input(5), white = small.fetch_input(6), black = small.fetch_input(0);
    ASSERT_TRUE(bars && white && black);
    EXPECT_NE(bars->index, black->index);
    EXPECT_EQ(white->index, black->index) << "no frame left for white";
    EXPECT_NE(small.log().find("frame_idx=-2"), std::string::npos);
    EXPECT_EQ(small.stop(), 0);

    // A pool count above the limit is cut to 512, not refused as 0 and negative counts are.
    matrix_fixture large(matrix_options().with_pool(600));
    ASSERT_TRUE(large.start(30s)) << large.log();
    EXPECT_EQ(large.frame_count(), 512);
    EXPECT_EQ(large.stop(), 0);
}

} // namespace
