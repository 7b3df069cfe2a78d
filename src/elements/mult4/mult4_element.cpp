// VorlixMult4: every frame, matrix outputs --A, --B, --C and --D shrunk to a
// quarter each and tiled 2 x 2 (A top left, B top right, C bottom left, D
// bottom right) into one pool frame, published on matrix input --PRV with
// silent audio and no metadata. Configured by its options alone: no control
// server, no state; SIGHUP stops it like SIGINT and SIGTERM.
#include <cstring>

#include <cuda_runtime.h>

#include "common/element/element.h"
#include "common/frame_pass/frame_pass.h"
#include "common/runtime/logger.h"
#include "gpu/mult4/cuda_mult4.h"
#include "io/shell/io_shell.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

struct instance {
    element_base base;
    int32_t tile[4]; // --A, --B, --C, --D: the matrix output of each tile
    int32_t PRV;     // the matrix input that receives the result; 0 = not published
    cudaStream_t stream;
    int32_t black; // all-zero picture shown for an output without frame; -1 = none yet
};

const opts_entry mult4_options[] = {
    OPTS_INT("A", 152, instance, tile[0], "<N>", "matrix output of the top-left tile"),
    OPTS_INT("B", 153, instance, tile[1], "<N>", "matrix output of the top-right tile"),
    OPTS_INT("C", 154, instance, tile[2], "<N>", "matrix output of the bottom-left tile"),
    OPTS_INT("D", 155, instance, tile[3], "<N>", "matrix output of the bottom-right tile"),
    OPTS_INT("PRV", 170, instance, PRV, "<N>", "matrix input that receives the split screen"),
    OPTS_END,
};

int mult4_install_signals(void *) {
    return io_shell_sighandler_install();
}

int mult4_early_setup(void *p) {
    static_cast<instance *>(p)->black = -1;
    return 0;
}

int mult4_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    return frame_pass_setup(&inst->base, &inst->stream, &inst->black, true);
}

int mult4_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    // Field ticks come in; one split screen per frame, on the even ticks.
    if (seg->interlaced && (inst->base.tick_count & 1))
        return 0;
    const int64_t t0 = vorlix_matrix_now();
    frame_pass_black_ensure(&inst->base, inst->stream, &inst->black, true);

    int src[4];
    const void *pic[4];
    int dst = -1;
    bool missing = false;
    vorlix_matrix_lock(seg);
    for (int k = 0; k < 4; ++k) {
        src[k] = vorlix_matrix_get_output(seg, inst->tile[k]);
        if (src[k] >= 0)
            pic[k] = inst->base.frames[src[k]];
        else if (inst->black >= 0)
            pic[k] = inst->base.frames[inst->black];
        else
            missing = true;
    }
    if (!missing)
        dst = vorlix_matrix_frame_pool(seg);
    vorlix_matrix_unlock(seg);

    const bool debug = inst->base.opts.debug != 0;
    if (debug || (dst < 0 && !missing))
        logger_printf(LOGGER_TRACE, "%s:%d: cuda_mult4(%d, %d, %d, %d, %d), cnt=%ld, last=%ld}",
                      "main", 139, src[0], src[1], src[2], src[3], dst,
                      static_cast<long>(inst->base.tick_count),
                      static_cast<long>(inst->base.tick_time));
    int r = 0;
    if (dst >= 0) {
        matrix_frame &d = seg->frames[dst];
        cuda_mult4(seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA, seg->width, seg->height, pic[0],
                   pic[1], pic[2], pic[3], inst->base.frames[dst], d.stride, inst->stream);
        memset(d.audio, 0, sizeof d.audio);
        cudaStreamSynchronize(inst->stream);
        if (inst->PRV != 0)
            r = vorlix_matrix_set_input(seg, inst->PRV, dst);
    }
    if (debug)
        logger_printf(LOGGER_TRACE, "%s:%d: {%ldns}vorlix_matrix_set_input(%d, %d)=%d", "main", 173,
                      static_cast<long>(vorlix_matrix_now() - t0), inst->PRV, dst, r);
    for (int k = 0; k < 4; ++k)
        if (src[k] >= 0)
            vorlix_matrix_frame_decref(seg, src[k]);
    if (dst >= 0)
        vorlix_matrix_frame_decref(seg, dst);
    return 0;
}

void mult4_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    frame_pass_teardown(&inst->base, &inst->stream, &inst->black);
}

} // namespace

extern const element_desc mult4_element;
const element_desc mult4_element = {
    .name = "VorlixMult4",
    .version = "VorlixMult4 1.0",
    .default_port = 0,
    .flags = ELEMENT_PER_FIELD | ELEMENT_NO_OVERRUN,
    .instance_size = sizeof(instance),
    .options = mult4_options,
    .usage_extra = nullptr,
    .methods = nullptr,
    .connections_offset = 0,
    .connections_size = 0,
    .state_offset = 0,
    .state_size = 0,
    .defaults = nullptr,
    .install_signals = mult4_install_signals,
    .early_setup = mult4_early_setup,
    .setup = mult4_setup,
    .frame = mult4_frame,
    .run = nullptr,
    .teardown = mult4_teardown,
    .late_teardown = nullptr,
};
