/*
 * Draws the built-in 3D scenes with fixed-function OpenGL and keeps track of which one is playing
 * and at what position. A slot number picks a set of operations from a compile-time table; loading
 * creates the scene's state and swaps it into the playback record, running sets direction and
 * start, and each render draws the current position and then steps it. The scene state points back
 * to the playback record, so sizes and textures are read afresh at each draw. The record's mutex
 * must be recursive, because loading unloads the old scene while holding it.
 */
#include "elements/dve3d/sequences.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include <cstdlib>

namespace {

// Holds the mutex until the end of the scope, early returns included. Copying is deleted because a
// second destructor would unlock twice.
struct guard {
    explicit guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~guard() { pthread_mutex_unlock(m_); }
    guard(const guard &) = delete;
    guard &operator=(const guard &) = delete;
    pthread_mutex_t *m_;
};

// A W x H quad centred on its origin with the whole texture.
void panel(int W, int H, unsigned tex) {
    const float hw = float(W / 2), hh = float(H / 2);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, tex);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex3f(-hw, -hh, 0);
    glTexCoord2f(1, 0);
    glVertex3f(hw, -hh, 0);
    glTexCoord2f(1, 1);
    glVertex3f(hw, hh, 0);
    glTexCoord2f(0, 1);
    glVertex3f(-hw, hh, 0);
    glEnd();
    glBindTexture(GL_TEXTURE_2D, 0);
    glDisable(GL_TEXTURE_2D);
}

// Viewport, projection, a reset model-view, cleared buffers, the scene at
// distance H.
void scene_begin(int W, int H, float fov) {
    glViewport(0, 0, W, H);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(fov, double(W) / double(H), 0.1, 100000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Each half is an integer division, so H = 1081 gives a distance of 1080. At a field of view
    // of 90 degrees a panel H / 2 nearer than this point exactly fills the picture height.
    glTranslatef(0, 0, float(-(H / 2) - (H / 2)));
}

struct scene_state {
    const dve_playback *pb;
    const cube_flip_keyframe *keys;
};

int scene_create(void *instance, void **state, const cube_flip_keyframe *keys) {
    if (!state)
        return -22;
    auto *s = static_cast<scene_state *>(calloc(1, sizeof(scene_state)));
    if (!s)
        return -12;
    s->pb = static_cast<const dve_playback *>(instance);
    s->keys = keys;
    *state = s;
    if (!keys)
        return 1;
    int len = 0;
    // The entry with a frame count of -1 ends the sum; the cube flip comes to 25 + 25 + 25 = 75.
    for (const cube_flip_keyframe *k = keys; k->frames > 0; k++)
        len += k->frames;
    return len;
}

int cube_create(void *instance, int, void **state) {
    return scene_create(instance, state, cube_flip_keyframes);
}
int panels_create(void *instance, int, void **state) {
    return scene_create(instance, state, nullptr);
}

int scene_destroy(void **state) {
    if (!state || !*state)
        return -22;
    free(*state);
    *state = nullptr;
    return 0;
}

void cube_render(void *state, int p) {
    auto *s = static_cast<scene_state *>(state);
    const int W = s->pb->width, H = s->pb->height;
    float fov = 0, rot = 0;
    cube_flip_camera(p, &fov, &rot);
    scene_begin(W, H, fov);
    // Turns both panels together. At 0 degrees A faces the viewer; at -90 degrees B, the bottom
    // face, has swung up to the front with its picture upright.
    glRotatef(rot, 1, 0, 0);
    glPushMatrix();
    glTranslatef(0, float(-(H / 2)), 0);
    glRotatef(90, 1, 0, 0);
    panel(W, H, s->pb->tex_b);
    glPopMatrix();
    glPushMatrix();
    glTranslatef(0, 0, float(H / 2));
    panel(W, H, s->pb->tex_a);
    glPopMatrix();
}

void panels_render(void *state, int) {
    auto *s = static_cast<scene_state *>(state);
    const int W = s->pb->width, H = s->pb->height;
    scene_begin(W, H, 90.0f);
    glRotatef(-20, 1, 0, 0);
    glPushMatrix();
    // Multiplies before dividing: H = 1080 gives -720.
    glTranslatef(float(W / 2), float((-2 * H) / 3), float(-(H / 2)));
    glRotatef(-20, 0, 1, 0);
    panel(W, H, s->pb->tex_b);
    glPopMatrix();
    glPushMatrix();
    glTranslatef(float(-(W / 2)), float((-2 * H) / 3), float(-(H / 2)));
    glRotatef(20, 0, 1, 0);
    panel(W, H, s->pb->tex_a);
    glPopMatrix();
}

const dve_sequence_ops cube_flip_ops = {cube_create, scene_destroy, cube_render};
const dve_sequence_ops panels_ops = {panels_create, scene_destroy, panels_render};

} // namespace

// Each segment starts at the values where the previous one ends, so the camera does not jump. The
// last entry only ends the list.
const cube_flip_keyframe cube_flip_keyframes[] = {
    {25, 90, 40, 0, 0},
    {25, 40, 60, 0, -90},
    {25, 60, 90, -90, -90},
    {-1, 0, 0, 0, 0},
};

namespace {
struct sequence_table {
    const dve_sequence_ops *slots[DVE_SEQUENCES];
};
constexpr sequence_table make_table() {
    // Value initialisation leaves the slots not set below null, which dve_sequence_load answers
    // with -2.
    sequence_table t{};
    t.slots[33] = &panels_ops;
    t.slots[43] = &cube_flip_ops;
    t.slots[44] = &cube_flip_ops;
    t.slots[46] = &cube_flip_ops;
    return t;
}
constexpr sequence_table kSequences = make_table();
} // namespace

const dve_sequence_ops *const *const dve_sequences = kSequences.slots;

void cube_flip_camera(int p, float *fov, float *rot) {
    const cube_flip_keyframe *k = cube_flip_keyframes;
    // Stays on the last real segment when p runs past the end. For p = 30 the first segment is
    // used up and p becomes 5 in the second: field of view 40 + 5 * 20 / 25 = 44, rotation 5 * -90
    // / 25 = -18.
    while (k[1].frames > 0 && p >= k->frames) {
        p -= k->frames;
        k++;
    }
    *fov = float(p) * (k->fov_to - k->fov_from) / float(k->frames) + k->fov_from;
    *rot = float(p) * (k->rot_to - k->rot_from) / float(k->frames) + k->rot_from;
}

int dve_sequence_load(dve_playback *pb, int slot) {
    if (slot < 0 || slot >= DVE_SEQUENCES)
        return -34;
    const dve_sequence_ops *ops = dve_sequences[slot];
    if (!ops)
        return -2;
    void *state = nullptr;
    // Created before the old scene is touched, so a failure leaves that one playing.
    const int len = ops->create(pb, slot, &state);
    if (len < 0)
        return len;
    guard g(pb->lock);
    dve_sequence_unload(pb); // recursive mutex
    pb->ops = ops;
    pb->state = state;
    pb->length = len;
    pb->direction = 0;
    pb->position = 0;
    return len;
}

int dve_sequence_run(dve_playback *pb, int direction) {
    guard g(pb->lock);
    if (direction < 0) {
        pb->direction = -1;
        pb->position = pb->length - 1;
    } else if (direction == 0) {
        pb->direction = 0;
    } else {
        pb->direction = 1;
        pb->position = 0;
    }
    return 0;
}

// Detaches the scene under the lock before destroying it, so a later render finds no operations
// and returns without drawing.
int dve_sequence_unload(dve_playback *pb) {
    const dve_sequence_ops *ops;
    void *state;
    {
        guard g(pb->lock);
        ops = pb->ops;
        state = pb->state;
        pb->ops = nullptr;
        pb->state = nullptr;
    }
    return ops ? ops->destroy(&state) : 0;
}

int dve_sequence_render(dve_playback *pb) {
    guard g(pb->lock);
    if (!pb->ops)
        return 0;
    // Draws before stepping, so the start position set by dve_sequence_run is itself shown.
    pb->ops->render(pb->state, pb->position);
    if (pb->direction != 0) {
        int p = pb->position + pb->direction;
        // Holds the end frame instead of wrapping: at length 75, position 74 going forwards stays
        // 74, and 0 in reverse stays 0.
        p = p < 0 ? 0 : p > pb->length - 1 ? pb->length - 1 : p;
        pb->position = p;
    }
    return 0;
}
