// VorlixMixer: the vision and audio mixer. Programme and preview buses with
// 4 keys and 4 downstream keys (DSKs), cut, auto and DSK transitions, an
// 8-strip stereo audio mix, and a multiviewer picture of both buses and 8
// sources, published on three matrix inputs every frame.
//
// Threads: the frame loop (main), the control and state-saver threads of the
// element shell, and three workers (programme, preview, audio) that meet the
// main thread at two 4-party barriers per frame. Everything the workers and
// the multiviewer read of the records is the snapshot the frame loop took
// under the instance mutex while it gathered the frames.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "common/element/element.h"
#include "common/picture/cuda_pix_scale.h"
#include "common/picture/text_renderer.h"

#define MIXER_SLOTS 24
#define MIXER_BUS_SOURCES 16
#define MIXER_KEYS 4
#define MIXER_DSKS 4
#define MIXER_TITLE_LEN 4096
#define MIXER_STRIPS 10
#define MIXER_MIXED_STRIPS 8
#define MIXER_MASTER 8
#define MIXER_TILES 8
#define MIXER_CAPTION_MAX 31
#define MIXER_AMIX_WORDS (MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS)
#define MIXER_SCALERS 16
#define MIXER_DEFAULT_DURATION 25

struct mixer_strip {
    char title[MIXER_TITLE_LEN];
    int32_t l;   // channel 0..7 of the left sample
    int32_t r;   // channel 0..7 of the right sample
    int32_t inp; // slot + 1 whose frame carries the audio; 0: none
};

struct mixer_connections {
    int32_t amend;
    char input_title[MIXER_SLOTS][MIXER_TITLE_LEN];
    int32_t input_pin[MIXER_SLOTS]; // v > 0: matrix output v; v <= 0: matrix input -v
    int32_t pgm_pin;
    int32_t prv_pin;
    int32_t mult_pin;
    int32_t input_tile[MIXER_SLOTS]; // 1..8: multiviewer tile; other: none
    mixer_strip strips[MIXER_STRIPS];
    char reserved[20];
};

struct mixer_bus {
    int32_t src;
    int32_t key[MIXER_KEYS];
    int32_t dsk[MIXER_DSKS];
};

struct mixer_fader {
    int32_t level; // hundredths of a dB
    int32_t mute;
    int32_t aux_a;
    int32_t aux_b;
    int32_t follow;
};

struct mixer_transition {
    int32_t running;
    int32_t hold;
    int32_t reserved;
    int32_t counter;  // frames done
    int32_t duration; // frames
};

struct mixer_state {
    int32_t amend;
    int32_t bkng;
    int32_t mix;
    mixer_bus pgm;
    mixer_bus prv;
    mixer_fader faders[MIXER_STRIPS];
    mixer_transition auto_trans; // "auto" on the wire and in the file layout
    mixer_transition dsk_trans[MIXER_DSKS];
};

static_assert(sizeof(mixer_strip) == 4108);
static_assert(offsetof(mixer_strip, l) == 4096);
static_assert(offsetof(mixer_strip, r) == 4100);
static_assert(offsetof(mixer_strip, inp) == 4104);
static_assert(sizeof(mixer_connections) == 139612);
static_assert(offsetof(mixer_connections, amend) == 0);
static_assert(offsetof(mixer_connections, input_title) == 4);
static_assert(offsetof(mixer_connections, input_pin) == 98308);
static_assert(offsetof(mixer_connections, pgm_pin) == 98404);
static_assert(offsetof(mixer_connections, prv_pin) == 98408);
static_assert(offsetof(mixer_connections, mult_pin) == 98412);
static_assert(offsetof(mixer_connections, input_tile) == 98416);
static_assert(offsetof(mixer_connections, strips) == 98512);
static_assert(offsetof(mixer_connections, reserved) == 139592);
static_assert(sizeof(mixer_bus) == 36);
static_assert(offsetof(mixer_bus, key) == 4);
static_assert(offsetof(mixer_bus, dsk) == 20);
static_assert(sizeof(mixer_fader) == 20);
static_assert(offsetof(mixer_fader, follow) == 16);
static_assert(sizeof(mixer_transition) == 20);
static_assert(offsetof(mixer_transition, counter) == 12);
static_assert(offsetof(mixer_transition, duration) == 16);
static_assert(sizeof(mixer_state) == 384);
static_assert(offsetof(mixer_state, bkng) == 4);
static_assert(offsetof(mixer_state, mix) == 8);
static_assert(offsetof(mixer_state, pgm) == 12);
static_assert(offsetof(mixer_state, prv) == 48);
static_assert(offsetof(mixer_state, faders) == 84);
static_assert(offsetof(mixer_state, auto_trans) == 284);
static_assert(offsetof(mixer_state, dsk_trans) == 304);

// The frames taken for one frame; -1 when empty.
struct mixer_work_frames {
    int32_t pgm[3]; // source, with keys (pool), result (pool)
    int32_t prv[3];
    int32_t key[MIXER_KEYS]; // fills of slots 16..19
    int32_t dsk[MIXER_DSKS]; // fills of slots 20..23
    int32_t mult[2];         // graphics (pool), picture (pool)
};
static_assert(sizeof(mixer_work_frames) == 16 * sizeof(int32_t));

struct instance {
    element_base base;
    mixer_connections connections; // guarded by base.lock
    mixer_state state;             // guarded by base.lock

    // What the frame's work reads, copied under base.lock while gathering.
    mixer_connections snap_conn;
    mixer_state snap_state;

    int32_t yuva;
    int32_t stop; // set by the main thread before barrier_in: the workers end
    pthread_t workers[3];
    int32_t workers_started;
    pthread_barrier_t barrier_in;
    pthread_barrier_t barrier_out;
    int32_t barriers_ready;
    int32_t black;
    mixer_work_frames work_frames;
    int32_t pool_short;  // an episode of frames skipped for want of pool frames
    int64_t frame_count; // frames mixed and published

    int64_t amix_acc[MIXER_AMIX_WORDS];
    int16_t amix_out[MIXER_AMIX_WORDS];
    int16_t amix_copy[MIXER_AMIX_WORDS];
    int32_t amix_samples; // sample frames of the frame being mixed

    text_renderer *renderer;
    cuda_pix_scale_ctx *scale[MIXER_SCALERS];
    cudaStream_t stream;
};

extern const element_desc mixer_element;

// Control (mixer_ctl.cpp).
extern const ctl_method mixer_methods[];
// Applies one Act to the state record (the caller holds base.lock).
void mixer_act(mixer_state *s, int target, int idx, int val);
// Every transition duration 0 becomes 25; bus sources are left as stored.
void mixer_fix_loaded(instance *inst);

// The slot of a bus source value: values outside 0..15 name slot 0.
inline int mixer_bus_source(int32_t src) {
    return src >= 0 && src < MIXER_BUS_SOURCES ? src : 0;
}

// Copies the text (up to len bytes or its NUL) into dst, at most max bytes
// cut at a character boundary, and terminates it (dst holds max + 1 bytes).
size_t mixer_copy_text(char *dst, const char *src, size_t len, size_t max);

// Engine (mixer_engine.cpp).
int mixer_setup(void *inst);
int mixer_frame(void *inst);
void mixer_teardown(void *inst);
int release_worker_frames(instance *inst);
// The frame of pin p with one reference for this process: the black frame
// (with a further reference) when nothing can be fetched.
int mixer_fetch(instance *inst, int32_t pin);
// Opacity pair of a fade at counter c of n frames, for full opacity F.
void mixer_fade_pair(int32_t c, int32_t n, uint32_t F, uint32_t *even, uint32_t *odd);
// Advances the running transitions by one frame (the caller holds base.lock).
void mixer_step_transitions(mixer_state *s);
void *worker_pgm_proc(void *inst);
void *worker_prv_proc(void *inst);

// Audio (mixer_audio.cpp).
void *worker_amix_proc(void *inst);
// The audio mix of one frame from the snapshot into amix_out and amix_copy.
void mixer_audio_mix(instance *inst);
// 10^(level / 2000).
double mixer_gain(int32_t level);
// Sample frames of the frame being produced: 48,000 x rate_den / rate_num,
// with the 1,602/1,601 cadence at 30000/1001, at most 2,160.
int mixer_result_samples(const matrix_segment *seg, int64_t frame_number);

// Multiviewer (mixer_multiviewer.cpp).
int mixer_multiviewer(instance *inst, cudaStream_t stream);
// Caption of tile slot j from the snapshot: the title, else the matrix label
// of its pin, else "FAIL"; at most 31 bytes, cut at a character boundary.
void mixer_caption(const instance *inst, int j, char *out, size_t size);
