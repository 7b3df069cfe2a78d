// The simulated device's calls: objects, dumb buffers, framebuffers, mode
// sets and page flips completed at each CRTC's vblank.
#include "drm_sim.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <drm_fourcc.h>

#include "drm_sim_device.h"

using namespace drm_sim;

namespace {

// Implements the drm_sim_ calls on a device held in memory. Opening builds it from its
// description, registers it in g_devices under the read end of a pipe, and starts its vblank
// thread. Calls then find the device by that descriptor and work under its own mutex. A page flip
// is only marked pending; the thread completes it, queues an event and writes a pipe byte, so the
// descriptor stays readable until HandleEvent drains it and calls the handlers. g_lock guards the
// map and the directory, and is never held together with a device's mutex.
std::mutex g_lock;
std::string g_dir = ".";
std::map<int, std::shared_ptr<device>> g_devices;

// Hands out a shared_ptr copy, so the device outlives the caller's work even if drm_sim_close
// takes it out of the map meanwhile. Null means the descriptor is not registered.
std::shared_ptr<device> find(int fd) {
    std::lock_guard<std::mutex> l(g_lock);
    auto it = g_devices.find(fd);
    return it == g_devices.end() ? nullptr : it->second;
}

// errno = e; the -1 of a system call or drmIoctl.
int fail_errno(int e) {
    errno = e;
    return -1;
}
// errno = e; the -errno of libdrm's mode calls.
int fail_neg(int e) {
    errno = e;
    return -e;
}

// The pointer leads into dev->crtcs, which is filled while the description loads and not resized
// later, so it holds as long as the device does.
crtc *crtc_of(device *dev, uint32_t id) {
    for (crtc &c : dev->crtcs)
        if (c.id == id)
            return &c;
    return nullptr;
}

// A CRTC that is off, or whose mode gives no refresh rate, still ticks at 60 Hz, which also avoids
// a division by zero. The period is in whole microseconds: 1000000 / 60 gives 16666.
clock::duration period_of(const crtc &c) {
    unsigned hz = c.mode_valid && c.mode.vrefresh ? c.mode.vrefresh : 60;
    return std::chrono::microseconds(1000000 / hz);
}

// Reads new lines of DIR/cardN.control (dev->m held).
void poll_control(device *dev) {
    std::string path = dev->base + ".control";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    // The control file must only grow. If it is truncated, nothing is read until its size passes
    // the old offset again.
    if (fstat(fd, &st) == 0 && st.st_size > dev->control_offset) {
        std::string text(size_t(st.st_size - dev->control_offset), '\0');
        ssize_t n = pread(fd, text.data(), text.size(), dev->control_offset);
        if (n > 0) {
            text.resize(size_t(n));
            // Only whole lines; a partial last line waits for its end.
            size_t end = text.rfind('\n');
            if (end != std::string::npos) {
                // Moves past the last newline only. If the new text is "plug 0", a newline and
                // "unp", end is 6 and the offset grows by 7, so the next poll reads "unp" again
                // with whatever has followed it.
                dev->control_offset += off_t(end + 1);
                size_t start = 0;
                while (start <= end) {
                    size_t nl = text.find('\n', start);
                    std::string line = text.substr(start, nl - start);
                    if (!apply_line(dev, line))
                        log_line(dev, "control: unknown line [%s]", line.c_str());
                    start = nl + 1;
                }
            }
        }
    }
    close(fd);
}

// Completes due flips and follows the control file until the device closes.
void vblank_thread(device *dev) {
    // The mutex is held for a whole pass and given up only inside wait_until, so other calls see a
    // flip either still pending or completed with its event queued.
    std::unique_lock<std::mutex> l(dev->m);
    auto next_control = clock::now();
    while (!dev->closing) {
        auto now = clock::now();
        if (now >= next_control) {
            poll_control(dev);
            next_control = now + std::chrono::milliseconds(50);
        }
        // The sleep ends at the next control poll or the earliest vblank, whichever comes first.
        auto wake = next_control;
        bool wrote = false;
        for (crtc &c : dev->crtcs) {
            // Each elapsed period counts as one vblank, so a late wake-up keeps the sequence
            // right: 40 ms late at 60 Hz makes three steps (0, 16666 and 33332 us). A pending flip
            // completes in the first of them.
            while (c.next_vblank <= now) {
                c.next_vblank += period_of(c);
                c.sequence++;
                if (c.pending) {
                    c.pending = false;
                    c.fb = c.pending_fb;
                    struct timespec ts {};
                    clock_gettime(CLOCK_MONOTONIC, &ts);
                    // Queued for every completed flip, even one made without the event flag;
                    // HandleEvent passes over events whose data is null.
                    dev->events.push_back(flip_event{c.pending_data, c.sequence,
                                                     unsigned(ts.tv_sec),
                                                     unsigned(ts.tv_nsec / 1000)});
                    dev->completions++;
                    log_line(dev, "complete crtc=%u fb=%u seq=%u", c.id, c.fb, c.sequence);
                    wrote = true;
                }
            }
            // A CRTC far behind (a stopped clock) does not replay every vblank.
            if (c.next_vblank + std::chrono::seconds(1) < now)
                c.next_vblank = now + period_of(c);
            if (c.next_vblank < wake)
                wake = c.next_vblank;
        }
        // One byte is enough for all flips of the pass, because HandleEvent empties the pipe and
        // takes the whole queue.
        if (wrote) {
            char b = 1;
            if (write(dev->write_fd, &b, 1) < 0) {
                // The pipe holds far more than the events of one pass; a full
                // pipe only means the reader is already woken.
            }
        }
        dev->cv.wait_until(l, wake);
    }
}

// Calls the system munmap, not drm_sim_munmap, so the count of mappings plays no part here;
// callers decide when the memory may go.
void release_dumb_memory(dumb &d) {
    if (d.mem)
        munmap(d.mem, size_t(d.size));
    d.mem = nullptr;
}

} // namespace

// Affects later opens only, since each device copies the directory when it is opened. Null or an
// empty string selects the current directory.
void drm_sim_set_dir(const char *dir) {
    std::lock_guard<std::mutex> l(g_lock);
    g_dir = dir && *dir ? dir : ".";
}

int drm_sim_open(const char *path, int) {
    int card = -1;
    int n = 0;
    // %n stores how many characters were consumed, so path[n] must be the terminator:
    // "/dev/dri/card0" gives n = 14 and passes, while "/dev/dri/card0x" is refused.
    if (!path || sscanf(path, "/dev/dri/card%d%n", &card, &n) != 1 || path[n] != 0 || card < 0)
        return fail_errno(ENOENT);
    auto dev = std::make_shared<device>();
    dev->card = card;
    {
        std::lock_guard<std::mutex> l(g_lock);
        dev->dir = g_dir;
    }
    dev->base = dev->dir + "/card" + std::to_string(card);
    if (!load_description(dev.get()))
        return fail_errno(ENOENT);
    dev->log = fopen((dev->base + ".log").c_str(), "ae");
    // Comes after the log is opened so that an injected open failure is logged too. No lock is
    // needed yet, as no other thread knows the device.
    if (int e = take_failure(dev.get(), "open")) {
        if (dev->log)
            fclose(dev->log);
        return fail_errno(e);
    }
    int fds[2];
    // Both ends must be non-blocking: HandleEvent reads until nothing is left, and the vblank
    // thread writes while it holds the device mutex.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Saved first because fclose may change errno.
        int e = errno;
        if (dev->log)
            fclose(dev->log);
        return fail_errno(e);
    }
    dev->read_fd = fds[0];
    dev->write_fd = fds[1];
    // Control lines written before the open are applied too (from offset 0):
    // the device state they set outlives a program's restart, as hardware's does.
    log_line(dev.get(), "open card%d connectors=%zu crtcs=%zu", card, dev->connectors.size(),
             dev->crtcs.size());
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_devices[dev->read_fd] = dev;
    }
    // The thread gets a bare pointer, which stays valid because drm_sim_close joins the thread
    // while it still holds a shared_ptr.
    dev->vblank = std::thread(vblank_thread, dev.get());
    return dev->read_fd;
}

int drm_sim_close(int fd) {
    std::shared_ptr<device> dev;
    {
        std::lock_guard<std::mutex> l(g_lock);
        auto it = g_devices.find(fd);
        // A descriptor that is not a simulated device goes to the system's close, so callers need
        // not tell the two apart.
        if (it == g_devices.end())
            return close(fd);
        dev = it->second;
        g_devices.erase(it);
    }
    {
        std::lock_guard<std::mutex> l(dev->m);
        // Set under the mutex so the wake-up cannot be lost: the thread either has yet to test the
        // flag or is already waiting when notify_all comes.
        dev->closing = true;
    }
    dev->cv.notify_all();
    // Buffers, log and pipe may be released only after the join, since the thread uses them until
    // it ends.
    dev->vblank.join();
    int dumbs = 0, fbs = 0;
    // Destroyed buffers that are still mapped are not counted as left, but their memory goes too.
    // Pointers from drm_sim_mmap must not be used after the close.
    for (auto &d : dev->dumbs) {
        if (!d.second.destroyed)
            dumbs++;
        release_dumb_memory(d.second);
    }
    for (auto &f : dev->fbs)
        if (!f.second.console)
            fbs++;
    log_line(dev.get(), "left dumb=%d fb=%d ebusy=%d", dumbs, fbs, dev->ebusy);
    if (dev->log)
        fclose(dev->log);
    close(dev->write_fd);
    return close(dev->read_fd);
}

drmVersionPtr drm_sim_GetVersion(int fd) {
    auto dev = find(fd);
    if (!dev) {
        errno = EBADF;
        return nullptr;
    }
    std::lock_guard<std::mutex> l(dev->m);
    // The structure and its strings are separate heap blocks, which drm_sim_FreeVersion gives back
    // one by one.
    auto *v = static_cast<drmVersionPtr>(calloc(1, sizeof(drmVersion)));
    if (!v)
        return nullptr;
    v->version_major = dev->major;
    v->version_minor = dev->minor;
    v->version_patchlevel = dev->patch;
    v->name = strdup(dev->driver.c_str());
    v->name_len = int(dev->driver.size());
    v->date = strdup("20260101");
    v->date_len = 8;
    v->desc = strdup("simulated display device");
    v->desc_len = int(strlen(v->desc));
    return v;
}

void drm_sim_FreeVersion(drmVersionPtr v) {
    if (!v)
        return;
    free(v->name);
    free(v->date);
    free(v->desc);
    free(v);
}

drmModeResPtr drm_sim_ModeGetResources(int fd) {
    auto dev = find(fd);
    if (!dev) {
        errno = EBADF;
        return nullptr;
    }
    std::lock_guard<std::mutex> l(dev->m);
    if (int e = take_failure(dev.get(), "GetResources")) {
        errno = e;
        return nullptr;
    }
    auto *r = static_cast<drmModeResPtr>(calloc(1, sizeof(drmModeRes)));
    if (!r)
        return nullptr;
    r->count_crtcs = int(dev->crtcs.size());
    // The spare element avoids a request for zero bytes, for which calloc may return null, so a
    // device without CRTCs still gets an array.
    r->crtcs = static_cast<uint32_t *>(calloc(dev->crtcs.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < dev->crtcs.size(); i++)
        r->crtcs[i] = dev->crtcs[i].id;
    r->count_connectors = int(dev->connectors.size());
    r->connectors = static_cast<uint32_t *>(calloc(dev->connectors.size() + 1, sizeof(uint32_t)));
    // Each connector has one encoder of its own, so both lists have the same length and order.
    r->count_encoders = int(dev->connectors.size());
    r->encoders = static_cast<uint32_t *>(calloc(dev->connectors.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < dev->connectors.size(); i++) {
        r->connectors[i] = dev->connectors[i].id;
        r->encoders[i] = dev->connectors[i].encoder_id;
    }
    r->min_width = r->min_height = 1;
    r->max_width = r->max_height = 8192;
    return r;
}

void drm_sim_ModeFreeResources(drmModeResPtr r) {
    if (!r)
        return;
    free(r->fbs);
    free(r->crtcs);
    free(r->connectors);
    free(r->encoders);
    free(r);
}

drmModeConnectorPtr drm_sim_ModeGetConnector(int fd, uint32_t id) {
    auto dev = find(fd);
    if (!dev) {
        errno = EBADF;
        return nullptr;
    }
    std::lock_guard<std::mutex> l(dev->m);
    if (int e = take_failure(dev.get(), "GetConnector")) {
        errno = e;
        return nullptr;
    }
    for (const connector &c : dev->connectors) {
        if (c.id != id)
            continue;
        auto *r = static_cast<drmModeConnectorPtr>(calloc(1, sizeof(drmModeConnector)));
        if (!r)
            return nullptr;
        r->connector_id = c.id;
        r->encoder_id = c.encoder_id;
        r->connector_type = uint32_t(c.type);
        r->connector_type_id = uint32_t(c.type_id);
        r->connection = drmModeConnection(c.status);
        r->mmWidth = 520;
        r->mmHeight = 290;
        r->subpixel = DRM_MODE_SUBPIXEL_UNKNOWN;
        // A disconnected connector reports no modes, as the kernel's probe does.
        bool modes = c.status != DRM_MODE_DISCONNECTED;
        // A connector of unknown status still lists its modes. The device keeps the list while a
        // connector is unplugged, so plugging it in brings the modes back.
        r->count_modes = modes ? int(c.modes.size()) : 0;
        r->modes = static_cast<drmModeModeInfoPtr>(
            calloc(c.modes.size() + 1, sizeof(drmModeModeInfo)));
        if (modes)
            for (size_t i = 0; i < c.modes.size(); i++)
                r->modes[i] = c.modes[i];
        r->count_props = 1;
        r->props = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
        r->prop_values = static_cast<uint64_t *>(calloc(1, sizeof(uint64_t)));
        r->props[0] = 1; // EDID blob id, as the first property of most drivers
        r->prop_values[0] = 0;
        r->count_encoders = 1;
        r->encoders = static_cast<uint32_t *>(calloc(1, sizeof(uint32_t)));
        r->encoders[0] = c.encoder_id;
        return r;
    }
    errno = ENOENT;
    return nullptr;
}

void drm_sim_ModeFreeConnector(drmModeConnectorPtr c) {
    if (!c)
        return;
    free(c->modes);
    free(c->props);
    free(c->prop_values);
    free(c->encoders);
    free(c);
}

drmModeEncoderPtr drm_sim_ModeGetEncoder(int fd, uint32_t id) {
    auto dev = find(fd);
    if (!dev) {
        errno = EBADF;
        return nullptr;
    }
    std::lock_guard<std::mutex> l(dev->m);
    for (size_t i = 0; i < dev->connectors.size(); i++) {
        if (dev->connectors[i].encoder_id != id)
            continue;
        auto *e = static_cast<drmModeEncoderPtr>(calloc(1, sizeof(drmModeEncoder)));
        if (!e)
            return nullptr;
        e->encoder_id = id;
        e->encoder_type = DRM_MODE_ENCODER_TMDS;
        // Chosen by position, not from the last mode set: the encoder of connector 1 names
        // crtcs[1], and one past the last CRTC gets 0.
        e->crtc_id = i < dev->crtcs.size() ? dev->crtcs[i].id : 0;
        // One bit per CRTC: three give (1 << 3) - 1 = 7. The case of 32 stands apart because
        // shifting a 32-bit value by 32 is undefined.
        e->possible_crtcs = dev->crtcs.size() >= 32 ? 0xffffffffu
                                                    : (1u << dev->crtcs.size()) - 1u;
        e->possible_clones = 0;
        return e;
    }
    errno = ENOENT;
    return nullptr;
}

void drm_sim_ModeFreeEncoder(drmModeEncoderPtr e) {
    free(e);
}

drmModeCrtcPtr drm_sim_ModeGetCrtc(int fd, uint32_t id) {
    auto dev = find(fd);
    if (!dev) {
        errno = EBADF;
        return nullptr;
    }
    std::lock_guard<std::mutex> l(dev->m);
    if (int e = take_failure(dev.get(), "GetCrtc")) {
        errno = e;
        return nullptr;
    }
    crtc *c = crtc_of(dev.get(), id);
    if (!c) {
        errno = ENOENT;
        return nullptr;
    }
    auto *r = static_cast<drmModeCrtcPtr>(calloc(1, sizeof(drmModeCrtc)));
    if (!r)
        return nullptr;
    // Before the first mode set, buffer_id is the console framebuffer. RmFB refuses to remove that
    // one, so a program can save this state and later pass it to SetCrtc to restore the console.
    r->crtc_id = c->id;
    r->buffer_id = c->fb;
    r->x = c->x;
    r->y = c->y;
    r->mode_valid = c->mode_valid ? 1 : 0;
    r->mode = c->mode;
    r->width = c->mode_valid ? c->mode.hdisplay : 0;
    r->height = c->mode_valid ? c->mode.vdisplay : 0;
    r->gamma_size = 256;
    return r;
}

void drm_sim_ModeFreeCrtc(drmModeCrtcPtr c) {
    free(c);
}

int drm_sim_Ioctl(int fd, unsigned long request, void *arg) {
    auto dev = find(fd);
    if (!dev)
        return fail_errno(EBADF);
    if (!arg)
        return fail_errno(EFAULT);
    std::lock_guard<std::mutex> l(dev->m);
    if (request == DRM_IOCTL_MODE_CREATE_DUMB) {
        auto *c = static_cast<drm_mode_create_dumb *>(arg);
        if (int e = take_failure(dev.get(), "CreateDumb"))
            return fail_errno(e);
        // The 8192 limit matches max_width and max_height in GetResources and keeps width * 4
        // within 32 bits.
        if (c->width == 0 || c->height == 0 || c->bpp != 32 || c->width > 8192 ||
            c->height > 8192)
            return fail_errno(EINVAL);
        dumb d;
        d.handle = dev->next_handle++;
        d.width = c->width;
        d.height = c->height;
        // Pitches aligned as many drivers do (64 bytes).
        d.pitch = (c->width * 4 + 63) / 64 * 64;
        d.size = uint64_t(d.pitch) * c->height;
        // Anonymous memory starts zeroed, so a new buffer is black.
        void *mem = mmap(nullptr, size_t(d.size), PROT_READ | PROT_WRITE,
                         MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
            return fail_errno(ENOMEM);
        d.mem = static_cast<uint8_t *>(mem);
        c->handle = d.handle;
        c->pitch = d.pitch;
        c->size = d.size;
        dev->dumbs[d.handle] = d;
        return 0;
    }
    if (request == DRM_IOCTL_MODE_MAP_DUMB) {
        auto *m = static_cast<drm_mode_map_dumb *>(arg);
        if (int e = take_failure(dev.get(), "MapDumb"))
            return fail_errno(e);
        auto it = dev->dumbs.find(m->handle);
        if (it == dev->dumbs.end() || it->second.destroyed)
            return fail_errno(ENOENT);
        // The fake offset names the buffer for drm_sim_mmap.
        m->offset = uint64_t(m->handle) << 32;
        return 0;
    }
    if (request == DRM_IOCTL_MODE_DESTROY_DUMB) {
        auto *d = static_cast<drm_mode_destroy_dumb *>(arg);
        auto it = dev->dumbs.find(d->handle);
        if (it == dev->dumbs.end() || it->second.destroyed)
            return fail_errno(ENOENT);
        // The handle stops working at once, but mapped memory stays usable; the last
        // drm_sim_munmap then releases it and erases the entry.
        it->second.destroyed = true;
        if (it->second.maps == 0) {
            release_dumb_memory(it->second);
            dev->dumbs.erase(it);
        }
        return 0;
    }
    return fail_errno(ENOTTY);
}

int drm_sim_ModeAddFB2(int fd, uint32_t width, uint32_t height, uint32_t pixel_format,
                       const uint32_t bo_handles[4], const uint32_t pitches[4],
                       const uint32_t offsets[4], uint32_t *buf_id, uint32_t) {
    auto dev = find(fd);
    if (!dev)
        return fail_neg(EBADF);
    std::lock_guard<std::mutex> l(dev->m);
    if (int e = take_failure(dev.get(), "AddFB2"))
        return fail_neg(e);
    if (pixel_format != DRM_FORMAT_XRGB8888 || !bo_handles || !pitches || !buf_id)
        return fail_neg(EINVAL);
    auto it = dev->dumbs.find(bo_handles[0]);
    if (it == dev->dumbs.end() || it->second.destroyed)
        return fail_neg(ENOENT);
    // Rows must fit the pitch and the buffer: 1366x768 at pitch 5504 needs 4227072 bytes, exactly
    // the size of a dumb buffer created with those dimensions.
    if ((offsets && offsets[0] != 0) || pitches[0] < width * 4 ||
        uint64_t(pitches[0]) * height > it->second.size)
        return fail_neg(EINVAL);
    framebuffer fb;
    fb.id = dev->next_fb++;
    fb.width = width;
    fb.height = height;
    fb.pitch = pitches[0];
    // Keeps the handle, not the address. Once the buffer is destroyed and unmapped, the
    // framebuffer still exists but scans out black.
    fb.handle = bo_handles[0];
    dev->fbs[fb.id] = fb;
    *buf_id = fb.id;
    return 0;
}

int drm_sim_ModeRmFB(int fd, uint32_t id) {
    auto dev = find(fd);
    if (!dev)
        return fail_neg(EBADF);
    std::lock_guard<std::mutex> l(dev->m);
    auto it = dev->fbs.find(id);
    if (it == dev->fbs.end() || it->second.console)
        return fail_neg(ENOENT);
    // Removing a framebuffer that is scanned out turns its CRTC off.
    for (crtc &c : dev->crtcs) {
        if (c.fb == id) {
            c.fb = 0;
            c.mode_valid = false;
            log_line(dev.get(), "rmfb crtc=%u off fb=%u", c.id, id);
        }
        // The flip is not cancelled: it still completes at the vblank and queues its event, but
        // leaves the CRTC with no framebuffer.
        if (c.pending && c.pending_fb == id)
            c.pending_fb = 0;
    }
    dev->fbs.erase(it);
    return 0;
}

void *drm_sim_mmap(void *, size_t length, int, int, int fd, off_t offset) {
    auto dev = find(fd);
    if (!dev) {
        errno = EBADF;
        return MAP_FAILED;
    }
    std::lock_guard<std::mutex> l(dev->m);
    if (int e = take_failure(dev.get(), "mmap")) {
        errno = e;
        return MAP_FAILED;
    }
    // Undoes the encoding of MAP_DUMB: handle 3 was given offset 0x300000000, and the shift brings
    // back 3. The low half must be zero, so a mapping starts at the beginning of the buffer.
    uint32_t handle = uint32_t(uint64_t(offset) >> 32);
    auto it = dev->dumbs.find(handle);
    if (it == dev->dumbs.end() || it->second.destroyed || length > it->second.size ||
        (uint64_t(offset) & 0xffffffffu) != 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // No new mapping is made. Repeated calls return the same address, and each needs its own
    // drm_sim_munmap before a destroyed buffer can be released.
    it->second.maps++;
    return it->second.mem;
}

int drm_sim_munmap(void *addr, size_t length) {
    // The devices are copied out so that g_lock is released before a device mutex is taken.
    std::vector<std::shared_ptr<device>> devs;
    {
        std::lock_guard<std::mutex> l(g_lock);
        for (auto &d : g_devices)
            devs.push_back(d.second);
    }
    for (auto &dev : devs) {
        std::lock_guard<std::mutex> l(dev->m);
        for (auto it = dev->dumbs.begin(); it != dev->dumbs.end(); ++it) {
            // Buffers are matched by start address alone; the length is not compared.
            if (it->second.mem != addr || it->second.maps == 0)
                continue;
            it->second.maps--;
            if (it->second.destroyed && it->second.maps == 0) {
                release_dumb_memory(it->second);
                dev->dumbs.erase(it);
            }
            return 0;
        }
    }
    // An address that matches no mapped dumb buffer is left to the system.
    return munmap(addr, length);
}

int drm_sim_ModeSetCrtc(int fd, uint32_t crtc_id, uint32_t buffer_id, uint32_t x, uint32_t y,
                        uint32_t *connectors, int count, drmModeModeInfoPtr mode) {
    auto dev = find(fd);
    if (!dev)
        return fail_neg(EBADF);
    std::lock_guard<std::mutex> l(dev->m);
    if (int e = take_failure(dev.get(), "SetCrtc"))
        return fail_neg(e);
    crtc *c = crtc_of(dev.get(), crtc_id);
    // This and the checks below come before the first change, so a refused call leaves the CRTC as
    // it was.
    if (!c) {
        log_line(dev.get(), "refuse setcrtc crtc=%u: no such crtc", crtc_id);
        return fail_neg(EINVAL);
    }
    if (buffer_id != 0 && dev->fbs.find(buffer_id) == dev->fbs.end()) {
        log_line(dev.get(), "refuse setcrtc crtc=%u: no framebuffer %u", crtc_id, buffer_id);
        return fail_neg(EINVAL);
    }
    if (buffer_id != 0 && (!mode || count < 1 || !connectors)) {
        log_line(dev.get(), "refuse setcrtc crtc=%u: no mode or connector", crtc_id);
        return fail_neg(EINVAL);
    }
    c->fb = buffer_id;
    c->x = x;
    c->y = y;
    // Framebuffer 0 turns the CRTC off. The old mode stays in c->mode, so readers must test
    // mode_valid first.
    c->mode_valid = buffer_id != 0 && mode;
    if (c->mode_valid)
        c->mode = *mode;
    c->connector = count > 0 && connectors ? connectors[0] : 0;
    // Must follow the mode change, because period_of reads the new mode. The first vblank comes
    // one full period after the mode set.
    c->next_vblank = clock::now() + period_of(*c);
    dev->mode_sets++;
    log_line(dev.get(), "setcrtc crtc=%u fb=%u mode=%s@%u conn=%u", crtc_id, buffer_id,
             c->mode_valid ? c->mode.name : "off", c->mode_valid ? c->mode.vrefresh : 0,
             c->connector);
    return 0;
}

int drm_sim_ModePageFlip(int fd, uint32_t crtc_id, uint32_t fb_id, uint32_t flags,
                         void *user_data) {
    auto dev = find(fd);
    if (!dev)
        return fail_neg(EBADF);
    std::lock_guard<std::mutex> l(dev->m);
    if (int e = take_failure(dev.get(), "PageFlip"))
        return fail_neg(e);
    crtc *c = crtc_of(dev.get(), crtc_id);
    if (!c || !c->mode_valid) {
        log_line(dev.get(), "refuse flip crtc=%u: not active", crtc_id);
        return fail_neg(EINVAL);
    }
    if (dev->fbs.find(fb_id) == dev->fbs.end()) {
        log_line(dev.get(), "refuse flip crtc=%u: no framebuffer %u", crtc_id, fb_id);
        return fail_neg(EINVAL);
    }
    // A CRTC holds one pending flip at most; a refused one leaves the earlier flip and its data
    // untouched.
    if (c->pending) {
        dev->ebusy++;
        log_line(dev.get(), "refuse flip crtc=%u fb=%u: busy", crtc_id, fb_id);
        return fail_neg(EBUSY);
    }
    c->pending = true;
    c->pending_fb = fb_id;
    c->pending_data = (flags & DRM_MODE_PAGE_FLIP_EVENT) ? user_data : nullptr;
    dev->flips++;
    log_line(dev.get(), "flip crtc=%u fb=%u", crtc_id, fb_id);
    // Only makes the thread work out its sleep again; the flip still waits for next_vblank.
    dev->cv.notify_all();
    return 0;
}

int drm_sim_poll(struct pollfd *fds, nfds_t nfds, int timeout) {
    // The descriptor is a pipe's read end: like a DRM device it is readable
    // when events wait and never reports POLLOUT.
    return poll(fds, nfds, timeout);
}

int drm_sim_HandleEvent(int fd, drmEventContextPtr ctx) {
    auto dev = find(fd);
    if (!dev)
        return fail_errno(EBADF);
    char buf[256];
    // The pipe is drained before the queue is taken. The other way round, a flip completing in
    // between would lose its byte, and its event would sit unnoticed until a later one. In this
    // order the worst case is a wake-up that finds no events.
    while (read(fd, buf, sizeof buf) > 0) {
    }
    std::vector<flip_event> events;
    {
        std::lock_guard<std::mutex> l(dev->m);
        events.swap(dev->events);
    }
    // Handlers run without the device lock: they queue the next flip.
    for (const flip_event &e : events)
        if (ctx && ctx->page_flip_handler && e.user_data)
            ctx->page_flip_handler(fd, e.sequence, e.tv_sec, e.tv_usec, e.user_data);
    return 0;
}

int drm_sim_command(int fd, const char *line) {
    auto dev = find(fd);
    if (!dev || !line)
        return -22;
    // Takes the mutex that the vblank thread holds for its passes, so a test's line never lands in
    // the middle of one.
    std::lock_guard<std::mutex> l(dev->m);
    return apply_line(dev.get(), line) ? 0 : -22;
}

bool drm_sim_get_stats(int fd, drm_sim_stats *out) {
    auto dev = find(fd);
    if (!dev || !out)
        return false;
    std::lock_guard<std::mutex> l(dev->m);
    // Counted by the same rule as the "left" line at close: console framebuffers and destroyed
    // buffers awaiting their last unmap are left out.
    drm_sim_stats s;
    for (auto &d : dev->dumbs)
        if (!d.second.destroyed)
            s.dumb++;
    for (auto &f : dev->fbs)
        if (!f.second.console)
            s.fb++;
    s.ebusy = dev->ebusy;
    s.flips = dev->flips;
    s.completions = dev->completions;
    s.mode_sets = dev->mode_sets;
    *out = s;
    return true;
}

bool drm_sim_read_crtc(int fd, uint32_t crtc_id, drm_sim_scanout *out) {
    auto dev = find(fd);
    if (!dev || !out)
        return false;
    std::lock_guard<std::mutex> l(dev->m);
    crtc *c = crtc_of(dev.get(), crtc_id);
    if (!c)
        return false;
    out->fb_id = c->fb;
    // A CRTC that was turned off has framebuffer 0, so it does not count as showing the console,
    // and its picture has size 0x0.
    out->console = c->fb == c->console_fb;
    out->mode_name = c->mode_valid ? c->mode.name : "";
    scanout_pixels(dev.get(), *c, &out->pixels, &out->width, &out->height);
    return true;
}
