// The simulated device's records, shared by its description parser and its
// calls.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <xf86drmMode.h>

namespace drm_sim {

using clock = std::chrono::steady_clock;

struct connector {
    uint32_t id = 0;
    uint32_t encoder_id = 0;
    int type = 0;
    int type_id = 1;
    int status = DRM_MODE_CONNECTED;
    std::vector<drmModeModeInfo> modes;
};

struct dumb {
    uint32_t handle = 0;
    uint32_t width = 0, height = 0, pitch = 0;
    uint64_t size = 0;
    uint8_t *mem = nullptr; // shared anonymous mapping, what drm_sim_mmap hands out
    bool destroyed = false;
    int maps = 0;
};

struct framebuffer {
    uint32_t id = 0;
    uint32_t width = 0, height = 0, pitch = 0;
    uint32_t handle = 0; // dumb handle; 0 for a console framebuffer
    bool console = false;
    std::vector<uint8_t> console_mem; // pixels of a console framebuffer
};

struct flip_event {
    void *user_data = nullptr;
    unsigned sequence = 0;
    unsigned tv_sec = 0, tv_usec = 0;
};

struct crtc {
    uint32_t id = 0;
    uint32_t console_fb = 0;
    drmModeModeInfo console_mode{};
    uint32_t fb = 0; // framebuffer scanned out now
    uint32_t x = 0, y = 0;
    drmModeModeInfo mode{};
    bool mode_valid = false;
    uint32_t connector = 0;
    // The flip waiting for the next vblank.
    bool pending = false;
    uint32_t pending_fb = 0;
    void *pending_data = nullptr;
    unsigned sequence = 0;
    clock::time_point next_vblank;
};

struct fail_rule {
    int err = 0;
    int count = -1; // calls still to fail; -1 every call
};

struct device {
    int card = 0;
    std::string dir, base; // DIR and DIR/cardN
    std::string driver = "vorlixsim";
    int major = 1, minor = 0, patch = 0;
    std::vector<connector> connectors;
    std::vector<crtc> crtcs;
    std::map<uint32_t, dumb> dumbs;
    std::map<uint32_t, framebuffer> fbs;
    std::map<std::string, fail_rule> fails;
    std::vector<flip_event> events;
    uint32_t next_handle = 1;
    uint32_t next_fb = 100;
    int ebusy = 0, flips = 0, completions = 0, mode_sets = 0;
    int read_fd = -1, write_fd = -1; // the descriptor handed out is read_fd
    FILE *log = nullptr;
    off_t control_offset = 0;
    bool closing = false;
    std::thread vblank;
    std::mutex m;
    std::condition_variable cv;
};

// Connector type number of a name of the connector-type table (or a number);
// -1 when unknown.
int connector_type_of(const std::string &name);
// One mode from "WxH@HZ" or "WxHi@HZ"; false when it does not parse.
bool parse_mode(const std::string &text, drmModeModeInfo *out);
// Reads DIR/cardN into dev (connectors, CRTCs, fail rules); false when the
// file is missing.
bool load_description(device *dev);
// Applies one "fail", "unplug", "plug" or "dump" line; false when unknown.
// Called with dev->m held.
bool apply_line(device *dev, const std::string &line);
// Writes DIR/cardN-<id>.ppm for every CRTC (dev->m held).
void dump_crtcs(device *dev);
// Appends one line to DIR/cardN.log (dev->m held).
void log_line(device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// 0, or the errno the next call of that name must fail with (dev->m held).
int take_failure(device *dev, const char *call);
// What a CRTC shows as 0x00RRGGBB pixels (dev->m held).
void scanout_pixels(device *dev, const crtc &c, std::vector<uint32_t> *pixels, int *w, int *h);

} // namespace drm_sim
