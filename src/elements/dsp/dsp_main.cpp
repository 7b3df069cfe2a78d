// VorlixDSP's description for the element shell, its options and the
// start-up and teardown of its own pieces (Oxtel server, WebSocket server,
// stream and blank frame).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/picture/cuda_blend.h"
#include "common/runtime/logger.h"
#include "elements/dsp/dsp.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

const char *const kMain = "main";

// Stores the parsed port in the instance. dsp_setup starts the server only for a port other than
// 0.
int opt_oxtel_port(void *inst, const char *arg) {
    return opts_parse_port_or_none("VorlixDSP", "oxtel-port", arg, &static_cast<dsp_instance *>(inst)->oxtel_port);
}
int opt_ws_port(void *inst, const char *arg) {
    return opts_parse_port_or_none("VorlixDSP", "ws-port", arg, &static_cast<dsp_instance *>(inst)->ws_port);
}

const opts_entry kOptions[] = {
    OPTS_CALL("oxtel-port", 152, opt_oxtel_port, true, "<N>",
              "TCP port of the Oxtel server (0: none)"),
    OPTS_CALL("ws-port", 153, opt_ws_port, true, "<N>",
              "port of the WebSocket broadcast server (0: none)"),
    OPTS_END,
};

// Gives the service loop the signature pthread_create needs. dsp_teardown joins this thread before
// it destroys the server.
void *ws_thread_main(void *p) {
    ws_service_proc(&static_cast<dsp_instance *>(p)->ws);
    return nullptr;
}

} // namespace

// Starts the two optional servers, then makes the stream and the blank frame. A server that fails
// to start is logged and the element runs on, but without a stream or blank frame no output can be
// made, so those return -1.
int dsp_setup(void *p) {
    auto *inst = static_cast<dsp_instance *>(p);
    matrix_segment *seg = inst->base.segment;
    // Matches none of the states 0 to 3, so the first call of fill_key logs whatever it finds.
    inst->hw_ref_state = -1;
    // Marks the blank frame as not yet taken. 0 would be a valid index, and dsp_teardown would
    // release a frame it does not own.
    inst->blank_idx = -1;

    if (inst->oxtel_port != 0) {
        oxtel_net_init(&inst->oxtel);
        snprintf(inst->oxtel.address, sizeof(inst->oxtel.address), "%d", inst->oxtel_port);
        inst->oxtel.type = OXTEL_TYPE_SERVER;
        // The callback and its instance pointer must be set before the server runs, as commands
        // can arrive right after that.
        inst->oxtel.user = inst;
        inst->oxtel.recv_cb = dsp::oxtel_recv_cb;
        if (int r = oxtel_net_run(&inst->oxtel); r != 0)
            logger_printf(LOGGER_ERROR, "%s: oxtel_net_run(%d) failed, r=%d", kMain,
                          inst->oxtel_port, r);
        inst->oxtel_running = 1;
    }

    if (inst->ws_port != 0) {
        inst->ws.instance = inst;
        // The WebSocket side is given the same mutex that dsp_frame holds while it pushes
        // messages.
        inst->ws.lock = &inst->base.lock;
        inst->ws.stop = inst->base.opts.stop;
        ws_server_protocol(&inst->ws, "http-only", ws_cb_main);
        if (ws_server_create(&inst->ws, inst->ws_port, __func__) == 0) {
            // The flag is set only for a thread that exists, because dsp_teardown joins on it.
            if (pthread_create(&inst->ws_thread, nullptr, ws_thread_main, inst) == 0)
                inst->ws_thread_started = 1;
            else
                logger_printf(LOGGER_ERROR, "%s: cannot start the WebSocket thread", kMain);
        }
    }

    if (cudaStreamCreate(&inst->stream) != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s: cudaStreamCreate failed", kMain);
        return -1;
    }
    // The reference from the pool is kept until dsp_teardown. fetch adds one per use, so the frame
    // never returns to the pool between uses.
    inst->blank_idx = vorlix_matrix_frame_pool(seg);
    if (inst->blank_idx < 0) {
        logger_printf(LOGGER_ERROR, "%s: no pool frame for the blank frame", kMain);
        return -1;
    }
    // Transparent black with silent audio and no metadata.
    matrix_frame &blank = seg->frames[inst->blank_idx];
    void *pic = inst->base.frames[inst->blank_idx];
    // Only the YUVA format gets its blank picture from a drawn full-size bar; other formats are
    // filled with zero bytes.
    if (seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA)
        cuda_pix_draw_bar_yuva(seg->width, seg->height, pic, blank.stride, 0, 0, seg->width,
                               seg->height, 0x0000800080001000ull, inst->stream);
    else
        cudaMemsetAsync(pic, 0, size_t(blank.stride) * size_t(seg->height), inst->stream);
    memset(blank.audio, 0, sizeof(blank.audio));
    // Both ways of filling are queued on the stream, so wait here or the first frames could copy
    // an unfinished picture.
    cudaStreamSynchronize(inst->stream);
    return 0;
}

// Releases what dsp_setup made and the ring that dsp_ltc_frame opened. Flags, null pointers and
// the index -1 tell which pieces exist, so a setup that stopped half way can be undone as well.
void dsp_teardown(void *p) {
    auto *inst = static_cast<dsp_instance *>(p);
    matrix_segment *seg = inst->base.segment;
    if (inst->stream) {
        cudaStreamDestroy(inst->stream);
        inst->stream = nullptr;
    }
    if (inst->blank_idx >= 0)
        vorlix_matrix_frame_decref(seg, inst->blank_idx);
    inst->blank_idx = -1;
    if (inst->oxtel_running) {
        // Stopped before it is released, because its callback writes into this instance.
        oxtel_net_stop(&inst->oxtel);
        oxtel_net_release(&inst->oxtel);
        inst->oxtel_running = 0;
    }
    if (inst->ws_thread_started) {
        // lws_service ignores its time-out: wake it to see the stop counter.
        ws_server_wake(&inst->ws);
        // The thread works on inst->ws, so it must have ended before the server is destroyed
        // below.
        pthread_join(inst->ws_thread, nullptr);
        inst->ws_thread_started = 0;
    }
    ws_server_destroy(&inst->ws);
    if (inst->ltc.ring) {
        ltc_ring_close(inst->ltc.ring);
        inst->ltc.ring = nullptr;
    }
}

// The values are matched to the fields of element_desc by position, so the null entries hold their
// places and must not be removed.
const element_desc dsp_element = {
    "VorlixDSP",
    "VorlixDSP 1.0 (audio and LTC embedding, fill/key, metadata broadcast)",
    37001,
    ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX_RECURSIVE,
    sizeof(dsp_instance),
    kOptions,
    nullptr,
    dsp_methods,
    ELEMENT_RECORD_OFFSET(dsp_instance, connections),
    ELEMENT_RECORD_OFFSET(dsp_instance, state),
    nullptr,     // defaults
    nullptr,     // install_signals
    nullptr,     // early_setup
    dsp_setup,   // setup
    dsp_frame,   // frame
    nullptr,     // run
    dsp_teardown,
    nullptr,
};
