/*
 * Drives the display slots of one DRM device. The output thread carries out requested starts and
 * stops, while page flips run on the flipper thread, each completion event queuing the next flip
 * as long as the slot has a head. Slot state, head index and buffer counts are shared under the
 * slot lock. A buffer is counted once as head and once for a queued flip, which lets a stop wait
 * until its buffers are unused. Open must come before the threads start, and release after they
 * have ended.
 */
#include "io/drm/drm_output.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <drm_fourcc.h>

#include "common/runtime/logger.h"
#include "common/runtime/utils.h"

namespace {

bool stopping(const drm_output *d) {
    return d->stop && __atomic_load_n(d->stop, __ATOMIC_ACQUIRE) != 0;
}

int slot_state(drm_output_crtc *c) {
    drm_slot_lock l(c);
    return c->state;
}

// Takes no lock, so it can be called while the slot lock is held, as drm_output_schedue_frame
// does. Text too long for the field is cut and still terminated.
void set_error(drm_output_crtc *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_error(drm_output_crtc *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->error, sizeof c->error, fmt, ap);
    va_end(ap);
}

// Unmaps, removes and destroys the buffers that exist; counts cleared.
void release_buffers(drm_output *d, drm_output_crtc *c) {
    // Each resource is tested on its own, so a buffer that create_buffer left half made is undone
    // as far as it got. The reset at the end leaves nothing for a second call to release.
    const drm_sys *sys = d->sys;
    for (drm_output_buf &b : c->bufs) {
        // The size is stored as a signed 32-bit number, so it goes back through uint32_t:
        // 3000000000 is held as -1294967296, and widening that directly would give a huge length.
        if (b.map)
            sys->munmap(b.map, size_t(uint32_t(b.size)));
        if (b.fb_id)
            sys->ModeRmFB(d->drm_fd, b.fb_id);
        if (b.handle) {
            drm_mode_destroy_dumb destroy{};
            destroy.handle = b.handle;
            sys->Ioctl(d->drm_fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
        }
        b = drm_output_buf{};
    }
}

// Creates, registers and maps buffer b; false after the logged failure, with
// the slot's error text set.
bool create_buffer(drm_output *d, drm_output_crtc *c, drm_output_buf *b) {
    static const char *fn = "drm_output_start";
    const drm_sys *sys = d->sys;
    b->width = c->mode.hdisplay;
    b->height = c->mode.vdisplay;
    // The driver fills in handle, pitch and size. A 1920 by 1080 mode at 32 bits needs at least
    // 7680 bytes a row and 8294400 in all, but rows may be padded, so the returned pitch is what
    // counts.
    drm_mode_create_dumb create{};
    create.height = b->height;
    create.width = b->width;
    create.bpp = 32;
    if (sys->Ioctl(d->drm_fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) < 0) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "%s: DRM_IOCTL_MODE_CREATE_DUMB failed, r=%d (%s)", fn, e,
                      strerror(e));
        set_error(c, "DRM_IOCTL_MODE_CREATE_DUMB for crtc #%d failed", c->index);
        return false;
    }
    b->size = int32_t(create.size);
    b->handle = create.handle;
    b->pitch = create.pitch;
    uint32_t handles[4] = {b->handle, 0, 0, 0};
    uint32_t pitches[4] = {b->pitch, 0, 0, 0};
    uint32_t offsets[4] = {0, 0, 0, 0};
    if (sys->ModeAddFB2(d->drm_fd, b->width, b->height, DRM_FORMAT_XRGB8888, handles, pitches,
                        offsets, &b->fb_id, 0) < 0) {
        int e = errno;
        b->fb_id = 0;
        logger_printf(LOGGER_ERROR, "%s: drmModeAddFB2 failed, r=%d (%s)", fn, e, strerror(e));
        set_error(c, "drmModeAddFB2 for crtc #%d failed", c->index);
        return false;
    }
    // This ioctl maps nothing itself; it returns the offset at which mmap on the device descriptor
    // reaches the buffer.
    drm_mode_map_dumb map{};
    map.handle = b->handle;
    if (sys->Ioctl(d->drm_fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "%s: DRM_IOCTL_MODE_MAP_DUMB failed, r=%d (%s)", fn, e,
                      strerror(e));
        set_error(c, "DRM_IOCTL_MODE_MAP_DUMB for crtc #%d failed", c->index);
        return false;
    }
    void *p = sys->mmap(nullptr, size_t(uint32_t(b->size)), PROT_READ | PROT_WRITE, MAP_SHARED,
                        d->drm_fd, off_t(map.offset));
    if (p == MAP_FAILED) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "%s: mmap failed, r=%d (%s)", fn, e, strerror(e));
        set_error(c, "mmap for crtc #%d failed", c->index);
        return false;
    }
    b->map = p;
    return true;
}

// Ends a start that failed before the mode set, when there is no earlier picture to restore. The
// buffers go first, outside the lock, so a slot seen as idle no longer owns them.
void start_failed(drm_output *d, drm_output_crtc *c, const char *error) {
    release_buffers(d, c);
    drm_slot_lock l(c);
    // Callers pass the slot's own text, and strlcpy must not copy a string onto itself, so that
    // case is skipped.
    if (error != c->error)
        strlcpy(c->error, error, sizeof c->error);
    c->state = DRM_OUTPUT_IDLE;
    drm_output_amend(d);
}

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

const char *drm_connection_name(int status) {
    switch (status) {
    case 1:
        return "CONNECTED";
    case 2:
        return "N/C";
    default:
        return "UNKNOWN";
    }
}

const char *drm_connector_type_name(int type) {
    // Indexed by the DRM connector type number, so the order is fixed: 11 gives HDMIA, 14 gives
    // eDP, and 15 or more falls outside the table.
    static const char *const names[] = {
        "unknown connector", "VGA",    "DVII",        "DVID",  "DVIA",
        "Composite",         "S-VIDEO", "LVDS",       "Component", "9PinDIN",
        "DisplayPort",       "HDMIA",  "HDMIB",       "TV",    "eDP"};
    if (type < 0 || type >= int(sizeof names / sizeof names[0]))
        return "Undefined";
    return names[type];
}

// Keeps loops within the per-connector arrays, and gives 0 when there is no resource list.
int drm_output_connector_count(const drm_output *d) {
    if (!d->drm_res)
        return 0;
    int n = d->drm_res->count_connectors;
    return n < DRM_OUTPUT_CONNECTORS ? n : DRM_OUTPUT_CONNECTORS;
}

// On failure returns -1 and leaves what was opened for drm_output_release, which drm_early_setup
// then calls. A missing version is only logged; missing resources end the open before the slot
// locks are initialised.
int drm_output_open(drm_output *d) {
    static const char *fn = "main";
    const drm_sys *sys = d->sys;
    d->drm_fd = -1;
    snprintf(d->drm_path, sizeof d->drm_path, "/dev/dri/card%d", d->drm_dev);
    d->drm_fd = sys->open(d->drm_path, O_RDWR);
    if (d->drm_fd < 0) {
        logger_printf(LOGGER_ERROR, "%s: Failed to open [%s]", fn, d->drm_path);
        return -1;
    }
    d->drm_version = sys->GetVersion(d->drm_fd);
    if (!d->drm_version) {
        logger_printf(LOGGER_ERROR, "%s: drmGetVersion failed", fn);
    } else {
        logger_printf(LOGGER_INFO, "%s: Opened DRM device %s: driver %s version %d.%d.%d.", fn,
                      d->drm_path, d->drm_version->name, d->drm_version->version_major,
                      d->drm_version->version_minor, d->drm_version->version_patchlevel);
    }
    d->drm_res = sys->ModeGetResources(d->drm_fd);
    if (!d->drm_res) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "%s: Error: can't get drm resources. r=%d (%s)", fn, e,
                      strerror(e));
        // Nothing is dumped or set up from missing resources.
        return -1;
    }
    drm_dump(d);
    int connectors = drm_output_connector_count(d);
    if (d->drm_res->count_connectors > DRM_OUTPUT_CONNECTORS)
        logger_printf(LOGGER_ERROR, "%s: %d connectors, only the first %d are used", fn,
                      d->drm_res->count_connectors, DRM_OUTPUT_CONNECTORS);
    for (int i = 0; i < connectors; i++) {
        drmModeConnectorPtr c = sys->ModeGetConnector(d->drm_fd, d->drm_res->connectors[i]);
        d->connector_type[i] = c ? int32_t(c->connector_type) : 0;
        if (c)
            sys->ModeFreeConnector(c);
    }
    for (int s = 0; s < DRM_OUTPUT_CRTCS; s++) {
        drm_output_crtc *c = &d->crtcs[s];
        c->index = s;
        c->instance = d;
        // On a card with two CRTCs, slots 0 and 1 get an id and later ones get 0, which
        // drm_output_start refuses.
        c->crtc_id = s < d->drm_res->count_crtcs ? d->drm_res->crtcs[s] : 0;
        c->head_buf_idx = c->last_buf_idx = -22;
        c->frame_idx = -22;
        pthread_spin_init(&c->lock, PTHREAD_PROCESS_PRIVATE);
    }
    return 0;
}

// Pointers are cleared and the descriptor is set to -1 after release, so this can follow a
// half-finished open and can run twice.
void drm_output_release(drm_output *d) {
    static const char *fn = "main";
    const drm_sys *sys = d->sys;
    logger_printf(LOGGER_INFO, "%s: releasing DRM", fn);
    if (d->drm_version)
        sys->FreeVersion(d->drm_version);
    d->drm_version = nullptr;
    if (d->drm_res)
        sys->ModeFreeResources(d->drm_res);
    d->drm_res = nullptr;
    logger_printf(LOGGER_INFO, "%s: closing DRM handle", fn);
    if (d->drm_fd > 0)
        sys->close(d->drm_fd);
    d->drm_fd = -1;
}

// Called by the output thread for a slot in START_REQUESTED. Every path leaves that state, which
// ends the caller's search loop: idle with -14 on an early failure, STOPPING when the mode set
// fails, otherwise RUNNING.
int drm_output_start(drm_output *d, int slot) {
    static const char *fn = "drm_output_start";
    const drm_sys *sys = d->sys;
    drm_output_crtc *c = &d->crtcs[slot];
    drm_connections *conn = d->connections;

    // 1.
    {
        drm_slot_lock l(c);
        c->error[0] = 0;
        drm_output_amend(d);
    }

    // 2. The connector.
    int32_t connector = conn->connector[slot];
    if (connector == 0) {
        set_error(c, "No connecter specified for crtc #%d", slot);
        start_failed(d, c, c->error);
        return -14;
    }
    // Connector numbers count from 1 so that 0 can mean none: 3 becomes index 2 in the card's
    // list.
    int k = connector - 1;
    if (k < 0 || k >= d->drm_res->count_connectors) {
        set_error(c, "Connecter specified for crtc #%d is out of range", slot);
        start_failed(d, c, c->error);
        return -14;
    }
    // Without a CRTC of its own the slot has nothing to drive or restore.
    if (c->crtc_id == 0) {
        set_error(c, "No CRTC available for crtc #%d", slot);
        start_failed(d, c, c->error);
        return -14;
    }
    drmModeConnectorPtr info = sys->ModeGetConnector(d->drm_fd, d->drm_res->connectors[k]);
    if (!info) {
        set_error(c, "Failed to get information about connector[%d] for crtc #%d", k, slot);
        start_failed(d, c, c->error);
        return -14;
    }
    if (info->connection != 1) {
        set_error(c, "Connector[%d] for crtc #%d not connected", k, slot);
        sys->ModeFreeConnector(info);
        start_failed(d, c, c->error);
        return -14;
    }
    if (info->count_modes <= 0) {
        set_error(c, "Connector[%d] for crtc #%d has no modes available", k, slot);
        sys->ModeFreeConnector(info);
        start_failed(d, c, c->error);
        return -14;
    }

    // 3. The mode.
    int m = conn->mode[slot];
    // An unusable mode number falls back to the connector's first mode instead of failing: with 5
    // modes, 7 becomes 0. The mode is copied because info is freed before the slot is done with
    // it.
    if (m < 0 || m >= info->count_modes)
        m = 0;
    c->mode = info->modes[m];
    logger_printf(LOGGER_INFO, "%s: crtc[%d] will try mode [%d]=%s@%d", fn, slot, m, c->mode.name,
                  int(c->mode.vrefresh));

    // 4. The buffers.
    for (drm_output_buf &b : c->bufs) {
        if (!create_buffer(d, c, &b)) {
            sys->ModeFreeConnector(info);
            start_failed(d, c, c->error);
            return -14;
        }
    }

    // 5. The configuration a stop restores; a start that cannot read it
    // fails before the mode set.
    c->saved_crtc = sys->ModeGetCrtc(d->drm_fd, c->crtc_id);
    if (!c->saved_crtc) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "%s: drmModeGetCrtc[%d] failed, r=%d (%s)", fn, slot, e,
                      strerror(e));
        set_error(c, "drmModeGetCrtc for crtc #%d failed", slot);
        sys->ModeFreeConnector(info);
        start_failed(d, c, c->error);
        return -14;
    }
    c->saved_connector = info->connector_id;

    // 6. The mode set.
    uint32_t connector_id = info->connector_id;
    if (sys->ModeSetCrtc(d->drm_fd, c->crtc_id, c->bufs[0].fb_id, 0, 0, &connector_id, 1,
                         &c->mode) != 0) {
        // By now a saved configuration and buffers exist, so the slot goes to STOPPING and not
        // through start_failed. The output thread's next pass runs drm_output_stop, which restores
        // the one and frees the other. The return is 0 although nothing is running.
        logger_printf(LOGGER_ERROR, "%s: drmModeSetCrtc[%d] failed", fn, slot);
        {
            drm_slot_lock l(c);
            set_error(c, "drmModeSetCrtc[%d] failed", slot);
            c->state = DRM_OUTPUT_STOPPING;
            drm_output_amend(d);
        }
        sys->ModeFreeConnector(info);
        return 0;
    }

    // 7. Running: buffer 0, shown by the mode set, is the head.
    {
        // State, head and count change in one locked step. drm_frame looks for a zero count as
        // soon as the slot is running, so it must not see buffer 0 uncounted while that is on
        // screen.
        drm_slot_lock l(c);
        c->error[0] = 0;
        c->state = DRM_OUTPUT_RUNNING;
        drm_output_amend(d);
        c->head_buf_idx = 0;
        c->bufs[0].use++;
        c->last_buf_idx = -2;
    }
    logger_printf(LOGGER_INFO, "%s: Crtc[%d] started", fn, slot);
    // Called with the lock dropped, since it takes the lock itself. This first flip targets buffer
    // 0 again, bringing its count to 2, and its completion event starts the chain in
    // page_flip_handler.
    drm_output_schedue_frame(c);
    sys->ModeFreeConnector(info);
    return 0;
}

// Returns -11 while a buffer is still counted and leaves the state at STOPPING, so the output
// thread calls it again until the buffers are free.
int drm_output_stop(drm_output *d, int slot) {
    static const char *fn = "drm_output_stop";
    const drm_sys *sys = d->sys;
    drm_output_crtc *c = &d->crtcs[slot];
    logger_printf(LOGGER_INFO, "%s: entering[%d]", fn, slot);
    int busy = 0;
    {
        drm_slot_lock l(c);
        // The head index turns negative together with the drop of its count, so a retry does not
        // drop it twice. This also ends the flip chain: the next completion event finds no head
        // and queues nothing. If head 1 is also in flight, its count goes from 2 to 1 here and to
        // 0 at that event.
        if (c->head_buf_idx >= 0) {
            c->bufs[c->head_buf_idx].use--;
            c->head_buf_idx = -2;
        }
        for (const drm_output_buf &b : c->bufs)
            if (b.use != 0)
                busy++;
    }
    if (busy > 0) {
        logger_printf(LOGGER_ERROR, "%s: busy[%d], c=%d", fn, slot, busy);
        sleep_ms(100);
        return -11;
    }
    // The old configuration goes back before the buffers are released, because removing a
    // framebuffer that is on screen makes the kernel switch the CRTC off. A failed restore is
    // logged and the stop still completes.
    if (c->saved_crtc) {
        drmModeCrtcPtr s = c->saved_crtc;
        uint32_t connector_id = c->saved_connector;
        int r = sys->ModeSetCrtc(d->drm_fd, s->crtc_id, s->buffer_id, s->x, s->y, &connector_id,
                                 1, &s->mode);
        if (r != 0) {
            int e = errno;
            logger_printf(LOGGER_ERROR, "%s: drmModeSetCrtc return %d", fn, r);
            logger_printf(LOGGER_ERROR,
                          "%s: restoring with drmModeSetCrtc[%d](fd=%d, crtc_id=%d, "
                          "buffer_id=%d, x=%d, y=%d, c=%d) failed, r=%d (%s)",
                          fn, slot, d->drm_fd, int(s->crtc_id), int(s->buffer_id), int(s->x),
                          int(s->y), int(connector_id), e, strerror(e));
        }
        sys->ModeFreeCrtc(s);
        c->saved_crtc = nullptr;
    }
    release_buffers(d, c);
    {
        drm_slot_lock l(c);
        c->state = DRM_OUTPUT_IDLE;
        drm_output_amend(d);
    }
    logger_printf(LOGGER_INFO, "%s: exiting[%d]", fn, slot);
    return 0;
}

// Queues a flip to the current head, whether or not it changed since the last one.
// drm_output_start calls it for the first flip and page_flip_handler for the following ones, both
// without the slot lock.
int drm_output_schedue_frame(drm_output_crtc *c) {
    drm_output *d = c->instance;
    int h;
    {
        drm_slot_lock l(c);
        h = c->head_buf_idx;
        if (h >= 0 && h < DRM_OUTPUT_BUFS) {
            // Counted before the flip is requested, because the event can reach the flipper thread
            // before ModePageFlip returns, and the handler drops the count of last_buf_idx.
            c->bufs[h].use++;
            c->last_buf_idx = h;
        }
    }
    if (h < 0 || h >= DRM_OUTPUT_BUFS) {
        logger_printf(LOGGER_ERROR, "%s:%d head_buf_idx [%d] is invalid (%d)", __func__,
                      __LINE__, c->index, h);
        return -2;
    }
    // The slot pointer comes back as the handler's user_data, so the slot must outlive the flip.
    if (d->sys->ModePageFlip(d->drm_fd, c->crtc_id, c->bufs[h].fb_id, DRM_MODE_PAGE_FLIP_EVENT,
                             c) == 0)
        return 0;
    int e = errno;
    logger_printf(LOGGER_ERROR, "%s:%d drmModePageFlip[%d] failed, r=%d (%s)", __func__,
                  __LINE__, c->index, e, strerror(e));
    {
        drm_slot_lock l(c);
        // No event comes for a refused flip, so its count is taken back here. The chain is broken
        // as well, which is why a running slot asks to be stopped; drm_frame moves that request on
        // to STOPPING.
        if (c->last_buf_idx >= 0 && c->last_buf_idx < DRM_OUTPUT_BUFS)
            c->bufs[c->last_buf_idx].use--;
        c->last_buf_idx = -22;
        // Only a running slot is moved: one already stopping keeps its way
        // to idle, so shutdown never waits on a slot nobody moves.
        if (c->state == DRM_OUTPUT_RUNNING)
            c->state = DRM_OUTPUT_STOP_REQUESTED;
        set_error(c, "drmModePageFlip[%d] failed, r=%d (%s)", c->index, e, strerror(e));
        drm_output_amend(d);
    }
    return -e;
}

void page_flip_handler(int, unsigned int, unsigned int, unsigned int, void *user_data) {
    auto *c = static_cast<drm_output_crtc *>(user_data);
    int last;
    bool valid;
    {
        // The finished flip's count has to go before drm_output_schedue_frame overwrites
        // last_buf_idx. With an unchanged head 0 in flight, its count goes from 2 to 1 here and
        // back to 2 for the next flip.
        drm_slot_lock l(c);
        last = c->last_buf_idx;
        valid = last >= 0 && last < DRM_OUTPUT_BUFS;
        if (valid)
            c->bufs[last].use--;
    }
    if (!valid)
        logger_printf(LOGGER_ERROR, "%s:%d last_buf_idx [%d] is invalid (%d)",
                      "page_flip_handler", __LINE__, c->index, last);
    drm_output_schedue_frame(c);
}

void *drm_output_thread(void *arg) {
    static const char *fn = "drm_output_thread";
    auto *d = static_cast<drm_output *>(arg);
    const drm_sys *sys = d->sys;
    logger_printf(LOGGER_ERROR, "%s:%d entering", fn, __LINE__);
    auto next_watch = std::chrono::steady_clock::now();
    for (;;) {
        // 1. Connector watch every 5 s.
        auto now = std::chrono::steady_clock::now();
        if (now >= next_watch) {
            next_watch = now + std::chrono::seconds(5);
            int n = drm_output_connector_count(d);
            for (int i = 0; i < n; i++) {
                drmModeConnectorPtr c = sys->ModeGetConnector(d->drm_fd, d->drm_res->connectors[i]);
                if (!c)
                    continue;
                int status = int(c->connection);
                int old = d->connector_connection[i];
                if (status != old) {
                    logger_printf(LOGGER_ERROR,
                                  "%s: connector idx %d (%s) changed status from %d (%s) to %d "
                                  "(%s)",
                                  fn, i, drm_connector_type_name(d->connector_type[i]), old,
                                  drm_connection_name(old), status, drm_connection_name(status));
                    __atomic_store_n(&d->connector_connection[i], status, __ATOMIC_RELEASE);
                    drm_output_amend(d);
                }
                sys->ModeFreeConnector(c);
            }
        }
        // 2. Stops, lowest slot first, until none is stopping.
        for (;;) {
            int s = 0;
            while (s < DRM_OUTPUT_CRTCS && slot_state(&d->crtcs[s]) != DRM_OUTPUT_STOPPING)
                s++;
            if (s == DRM_OUTPUT_CRTCS)
                break;
            // The result is not needed: a slot that was busy is still STOPPING, so the search
            // finds it again. Stops come before starts, so a connector given up by one slot is
            // free for another started in the same pass.
            drm_output_stop(d, s);
        }
        // 3. Starts; once the stop counter is set a pending start is dropped
        // instead, so the program always ends with every CRTC restored.
        for (;;) {
            int s = 0;
            while (s < DRM_OUTPUT_CRTCS && slot_state(&d->crtcs[s]) != DRM_OUTPUT_START_REQUESTED)
                s++;
            if (s == DRM_OUTPUT_CRTCS)
                break;
            if (stopping(d)) {
                drm_output_crtc *c = &d->crtcs[s];
                drm_slot_lock l(c);
                c->state = DRM_OUTPUT_IDLE;
                drm_output_amend(d);
                continue;
            }
            drm_output_start(d, s);
        }
        // 4. The end, once every slot is idle.
        int idle = 0;
        for (drm_output_crtc &c : d->crtcs)
            if (slot_state(&c) == DRM_OUTPUT_IDLE)
                idle++;
        // A slot whose mode set has just failed is STOPPING at this point, so it does not count as
        // idle and the thread stays for another pass to restore it.
        if (stopping(d)) {
            if (idle == DRM_OUTPUT_CRTCS)
                break;
            logger_printf(LOGGER_ERROR, "%s: exit event present, but not (%d/%d) all outputs idle",
                          fn, idle, DRM_OUTPUT_CRTCS);
        }
        sleep_ms(100);
    }
    logger_printf(LOGGER_ERROR, "%s:%d exiting", fn, __LINE__);
    return nullptr;
}

void *drm_flipper_thread(void *arg) {
    static const char *fn = "drm_flipper_thread";
    auto *d = static_cast<drm_output *>(arg);
    const drm_sys *sys = d->sys;
    logger_printf(LOGGER_ERROR, "%s:%d entering", fn, __LINE__);
    // Zeroed so that the handlers not set stay null and libdrm passes over their events;
    // page_flip_handler needs version 2 or later.
    drmEventContext ctx{};
    ctx.version = 4;
    ctx.page_flip_handler = page_flip_handler;
    for (;;) {
        pollfd p{d->drm_fd, POLLIN | POLLOUT, 0};
        int r = sys->poll(&p, 1, 500);
        // The stop counter is looked at only when a wait brings no event. While flips still
        // complete the thread stays, because drm_output_stop depends on their events to bring the
        // buffer counts to 0.
        if (r > 0) {
            sys->HandleEvent(d->drm_fd, &ctx);
            continue;
        }
        if (r < 0) {
            int e = errno;
            logger_printf(LOGGER_ERROR, "%s:%d poll failed with %d (%s)", fn, __LINE__, e,
                          strerror(e));
        }
        if (stopping(d))
            break;
    }
    logger_printf(LOGGER_ERROR, "%s:%d exiting", fn, __LINE__);
    return nullptr;
}

void drm_dump(drm_output *d) {
    drm_dump_resources(d->sys, d->drm_fd, d->drm_res);
}

// Needs a non-null res. An object that cannot be read is logged as a null pointer and skipped. The
// connector loop uses the card's full count, not the one limited by drm_output_connector_count.
void drm_dump_resources(const drm_sys *sys, int fd, drmModeRes *res) {
#define log(...) logger_printf(LOGGER_INFO, __VA_ARGS__)
    logger_printf(LOGGER_INFO, "res->count_connectors=%d", res->count_connectors);
    for (int i = 0; i < res->count_connectors; i++) {
        drmModeConnectorPtr c = sys->ModeGetConnector(fd, res->connectors[i]);
        log("[%d] = %p", i, static_cast<void *>(c));
        if (!c)
            continue;
        log("\tconnector_id=%d", int(c->connector_id));
        log("\tconnection=%d (%s)", int(c->connection),
            c->connection == 1   ? "CONNECTED"
            : c->connection == 2 ? "DISCONNECTED"
                                 : "UNKNOWNCONNECTION");
        log("\tconnector_type=%d (%s)", int(c->connector_type),
            drm_connector_type_name(int(c->connector_type)));
        log("\tencoder_id=%d", int(c->encoder_id));
        log("\tcount_props=%d", c->count_props);
        for (int p = 0; p < c->count_props; p++)
            log("\t\t[%d] %d => %ld", p, int(c->props[p]), long(c->prop_values[p]));
        log("\tcount_modes=%d", c->count_modes);
        for (int m = 0; m < c->count_modes; m++) {
            const drmModeModeInfo &mode = c->modes[m];
            // Flag 0x10 is DRM's interlace bit, logged as I, with P for progressive.
            log("\t\t[%d] mode->name=[%s], mode->vrefresh=[%d], flags=%.8X (%s)", m, mode.name,
                int(mode.vrefresh), unsigned(mode.flags), (mode.flags & 0x10) ? "I" : "P");
        }
        log("\tcount_encoders=%d", c->count_encoders);
        for (int e = 0; e < c->count_encoders; e++)
            log("\t\tencoders[%d]=%d", e, int(c->encoders[e]));
        sys->ModeFreeConnector(c);
    }
    logger_printf(LOGGER_INFO, "res->count_encoders=%d", res->count_encoders);
    for (int i = 0; i < res->count_encoders; i++) {
        drmModeEncoderPtr e = sys->ModeGetEncoder(fd, res->encoders[i]);
        log("[%d] encoder=%p", i, static_cast<void *>(e));
        if (!e)
            continue;
        log("\tencoder_id=%d", int(e->encoder_id));
        log("\tcrtc_id=%d", int(e->crtc_id));
        log("\tpossible_crtcs=%.2X (", unsigned(e->possible_crtcs));
        // Each bit stands for a position in res->crtcs, not for a CRTC id: a mask of 05 means
        // positions 0 and 2. Only the low eight bits are printed.
        for (int b = 0; b < 8; b++)
            log("\t\t%d", int((e->possible_crtcs >> b) & 1));
        sys->ModeFreeEncoder(e);
    }
    logger_printf(LOGGER_INFO, "res->count_crtcs=%d", res->count_crtcs);
    for (int i = 0; i < res->count_crtcs; i++) {
        log("\tres->crtcs[%d]=%d", i, int(res->crtcs[i]));
        drmModeCrtcPtr c = sys->ModeGetCrtc(fd, res->crtcs[i]);
        log("\t\tcrtc=%p", static_cast<void *>(c));
        if (!c)
            continue;
        log("\t\tx=%d, y=%d, width=%d, height=%d, mode_valid=%d, buffer_id=%d, gamma_size=%d",
            int(c->x), int(c->y), int(c->width), int(c->height), c->mode_valid,
            int(c->buffer_id), c->gamma_size);
        sys->ModeFreeCrtc(c);
    }
#undef log
}
