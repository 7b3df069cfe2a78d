// Keyframe sequencer: animations read from keyframe files on a loader
// thread of their own, played one frame per matrix frame and interpolated
// at field rate.
//
// File lines: '@' (absolute) or '+' (relative to the previous keyframe)
// followed by "%d %f,%f,%f,%f,%f": frame, x, y, width, height, opacity in
// percent. Every other line is ignored; the first keyframe is absolute.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "elements/dve/dve_feed.h"

#define SEQUENCER_KEYFRAMES_MAX 1024
#define SEQUENCER_PATH_MAX 4096

struct sequencer_keyframe {
    int32_t frame;
    float x, y, w, h;
    float alpha; // 0..1
};

struct sequencer_animation {
    char path[SEQUENCER_PATH_MAX];
    int32_t count;
    sequencer_keyframe keyframes[SEQUENCER_KEYFRAMES_MAX];
    int32_t playing;
    int32_t position;
    char line[SEQUENCER_PATH_MAX];
};

struct sequencer_loader {
    struct {
        char load_animation[SEQUENCER_PATH_MAX]; // empty: no load pending
        int32_t unload_animation;
    } trig;
    int32_t f_exit;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_t thread;
    sequencer_animation *current;
};

int sequencer_create(sequencer_loader **out);
int sequencer_destroy(sequencer_loader **loader);
int sequencer_trigger_load(sequencer_loader *loader, const char *path);
int sequencer_trigger_unload(sequencer_loader *loader);
int sequencer_set_playing(sequencer_loader *loader, int value);
int sequencer_restart(sequencer_loader *loader);
int sequencer_select_frame(sequencer_loader *loader, int frame);
int sequencer_pop_frame(sequencer_loader *loader, flash_remote_sample *slice);

int sequencer_animation_alloc(sequencer_animation **out, const char *path);
int sequencer_animation_load(sequencer_animation *animation);
int sequencer_animation_free(sequencer_animation **animation);
void sequencer_keyframe_lerp(const sequencer_keyframe *k1, const sequencer_keyframe *k2,
                             flash_remote_field *out, float a, float b);

// Parses the text after a keyframe line's '+' or '@': 0 with the frame
// number as written and the five values (opacity divided by 100), or -22.
int sequencer_keyframe_parse(const char *text, int32_t *frame, sequencer_keyframe *out);

// The sequencer as the Oxtel layer handlers see it (target: the loader).
extern const struct oxtel_layer_ops sequencer_layer_ops;
