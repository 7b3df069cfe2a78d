// Built-in 3D DVE sequences: scenes that show source A (texture 1) and
// source B (texture 2) as textured panels, rendered one frame per matrix
// frame. Slot 33: two angled panels; slots 43, 44 and 46: the cube flip.
#pragma once

#include <pthread.h>

#include <cstdint>

#define DVE_SEQUENCES 128

struct dve_sequence_ops {
    // The scene's length in frames (> 0) or negative (-22 null state
    // pointer, -12 no memory).
    int (*create)(void *instance, int slot, void **state);
    int (*destroy)(void **state);
    void (*render)(void *state, int position);
};

// DVE_SEQUENCES slots, null where no scene is.
extern const dve_sequence_ops *const *const dve_sequences;

struct cube_flip_keyframe {
    int32_t frames;
    float fov_from, fov_to;
    float rot_from, rot_to;
};
extern const cube_flip_keyframe cube_flip_keyframes[];

// The playback record (in the program's instance, guarded by its recursive
// mutex).
struct dve_playback {
    pthread_mutex_t *lock;
    int32_t width, height; // the frame size the scenes draw at
    uint32_t tex_a, tex_b; // the textures of sources A and B
    const dve_sequence_ops *ops;
    void *state;
    int32_t position;
    int32_t length;
    int32_t direction; // +1 forwards, -1 in reverse, 0 frozen
};

// The new length, -34 for a slot outside 0..127, -2 for an empty slot, or
// create's negative result (the loaded sequence stays).
int dve_sequence_load(dve_playback *pb, int slot);
int dve_sequence_run(dve_playback *pb, int direction);
int dve_sequence_unload(dve_playback *pb);
// Renders the current frame into the current GL context and steps; 0.
int dve_sequence_render(dve_playback *pb);
// The camera of the cube flip at position p: field of view and rotation.
void cube_flip_camera(int p, float *fov, float *rot);
