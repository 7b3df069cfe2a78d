// VorlixClock: once per second, when the wall-clock second changes, a pool
// frame is drawn with the local time (a digital text box on a transparent
// frame, or an analogue dial with --analogue) and published on matrix input
// --PRV at the next frame tick; the matrix shows it until the next one. Its
// XML-RPC server has no method; its state files carry nothing it reads.
#include <ctime>
#include <cstring>

#include <cuda_runtime.h>

#include "clock_face.h"
#include "common/element/element.h"
#include "common/frame_pass/frame_pass.h"
#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "common/tiles/frame_tiles.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

struct instance {
    element_base base;
    int32_t state;
    struct {
        int32_t amend;
        int32_t reserved[4];
    } connections;
    text_renderer *renderer;
    char font[OPTS_TEXT_MAX]; // stored only
    int32_t analogue;         // --analogue count; non-zero: the dial
    int32_t PRV;              // the matrix input that receives the clock
    // The loop's own.
    int held;         // frame drawn and not yet published; -22 = none
    time_t last;      // second last drawn
    bool drawn;       // a second was drawn (or skipped) already
    cudaStream_t stream;
    void *buf_host;   // pinned: the dial as cairo draws it
    void *but_cuda;   // the dial on the device
};
static_assert(sizeof(instance::connections) == 20);

const opts_entry clock_options[] = {
    OPTS_STRING("font", 152, instance, font, "<STR>", "font (not used)"),
    OPTS_COUNT("analogue", 153, instance, analogue, "analogue dial"),
    OPTS_INT("PRV", 160, instance, PRV, "<N>", "matrix input of the clock"),
    OPTS_END,
};

const char clock_usage[] = "VorlixClock 1.0\n"
                           "Usage:\n"
                           "    --port=<N>                         xmlrpc control port\n"
                           "    --matrix=<PATH>                    path of shared mem key\n"
                           "    --PRV=<N>                          matrix input of the clock\n"
                           "    --demonize                         run in the background\n"
                           "    --log-file-name=<STR>              log file path\n"
                           "    --log-rotate-interval=<INT>        seconds between log file "
                           "rotations\n"
                           "    -h, --help                         Show this help and usage\n";

const ctl_method clock_methods[] = {{nullptr, nullptr}};

int clock_install_signals(void *) {
    return sighandler_install_quiet();
}

int clock_early_setup(void *p) {
    static_cast<instance *>(p)->held = -22;
    return 0;
}

int clock_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    text_renderer_init();
    if (text_renderer_create(&inst->renderer) != 0) {
        logger_printf(LOGGER_ERROR, "%s: text_renderer_create failed", "main");
        return -1;
    }
    const size_t size = static_cast<size_t>(seg->width) * seg->height * 8;
    if (cudaStreamCreate(&inst->stream) != cudaSuccess ||
        cudaHostAlloc(&inst->buf_host, size, cudaHostAllocDefault) != cudaSuccess ||
        cudaMalloc(&inst->but_cuda, size) != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s: CUDA buffers failed", "loop");
        return -1;
    }
    return 0;
}

// The time as a text box: the text plus the margins, centred on x with its
// top at y, outlined inside; cut to the picture on all four sides. "Tahoma"
// 460 when no font request is given.
int frame_draw_text_centred(instance *inst, int frame, const text_renderer_font *font, int x,
                            int y, const char *text, int margin_x, int margin_y, uint32_t fg,
                            uint32_t bg, uint32_t border, int thickness, cudaStream_t stream) {
    static const text_renderer_font tahoma = [] {
        text_renderer_font f{};
        strcpy(f.name, "Tahoma");
        f.size = 460;
        f.weight = 10;
        return f;
    }();
    return frame_draw_text_outlined(inst, frame, font ? font : &tahoma, x, y, text, margin_x,
                                    margin_y, fg, bg, border, thickness, stream);
}

void draw_analogue(instance *inst, int f, const tm &t) {
    matrix_segment *seg = inst->base.segment;
    const int W = seg->width, H = seg->height;
    logger_printf(LOGGER_ERROR, "%s: buf_host=%p, but_cuda=%p", "loop", inst->buf_host,
                  inst->but_cuda);
    double h, m, s;
    clock_fractions(t, &h, &m, &s);
    int line = 0;
    clock_draw_analogue(inst->buf_host, &line, W, H, h, m, s);
    logger_printf(LOGGER_ERROR, "%s: stride=%d", "loop", line);
    const cudaError_t e = cudaMemcpyAsync(inst->but_cuda, inst->buf_host,
                                          static_cast<size_t>(line) * H, cudaMemcpyHostToDevice,
                                          inst->stream);
    logger_printf(LOGGER_ERROR, "%s: e=%d", "loop", static_cast<int>(e));
    if (e != cudaSuccess)
        logger_printf(LOGGER_ERROR, "%s:%d: cudaMemcpyAsync failed: %s", "loop", 200,
                      cuda_error_name(e));
    const int stride = seg->frames[f].stride;
    if (seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA)
        cuda_pix_conv_bgra_to_yuva(W, H, inst->but_cuda, line, inst->base.frames[f], stride,
                                   inst->stream);
    else
        cudaMemcpy2DAsync(inst->base.frames[f], stride, inst->but_cuda, line,
                          static_cast<size_t>(W) * 4, H, cudaMemcpyDeviceToDevice, inst->stream);
}

int clock_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    if (inst->held >= 0) {
        // Published at the first frame tick after it was drawn.
        vorlix_matrix_lock(seg);
        vorlix_matrix_set_input(seg, inst->PRV, inst->held);
        vorlix_matrix_frame_decref(seg, inst->held);
        vorlix_matrix_unlock(seg);
        inst->held = -22;
    }
    const time_t now = time(nullptr);
    if (inst->drawn && now == inst->last)
        return 0;
    tm t;
    localtime_r(&now, &t);
    const int f = vorlix_matrix_frame_pool(seg);
    inst->drawn = true;
    inst->last = now;
    if (f < 0) {
        logger_printf(LOGGER_ERROR, "%s: vorlix_matrix_frame_pool failed, r=%d", "loop", f);
        return 0;
    }
    frame_pass_clear(&inst->base, f, inst->stream); // transparent, silent
    if (inst->analogue) {
        draw_analogue(inst, f, t);
    } else {
        char text[32];
        strftime(text, sizeof text, "%H:%M:%S", &t);
        frame_draw_text_centred(inst, f, nullptr, 960, 300, text, 15, 5, 0xFFFFFFFFu,
                                0xFF000000u, 0xFF000000u, 2, inst->stream);
    }
    cudaStreamSynchronize(inst->stream);
    inst->held = f;
    return 0;
}

void clock_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    if (inst->held >= 0 && inst->base.segment)
        vorlix_matrix_frame_decref(inst->base.segment, inst->held);
    inst->held = -22;
    if (inst->buf_host)
        cudaFreeHost(inst->buf_host);
    if (inst->but_cuda)
        cudaFree(inst->but_cuda);
    inst->buf_host = inst->but_cuda = nullptr;
    if (inst->stream) {
        cudaStreamDestroy(inst->stream);
        inst->stream = nullptr;
    }
    if (inst->renderer)
        text_renderer_destroy(&inst->renderer);
}

} // namespace

extern const element_desc clock_element;
const element_desc clock_element = {
    .name = "VorlixClock",
    .version = "VorlixClock 1.0",
    .default_port = 39701,
    .flags = ELEMENT_XMLRPC | ELEMENT_CTL_IN_THREAD | ELEMENT_STATE | ELEMENT_NO_STATE_MKDIR |
             ELEMENT_NO_LOAD_CONNECTIONS | ELEMENT_NO_OVERRUN,
    .instance_size = sizeof(instance),
    .options = clock_options,
    .usage_extra = nullptr,
    .methods = clock_methods,
    .connections_offset = offsetof(instance, connections),
    .connections_size = sizeof(instance::connections),
    .state_offset = offsetof(instance, state),
    .state_size = sizeof(int32_t),
    .defaults = nullptr,
    .install_signals = clock_install_signals,
    .early_setup = clock_early_setup,
    .setup = clock_setup,
    .frame = clock_frame,
    .run = nullptr,
    .teardown = clock_teardown,
    .late_teardown = nullptr,
    .usage_text = clock_usage,
};
