// VorlixDSP: passes a main source through to one matrix input and, as its
// connections record asks, embeds audio channels of the main and auxiliary
// sources, LTC timecode from an LTC ring, Oxtel commands received over TCP,
// keys the picture with the auxiliary luma, and broadcasts both sources'
// metadata to WebSocket clients.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/oxtel/oxtel_net.h"
#include "common/element/element.h"
#include "common/ws/ws_server.h"
#include "elements/dsp/dsp_ltc.h"

#define DSP_TEXT 4096
#define DSP_TC_HISTORY 50
#define DSP_AUDIO_FRAMES 1920
// Oxtel commands that wait for room in the pending text, in order.
#define DSP_OXTEL_WAIT 64

// The persisted settings, written raw as "<state dir>/connections".
struct dsp_connections {
    int32_t amend;
    int32_t inp;
    int32_t out;
    int32_t aux;
    int32_t audio_embed_enabled;
    int32_t audio_embed[8];
    int32_t ltc_embed_enabled;
    char ltc_source[DSP_TEXT];
    int32_t ltc_offset;
    int32_t fill_key_sync_enabled;
    char fill_key_sync_foo[DSP_TEXT];
    char fill_key_sync_bar[DSP_TEXT];
};
static_assert(offsetof(dsp_connections, amend) == 0);
static_assert(offsetof(dsp_connections, inp) == 4);
static_assert(offsetof(dsp_connections, out) == 8);
static_assert(offsetof(dsp_connections, aux) == 12);
static_assert(offsetof(dsp_connections, audio_embed_enabled) == 16);
static_assert(offsetof(dsp_connections, audio_embed) == 20);
static_assert(offsetof(dsp_connections, ltc_embed_enabled) == 52);
static_assert(offsetof(dsp_connections, ltc_source) == 56);
static_assert(offsetof(dsp_connections, ltc_offset) == 4152);
static_assert(offsetof(dsp_connections, fill_key_sync_enabled) == 4156);
static_assert(offsetof(dsp_connections, fill_key_sync_foo) == 4160);
static_assert(offsetof(dsp_connections, fill_key_sync_bar) == 8256);
static_assert(sizeof(dsp_connections) == 12352);

struct dsp_instance {
    element_base base; // first: the shell's members (ctl, options, segment, frames, lock)
    int32_t blank_idx;
    int32_t inp_idx, out_idx, aux_idx;
    char tc_history[2][DSP_TC_HISTORY][DSP_TEXT]; // main, auxiliary; newest first
    int32_t state;
    dsp_connections connections;
    int32_t oxtel_port;
    int32_t oxtel_running;
    oxtel_endpoint oxtel;
    char oxtel_pending[DSP_TEXT];
    struct {
        char text[DSP_TEXT];
        int32_t len;
    } oxtel_wait[DSP_OXTEL_WAIT]; // commands that did not fit yet, oldest at oxtel_wait_head
    int32_t oxtel_wait_head, oxtel_wait_count;
    int32_t ws_port;
    ws_server ws;
    pthread_t ws_thread;
    int32_t ws_thread_started;
    char ws_scratch[DSP_TEXT];
    cudaStream_t stream;
    // Frame-loop state kept across frames.
    dsp_ltc_state ltc;
    int32_t hw_ref_state; // -1 at start; 0 none, 1 main, 2 aux, 3 both
    int32_t hw_ref_class; // -1, 0, 1
    int32_t pool_failing; // a frame without a free pool frame was logged
};

extern const element_desc dsp_element;

// The XML-RPC methods in registration order.
extern const ctl_method dsp_methods[];

namespace dsp {
// Receive callback of the Oxtel server: appends "text:" to the pending text
// for the next output frame, or queues it while it does not fit.
int oxtel_recv_cb(oxtel_endpoint *endpoint, int client, void *user, char *text, int len);
} // namespace dsp

// Moves waiting Oxtel commands into the pending text while they fit whole
// (under the instance mutex).
void dsp_oxtel_refill(dsp_instance *inst);

// The class of a main-minus-auxiliary hardware reference difference (ns):
// -1 more than a frame behind, 1 more than a frame ahead, else 0.
int dsp_hw_ref_class(int64_t diff);

// One frame of the DSP (the shell's frame hook); 0.
int dsp_frame(void *inst);
// Start-up steps after attach and the teardown before the shell's.
int dsp_setup(void *inst);
void dsp_teardown(void *inst);
