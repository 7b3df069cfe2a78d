// Headless EGL without a window system: the device-platform entry points and
// the two-step queries (count, then list) of devices and configs.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>

// How the EGL extension entry points are found (eglGetProcAddress, or a
// test's own).
typedef void *(*egl_device_proc_fn)(const char *name);

struct egl_device_procs {
    PFNEGLQUERYDEVICESEXTPROC eglQueryDevicesEXT;
    PFNEGLQUERYDEVICESTRINGEXTPROC eglQueryDeviceStringEXT;
    PFNEGLGETPLATFORMDISPLAYEXTPROC eglGetPlatformDisplayEXT;
};

// The names looked up by egl_device_procs_load, in its order.
extern const char *const egl_device_proc_names[3];

// Looks up the three device-platform entry points through get_proc (null:
// eglGetProcAddress); the index of the first one missing, or -1 when all
// three were found.
int egl_device_procs_load(egl_device_procs *p, egl_device_proc_fn get_proc);

// The EGL devices: counts them, allocates the list (free() it) and fills it.
// 0 with *devices and *count set; -1 when a query fails or finds none, with
// *count the number the failing step reported and *devices null.
int egl_device_list(const egl_device_procs *p, EGLDeviceEXT **devices, EGLint *count);

// The configs of dpy matching attrs, the same way; -1 when a query fails or
// finds none.
int egl_device_configs(EGLDisplay dpy, const EGLint *attrs, EGLConfig **configs, EGLint *count);

// The DRM device file of a device, or "NULL"; clears the EGL error a device
// without one leaves behind.
const char *egl_device_drm_file(const egl_device_procs *p, EGLDeviceEXT device);
