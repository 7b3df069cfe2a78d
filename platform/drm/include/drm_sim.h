// A simulated DRM/KMS device for machines without /dev/dri.
//
// Every call mirrors the libdrm (or system) call of the same name, with the
// same arguments, results and errno conventions, so a program reaches either
// through one table of function pointers. The device "/dev/dri/cardN" is
// described by the text file DIR/cardN (DIR set with drm_sim_set_dir), one
// line each:
//
//   driver NAME MAJ.MIN.PATCH
//   crtcs N
//   connector TYPE STATUS MODE...      TYPE: VGA, DVII, HDMIA, ... (or a number)
//                                      STATUS: connected, disconnected, unknown
//                                      MODE: WxH@HZ, WxHi@HZ (interlaced)
//   fail CALL ERRNO [COUNT]            CALL: open, GetResources, GetConnector,
//                                      GetCrtc, CreateDumb, AddFB2, MapDumb,
//                                      mmap, SetCrtc, PageFlip; without COUNT
//                                      every later call fails
//
// Lines appended to DIR/cardN.control take effect within 100 ms: the fail
// lines above, "unplug K" and "plug K" (connector position K, from 0), and
// "dump" (writes what each CRTC shows now to DIR/cardN-<crtc id>.ppm).
// DIR/cardN.log gets one line per mode set, flip, flip completion and
// refusal, and at close "left dumb=D fb=F ebusy=E".
//
// Like a kernel driver: dumb buffers live in memory with a pitch and size and
// are mapped with drm_sim_mmap; every CRTC starts on a console framebuffer of
// its own; each CRTC has a vblank at its mode's refresh; a queued flip
// completes at the next vblank of its CRTC and its event makes the descriptor
// readable (POLLIN only, never POLLOUT); a second flip on a CRTC with one
// pending fails with EBUSY, a flip to an unknown framebuffer with EINVAL.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <xf86drm.h>
#include <xf86drmMode.h>

// Directory holding the device description files.
void drm_sim_set_dir(const char *dir);

int drm_sim_open(const char *path, int flags);
int drm_sim_close(int fd);
drmVersionPtr drm_sim_GetVersion(int fd);
void drm_sim_FreeVersion(drmVersionPtr v);
drmModeResPtr drm_sim_ModeGetResources(int fd);
void drm_sim_ModeFreeResources(drmModeResPtr r);
drmModeConnectorPtr drm_sim_ModeGetConnector(int fd, uint32_t connector_id);
void drm_sim_ModeFreeConnector(drmModeConnectorPtr c);
drmModeEncoderPtr drm_sim_ModeGetEncoder(int fd, uint32_t encoder_id);
void drm_sim_ModeFreeEncoder(drmModeEncoderPtr e);
drmModeCrtcPtr drm_sim_ModeGetCrtc(int fd, uint32_t crtc_id);
void drm_sim_ModeFreeCrtc(drmModeCrtcPtr c);
// DRM_IOCTL_MODE_CREATE_DUMB, _MAP_DUMB and _DESTROY_DUMB; -1 with errno.
int drm_sim_Ioctl(int fd, unsigned long request, void *arg);
int drm_sim_ModeAddFB2(int fd, uint32_t width, uint32_t height, uint32_t pixel_format,
                       const uint32_t bo_handles[4], const uint32_t pitches[4],
                       const uint32_t offsets[4], uint32_t *buf_id, uint32_t flags);
int drm_sim_ModeRmFB(int fd, uint32_t buffer_id);
void *drm_sim_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int drm_sim_munmap(void *addr, size_t length);
int drm_sim_ModeSetCrtc(int fd, uint32_t crtc_id, uint32_t buffer_id, uint32_t x, uint32_t y,
                        uint32_t *connectors, int count, drmModeModeInfoPtr mode);
int drm_sim_ModePageFlip(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t flags,
                         void *user_data);
int drm_sim_poll(struct pollfd *fds, nfds_t nfds, int timeout);
int drm_sim_HandleEvent(int fd, drmEventContextPtr ctx);

// In-process access for tests.

// Applies one control line at once (as if appended to the control file);
// 0, or -22 for a line it does not understand.
int drm_sim_command(int fd, const char *line);

struct drm_sim_stats {
    int dumb = 0;        // dumb buffers alive
    int fb = 0;          // framebuffers added and not removed
    int ebusy = 0;       // flips refused because one was pending
    int flips = 0;       // flips queued
    int completions = 0; // flips completed
    int mode_sets = 0;   // successful SetCrtc calls
};
// Counters of the open device; false for an unknown descriptor.
bool drm_sim_get_stats(int fd, drm_sim_stats *out);

// What a CRTC shows now: its framebuffer id (the console one after a
// restore), the mode size, and the pixels (0x00RRGGBB, mode width x height,
// black outside the framebuffer); false for an unknown descriptor or CRTC.
struct drm_sim_scanout {
    uint32_t fb_id = 0;
    bool console = false;
    int width = 0, height = 0;
    std::string mode_name;
    std::vector<uint32_t> pixels;
};
bool drm_sim_read_crtc(int fd, uint32_t crtc_id, drm_sim_scanout *out);
