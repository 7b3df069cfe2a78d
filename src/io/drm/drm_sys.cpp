/*
 * Provides the two tables of device calls and picks one of them for the process. One leads to
 * libdrm and, through thin wrappers, to the system calls; the other leads to the simulated device.
 * Code that calls through the chosen table is the same for both.
 */
#include "io/drm/drm_sys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "common/runtime/logger.h"
#include "drm_sim.h"

namespace {
int sys_open(const char *path, int flags) {
    // The system's open is variadic, so the table needs a wrapper with a fixed signature.
    // O_CLOEXEC keeps the descriptor from passing to programs started with exec.
    return ::open(path, flags | O_CLOEXEC);
}
int sys_close(int fd) {
    return ::close(fd);
}
void *sys_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int sys_munmap(void *addr, size_t length) {
    return ::munmap(addr, length);
}
int sys_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
    return ::poll(fds, nfds, timeout);
}
} // namespace

// Entries are positional and must follow the field order of drm_sys; swapping two of the same type
// would still compile.
const drm_sys drm_sys_libdrm = {
    sys_open,           sys_close,          drmGetVersion,       drmFreeVersion,
    drmModeGetResources, drmModeFreeResources, drmModeGetConnector, drmModeFreeConnector,
    drmModeGetEncoder,  drmModeFreeEncoder, drmModeGetCrtc,      drmModeFreeCrtc,
    drmIoctl,           drmModeAddFB2,      drmModeRmFB,         sys_mmap,
    sys_munmap,         drmModeSetCrtc,     drmModePageFlip,     sys_poll,
    drmHandleEvent,
};

const drm_sys drm_sys_sim = {
    drm_sim_open,           drm_sim_close,             drm_sim_GetVersion,
    drm_sim_FreeVersion,    drm_sim_ModeGetResources,  drm_sim_ModeFreeResources,
    drm_sim_ModeGetConnector, drm_sim_ModeFreeConnector, drm_sim_ModeGetEncoder,
    drm_sim_ModeFreeEncoder, drm_sim_ModeGetCrtc,      drm_sim_ModeFreeCrtc,
    drm_sim_Ioctl,          drm_sim_ModeAddFB2,        drm_sim_ModeRmFB,
    drm_sim_mmap,           drm_sim_munmap,            drm_sim_ModeSetCrtc,
    drm_sim_ModePageFlip,   drm_sim_poll,              drm_sim_HandleEvent,
};

const drm_sys *drm_sys_select(void) {
    const char *dir = getenv("VORLIX_DRM_SIM");
    // An empty value counts as unset.
    if (!dir || !*dir)
        return &drm_sys_libdrm;
    drm_sim_set_dir(dir);
    logger_printf(LOGGER_INFO, "main: simulated DRM devices in %s", dir);
    return &drm_sys_sim;
}
