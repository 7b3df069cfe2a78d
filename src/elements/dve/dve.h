// VorlixDVE: one matrix output's picture scaled into a rectangle of an
// otherwise transparent frame, published on a matrix input. The rectangle
// comes from the keyframe sequencer (Oxtel), the position feed, or the
// fixed rectangles set over XML-RPC, in that order of precedence.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "client/oxtel/oxtel_layer.h"
#include "common/element/element.h"
#include "common/picture/cuda_pix_scale.h"
#include "common/state_file/state_file.h"
#include "elements/dve/dve_feed.h"
#include "elements/dve/sequencer.h"

#define DVE_FEED_HISTORY 17
#define DVE_FEED_IN_SIZE 8192
#define DVE_FEED_MSG_SIZE 4096

// The persisted settings, written byte for byte into the state file.
struct dve_state {
    int64_t amend; // +1 on every SetStat
    int32_t src_x, src_y, src_width, src_height;
    int32_t dst_x, dst_y, dst_width, dst_height;
    int32_t force_progressive; // stored and reported only
    int32_t reserved;          // written as 0
};
static_assert(sizeof(dve_state) == 48);
static_assert(offsetof(dve_state, amend) == 0);
static_assert(offsetof(dve_state, src_x) == 8);
static_assert(offsetof(dve_state, src_y) == 12);
static_assert(offsetof(dve_state, src_width) == 16);
static_assert(offsetof(dve_state, src_height) == 20);
static_assert(offsetof(dve_state, dst_x) == 24);
static_assert(offsetof(dve_state, dst_y) == 28);
static_assert(offsetof(dve_state, dst_width) == 32);
static_assert(offsetof(dve_state, dst_height) == 36);
static_assert(offsetof(dve_state, force_progressive) == 40);
static_assert(offsetof(dve_state, reserved) == 44);

struct instance {
    element_base base; // control server, options, matrix, frames, the instance mutex

    int32_t matrix_input;
    int32_t matrix_output;
    int32_t matrix_output_oxt;
    char state_save[4096]; // the one state file

    // Guarded by base.lock (SetStat, the state thread's copy, the loop's read).
    dve_state state;

    // Position feed.
    pthread_t flash_thread;
    int32_t flash_socket; // listening socket, -1 while the feed is not running
    int32_t flash_port;   // --flash-remote
    char flash_in[DVE_FEED_IN_SIZE];
    char flash_msg[DVE_FEED_MSG_SIZE];
    int32_t flash_pending;
    int64_t flash_idx; // samples parsed since the feed started, across peers
    // Guarded by base.lock.
    flash_remote_sample flash_history[DVE_FEED_HISTORY];
    flash_remote_sample flash_last; // the last rendered sample

    int32_t oxtel_port;
    int32_t oxtel_layer;
    oxtel_endpoint oxtel;
    int32_t oxtel_running;
    oxtel_receiver oxtel_rx;
    char root[4096];

    sequencer_loader *loader;

    // The state thread.
    pthread_t state_thread;
    state_file_saver saver;
    int32_t state_thread_started;

    // The frame loop's own state.
    cudaStream_t stream;
    cuda_pix_scale_ctx *scaler;
    int32_t is16;
    flash_remote_sample slice;
};

// Frame loop (dve_loop.cpp).
int dve_loop_setup(instance *inst);
int dve_loop_frame(instance *inst);
void dve_loop_teardown(instance *inst);
int put_it_on(instance *inst, int src_frame, int32_t src_x, int32_t src_y, int32_t src_width,
              int32_t src_height, int dst_frame, int32_t dst_x, int32_t dst_y, int32_t dst_width,
              int32_t dst_height, int fields, cuda_pix_scale_ctx *scaler, cudaStream_t stream);
int put_slice(instance *inst, int dst_frame, int src_frame, const flash_remote_sample *slice,
              cuda_pix_scale_ctx *scaler, cudaStream_t stream);
int render_slices(instance *inst, flash_remote_sample *slice);

// Position feed (dve_feed_server.cpp).
int flash_remote_run(instance *inst);
int flash_remote_stop(instance *inst);
void *flash_remote_proc(void *inst);
