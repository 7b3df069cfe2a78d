// The card's configuration: the JSON file named by VORLIX_DECKLINK_CONFIG.
// Every key is optional; without a file there are two devices with every
// capability and every mode.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "sim.h"

namespace dlsim {

// Builds the simulated card's configuration once per process and supplies helpers for mode lookup,
// time, four-character codes and the recorder. The first config() call runs load(), which starts
// each device from default_device() and lets parse_device() override the keys that are present.
// Exceptions while reading end in load(), which reports them on stderr and still returns a
// configuration with devices. recorder_write() takes its path from that configuration and opens
// the file when the first line is written.
const mode_desc k_modes[] = {
    {"576i25", "PAL", bmdModePAL, 720, 576, bmdLowerFieldFirst, 1000, 25000},
    {"1080i25", "1080i50", bmdModeHD1080i50, 1920, 1080, bmdUpperFieldFirst, 1000, 25000},
    {"1080p25", "1080p25", bmdModeHD1080p25, 1920, 1080, bmdProgressiveFrame, 1000, 25000},
    {"1080p50", "1080p50", bmdModeHD1080p50, 1920, 1080, bmdProgressiveFrame, 1000, 50000},
    {"1080i2997", "1080i59.94", bmdModeHD1080i5994, 1920, 1080, bmdUpperFieldFirst, 1001, 30000},
    {"2160p50", "2160p50", bmdMode4K2160p50, 3840, 2160, bmdProgressiveFrame, 1000, 50000},
};
const size_t k_mode_count = sizeof k_modes / sizeof k_modes[0];

// The result points into the static table, so it can be kept for the life of the process; an
// unknown name gives null.
const mode_desc *mode_by_name(const std::string &name) {
    for (const mode_desc &m : k_modes)
        if (name == m.name)
            return &m;
    return nullptr;
}
const mode_desc *mode_by_code(BMDDisplayMode code) {
    for (const mode_desc &m : k_modes)
        if (m.code == code)
            return &m;
    return nullptr;
}

int64_t now_raw_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    // Widening the seconds before the multiplication keeps the product in 64 bits whatever the
    // width of tv_sec.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string four_cc(uint32_t c) {
    // The highest byte comes first: 0x48693530 gives "Hi50". The result ends at the first zero
    // byte.
    char s[5] = {char(c >> 24), char(c >> 16), char(c >> 8), char(c), 0};
    return s;
}

const char *dup_string(const std::string &s) {
    return strdup(s.c_str());
}

namespace {

uint32_t code_of(const std::string &s) {
    // Short codes are padded with spaces and long ones cut, so four characters are always there to
    // index: "pal" becomes "pal ".
    std::string t = (s + "    ").substr(0, 4);
    return DL_FOURCC(t[0], t[1], t[2], t[3]);
}

int64_t status_number(const nlohmann::json &v) {
    if (v.is_boolean())
        return v.get<bool>() ? 1 : 0;
    if (v.is_string())
        return code_of(v.get<std::string>()); // a mode code such as "Hi50"
    // Reached by numbers, but also by null, arrays and objects, for which get throws and load()
    // reports the error.
    return v.get<int64_t>();
}

window window_of(const nlohmann::json &j) {
    window w;
    w.from = j.value("from", 0.0);
    // The file gives a duration, the window an end: from 2 and for 3 cover 2 <= t < 5. Without
    // "for", -1 leaves the window open ended.
    w.until = j.contains("for") ? w.from + j["for"].get<double>() : -1;
    return w;
}

device_config default_device(int i) {
    device_config d;
    d.name = "DeckLink Simulator (" + std::to_string(i + 1) + ")";
    for (const mode_desc &m : k_modes)
        d.modes.push_back(&m);
    // A card in a rack: warm, on an unlocked reference, four PCIe lanes.
    d.status = {{bmdDeckLinkStatusDeviceTemperature, 45},
                {bmdDeckLinkStatusReferenceSignalLocked, 0},
                {bmdDeckLinkStatusReferenceSignalFlags, 0},
                {bmdDeckLinkStatusReferenceSignalMode, 0},
                {bmdDeckLinkStatusVideoInputSignalLocked, 1},
                {bmdDeckLinkStatusPCIExpressLinkWidth, 4},
                {bmdDeckLinkStatusPCIExpressLinkSpeed, 2}};
    return d;
}

void parse_device(const nlohmann::json &j, int i, device_config &d) {
    // The defaults go in first, so a device whose later keys throw still has a value in each
    // field.
    d = default_device(i);
    d.name = j.value("name", d.name);
    d.output = j.value("output", true);
    d.input = j.value("input", true);
    d.internal_keying = j.value("internal_keying", true);
    d.external_keying = j.value("external_keying", true);
    d.format_detection = j.value("format_detection", true);
    d.ppm = j.value("ppm", 0.0);
    if (j.contains("modes")) {
        // A mode list replaces the default one instead of adding to it. Unknown names are reported
        // and skipped, so the device can end up with no modes.
        d.modes.clear();
        for (const auto &m : j["modes"]) {
            const mode_desc *md = mode_by_name(m.get<std::string>());
            if (md)
                d.modes.push_back(md);
            else
                fprintf(stderr, "libDeckLinkAPI: unknown mode [%s]\n",
                        m.get<std::string>().c_str());
        }
    }
    // Unlike the modes, status values are merged: items named here replace or join the defaults,
    // and the others keep theirs.
    if (j.contains("status"))
        for (const auto &[k, v] : j["status"].items())
            d.status[code_of(k)] = status_number(v);
    if (j.contains("status_changes"))
        for (const auto &c : j["status_changes"])
            d.status_changes.push_back(
                {c.value("at", 0.0), code_of(c.value("item", "")), status_number(c["value"])});
    d.reference_status = j.value("reference_status", 0u);
    if (j.contains("capture") && j["capture"].is_object())
        d.capture = j["capture"];
    if (j.contains("fail")) {
        const auto &f = j["fail"];
        d.fail_enable_video_output = f.value("enable_video_output", false);
        d.fail_enable_audio_output = f.value("enable_audio_output", false);
        d.fail_start_playback = f.value("start_scheduled_playback", false);
        // The default's type decides the type that is read, so the cast makes this a 64-bit value.
        // At -1 no 0-based call number matches.
        d.fail_schedule_video_at = f.value("schedule_video_frame_at", int64_t(-1));
        d.audio_pull_delay_ms = f.value("audio_pull_delay_ms", 0);
        d.underrun_at = f.value("underrun_at", -1.0);
        if (f.contains("audio_accept")) {
            const auto &a = f["audio_accept"];
            d.audio_accept = a.value("mode", "all");
            // The window's "from" and "for" sit in the same object as the mode.
            d.audio_window = window_of(a);
        }
    }
}

card_config load() {
    card_config c;
    const char *path = getenv("VORLIX_DECKLINK_CONFIG");
    if (!path || !*path) {
        c.devices = {default_device(0), default_device(1)};
        return c;
    }
    std::string dir = path;
    size_t slash = dir.rfind('/');
    // Defaults to the directory of the configuration file: "/tmp/sim/card.json" gives "/tmp/sim",
    // and a bare "card.json" gives the current directory.
    c.loopback_dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    try {
        std::ifstream in(path);
        if (!in)
            throw std::runtime_error("cannot open");
        nlohmann::json j = nlohmann::json::parse(in);
        if (j.contains("devices")) {
            int i = 0;
            for (const auto &d : j["devices"]) {
                // The entry is added before it is parsed, so if a key throws, this device stays
                // with what was read so far and the ones after it are left out.
                c.devices.emplace_back();
                parse_device(d, i++, c.devices.back());
            }
        } else {
            c.devices = {default_device(0), default_device(1)};
        }
        c.recorder = j.value("recorder", "");
        if (j.contains("record_lines"))
            for (const auto &l : j["record_lines"])
                c.record_lines.push_back(l.get<int>());
        if (j.contains("loopback"))
            for (const auto &l : j["loopback"])
                c.loopback.push_back({l.value("from", 0), l.value("to", 1)});
        c.loopback_dir = j.value("loopback_dir", c.loopback_dir);
    } catch (const std::exception &e) {
        fprintf(stderr, "libDeckLinkAPI: bad configuration [%s]: %s\n", path, e.what());
        // What was read before the error is kept; the two default devices step in only when there
        // is none. An empty "devices" list in a valid file does not come here and means no
        // devices.
        if (c.devices.empty())
            c.devices = {default_device(0), default_device(1)};
    }
    return c;
}

std::mutex g_recorder_mutex;
int g_recorder_fd = -1;

} // namespace

const card_config &config() {
    // Initialization of a local static is thread-safe, so concurrent first callers wait for one
    // load() and share its result.
    static const card_config c = load();
    return c;
}

bool recorder_on() {
    return !config().recorder.empty();
}

void recorder_write(const std::string &line) {
    if (!recorder_on())
        return;
    std::lock_guard<std::mutex> lock(g_recorder_mutex);
    // Opened on first use and kept open. O_APPEND puts each write at the current end of the file,
    // so processes sharing it do not overwrite each other. After a failed open the line is dropped
    // and the next one tries again.
    if (g_recorder_fd < 0)
        g_recorder_fd = open(config().recorder.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                             0644);
    if (g_recorder_fd < 0)
        return;
    // One write per line: lines of several processes never interleave.
    std::string s = line + "\n";
    size_t off = 0;
    // Continues after a short write with the bytes that remain; the mutex keeps this process's
    // other threads out until the line is done. An error drops the rest of the line.
    while (off < s.size()) {
        ssize_t n = ::write(g_recorder_fd, s.data() + off, s.size() - off);
        if (n <= 0)
            break;
        off += size_t(n);
    }
}

} // namespace dlsim
