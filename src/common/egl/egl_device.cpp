/*
 * Looks up the EGL device extension functions and wraps the count-then-fill queries for devices
 * and configs. The function table must be loaded first, since the device queries call through it
 * without a check; config lists need only an initialised display.
 */
#include "common/egl/egl_device.h"

#include <cstdlib>

// The order is tied to the casts in egl_device_procs_load and to the index it returns.
const char *const egl_device_proc_names[3] = {"eglQueryDevicesEXT", "eglQueryDeviceStringEXT",
                                              "eglGetPlatformDisplayEXT"};

int egl_device_procs_load(egl_device_procs *p, egl_device_proc_fn get_proc) {
    void *f[3];
    for (int i = 0; i < 3; i++)
        f[i] = get_proc ? get_proc(egl_device_proc_names[i])
                        : reinterpret_cast<void *>(eglGetProcAddress(egl_device_proc_names[i]));
    // The whole table is stored before anything is reported, so missing entries are null. A result
    // of 1 means the first name was found and the second was not; the third may be missing as
    // well.
    p->eglQueryDevicesEXT = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(f[0]);
    p->eglQueryDeviceStringEXT = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(f[1]);
    p->eglGetPlatformDisplayEXT = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(f[2]);
    for (int i = 0; i < 3; i++)
        if (!f[i])
            return i;
    return -1;
}

int egl_device_list(const egl_device_procs *p, EGLDeviceEXT **devices, EGLint *count) {
    *devices = nullptr;
    EGLint n = 0;
    if (!p->eglQueryDevicesEXT(0, nullptr, &n) || n <= 0) {
        *count = n;
        return -1;
    }
    auto *list = static_cast<EGLDeviceEXT *>(calloc(size_t(n), sizeof(EGLDeviceEXT)));
    EGLint got = 0;
    // The second call may deliver fewer entries than were counted, so got, not n, becomes the
    // count. When the allocation fails, got is still 0.
    if (!list || !p->eglQueryDevicesEXT(n, list, &got) || got <= 0) {
        free(list);
        *count = got;
        return -1;
    }
    *devices = list;
    *count = got;
    return 0;
}

int egl_device_configs(EGLDisplay dpy, const EGLint *attrs, EGLConfig **configs, EGLint *count) {
    *configs = nullptr;
    EGLint n = 0;
    if (!eglChooseConfig(dpy, attrs, nullptr, 0, &n) || n <= 0) {
        *count = n;
        return -1;
    }
    // On success the caller owns this array and frees it; the configs in it are handles that
    // belong to the display.
    auto *list = static_cast<EGLConfig *>(calloc(size_t(n), sizeof(EGLConfig)));
    EGLint got = 0;
    if (!list || !eglChooseConfig(dpy, attrs, list, n, &got) || got <= 0) {
        free(list);
        *count = got;
        return -1;
    }
    *configs = list;
    *count = got;
    return 0;
}

const char *egl_device_drm_file(const egl_device_procs *p, EGLDeviceEXT device) {
    const char *s = p->eglQueryDeviceStringEXT(device, EGL_DRM_DEVICE_FILE_EXT);
    if (!s) {
        // Reading the error resets it, so a later eglGetError does not report this query's failure
        // as its own.
        eglGetError();
        return "NULL";
    }
    return s;
}
