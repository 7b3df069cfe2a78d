// nvJPEG encoder: the call sequence of the JPEG output on device planes,
// decoded back with libjpeg.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>
#include <nvjpeg.h>

namespace {

// Ints and not bytes, so that differences from decoded values can be negative.
struct rgb {
    int r, g, b;
};

// Four flat quadrants over a smooth gradient band at the bottom.
rgb source_pixel(int x, int y, int w, int h) {
    // The bottom quarter runs from blue to red at constant green. The guard avoids dividing by
    // zero at width 1: a 1x1 picture lies wholly in this band and is {0, 128, 255}.
    if (y >= h * 3 / 4) return {x * 255 / (w > 1 ? w - 1 : 1), 128, 255 - x * 255 / (w > 1 ? w - 1 : 1)};
    // The quadrants share the upper three quarters, so their horizontal edge is at 3/8 of the
    // height: for 1080 lines at 405, with the band starting at 810.
    const bool right = x >= w / 2, bottom = y >= h * 3 / 8;
    if (!right && !bottom) return {220, 30, 40};
    if (right && !bottom) return {20, 200, 60};
    if (!right && bottom) return {30, 60, 210};
    return {235, 235, 235};
}

// Planar B, G, R in device memory, lines 512-aligned, as the JPEG output has.
struct planes {
    int w, h;
    size_t pitch;
    unsigned char *p[3] = {nullptr, nullptr, nullptr};

    // Rounds the line up to 512 bytes: 37 becomes 512 and 1920 becomes 2048. Pitch and width thus
    // differ for the sizes used here, and mixing them up would show.
    planes(int width, int height) : w(width), h(height), pitch((size_t(width) + 511) / 512 * 512) {
        for (auto &c : p) {
            void *d = nullptr;
            // A constructor cannot use the ASSERT macros, which return from the function, so a
            // failed allocation is only recorded here.
            EXPECT_EQ(cudaMalloc(&d, pitch * size_t(h)), cudaSuccess);
            c = static_cast<unsigned char *>(d);
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                rgb s = source_pixel(x, y, w, h);
                // Plane 0 is blue, the channel order of NVJPEG_INPUT_BGR. The host writes straight
                // through the cudaMalloc pointers, so the tests need a CUDA runtime whose device
                // memory the host can reach.
                p[0][y * pitch + x] = (unsigned char)s.b;
                p[1][y * pitch + x] = (unsigned char)s.g;
                p[2][y * pitch + x] = (unsigned char)s.r;
            }
    }
    // The planes are owned here. Pass the struct by reference, as encode() does: a copy would free
    // the same memory again.
    ~planes() {
        for (auto c : p) cudaFree(c);
    }
    // The image borrows the plane pointers, so the planes must live until the encoder is done with
    // it. The unused fourth channel stays null.
    nvjpegImage_t image() const {
        nvjpegImage_t img{};
        for (int c = 0; c < 3; ++c) {
            img.channel[c] = p[c];
            img.pitch[c] = pitch;
        }
        return img;
    }
};

// nvJPEG expects allocator callbacks that return int with 0 for success; cudaSuccess is 0, so the
// CUDA result can be passed on as it is.
int dev_malloc(void **p, size_t n) { return cudaMalloc(p, n); }
int dev_free(void *p) { return cudaFree(p); }

class Encoder : public testing::Test {
  protected:
    void SetUp() override {
        // The stream comes first because the later calls take it, and the handle comes before the
        // state and the parameters created from it.
        ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
        nvjpegDevAllocator_t alloc{dev_malloc, dev_free};
        ASSERT_EQ(nvjpegCreate(NVJPEG_BACKEND_DEFAULT, &alloc, &handle), NVJPEG_STATUS_SUCCESS);
        ASSERT_EQ(nvjpegEncoderStateCreate(handle, &state, stream), NVJPEG_STATUS_SUCCESS);
        ASSERT_EQ(nvjpegEncoderParamsCreate(handle, &params, stream), NVJPEG_STATUS_SUCCESS);
        // Quality 80, optimised Huffman tables and 4:4:4 are the settings each test starts with; a
        // test that changes them affects only itself.
        ASSERT_EQ(nvjpegEncoderParamsSetQuality(params, 80, stream), NVJPEG_STATUS_SUCCESS);
        ASSERT_EQ(nvjpegEncoderParamsSetOptimizedHuffman(params, 1, stream), NVJPEG_STATUS_SUCCESS);
        ASSERT_EQ(nvjpegEncoderParamsSetSamplingFactors(params, NVJPEG_CSS_444, stream),
                  NVJPEG_STATUS_SUCCESS);
    }
    void TearDown() override {
        // Released in the reverse order: parameters and state before their handle, and the stream
        // last.
        EXPECT_EQ(nvjpegEncoderParamsDestroy(params), NVJPEG_STATUS_SUCCESS);
        EXPECT_EQ(nvjpegEncoderStateDestroy(state), NVJPEG_STATUS_SUCCESS);
        EXPECT_EQ(nvjpegDestroy(handle), NVJPEG_STATUS_SUCCESS);
        EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    }

    // Encode and retrieve with the two-call pattern.
    std::vector<unsigned char> encode(const planes &pl) {
        nvjpegImage_t img = pl.image();
        // EXPECT and not ASSERT, because this helper returns a value; after a failure it goes on
        // and the caller sees a short or empty result.
        EXPECT_EQ(nvjpegEncodeImage(handle, state, params, &img, NVJPEG_INPUT_BGR, pl.w, pl.h, stream),
                  NVJPEG_STATUS_SUCCESS);
        size_t len = 0;
        // With no buffer the call only reports the length, which sizes the vector for the second
        // call. There `len` goes in as the capacity and comes back as the bytes written.
        EXPECT_EQ(nvjpegEncodeRetrieveBitstream(handle, state, nullptr, &len, stream),
                  NVJPEG_STATUS_SUCCESS);
        EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        std::vector<unsigned char> out(len);
        EXPECT_EQ(nvjpegEncodeRetrieveBitstream(handle, state, out.data(), &len, stream),
                  NVJPEG_STATUS_SUCCESS);
        EXPECT_EQ(len, out.size());
        return out;
    }

    cudaStream_t stream = nullptr;
    nvjpegHandle_t handle = nullptr;
    nvjpegEncoderState_t state = nullptr;
    nvjpegEncoderParams_t params = nullptr;
};

struct decoded {
    int width = 0, height = 0, components = 0;
    // Found by searching for the bytes FF C0. Entropy-coded data cannot imitate the marker,
    // because an FF in it is followed by 00 or a restart marker.
    bool baseline_sof = false, progressive = false;
    J_COLOR_SPACE color = JCS_UNKNOWN;
    int samp[3][2] = {};
    // First entry of quantisation table 0, which reveals the quality that was really applied; 0 if
    // the stream has no such table.
    int luma_q0 = 0;
    std::vector<unsigned char> rgb;
};

struct jerr {
    // Must stay the first member: libjpeg only knows the address of `pub`, and jerr_exit casts it
    // back to the whole struct.
    jpeg_error_mgr pub;
    jmp_buf env;
};

// Replaces libjpeg's default handler, which ends the process. The handler must not return, so it
// jumps back into decode(), which then reports false.
void jerr_exit(j_common_ptr c) { std::longjmp(reinterpret_cast<jerr *>(c->err)->env, 1); }

bool decode(const std::vector<unsigned char> &jpg, decoded &d) {
    jpeg_decompress_struct ci;
    jerr e;
    // The error manager has to be in place before jpeg_create_decompress, which can already report
    // errors through it.
    ci.err = jpeg_std_error(&e.pub);
    e.pub.error_exit = jerr_exit;
    // Zero on the first pass; the jump from jerr_exit comes back here with 1. Fields of `d` filled
    // before the error keep their values, so they mean nothing after false.
    if (setjmp(e.env)) {
        jpeg_destroy_decompress(&ci);
        return false;
    }
    jpeg_create_decompress(&ci);
    jpeg_mem_src(&ci, jpg.data(), (unsigned long)jpg.size());
    jpeg_read_header(&ci, TRUE);
    d.width = int(ci.image_width);
    d.height = int(ci.image_height);
    d.components = ci.num_components;
    d.color = ci.jpeg_color_space;
    d.progressive = ci.progressive_mode;
    // Bounded by 3 as well, the rows of `samp`, since a file may declare four components.
    for (int c = 0; c < ci.num_components && c < 3; ++c) {
        d.samp[c][0] = ci.comp_info[c].h_samp_factor;
        d.samp[c][1] = ci.comp_info[c].v_samp_factor;
    }
    d.luma_q0 = ci.quant_tbl_ptrs[0] ? ci.quant_tbl_ptrs[0]->quantval[0] : 0;
    // Set after the header, which fills in the default output format, and before the start, which
    // fixes it. RGB output is also what makes 3 bytes per pixel right for the buffer.
    ci.out_color_space = JCS_RGB;
    jpeg_start_decompress(&ci);
    d.rgb.resize(size_t(d.width) * size_t(d.height) * 3);
    // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out anew for each
    // line.
    while (ci.output_scanline < ci.output_height) {
        JSAMPROW row = d.rgb.data() + size_t(ci.output_scanline) * size_t(d.width) * 3;
        jpeg_read_scanlines(&ci, &row, 1);
    }
    jpeg_finish_decompress(&ci);
    jpeg_destroy_decompress(&ci);
    // Baseline: a SOF0 marker.
    for (size_t i = 0; i + 1 < jpg.size(); ++i)
        if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) d.baseline_sof = true;
    return true;
}

TEST_F(Encoder, PicturesDecodeToTheirColoursAtTheirSize) {
    // Besides ordinary sizes: 37x23 fills no whole number of 8x8 blocks, 8x8 is exactly one block,
    // and 1x1 is the smallest possible picture.
    const int sizes[][2] = {{1920, 1080}, {37, 23}, {1, 1}, {960, 540}, {8, 8}};
    for (auto &s : sizes) {
        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
        planes pl(s[0], s[1]);
        auto jpg = encode(pl);
        ASSERT_GE(jpg.size(), 4u);
        // A JPEG begins with the marker FF D8 and ends with FF D9; stray bytes after the end would
        // fail here too.
        EXPECT_EQ(jpg[0], 0xFF);
        EXPECT_EQ(jpg[1], 0xD8);
        EXPECT_EQ(jpg[jpg.size() - 2], 0xFF);
        EXPECT_EQ(jpg[jpg.size() - 1], 0xD9);
        decoded d;
        ASSERT_TRUE(decode(jpg, d));
        EXPECT_EQ(d.width, s[0]);
        EXPECT_EQ(d.height, s[1]);
        EXPECT_EQ(d.components, 3);
        EXPECT_EQ(d.color, JCS_YCbCr);
        EXPECT_TRUE(d.baseline_sof);
        EXPECT_FALSE(d.progressive);
        for (int c = 0; c < 3; ++c) {
            // 4:4:4 means that no component is subsampled, so all factors are 1.
            EXPECT_EQ(d.samp[c][0], 1);
            EXPECT_EQ(d.samp[c][1], 1);
        }
        // Quality 80 scales the standard luminance table by 40%: 16 -> 6.
        EXPECT_EQ(d.luma_q0, 6);
        long long sum = 0;
        int worst_flat = 0;
        for (int y = 0; y < s[1]; ++y)
            for (int x = 0; x < s[0]; ++x) {
                const rgb e = source_pixel(x, y, s[0], s[1]);
                const unsigned char *g = &d.rgb[(size_t(y) * s[0] + x) * 3];
                const int diff[3] = {std::abs(g[0] - e.r), std::abs(g[1] - e.g), std::abs(g[2] - e.b)};
                for (int v : diff) sum += v;
                // Away from the edges between areas a flat colour comes back
                // within a few levels.
                const int mx = x % (s[0] / 2 ? s[0] / 2 : 1), my = y % (s[1] * 3 / 8 ? s[1] * 3 / 8 : 1);
                // Keeps 16 pixels, two blocks, away from each edge. At 1920x1080 that leaves mx
                // from 16 to 943 and my from 16 to 388. Narrow pictures have no such area, and
                // `worst_flat` stays 0.
                if (s[0] >= 64 && y < s[1] * 3 / 4 - 16 && mx >= 16 && mx < s[0] / 2 - 16 &&
                    my >= 16 && my < s[1] * 3 / 8 - 16)
                    for (int v : diff) worst_flat = std::max(worst_flat, v);
            }
        // (8x8 is all edges.)
        if (s[0] >= 32) {
            // Mean error per colour sample over the whole picture, gradient and edges included.
            EXPECT_LT(double(sum) / (double(s[0]) * s[1] * 3), 3.0);
        }
        EXPECT_LE(worst_flat, 4);
    }
}

TEST_F(Encoder, QualityAndHuffmanOptimisationShowInTheStream) {
    planes pl(640, 360);
    const auto optimised = encode(pl);
    // Only the code tables change, not the quantisation, so the size difference to the first
    // stream is due to the Huffman coding alone.
    ASSERT_EQ(nvjpegEncoderParamsSetOptimizedHuffman(params, 0, stream), NVJPEG_STATUS_SUCCESS);
    const auto plain = encode(pl);
    EXPECT_LT(optimised.size(), plain.size());
    ASSERT_EQ(nvjpegEncoderParamsSetQuality(params, 30, stream), NVJPEG_STATUS_SUCCESS);
    const auto low = encode(pl);
    EXPECT_LT(low.size(), plain.size());
    decoded d;
    ASSERT_TRUE(decode(low, d));
    EXPECT_EQ(d.luma_q0, 27);  // 16 scaled by 5000/30 %, rounded
    // An unoptimised picture after an optimised one of another picture
    // still has every code it needs.
    planes other(200, 100);
    // Overwrites the flat picture, line padding included, with a busy pattern that needs many
    // different codes.
    for (int c = 0; c < 3; ++c)
        for (size_t i = 0; i < other.pitch * 100; ++i) other.p[c][i] = (unsigned char)(i * 37 + c * 91);
    ASSERT_EQ(nvjpegEncoderParamsSetOptimizedHuffman(params, 1, stream), NVJPEG_STATUS_SUCCESS);
    // The result is dropped; the call is made so that the encoder state has last worked with
    // tables fitted to the flat picture.
    encode(pl);
    ASSERT_EQ(nvjpegEncoderParamsSetOptimizedHuffman(params, 0, stream), NVJPEG_STATUS_SUCCESS);
    decoded noisy;
    // Codes missing from the tables would garble the stream, so the decoding itself is the main
    // check here.
    ASSERT_TRUE(decode(encode(other), noisy));
    EXPECT_EQ(noisy.width, 200);
    // The same picture encodes to the same bytes.
    ASSERT_EQ(nvjpegEncoderParamsSetQuality(params, 80, stream), NVJPEG_STATUS_SUCCESS);
    ASSERT_EQ(nvjpegEncoderParamsSetOptimizedHuffman(params, 1, stream), NVJPEG_STATUS_SUCCESS);
    // The settings are back to those of SetUp, so equal bytes also show that the encodes in
    // between left nothing behind in the state.
    EXPECT_EQ(encode(pl), optimised);
}

TEST_F(Encoder, RetrieveIntoShortBufferFailsAndBadInputIsRefused) {
    planes pl(64, 48);
    nvjpegImage_t img = pl.image();
    ASSERT_EQ(nvjpegEncodeImage(handle, state, params, &img, NVJPEG_INPUT_BGR, 64, 48, stream),
              NVJPEG_STATUS_SUCCESS);
    size_t len = 0;
    ASSERT_EQ(nvjpegEncodeRetrieveBitstream(handle, state, nullptr, &len, stream), NVJPEG_STATUS_SUCCESS);
    ASSERT_GT(len, 0u);
    std::vector<unsigned char> buf(len);
    // One byte too few is enough for a refusal.
    size_t short_len = len - 1;
    EXPECT_EQ(nvjpegEncodeRetrieveBitstream(handle, state, buf.data(), &short_len, stream),
              NVJPEG_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nvjpegEncodeRetrieveBitstream(handle, state, nullptr, nullptr, stream),
              NVJPEG_STATUS_INVALID_PARAMETER);

    nvjpegImage_t bad = img;
    // `bad` is a shallow copy, so clearing its pointer leaves `img` and the planes intact for the
    // calls below.
    bad.channel[1] = nullptr;
    EXPECT_EQ(nvjpegEncodeImage(handle, state, params, &bad, NVJPEG_INPUT_BGR, 64, 48, stream),
              NVJPEG_STATUS_INVALID_PARAMETER);
    // A failed encode leaves no stale picture behind.
    ASSERT_EQ(nvjpegEncodeRetrieveBitstream(handle, state, nullptr, &len, stream), NVJPEG_STATUS_SUCCESS);
    // Retrieval still succeeds after the refused encode, but with length 0 instead of the earlier
    // picture's length.
    EXPECT_EQ(len, 0u);
    bad = img;
    // One byte less than the 64 a line needs.
    bad.pitch[2] = 63;
    EXPECT_EQ(nvjpegEncodeImage(handle, state, params, &bad, NVJPEG_INPUT_BGR, 64, 48, stream),
              NVJPEG_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nvjpegEncodeImage(handle, state, params, &img, NVJPEG_INPUT_BGR, 0, 48, stream),
              NVJPEG_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nvjpegEncodeImage(handle, state, params, nullptr, NVJPEG_INPUT_BGR, 64, 48, stream),
              NVJPEG_STATUS_INVALID_PARAMETER);
    // 0 and 101 lie just outside the accepted range of 1 to 100.
    EXPECT_EQ(nvjpegEncoderParamsSetQuality(params, 0, stream), NVJPEG_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nvjpegEncoderParamsSetQuality(params, 101, stream), NVJPEG_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nvjpegEncoderParamsSetSamplingFactors(params, NVJPEG_CSS_420, stream),
              NVJPEG_STATUS_JPEG_NOT_SUPPORTED);
}

TEST_F(Encoder, InterleavedInputMatchesPlanar) {
    planes pl(100, 60);
    const auto planar = encode(pl);
    std::vector<unsigned char> bgri(size_t(pl.w) * pl.h * 3);
    for (int y = 0; y < pl.h; ++y)
        for (int x = 0; x < pl.w; ++x)
            for (int c = 0; c < 3; ++c) bgri[(size_t(y) * pl.w + x) * 3 + c] = pl.p[c][y * pl.pitch + x];
    nvjpegImage_t img{};
    // Interleaved input uses channel 0 alone; the others stay null, which planar input would not
    // allow.
    img.channel[0] = bgri.data();
    img.pitch[0] = size_t(pl.w) * 3;
    // The two-call retrieval is written out here because encode() is tied to the planar format.
    ASSERT_EQ(nvjpegEncodeImage(handle, state, params, &img, NVJPEG_INPUT_BGRI, pl.w, pl.h, stream),
              NVJPEG_STATUS_SUCCESS);
    size_t len = 0;
    ASSERT_EQ(nvjpegEncodeRetrieveBitstream(handle, state, nullptr, &len, stream), NVJPEG_STATUS_SUCCESS);
    std::vector<unsigned char> out(len);
    ASSERT_EQ(nvjpegEncodeRetrieveBitstream(handle, state, out.data(), &len, stream), NVJPEG_STATUS_SUCCESS);
    // Same pixels and same settings, so the layout of the input must not change a single byte.
    EXPECT_EQ(out, planar);
}

}  // namespace
