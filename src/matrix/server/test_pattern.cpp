/*
 * Draws test pictures into pool frames on the GPU and logs pixel values for checking conversions.
 * load_test_pattern takes a frame, picks the drawing routine by pattern number and pixel format,
 * waits for the GPU and returns the frame's index. Bars and ramps are the same on every line, so
 * one line is computed on the host and fill_lines copies it down the picture. The line functions
 * touch only host memory and can be used without a GPU.
 */
#include "matrix/server/test_pattern.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/server/test_pictures.h"

namespace {

// Packs four 16-bit components into one pixel word with y in the lowest bits and alpha in the
// highest. No argument is masked, so a value above 0xFFFF would spill into its neighbour.
constexpr uint64_t yuva(uint64_t y, uint64_t cb, uint64_t cr, uint64_t a) {
    return a << 48 | cr << 32 | cb << 16 | y;
}

// Signed, because the chroma of some ramps falls and the difference between end and start is then
// negative.
struct yuv10 {
    int64_t y, cb, cr;
};

// Left margin, ramp start, ramp end, right margin of each ramp (10-bit).
constexpr yuv10 RAMPS[3][4] = {
    {{940, 512, 512}, {4, 512, 512}, {1019, 512, 512}, {64, 512, 512}},
    {{64, 512, 512}, {127, 960, 471}, {877, 64, 553}, {940, 512, 512}},
    {{64, 512, 512}, {250, 409, 960}, {754, 615, 64}, {940, 512, 512}},
};

// Times 64 moves a 10-bit value to the top of 16 bits: 940 becomes 60160, or 0xEB00. Alpha is set
// to its maximum.
constexpr uint64_t yuva10(const yuv10 &v) {
    return yuva(uint64_t(v.y) * 64, uint64_t(v.cb) * 64, uint64_t(v.cr) * 64, 0xFFFF);
}

// Copies one host line into every line of the frame's picture.
void fill_lines(matrix_segment *seg, int frame, const std::vector<uint64_t> &line,
                cudaStream_t stream) {
    // A byte pointer, since stride counts bytes and not pixels.
    auto *pic = static_cast<uint8_t *>(seg->frames[frame].dev_ptr);
    const int stride = seg->frames[frame].stride;
    const int bytes = static_cast<int>(line.size() * sizeof(uint64_t));
    for (int y = 0; y < seg->height; y++) {
        void *dst = pic + static_cast<size_t>(y) * stride;
        // A line that fails to copy is logged and the remaining lines are still tried.
        const cudaError_t e =
            cudaMemcpyAsync(dst, line.data(), bytes, cudaMemcpyHostToDevice, stream);
        if (e != cudaSuccess)
            logger_printf(LOGGER_ERROR, "%s:%d: cudaMemcpyAsync(%p, %p, %d) failed: %d (%s)",
                          __func__, __LINE__, dst, static_cast<const void *>(line.data()), bytes, e,
                          cudaGetErrorString(e));
    }
    // The copies are asynchronous and read from line, which the callers destroy soon after, so
    // they have to finish before returning.
    cudaStreamSynchronize(stream);
}

// The ramp trace file of ramp idx, created exclusively in the temporary
// directory (an existing file or link is never opened); null when it cannot be.
FILE *open_ramp_trace(int idx) {
    const char *tmp = getenv("TMPDIR");
    if (!tmp || !*tmp)
        tmp = "/tmp";
    const std::string path =
        std::string(tmp) + "/test_pattern_yuva_BT1729_ramp" + std::to_string(idx);
    // O_EXCL makes the open fail while a file from an earlier run exists, so the trace is written
    // once and then not again until that file is removed.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "w");
    // fdopen takes over the descriptor only on success; on failure it has to be closed here or it
    // would leak.
    if (!f)
        close(fd);
    return f;
}

void draw_embedded(matrix_segment *seg, int frame, int n, cudaStream_t stream) {
    void *pic = seg->frames[frame].dev_ptr;
    const int stride = seg->frames[frame].stride;
    const uint8_t *src = test_picture(n);
    // The picture is never scaled: the format must have exactly its size, otherwise a message is
    // logged and nothing is drawn.
    if (seg->height != TEST_PICTURE_HEIGHT || seg->width != TEST_PICTURE_WIDTH || !src) {
        logger_printf(LOGGER_ERROR, "%s: ignored pattern", "load_test_pattern");
        return;
    }
    cudaError_t r;
    if (seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA) {
        // The picture is stored as BGRA, so a YUVA frame needs it on the device first, in a
        // temporary buffer that the conversion reads from.
        void *buf = nullptr;
        r = cudaMalloc(&buf, TEST_PICTURE_SIZE);
        if (r == cudaSuccess) {
            r = cudaMemcpy(buf, src, TEST_PICTURE_SIZE, cudaMemcpyHostToDevice);
            cudaStreamSynchronize(stream);
            cuda_pix_conv_bgra_to_yuva(seg->width, seg->height, buf, TEST_PICTURE_LINE, pic, stride,
                                       stream);
            // The conversion runs on the stream and still reads buf, so it has to finish before
            // the buffer is freed.
            cudaStreamSynchronize(stream);
            cudaFree(buf);
        } else {
            logger_printf(LOGGER_ERROR, "%s: cudaMalloc(%zu) failed: %s", __func__,
                          TEST_PICTURE_SIZE, cuda_error_name(r));
        }
    } else {
        // A BGRA frame takes the picture unconverted; the 2D copy bridges the differing line
        // lengths of source and frame.
        r = cudaMemcpy2D(pic, stride, src, TEST_PICTURE_LINE, TEST_PICTURE_LINE,
                         TEST_PICTURE_HEIGHT, cudaMemcpyHostToDevice);
    }
    logger_printf(LOGGER_INFO, "%s:%d cudaMemcpy(%p, %p, %ld)=%d", "load_test_pattern", __LINE__,
                  pic, static_cast<const void *>(src), static_cast<long>(stride) * seg->height,
                  static_cast<int>(r));
}

} // namespace

void test_pattern_bars100_line(uint64_t *line, int width) {
    static const uint64_t bars[10] = {
        yuva(0x7D80, 0x8000, 0x8000, 0xFFFF), yuva(0xEB00, 0x8000, 0x8000, 0xFFFF),
        yuva(0xDB40, 0x1000, 0x8540, 0xFFFF), yuva(0xBC80, 0x99C0, 0x1000, 0xFFFF),
        yuva(0xACC0, 0x29C0, 0x1A40, 0xFFFF), yuva(0x4E40, 0xD640, 0xE5C0, 0xFFFF),
        yuva(0x3E80, 0x6640, 0xF000, 0xFFFF), yuva(0x1FC0, 0xF000, 0x75C0, 0xFFFF),
        yuva(0x1000, 0x8000, 0x8000, 0xFFFF), yuva(0x7D80, 0x8000, 0x8000, 0xFFFF),
    };
    // Lines narrower than ten pixels would give bars of width 0.
    const int bar = width >= 10 ? width / 10 : 1;
    for (int x = 0; x < width; x++) {
        // At width 1920 a bar is 192 pixels, so x 191 is in bar 0 and x 192 in bar 1. If the width
        // is no multiple of ten, the rest joins the last bar: at 1925, x 1920 gives index 10,
        // limited to 9.
        const int i = x / bar;
        line[x] = bars[i > 9 ? 9 : i];
    }
}

// idx must be 0 to 2, which the caller checks, and line must hold width pixels. A null trace means
// no log of the values.
void test_pattern_ramp_line(uint64_t *line, int width, int idx, FILE *trace) {
    const yuv10 *r = RAMPS[idx];
    for (int x = 0; x < 64 && x < width; x++)
        line[x] = yuva10(r[0]);
    // Below 128 pixels the margins overlap and the right one wins: at width 100 it starts at x 36.
    // No room for a ramp is left then, and the function returns early.
    for (int x = width - 64 > 0 ? width - 64 : 0; x < width; x++)
        line[x] = yuva10(r[3]);
    const int n = width - 128;
    if (n <= 0)
        return;
    // Runs to n inclusive so that the exact end value is reached; that last step replaces the
    // first pixel of the right margin, x 1856 at width 1920.
    for (int i = 0; i <= n; i++) {
        // Multiplying before dividing keeps the steps even. For ramp 0 at width 1920, n is 1792
        // and i = 896 gives y = 4 + 1015 x 896 / 1792 = 511, rounded down from 511.5.
        const yuv10 v{r[1].y + (r[2].y - r[1].y) * i / n, r[1].cb + (r[2].cb - r[1].cb) * i / n,
                      r[1].cr + (r[2].cr - r[1].cr) * i / n};
        const uint64_t px = yuva10(v);
        line[64 + i] = px;
        if (trace)
            fprintf(trace, "[%5d / %5d] %8lX | %5ld %5ld %5ld | %4lX %4lX %4lX\n", i, 64 + i,
                    static_cast<unsigned long>(px), static_cast<long>(v.y), static_cast<long>(v.cb),
                    static_cast<long>(v.cr), static_cast<unsigned long>(v.y),
                    static_cast<unsigned long>(v.cb), static_cast<unsigned long>(v.cr));
    }
}

void test_pattern_yuva_BT1729_bars100(matrix_segment *seg, int frame, cudaStream_t stream) {
    logger_printf(LOGGER_INFO, "%s:%d frame_idx=%d", __func__, __LINE__, frame);
    std::vector<uint64_t> line(seg->width);
    test_pattern_bars100_line(line.data(), seg->width);
    fill_lines(seg, frame, line, stream);
}

void test_pattern_yuva_BT1729_ramp(matrix_segment *seg, int frame, int idx, cudaStream_t stream) {
    logger_printf(LOGGER_INFO, "%s:%d frame_idx=%d, idx=%d", __func__, __LINE__, frame, idx);
    // Guards the index into RAMPS, before a trace file is created.
    if (idx < 0 || idx > 2)
        return;
    std::vector<uint64_t> line(seg->width);
    FILE *trace = open_ramp_trace(idx);
    test_pattern_ramp_line(line.data(), seg->width, idx, trace);
    if (trace)
        fclose(trace);
    fill_lines(seg, frame, line, stream);
}

// Writes YUVA pixels, so it fits only a frame in that format; load_test_pattern calls it only for
// one. The bar spans the full picture.
void test_pattern_white(matrix_segment *seg, int frame, cudaStream_t stream) {
    cuda_pix_draw_bar_yuva(seg->width, seg->height, seg->frames[frame].dev_ptr,
                           seg->frames[frame].stride, 0, 0, seg->width, seg->height,
                           TEST_PATTERN_YUVA_WHITE, stream);
}

// Returns the index of the drawn frame, or the negative result of the pool when no frame was
// available. A number that the current format does not support still returns a frame, with nothing
// drawn on it.
int load_test_pattern(matrix_segment *seg, int n) {
    logger_printf(LOGGER_INFO, "%s:%d pid=%ld", __func__, __LINE__, static_cast<long>(getpid()));
    cudaStream_t stream = nullptr;
    // If this fails, stream stays null, which CUDA treats as the default stream, so drawing goes
    // on after the message.
    const cudaError_t se = cudaStreamCreate(&stream);
    if (se != cudaSuccess)
        logger_printf(LOGGER_ERROR, "%s: cudaStreamCreate failed: %s", __func__,
                      cuda_error_name(se));
    const int frame = vorlix_matrix_frame_pool(seg);
    logger_printf(LOGGER_INFO, "%s:%d pattern_idx=%d, frame_idx=%d", __func__, __LINE__, n, frame);
    if (frame < 0) {
        if (stream)
            cudaStreamDestroy(stream);
        return frame;
    }
    matrix_frame &f = seg->frames[frame];
    const bool is_yuva = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    if (n == TEST_PATTERN_BLACK) {
        if (is_yuva)
            cuda_pix_draw_bar_yuva(seg->width, seg->height, f.dev_ptr, f.stride, 0, 0, seg->width,
                                   seg->height, TEST_PATTERN_YUVA_BLACK, stream);
        else
            cuda_pix_draw_bar_bgra(seg->width, seg->height, f.dev_ptr, f.stride, 0, 0, seg->width,
                                   seg->height, 0, stream);
    } else if (n >= 1 && n <= TEST_PICTURE_COUNT) {
        draw_embedded(seg, frame, n, stream);
    } else if (is_yuva) {
        // Reached only for YUVA, since these patterns are built from YUVA pixel values; in BGRA
        // only black and the embedded pictures are drawn.
        switch (n) {
        case TEST_PATTERN_BARS100:
            test_pattern_yuva_BT1729_bars100(seg, frame, stream);
            break;
        case TEST_PATTERN_RAMP_Y:
            test_pattern_yuva_BT1729_ramp(seg, frame, 0, stream);
            break;
        case TEST_PATTERN_RAMP_B:
            test_pattern_yuva_BT1729_ramp(seg, frame, 1, stream);
            break;
        case TEST_PATTERN_RAMP_R:
            test_pattern_yuva_BT1729_ramp(seg, frame, 2, stream);
            break;
        case TEST_PATTERN_WHITE:
            test_pattern_white(seg, frame, stream);
            break;
        default:
            break;
        }
    }
    // Drawing may still be queued, so the wait makes the picture complete before the caller gets
    // the index.
    cudaStreamSynchronize(stream);
    // Audio travels with the frame, so it is zeroed to make the pattern silent.
    memset(f.audio, 0, sizeof(f.audio));
    if (stream)
        cudaStreamDestroy(stream);
    return frame;
}

void yuv_dump(const char *label, const uint8_t *bytes, int count) {
    std::string text;
    char b[8];
    for (int i = 0; i < count; i++) {
        snprintf(b, sizeof(b), " %02X", bytes[i]);
        text += b;
    }
    logger_printf(LOGGER_ERROR, "%s: %s %s", "yuv", label, text.c_str());
}

// Logs each pixel as y, cb, cr, alpha in hex, sixteen to a row, and stops before the text reaches
// LIMIT. A pixel takes 22 characters, so a long dump ends after 1856 pixels, or 116 rows.
void test_pattern_dump(const char *label, const uint64_t *pixels, int count) {
    constexpr size_t LIMIT = 40960;
    std::string text;
    char b[40];
    for (int i = 0; i < count; i++) {
        if (i > 0 && i % 16 == 0)
            text += '\n';
        const uint64_t p = pixels[i];
        snprintf(b, sizeof(b), " %04X %04X %04X %04X |", unsigned(p & 0xFFFF),
                 unsigned(p >> 16 & 0xFFFF), unsigned(p >> 32 & 0xFFFF), unsigned(p >> 48));
        if (text.size() + strlen(b) >= LIMIT)
            break;
        text += b;
    }
    logger_printf(LOGGER_ERROR, "%s: %s %s", "test", label, text.c_str());
}

// Converts one line of 16 pixels from UYVY to BGRA and back, logging the bytes of each stage.
// Nothing is compared: the result is 0 even when an allocation fails, and the log has to be read
// to judge the conversion.
int yuv_self_test(matrix_segment *seg) {
    (void)seg;
    static const uint8_t sample[32] = {0x80, 0xEB, 0x80, 0xEB, 0x2C, 0xA8, 0x88, 0xA8,
                                       0x93, 0x91, 0x2C, 0x91, 0x3F, 0x85, 0x34, 0x85,
                                       0xC1, 0x3F, 0xCC, 0x3F, 0x6D, 0x33, 0xD4, 0x33,
                                       0xD4, 0x1C, 0x78, 0x1C, 0x80, 0x10, 0x80, 0x10};
    uint8_t host[64] = {};
    void *d422 = nullptr, *drgb = nullptr;
    cudaStream_t stream = nullptr;
    cudaStreamCreate(&stream);
    cudaError_t e = cudaMalloc(&d422, sizeof(sample));
    // The second buffer is requested only if the first succeeded, so e keeps the first error;
    // pointers still null tell the cleanup at the end what to skip.
    if (e == cudaSuccess)
        e = cudaMalloc(&drgb, sizeof(host));
    if (e != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s: cudaMalloc failed: %s", __func__, cuda_error_name(e));
    } else {
        cudaMemcpy(d422, sample, sizeof(sample), cudaMemcpyHostToDevice);
        // 16 pixels take 32 bytes in 4:2:2 and 64 in BGRA, which are also the two strides.
        cuda_pix_conv_UYVY709_to_bgra(16, 1, d422, 32, drgb, 64, stream);
        cudaStreamSynchronize(stream);
        cudaMemcpy(host, drgb, 64, cudaMemcpyDeviceToHost);
        yuv_dump("bars UYVY: ", sample, 32);
        yuv_dump("      rgb: ", host, 64);

        // The BGRA result back to 4:2:2 in both byte orders.
        using to_422 = void (*)(int, int, void *, int, const void *, int, cudaStream_t);
        const std::pair<const char *, to_422> back[] = {
            {"     UYVY: ", cuda_pix_conv_bgra_to_UYVY709},
            {"     YUYV: ", cuda_pix_conv_bgra_to_YUYV709},
        };
        // Both conversions start from the same BGRA line in drgb and overwrite d422, so each
        // result is read back before the next one runs.
        for (const auto &[label, conv] : back) {
            memset(host, 0, sizeof(host));
            conv(16, 1, d422, 32, drgb, 64, stream);
            cudaStreamSynchronize(stream);
            cudaMemcpy(host, d422, 32, cudaMemcpyDeviceToHost);
            yuv_dump(label, host, 32);
        }
    }
    if (d422)
        cudaFree(d422);
    if (drgb)
        cudaFree(drgb);
    if (stream)
        cudaStreamDestroy(stream);
    return 0;
}
