// Offscreen desktop OpenGL on an EGL device display (no window system): a
// pbuffer of the frame size, three textures and three pixel-buffer objects
// registered with CUDA. Once per frame the rendered picture is read back
// into PBO 0, the three PBOs are mapped for the program's CUDA work, and
// PBOs 1 and 2 are uploaded into textures 1 and 2 for the next frame.
#pragma once

#include "common/egl/egl_device.h"

#include <cstdint>

#include <cuda.h>
#include <cuda_runtime.h>

// How the EGL extension entry points are found; tests give their own.
typedef egl_device_proc_fn graphics_3d_proc_fn;

struct graphics_3d {
    int32_t width, height; // the matrix frame size, set before graphics_3d_init
    EGLDisplay dpy;
    EGLSurface pb;
    EGLContext ctx;
    int32_t num_devices;
    EGLDeviceEXT *devices;
    int32_t num_configs;
    EGLConfig *configs;
    egl_device_procs procs;
    CUcontext cu_ctx;
    int32_t cu_device;
    cudaStream_t stream;
    cudaGraphicsResource_t res[3];
    uint32_t pbo[3];
    uint32_t tex[3];
    graphics_3d_proc_fn get_proc; // null: eglGetProcAddress
};

// 0; -79 without one of the three EGL extension entry points; -123 without
// an EGL device; -14 for any later failure (what was made is left for
// graphics_3d_release).
int graphics_3d_init(graphics_3d *g);
// Reads back, maps, calls cb(user, pointers) when all three mapped
// pointers are valid, unmaps and uploads; 0.
int graphics_3d_swap_buffer(graphics_3d *g, void (*cb)(void *user, void *ptrs[3]), void *user);
int graphics_3d_release(graphics_3d *g);
