// The display output's DRM side: four CRTC slots, each started with four
// dumb buffers and a mode set, kept showing the newest picture by a chain of
// page flips (one per display refresh), stopped with its previous
// configuration restored; a thread that watches connectors and carries out
// start and stop requests, and a thread that receives the flip events.
//
// The element writes into a running slot under the slot lock only: it moves
// state 3 to 4, takes the lowest buffer whose `use` is 0 (use +1), and after
// writing drops one use of the old head and makes its buffer the head.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "io/drm/drm_sys.h"

#define DRM_OUTPUT_CRTCS 4
#define DRM_OUTPUT_BUFS 4
// Connectors kept in the type and connection tables.
#define DRM_OUTPUT_CONNECTORS 32
#define DRM_OUTPUT_ERROR_MAX 4096

enum {
    DRM_OUTPUT_IDLE = 0,
    DRM_OUTPUT_START_REQUESTED = 1,
    DRM_OUTPUT_RUNNING = 2,
    DRM_OUTPUT_STOP_REQUESTED = 3,
    DRM_OUTPUT_STOPPING = 4,
};

// The persisted settings ("connections", 56 bytes).
struct drm_connections {
    int32_t amend;
    int32_t connector[DRM_OUTPUT_CRTCS]; // connector position + 1; 0 none
    int32_t pin[DRM_OUTPUT_CRTCS];       // v >= 1 output v, v <= 0 input -v
    int32_t reserved;
    int32_t mode[DRM_OUTPUT_CRTCS]; // mode index of the next start
};
static_assert(sizeof(drm_connections) == 56, "connections is a 56-byte file");
static_assert(offsetof(drm_connections, connector) == 4);
static_assert(offsetof(drm_connections, pin) == 20);
static_assert(offsetof(drm_connections, reserved) == 36);
static_assert(offsetof(drm_connections, mode) == 40);

struct drm_output_buf {
    uint32_t fb_id;
    void *map;
    int32_t use; // head role + flip in flight + the element writing
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    uint32_t handle;
    int32_t size;
};

struct drm_output;

struct drm_output_crtc {
    pthread_spinlock_t lock;
    int32_t index;
    int32_t state;
    uint32_t crtc_id;
    int32_t head_buf_idx;
    int32_t last_buf_idx;
    int32_t frame_idx;
    drm_output *instance;
    drm_output_buf bufs[DRM_OUTPUT_BUFS];
    char error[DRM_OUTPUT_ERROR_MAX];
    drmModeModeInfo mode;
    drmModeCrtcPtr saved_crtc;
    uint32_t saved_connector; // the connector driven, for the restore
};

// The driver's fields of the display output's instance.
struct drm_output {
    drmModeResPtr drm_res;
    drmVersionPtr drm_version;
    char drm_path[4096];
    int32_t drm_dev;
    int32_t drm_fd;
    int32_t connector_type[DRM_OUTPUT_CONNECTORS];
    int32_t connector_connection[DRM_OUTPUT_CONNECTORS];
    drm_output_crtc crtcs[DRM_OUTPUT_CRTCS];
    // Links into the element.
    const drm_sys *sys;
    drm_connections *connections;
    const int32_t *stop;
};

// Opens "/dev/dri/card<drm_dev>", reads the version and the resources, dumps
// them and sets up the slots (logged under "main"). 0, or -1 after a logged
// failure (drm_output_release then undoes what was done).
int drm_output_open(drm_output *d);
// The release steps: the version and resources records, the descriptor.
void drm_output_release(drm_output *d);

int drm_output_start(drm_output *d, int slot);
int drm_output_stop(drm_output *d, int slot);
int drm_output_schedue_frame(drm_output_crtc *crtc);
void page_flip_handler(int fd, unsigned int sequence, unsigned int tv_sec, unsigned int tv_usec,
                       void *user_data);
// Thread entries (argument: the drm_output).
void *drm_output_thread(void *instance);
void *drm_flipper_thread(void *instance);
void drm_dump(drm_output *d);
void drm_dump_resources(const drm_sys *sys, int fd, drmModeRes *res);

const char *drm_connection_name(int status);
const char *drm_connector_type_name(int type);
// Connectors kept in the tables: the device's count, at most 32.
int drm_output_connector_count(const drm_output *d);

// The slot lock as a scope guard.
struct drm_slot_lock {
    explicit drm_slot_lock(drm_output_crtc *c) : c_(c) { pthread_spin_lock(&c_->lock); }
    ~drm_slot_lock() { pthread_spin_unlock(&c_->lock); }
    drm_slot_lock(const drm_slot_lock &) = delete;
    drm_slot_lock &operator=(const drm_slot_lock &) = delete;

  private:
    drm_output_crtc *c_;
};

inline void drm_output_amend(drm_output *d) {
    __atomic_add_fetch(&d->connections->amend, 1, __ATOMIC_ACQ_REL);
}
