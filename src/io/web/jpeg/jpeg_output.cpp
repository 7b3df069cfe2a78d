/*
 * Turns matrix frames into JPEG pictures on the GPU and hands them to the HTTP clients that wait
 * for them. Setup makes the stream, encoder, planes, server and two pool frames. Each frame then
 * asks the server which pin and scale pairs are wanted and, for each, takes the frame, shrinks it
 * if asked, splits it into planes, encodes it and queues the bytes. All pictures share one stream,
 * one scratch frame, one set of planes and one host buffer, so each must be finished before the
 * next begins.
 */
#include "io/web/jpeg/jpeg_output.h"

#include <cstdlib>
#include <cstring>

#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "io/web/jpeg/jpeg_web.h"
#include "io/web/web_program.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"

namespace {

// Logs a non-zero status and carries on: it neither returns nor aborts, so code that depends on
// the result has to test it separately, as setup does with its pointers.
#define JPEG_CHECK(call)                                                                           \
    do {                                                                                           \
        int _st = int(call);                                                                       \
        if (_st != 0)                                                                              \
            logger_printf(LOGGER_ERROR, "%s:%d: cuda error %d: %s", __func__, __LINE__, _st,       \
                          cuda_error_name(_st));                                                   \
    } while (0)

int jpeg_dev_malloc(void **p, size_t size) {
    return int(cudaMalloc(p, size));
}
int jpeg_dev_free(void *p) {
    return int(cudaFree(p));
}

bool is_yuva(const matrix_segment *seg) {
    return seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
}

// Rounds up to a multiple of m by integer division, for v >= 0 and m > 0: 1920 with m = 512 gives
// 2431 / 512 = 4, so 2048; 2048 itself stays 2048.
int32_t round_up(int32_t v, int32_t m) {
    return (v + m - 1) / m * m;
}

// The frame of pin v with a reference for this pass, the substitute when the
// pin has none (or its picture is not mapped here).
vorlix_matrix_frame_ref take_frame(instance *inst, int v) {
    matrix_segment *seg = inst->base.segment;
    vorlix_matrix_frame_ref f(seg, v >= 1 ? vorlix_matrix_get_output(seg, v)
                                          : vorlix_matrix_get_input(seg, -v));
    if (f && inst->base.frames[f.index()])
        return f;
    // The matrix frame's reference is given back first. The substitute then gets an extra one for
    // the returned guard to release, so the reference held since setup is not used up.
    f.reset();
    vorlix_matrix_frame_incref(seg, inst->work.substitute);
    return vorlix_matrix_frame_ref(seg, inst->work.substitute);
}

void encode_and_queue(instance *inst, int v, int s, int64_t n) {
    matrix_segment *seg = inst->base.segment;
    jpeg_work &w = inst->work;
    // Held until the function returns, so the matrix cannot reuse the frame while queued GPU work
    // still reads it; the stream is synchronized before that on both paths.
    vorlix_matrix_frame_ref frame = take_frame(inst, v);
    const void *src = inst->base.frames[frame.index()];
    int32_t stride = seg->frames[frame.index()].stride;
    // Each scale step halves both sides and drops fractions: 1920x1080 at s = 2 is 480x270, at s =
    // 5 it is 60x33.
    int32_t width = seg->width >> s, height = seg->height >> s;
    if (s > 0) {
        void *dst = inst->base.frames[w.scratch];
        int32_t dst_stride = seg->frames[w.scratch].stride;
        cuda_pix_scale_src_with_offset(w.scaler, src, 0, seg->width, seg->height, stride, dst,
                                       width, height, dst_stride, w.stream);
        src = dst;
        stride = dst_stride;
    }
    // bgra is split as it is: a detour through yuva would cost a step of
    // every channel.
    if (is_yuva(seg))
        cuda_pix_conv_yuva_to_bgra_planar(width, height, src, stride, w.planes, w.pitches,
                                          w.stream);
    else
        cuda_pix_conv_bgra_to_bgra_planar(width, height, src, stride, w.planes, w.pitches,
                                          w.stream);

    // Only B, G and R go to the encoder, in the order NVJPEG_INPUT_BGR expects; the fourth plane
    // just takes the alpha that the split writes.
    nvjpegImage_t img{};
    for (int c = 0; c < 3; c++) {
        img.channel[c] = w.planes[c];
        img.pitch[c] = size_t(w.pitches[c]);
    }
    JPEG_CHECK(nvjpegEncodeImage(w.handle, w.state, w.params, &img, NVJPEG_INPUT_BGR, width, height,
                                 w.stream));
    // With a null buffer nvJPEG reports only the length, so the size can be checked before
    // anything is copied to the host buffer.
    size_t len = 0;
    JPEG_CHECK(nvjpegEncodeRetrieveBitstream(w.handle, w.state, nullptr, &len, w.stream));
    JPEG_CHECK(cudaStreamSynchronize(w.stream));
    // The largest picture served is therefore 1,048,575 bytes; a longer one is logged and skipped,
    // and its clients go on waiting.
    if (len > JPEG_MAX_BYTES - 1) {
        logger_printf(LOGGER_ERROR, "%s: image oversize %d > %d", "main", int(len), JPEG_MAX_BYTES);
    } else {
        JPEG_CHECK(nvjpegEncodeRetrieveBitstream(w.handle, w.state, w.host, &len, w.stream));
        JPEG_CHECK(cudaStreamSynchronize(w.stream));
        web_queue_image(inst->web, int(len), w.host, v, s, n);
    }
}

} // namespace

int jpeg_output_setup(instance *inst) {
    static const char *fn = "main";
    matrix_segment *seg = inst->base.segment;
    jpeg_work &w = inst->work;
    // -1 marks "no pool frame", since 0 is a valid index; jpeg_output_release gives back only
    // indexes from 0 up.
    w.scratch = w.substitute = -1;
    if (seg->width <= 0 || seg->height <= 0) {
        logger_printf(LOGGER_ERROR, "%s: matrix has no picture size (%dx%d)", fn, seg->width,
                      seg->height);
        return -22;
    }
    JPEG_CHECK(cudaStreamCreate(&w.stream));
    nvjpegDevAllocator_t alloc{jpeg_dev_malloc, jpeg_dev_free};
    JPEG_CHECK(nvjpegCreate(NVJPEG_BACKEND_DEFAULT, &alloc, &w.handle));
    JPEG_CHECK(nvjpegEncoderStateCreate(w.handle, &w.state, w.stream));
    JPEG_CHECK(nvjpegEncoderParamsCreate(w.handle, &w.params, w.stream));
    JPEG_CHECK(nvjpegEncoderParamsSetQuality(w.params, JPEG_QUALITY, w.stream));
    JPEG_CHECK(nvjpegEncoderParamsSetOptimizedHuffman(w.params, 1, w.stream));
    JPEG_CHECK(nvjpegEncoderParamsSetSamplingFactors(w.params, NVJPEG_CSS_444, w.stream));

    // The planes are sized for scale 0, so every smaller scale fits in them with the same pitch: a
    // 1920 wide matrix gets rows of 2048 bytes.
    int32_t pitch = round_up(seg->width, 512);
    for (int c = 0; c < 4; c++) {
        void *p = nullptr;
        JPEG_CHECK(cudaMalloc(&p, size_t(pitch) * size_t(seg->height)));
        w.planes[c] = static_cast<uint8_t *>(p);
        w.pitches[c] = pitch;
    }
    w.host = static_cast<unsigned char *>(malloc(JPEG_MAX_BYTES));

    web_server_conf conf =
        jpeg_web_conf(inst->base.opts.port, inst->base.opts.stop, jpeg_element.version);
    // A server that cannot start ends setup here, while both pool indexes are still -1.
    if (int r = web_program_serve(&inst->web, &conf); r != 0)
        return r;

    cuda_pix_scale_ctx_create(&w.scaler, 0, 0, 0, 0, is_yuva(seg) ? 1 : 0);

    w.scratch = vorlix_matrix_frame_pool(seg);
    w.substitute = vorlix_matrix_frame_pool(seg);
    // JPEG_CHECK only logs, so failed allocations show up here as null pointers. A pool frame also
    // needs an address in this process's frame table, not just an index.
    if (w.scratch < 0 || w.substitute < 0 || !inst->base.frames[w.scratch] ||
        !inst->base.frames[w.substitute] || !w.host || !w.planes[0] || !w.planes[3] ||
        !inst->web) {
        logger_printf(LOGGER_ERROR, "%s: set-up failed (scratch %d, substitute %d)", fn, w.scratch,
                      w.substitute);
        return -12;
    }
    void *sub = inst->base.frames[w.substitute];
    int32_t stride = seg->frames[w.substitute].stride;
    // In bgra transparent black is all zeros, but in yuva black has non-zero luma and chroma, so
    // each format needs its own fill value.
    if (is_yuva(seg))
        cuda_pix_draw_bar_yuva(seg->width, seg->height, sub, stride, 0, 0, seg->width, seg->height,
                               0x0000800080001000ull, w.stream);
    else
        cuda_pix_draw_bar_bgra(seg->width, seg->height, sub, stride, 0, 0, seg->width, seg->height,
                               0, w.stream);
    // The fill must be complete before the first picture reads the substitute.
    JPEG_CHECK(cudaStreamSynchronize(w.stream));
    return 0;
}

void jpeg_output_frame(instance *inst, int64_t n) {
    if (!inst->web)
        return;
    // One look at the clients per frame instead of one per pin and scale;
    // the pictures are still made in pin, then scale order.
    int32_t pins[WEB_MAX_CLIENTS], scales[WEB_MAX_CLIENTS];
    const int count = web_list_wanting(inst->web, n, pins, scales);
    if (count == 0)
        return;
    // Clients that want the same picture fall into one cell, so it is encoded once. The pin is
    // shifted by 63 to index the table: -63 is row 0, 63 is row 126, and row 63 (pin 0) stays
    // false.
    bool wanted[2 * JPEG_PINS + 1][JPEG_SCALES] = {};
    for (int i = 0; i < count; i++)
        if (pins[i] != 0 && pins[i] >= -JPEG_PINS && pins[i] <= JPEG_PINS && scales[i] >= 0 &&
            scales[i] < JPEG_SCALES)
            wanted[pins[i] + JPEG_PINS][scales[i]] = true;
    for (int v = -JPEG_PINS; v <= JPEG_PINS; v++) {
        for (int s = 0; s < JPEG_SCALES; s++) {
            if (wanted[v + JPEG_PINS][s])
                encode_and_queue(inst, v, s, n);
        }
    }
}

// Tests each resource before giving it back, so it copes with a setup that stopped partway,
// provided the fields not yet reached are null.
void jpeg_output_release(instance *inst) {
    matrix_segment *seg = inst->base.segment;
    jpeg_work &w = inst->work;
    if (w.scratch >= 0)
        vorlix_matrix_frame_decref(seg, w.scratch);
    if (w.substitute >= 0)
        vorlix_matrix_frame_decref(seg, w.substitute);
    w.scratch = w.substitute = -1;
    if (w.scaler)
        cuda_pix_scale_ctx_destroy(&w.scaler);
    if (inst->web) {
        // The server's thread has to end before the server it works on is released.
        web_join(inst->web);
        web_release(&inst->web);
    }
    free(w.host);
    w.host = nullptr;
    for (auto &p : w.planes) {
        if (p)
            cudaFree(p);
        p = nullptr;
    }
    // Parameters and state belong to the nvJPEG handle and go before it; the stream they were
    // created with goes last.
    if (w.params)
        JPEG_CHECK(nvjpegEncoderParamsDestroy(w.params));
    if (w.state)
        JPEG_CHECK(nvjpegEncoderStateDestroy(w.state));
    if (w.handle)
        JPEG_CHECK(nvjpegDestroy(w.handle));
    w.params = nullptr;
    w.state = nullptr;
    w.handle = nullptr;
    if (w.stream)
        JPEG_CHECK(cudaStreamDestroy(w.stream));
    w.stream = nullptr;
}

namespace {
int jpeg_setup(void *inst) {
    return jpeg_output_setup(static_cast<instance *>(inst));
}
// Two successive ticks share a frame number: ticks 10 and 11 both give 5.
int jpeg_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    // The frame number that `last` and `fps_div` count in.
    jpeg_output_frame(inst, inst->base.tick_count / 2);
    return 0;
}
void jpeg_teardown(void *inst) {
    jpeg_output_release(static_cast<instance *>(inst));
}
} // namespace

const element_desc jpeg_element =
    web_program_desc(JPEG_PROGRAM, JPEG_PROGRAM " 1.0.0", JPEG_DEFAULT_PORT, sizeof(instance),
                     jpeg_setup, jpeg_frame, jpeg_teardown);
