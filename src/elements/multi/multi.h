// VorlixMulti: the multiviewer. Up to 16 matrix sources scaled into the
// windows of one of 9 built-in layouts, with labels, borders, timecode and
// object-name overlays and playout-server player states, blended into one
// mosaic published on the matrix input --PRV. 16 presets, one current,
// changed over XML-RPC and kept in one state file.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "client/korvane/korvane.h"
#include "common/element/element.h"
#include "common/picture/cuda_pix_scale.h"
#include "common/picture/text_renderer.h"
#include "common/state_file/state_file.h"
#include "elements/multi/audio_meter.h"

#define MV_PRESETS 16
#define MV_WINDOWS 16
#define MV_UMD_LEN 4096
#define MV_LAYOUTS_MAX 32
#define MV_BAR_MAX 16
#define MV_OSD_MAX 4
#define MV_SOURCE_MAX 63

struct mv_window {
    int32_t matrix_output; // v > 0 matrix output v, v <= 0 matrix input -v
    char umd[MV_UMD_LEN];  // label; empty: made from the matrix labels
    int32_t bar0, bar1, bar2, bar3;
    int32_t osd;       // 0 none, 1 timecode, 2 object name, 3 both, 4 nothing
    int32_t korvaneio; // playout-server port of the player state; 0 none
};

struct mv_preset {
    int32_t window_layout_idx;
    mv_window windows[MV_WINDOWS];
    int32_t aud; // window whose audio the mosaic carries
};

struct mv_state {
    int64_t amend;
    int32_t curr;
    mv_preset presets[MV_PRESETS];
    int32_t reserved;
};

static_assert(sizeof(mv_window) == 4124);
static_assert(offsetof(mv_window, umd) == 4);
static_assert(offsetof(mv_window, bar0) == 4100);
static_assert(offsetof(mv_window, bar1) == 4104);
static_assert(offsetof(mv_window, bar2) == 4108);
static_assert(offsetof(mv_window, bar3) == 4112);
static_assert(offsetof(mv_window, osd) == 4116);
static_assert(offsetof(mv_window, korvaneio) == 4120);
static_assert(sizeof(mv_preset) == 65992);
static_assert(offsetof(mv_preset, windows) == 4);
static_assert(offsetof(mv_preset, aud) == 65988);
static_assert(offsetof(mv_state, curr) == 8);
static_assert(offsetof(mv_state, presets) == 12);
static_assert(offsetof(mv_state, reserved) == 1055884);
static_assert(sizeof(mv_state) == 1055888, "packed as the state file");

struct mv_rect {
    int32_t x_num, x_den, y_num, y_den, w_num, w_den, h_num, h_den;
};
struct mv_layout {
    int32_t count;
    mv_rect windows[MV_WINDOWS];
};
extern const mv_layout mv_layouts[MV_LAYOUTS_MAX];
// Index of the first entry without windows: 9.
int mv_layout_count(void);
// The rectangle of window i of layout l in a W x H frame.
void mv_window_rect(int l, int i, int32_t W, int32_t H, int32_t *x, int32_t *y, int32_t *w,
                    int32_t *h);

struct instance {
    element_base base;
    char state_save[4096]; // the state file
    char umd_font[4096];   // stored only
    int32_t prv;           // matrix input of the mosaic
    mv_state state;        // guarded by base.lock

    text_renderer *renderer;
    pthread_t state_thread;
    int32_t state_thread_started;
    state_file_saver saver;

    // The compositor's own objects, created once.
    cudaStream_t pic_stream;
    cudaStream_t ovl_stream;
    cuda_pix_scale_ctx *scale[MV_WINDOWS];
    audio_meter_ctx meters[MV_WINDOWS];
    int32_t meters_ready;
    int32_t black;
    int32_t overlay;
    int32_t pool_short; // an episode of frames skipped for want of a pool frame
    mv_preset snap;     // the current preset of this frame, labels made
    int32_t sources[MV_WINDOWS];
};

// Control (multi_ctl.cpp).
extern const ctl_method multi_methods[];
// A record from the state file made safe to use: indices, sources, bars and
// overlays into their ranges, every label terminated within its field.
void mv_state_correct(mv_state *s);
// A window setting into its ranges, as SetInputs stores it.
void mv_window_correct(mv_window *w);

// Compositor (multi_loop.cpp).
int multi_loop_setup(instance *inst);
int multi_loop_frame(instance *inst);
void multi_loop_teardown(instance *inst);

// Playout-server status pollers (multi_pollers.cpp).
#define MV_POLLER_FIRST_PORT 8090
#define MV_POLLERS 10
int status_pollers_start(void);
int status_pollers_stop(void);
// The poller's result (status copied), or -34 for a port outside 8090..8099.
int status_poller_get(int port, korvane_status *status);
// The caption of a status and a poll result.
const char *player_state_caption(const korvane_status *status, int result);
int frame_draw_player_state(instance *inst, int frame, int32_t x, int32_t y,
                            const korvane_status *status, int result, cudaStream_t stream);
