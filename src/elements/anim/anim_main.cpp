// VorlixAnim: clips decoded ahead into a queue of NV12 frames and played
// into one matrix input on Oxtel layer commands.
#include <cstdio>
#include <cstring>

#include <cuda_runtime.h>

#include "client/oxtel/oxtel_layer.h"
#include "common/element/element.h"
#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "elements/anim/decoder.h"
#include "matrix/client/vorlix_matrix.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

const char *const kMain = "main";

// State of one player, handed to each callback below as a bare pointer; anim_desc gives its size.
struct instance {
    element_base base;
    int32_t oxtel_port;
    int32_t oxtel_layer;
    oxtel_endpoint oxtel;
    // 1 only after oxtel_receiver_serve has returned 0; anim_teardown stops and releases the
    // server on this flag alone.
    int32_t oxtel_running;
    oxtel_receiver oxtel_rx;
    int32_t input_pin;
    int32_t output_pin;
    char root[4096];
    decoder_loader *loader;
    int32_t alpha_min;
    int32_t alpha_max;
    cudaStream_t stream;
    // Pool index of the frame shown while no clip is loaded, -1 for none. The reference taken in
    // anim_setup is kept until anim_teardown.
    int32_t black_idx;
};

const opts_entry anim_options[] = {
    OPTS_STRING("root", 170, instance, root, "<DIR>", "directory of relative clip names"),
    OPTS_INT("matrix-input-pin", 171, instance, input_pin, "<N>",
             "matrix input that receives the clip frames"),
    OPTS_INT("matrix-output-pin", 172, instance, output_pin, "<N>",
             "matrix output carrying embedded Oxtel commands (0: none)"),
    OPTS_INT("oxtel-layer", 173, instance, oxtel_layer, "<N>", "Oxtel layer of this player"),
    OPTS_INT("oxtel-port", 174, instance, oxtel_port, "<PORT>", "Oxtel server port (0: none)"),
    OPTS_INT("nv12-alpha-min", 175, instance, alpha_min, "<N>",
             "matte level that becomes transparent (16)"),
    OPTS_INT("nv12-alpha-max", 169, instance, alpha_max, "<N>",
             "matte level that becomes opaque (235)"),
    OPTS_END,
};

oxtel_cmd_callbacks anim_callbacks() {
    oxtel_cmd_callbacks t{};
    oxtel_layer_fill(&t, false);
    return t;
}
// Filled during static initialisation, before main runs; the receiver built in anim_setup keeps a
// pointer to it.
const oxtel_cmd_callbacks anim_oxtel_table = anim_callbacks();

// The -1 matters because 0 is a valid pool index: both anim_frame and anim_teardown take any value
// from 0 up as a frame that is held.
void anim_defaults(void *p) {
    auto *inst = static_cast<instance *>(p);
    inst->alpha_min = 16;
    inst->alpha_max = 235;
    inst->black_idx = -1;
}

int anim_early_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    // Without a device the player runs and shows the black frame.
    decoder_init(&inst->loader);
    return 0;
}

// The order counts: the stream must exist before the black frame is drawn on it, and the receiver
// must be filled in before the server can pass commands to it.
int anim_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    if (seg->pixel_format != 1) {
        // The conversions write 16-bit YUVA; a bgra frame is half that size.
        logger_printf(LOGGER_ERROR, "%s: the matrix is not 16-bit YUVA (pixel_format=%d), refused",
                      kMain, seg->pixel_format);
        return -1;
    }
    if (cudaStreamCreate(&inst->stream) != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s: cudaStreamCreate failed", kMain);
        return -12;
    }
    // A negative index is not fatal: the player then starts without a black frame and leaves its
    // input alone while no clip is loaded.
    inst->black_idx = vorlix_matrix_frame_pool(seg);
    logger_printf(LOGGER_INFO, "%s: black_idx=%d", kMain, inst->black_idx);
    if (inst->black_idx >= 0) {
        const matrix_frame &f = seg->frames[inst->black_idx];
        cuda_pix_draw_bar_yuva(seg->width, seg->height, inst->base.frames[inst->black_idx],
                               f.stride, 0, 0, seg->width, seg->height, 0x0000800080001000ull,
                               inst->stream);
        // The bar is only queued on the stream, so wait here until the pixels are written and the
        // frame can be shown.
        cudaStreamSynchronize(inst->stream);
        memset(seg->frames[inst->black_idx].audio, 0, sizeof f.audio);
    }
    // Filled even when the port is 0, because anim_frame runs embedded commands through the same
    // receiver. It points at root and the loader inside this instance, so both must outlive it.
    inst->oxtel_rx = oxtel_receiver{&anim_oxtel_table, inst, inst->oxtel_layer, inst->root,
                                    &decoder_layer_ops, inst->loader};
    if (inst->oxtel_port != 0) {
        // Without the server the program runs on.
        inst->oxtel_running =
            oxtel_receiver_serve(&inst->oxtel, inst->oxtel_port, &inst->oxtel_rx) == 0;
    }
    logger_printf(LOGGER_INFO, "%s: entering main loop...", kMain);
    return 0;
}

// Converts the decoded picture into the pool frame by its layout; false
// (logged) for a size that fits none.
bool convert(instance *inst, const hwdec_frame *hf, int dst) {
    // Only queues the work on inst->stream: the caller must synchronise before it publishes dst or
    // frees hf.
    matrix_segment *seg = inst->base.segment;
    const int W = seg->width, H = seg->height, w = hf->width, h = hf->height;
    void *out = inst->base.frames[dst];
    const int ls = seg->frames[dst].stride;
    const auto *Y = static_cast<const uint8_t *>(hf->planes[0]);
    const void *UV = hf->planes[1];
    const int yp = hf->pitches[0], cp = hf->pitches[1];
    // On a 1920x1080 matrix, 1920x1080 is a plain picture and 1920x2160 has its matte from luma
    // row 1080 down. A 3840x540 picture has twice the width and half the height, and 3840x1080
    // adds a matte from luma row 540.
    if (w == W && h == H)
        cuda_pix_conv_NV12_to_yuva(W, H, Y, yp, UV, cp, out, ls, inst->stream);
    else if (w == W && h == 2 * H)
        cuda_pix_conv_NV12a_to_yuva(W, H, Y, yp, UV, cp, Y + size_t(H) * yp, yp, inst->alpha_min,
                                    inst->alpha_max, out, ls, inst->stream);
    else if (w / 2 == W && h == H / 2)
        cuda_pix_conv_NV12i_to_yuva(W, H, Y, yp, UV, cp, out, ls, inst->stream);
    else if (w / 2 == W && h == H)
        cuda_pix_conv_NV12ia_to_yuva(W, H, Y, yp, UV, cp, Y + size_t(H / 2) * yp, yp,
                                     inst->alpha_min, inst->alpha_max, out, ls, inst->stream);
    else {
        logger_printf(LOGGER_INFO, "%s: frame width=%d, height=%d not supported", "loop", w, h);
        return false;
    }
    return true;
}

// One tick: run embedded commands, ask the decoder for a frame, convert it into a pool frame and
// publish that. When the queue is empty (-105) neither branch below runs, so the input is not set
// in this tick.
int anim_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    // Runs before the frame is requested, so a change to the playing flag made here can count in
    // the same tick.
    if (inst->output_pin != 0)
        oxtel_embedded_run(&inst->oxtel_rx, seg, inst->output_pin, false, "loop");
    hwdec_frame *hf = nullptr;
    const int r = decoder_get_frame(inst->loader, &hf);
    if (r == -2) {
        if (inst->black_idx >= 0)
            vorlix_matrix_set_input(seg, inst->input_pin, inst->black_idx);
    } else if (r == 0) {
        // The converters read NV12 planes; a clip decoded to another format, such as 10-bit P010,
        // is logged on each tick and its frame is dropped.
        if (hf->sw_format != AV_PIX_FMT_NV12) {
            const char *name = av_get_pix_fmt_name(hf->sw_format);
            logger_printf(LOGGER_ERROR, "%s: hw_frame->sw_format=[%s] not supported", "loop",
                          name ? name : "none");
        } else {
            const int dst = vorlix_matrix_frame_pool(seg);
            // No free pool frame: nothing is published this tick.
            if (dst >= 0) {
                if (convert(inst, hf, dst)) {
                    // Clip frames carry silence, never a recycled frame's audio.
                    memset(seg->frames[dst].audio, 0, sizeof seg->frames[dst].audio);
                    // The conversion reads the decoded surface and writes dst on the device, so it
                    // must finish before dst is published and before hf is freed below.
                    cudaStreamSynchronize(inst->stream);
                    vorlix_matrix_set_input(seg, inst->input_pin, dst);
                }
                // Gives back the reference from vorlix_matrix_frame_pool on both paths; without it
                // each unsupported picture would cost one pool frame.
                vorlix_matrix_frame_decref(seg, dst);
            }
        }
        // The reference from decoder_get_frame belongs to this function, whether the clip plays or
        // holds, and is released for unsupported formats too.
        hwdec_frame_free(&hf);
    }
    // The overrun of this pass, measured where the next wait begins.
    const int64_t overrun = vorlix_matrix_overrun_frame(seg, inst->base.tick_time);
    if (overrun > 0 || inst->base.opts.debug)
        logger_printf(LOGGER_ERROR, "%s:%d: overrun %ld ns", "loop", __LINE__, long(overrun));
    return 0;
}

// The server goes first, so that its commands have ended before the rest is taken down. Resetting
// the index, flag and stream makes a second call harmless.
void anim_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    logger_printf(LOGGER_INFO, "%s: exited from main loop", kMain);
    if (inst->oxtel_running) {
        oxtel_net_stop(&inst->oxtel);
        oxtel_net_release(&inst->oxtel);
        inst->oxtel_running = 0;
    }
    if (inst->black_idx >= 0) {
        vorlix_matrix_frame_decref(inst->base.segment, inst->black_idx);
        inst->black_idx = -1;
    }
    if (inst->stream) {
        cudaStreamDestroy(inst->stream);
        inst->stream = nullptr;
    }
}

// The receiver holds a copy of the loader pointer, so no command may run once this has freed the
// loader.
void anim_late_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    decoder_destroy(&inst->loader);
}

// Filled by position, so the entries must keep the member order of element_desc. The nulls and
// zeros leave out the extra usage text, control methods, connections, state, signal and run hooks.
const element_desc anim_desc = {
    "VorlixAnim",
    "VorlixAnim 1.0",
    0,
    ELEMENT_NO_PORT | ELEMENT_NO_OVERRUN,
    sizeof(instance),
    anim_options,
    nullptr,
    nullptr,
    0,
    0,
    0,
    0,
    anim_defaults,
    nullptr,
    anim_early_setup,
    anim_setup,
    anim_frame,
    nullptr,
    anim_teardown,
    anim_late_teardown,
};

} // namespace

int main(int argc, char **argv) {
    return element_main(&anim_desc, argc, argv);
}
