// The simulated device's description file, control lines, scan-out dumps
// and log.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "drm_sim_device.h"

namespace drm_sim {

namespace {

// Reads the text that describes and steers a simulated device, and renders what its CRTCs show.
// load_description fills a fresh device with connectors, fail rules and CRTCs, each on its own
// console framebuffer. Once the device is open, apply_line carries out control lines, and
// take_failure tells a call whether a fail rule applies to it. Nothing here takes a lock: when
// other threads can reach the device, the caller must hold its mutex, which also keeps log lines
// whole.
const char *const kTypeNames[] = {"unknown connector", "VGA",       "DVII",    "DVID",
                                  "DVIA",              "Composite", "S-VIDEO", "LVDS",
                                  "Component",         "9PinDIN",   "DisplayPort",
                                  "HDMIA",             "HDMIB",     "TV",      "eDP"};

// These must match the names passed to take_failure; a call not listed here cannot be given a fail
// rule.
const char *const kCalls[] = {"open",       "GetResources", "GetConnector", "GetCrtc",
                              "CreateDumb", "AddFB2",       "MapDumb",      "mmap",
                              "SetCrtc",    "PageFlip"};

int errno_of(const std::string &text) {
    static const std::pair<const char *, int> names[] = {
        {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EIO", EIO},       {"ENXIO", ENXIO},
        {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EACCES", EACCES}, {"EFAULT", EFAULT},
        {"EBUSY", EBUSY},   {"ENODEV", ENODEV}, {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC},
        {"ENOSYS", ENOSYS}};
    for (const auto &n : names)
        if (text == n.first)
            return n.second;
    char *end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    // Plain numbers from 1 to 4095 are accepted too, if the whole word is a number: "16" passes,
    // "16x" does not. The result 0 means not recognised.
    if (end && *end == 0 && v > 0 && v < 4096)
        return int(v);
    return 0;
}

bool known_call(const std::string &call) {
    for (const char *c : kCalls)
        if (call == c)
            return true;
    return false;
}

bool parse_fail(device *dev, std::istringstream &in) {
    std::string call, err;
    int count = -1;
    if (!(in >> call >> err) || !known_call(call))
        return false;
    int e = errno_of(err);
    if (e == 0)
        return false;
    // With a count of 2 the next two calls fail. Without one, -1 stands for no limit; it is set
    // again below because a failed read can leave 0 in count.
    if (in >> count) {
        if (count < 1)
            return false;
    } else {
        count = -1;
    }
    // A new rule replaces an earlier one for the same call, with whatever was left of its count.
    dev->fails[call] = fail_rule{e, count};
    return true;
}

drmModeModeInfo default_console_mode() {
    drmModeModeInfo m{};
    parse_mode("1024x768@60", &m);
    return m;
}

void write_file_atomic(const std::string &path, const std::string &data) {
    std::string tmp = path + ".part";
    {
        // The inner block closes the stream, so the data is written out before the rename. The
        // rename swaps the file in one step, and a reader finds either the old picture or the new
        // one.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(data.data(), std::streamsize(data.size()));
    }
    rename(tmp.c_str(), path.c_str());
}

} // namespace

int connector_type_of(const std::string &name) {
    // The index is the DRM connector type number, so the order of kTypeNames matters: "HDMIA" is
    // at 11, the value of DRM_MODE_CONNECTOR_HDMIA.
    for (int i = 0; i < int(sizeof kTypeNames / sizeof kTypeNames[0]); i++)
        if (name == kTypeNames[i])
            return i;
    if (name == "unknown")
        return 0;
    char *end = nullptr;
    long v = strtol(name.c_str(), &end, 10);
    if (!name.empty() && end && *end == 0 && v >= 0 && v < 1000)
        return int(v);
    return -1;
}

bool parse_mode(const std::string &text, drmModeModeInfo *out) {
    unsigned w = 0, h = 0, hz = 0;
    int n = 0;
    // %n is not counted in the result, hence 2. For "1920x1080i@50", n is 9, the "i" moves pos to
    // 10 where "@" stands, and the rate uses 2 characters: 10 + 1 + 2 is the full length of 13.
    if (sscanf(text.c_str(), "%ux%u%n", &w, &h, &n) != 2)
        return false;
    size_t pos = size_t(n);
    bool interlaced = pos < text.size() && text[pos] == 'i';
    if (interlaced)
        pos++;
    if (pos >= text.size() || text[pos] != '@')
        return false;
    int used = 0;
    if (sscanf(text.c_str() + pos + 1, "%u%n", &hz, &used) != 1 ||
        pos + 1 + size_t(used) != text.size())
        return false;
    // The size limit also keeps the timings below within their 16-bit fields: the widest htotal is
    // 8192 + 160 = 8352.
    if (w == 0 || h == 0 || hz == 0 || w > 8192 || h > 8192 || hz > 1000)
        return false;
    drmModeModeInfo m{};
    m.hdisplay = uint16_t(w);
    m.hsync_start = uint16_t(w + 16);
    m.hsync_end = uint16_t(w + 48);
    m.htotal = uint16_t(w + 160);
    m.vdisplay = uint16_t(h);
    m.vsync_start = uint16_t(h + 3);
    m.vsync_end = uint16_t(h + 8);
    m.vtotal = uint16_t(h + 30);
    m.vrefresh = hz;
    // In kHz: 1920x1080@60 has totals of 2080 and 1110, and 2080 * 1110 * 60 / 1000 gives 138528.
    // Large modes would overflow 32 bits before the division.
    m.clock = uint32_t(uint64_t(m.htotal) * m.vtotal * hz / 1000);
    m.flags = interlaced ? DRM_MODE_FLAG_INTERLACE : 0;
    m.type = DRM_MODE_TYPE_DRIVER;
    snprintf(m.name, sizeof m.name, "%ux%u%s", w, h, interlaced ? "i" : "");
    *out = m;
    return true;
}

bool load_description(device *dev) {
    std::ifstream in(dev->base);
    if (!in)
        return false;
    int crtc_count = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#')
            continue;
        if (key == "driver") {
            std::string name, version;
            if (words >> name)
                dev->driver = name;
            if (words >> version)
                sscanf(version.c_str(), "%d.%d.%d", &dev->major, &dev->minor, &dev->patch);
        } else if (key == "crtcs") {
            words >> crtc_count;
        } else if (key == "connector") {
            std::string type, status, mode;
            words >> type >> status;
            connector c;
            // Type names may hold a space ("unknown connector").
            if (type == "unknown" && status == "connector")
                words >> status;
            c.type = connector_type_of(type);
            // An unrecognised type becomes type 0 instead of dropping the connector, so the
            // positions used by plug and unplug still follow the lines of the file.
            if (c.type < 0)
                c.type = 0;
            c.status = status == "connected"      ? DRM_MODE_CONNECTED
                       : status == "disconnected" ? DRM_MODE_DISCONNECTED
                                                  : DRM_MODE_UNKNOWNCONNECTION;
            while (words >> mode) {
                drmModeModeInfo m{};
                if (parse_mode(mode, &m))
                    c.modes.push_back(m);
            }
            dev->connectors.push_back(c);
        } else if (key == "fail") {
            // A line that does not parse is passed over silently here, while in the control file
            // it is logged.
            parse_fail(dev, words);
        }
    }
    if (crtc_count < 0)
        crtc_count = 0;
    // possible_crtcs in the encoder has 32 bits, one for each CRTC.
    if (crtc_count > 32)
        crtc_count = 32;

    // Object ids as a kernel hands them out: CRTCs, then connectors and their
    // encoders, each from its own range.
    for (size_t i = 0; i < dev->connectors.size(); i++) {
        dev->connectors[i].id = uint32_t(200 + i);
        dev->connectors[i].encoder_id = uint32_t(400 + i);
        // Numbered from 1 within each type: HDMIA, VGA, HDMIA get 1, 1 and 2.
        int same = 1;
        for (size_t j = 0; j < i; j++)
            if (dev->connectors[j].type == dev->connectors[i].type)
                same++;
        dev->connectors[i].type_id = same;
    }
    for (int i = 0; i < crtc_count; i++) {
        crtc c;
        c.id = uint32_t(40 + i);
        // The console shows the first mode of the connector of the same
        // position, as a boot console would.
        c.console_mode = size_t(i) < dev->connectors.size() && !dev->connectors[i].modes.empty()
                             ? dev->connectors[i].modes[0]
                             : default_console_mode();
        framebuffer fb;
        // Console framebuffers draw ids from the same counter as AddFB2, so the two kinds do not
        // clash in dev->fbs.
        fb.id = dev->next_fb++;
        fb.console = true;
        fb.width = c.console_mode.hdisplay;
        fb.height = c.console_mode.vdisplay;
        fb.pitch = fb.width * 4;
        fb.console_mem.assign(size_t(fb.pitch) * fb.height, 0);
        // A dark blue console, so a restored CRTC is told from a black picture.
        for (size_t p = 0; p + 3 < fb.console_mem.size(); p += 4) {
            // Bytes lie in the order blue, green, red, unused, so scanout_pixels reads this as
            // 0x00102060.
            fb.console_mem[p] = 0x60;
            fb.console_mem[p + 1] = 0x20;
            fb.console_mem[p + 2] = 0x10;
        }
        c.console_fb = fb.id;
        c.fb = fb.id;
        c.mode = c.console_mode;
        c.mode_valid = true;
        c.connector = size_t(i) < dev->connectors.size() ? dev->connectors[i].id : 0;
        c.next_vblank = clock::now();
        dev->fbs[fb.id] = std::move(fb);
        dev->crtcs.push_back(c);
    }
    return true;
}

bool apply_line(device *dev, const std::string &line) {
    std::istringstream words(line);
    std::string key;
    if (!(words >> key))
        return true;
    if (key[0] == '#')
        return true;
    if (key == "fail")
        return parse_fail(dev, words);
    if (key == "unplug" || key == "plug") {
        int k = -1;
        if (!(words >> k) || k < 0 || size_t(k) >= dev->connectors.size())
            return false;
        // Only the status changes: a CRTC driving the connector keeps its mode and goes on
        // completing flips.
        dev->connectors[size_t(k)].status =
            key == "plug" ? DRM_MODE_CONNECTED : DRM_MODE_DISCONNECTED;
        log_line(dev, "%s %d", key.c_str(), k);
        return true;
    }
    if (key == "dump") {
        dump_crtcs(dev);
        return true;
    }
    return false;
}

void scanout_pixels(device *dev, const crtc &c, std::vector<uint32_t> *pixels, int *w, int *h) {
    int width = c.mode_valid ? c.mode.hdisplay : 0;
    int height = c.mode_valid ? c.mode.vdisplay : 0;
    // Size and black pixels are set first, so the early returns below still leave a complete
    // picture.
    pixels->assign(size_t(width) * size_t(height), 0);
    *w = width;
    *h = height;
    auto fb = dev->fbs.find(c.fb);
    if (fb == dev->fbs.end())
        return;
    const uint8_t *mem = nullptr;
    if (fb->second.console) {
        mem = fb->second.console_mem.data();
    } else {
        auto d = dev->dumbs.find(fb->second.handle);
        if (d == dev->dumbs.end() || !d->second.mem)
            return;
        mem = d->second.mem;
    }
    for (int y = 0; y < height; y++) {
        // c.x and c.y shift the visible part within the framebuffer. Rows and columns beyond its
        // edge stay black.
        uint32_t sy = uint32_t(y) + c.y;
        if (sy >= fb->second.height)
            break;
        for (int x = 0; x < width; x++) {
            uint32_t sx = uint32_t(x) + c.x;
            if (sx >= fb->second.width)
                break;
            const uint8_t *p = mem + size_t(sy) * fb->second.pitch + size_t(sx) * 4;
            (*pixels)[size_t(y) * size_t(width) + size_t(x)] =
                uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
    }
}

void dump_crtcs(device *dev) {
    for (const crtc &c : dev->crtcs) {
        std::vector<uint32_t> px;
        int w = 0, h = 0;
        scanout_pixels(dev, c, &px, &w, &h);
        std::string data = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        data.reserve(data.size() + px.size() * 3);
        // P6 wants red, green and blue bytes; each cast keeps the low 8 bits, so the top byte is
        // dropped.
        for (uint32_t v : px) {
            data.push_back(char(v >> 16));
            data.push_back(char(v >> 8));
            data.push_back(char(v));
        }
        write_file_atomic(dev->base + "-" + std::to_string(c.id) + ".ppm", data);
    }
    log_line(dev, "dump crtcs=%zu", dev->crtcs.size());
}

void log_line(device *dev, const char *fmt, ...) {
    if (!dev->log)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(dev->log, fmt, ap);
    va_end(ap);
    fputc('\n', dev->log);
    // Flushed line by line so that whoever follows the log sees each entry at once.
    fflush(dev->log);
}

int take_failure(device *dev, const char *call) {
    auto it = dev->fails.find(call);
    if (it == dev->fails.end())
        return 0;
    int e = it->second.err;
    // A count of 2 drops to 1 on the first call and to 0 on the second, which erases the rule; -1
    // is never counted down. The error is copied beforehand because erasing invalidates the
    // iterator.
    if (it->second.count > 0 && --it->second.count == 0)
        dev->fails.erase(it);
    log_line(dev, "fail %s errno=%d", call, e);
    return e;
}

} // namespace drm_sim
