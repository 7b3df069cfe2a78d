// The record behind a Graphics3D context id.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <cuda.h>
#include <cuda_runtime.h>

#include "common/egl/egl_device.h"
#include "pepper/pp_types.h"

// The read-back ring: one pixel buffer, read, mapped and consumed in turn.
#define PBO_RING_LEN 1

struct graphics3d_ctx {
    int32_t instance; // moves to each new instance (atomic access)
    int32_t id;
    int32_t share_context; // only logged
    int32_t message_loop;  // loop of the SwapBuffers callbacks; 0 the main thread's (atomic)
    EGLDisplay dpy;
    EGLSurface surface;
    EGLContext context;
    EGLint num_devices;
    EGLDeviceEXT *devices;
    EGLint num_configs;
    EGLConfig *configs;
    egl_device_procs procs;
    CUcontext cu_ctx;
    int32_t cu_device; // always 0
    cudaStream_t stream;
    cudaGraphicsResource_t res[PBO_RING_LEN];
    uint32_t pbo[PBO_RING_LEN];
    int32_t i_r; // always 0
    int64_t swap_count;
    pthread_t vsync_thread;
    bool vsync_started;
    pthread_mutex_t mutex;
    bool mutex_made;
    struct PP_CompletionCallback *pending; // waiting callback, none, or the stop marker
};

// The persistent context's id, -1 while there is none.
PP_Resource graphics3d_persistent_id(void);
// How the next context build finds the EGL device entry points (null:
// eglGetProcAddress); for tests that take the devices away.
void graphics3d_set_proc_lookup(egl_device_proc_fn lookup);
