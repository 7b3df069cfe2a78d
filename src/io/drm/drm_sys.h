// Every device call of the display output goes through one table: libdrm
// and the kernel for a real card, or the simulated device (VORLIX_DRM_SIM=DIR)
// on a machine without /dev/dri. The calls keep libdrm's signatures, records
// and errno conventions.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <xf86drm.h>
#include <xf86drmMode.h>

struct drm_sys {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    drmVersionPtr (*GetVersion)(int fd);
    void (*FreeVersion)(drmVersionPtr v);
    drmModeResPtr (*ModeGetResources)(int fd);
    void (*ModeFreeResources)(drmModeResPtr r);
    drmModeConnectorPtr (*ModeGetConnector)(int fd, uint32_t connector_id);
    void (*ModeFreeConnector)(drmModeConnectorPtr c);
    drmModeEncoderPtr (*ModeGetEncoder)(int fd, uint32_t encoder_id);
    void (*ModeFreeEncoder)(drmModeEncoderPtr e);
    drmModeCrtcPtr (*ModeGetCrtc)(int fd, uint32_t crtc_id);
    void (*ModeFreeCrtc)(drmModeCrtcPtr c);
    int (*Ioctl)(int fd, unsigned long request, void *arg);
    int (*ModeAddFB2)(int fd, uint32_t width, uint32_t height, uint32_t pixel_format,
                      const uint32_t bo_handles[4], const uint32_t pitches[4],
                      const uint32_t offsets[4], uint32_t *buf_id, uint32_t flags);
    int (*ModeRmFB)(int fd, uint32_t buffer_id);
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t length);
    int (*ModeSetCrtc)(int fd, uint32_t crtc_id, uint32_t buffer_id, uint32_t x, uint32_t y,
                       uint32_t *connectors, int count, drmModeModeInfoPtr mode);
    int (*ModePageFlip)(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t flags,
                        void *user_data);
    int (*poll)(struct pollfd *fds, nfds_t nfds, int timeout);
    int (*HandleEvent)(int fd, drmEventContextPtr ctx);
};

// libdrm and the kernel.
extern const drm_sys drm_sys_libdrm;
// The simulated device of platform/drm.
extern const drm_sys drm_sys_sim;

// The table for this process: the simulated device on the directory named
// by VORLIX_DRM_SIM when it is set (logged), else libdrm.
const drm_sys *drm_sys_select(void);
