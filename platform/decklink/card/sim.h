// Inside the simulated card library: configuration, devices and the helpers
// the interface objects share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DeckLinkAPI.h"

namespace dlsim {

// Nanoseconds of CLOCK_MONOTONIC_RAW, the matrix clock's base.
int64_t now_raw_ns();

struct mode_desc {
    const char *name; // configuration name
    const char *label; // GetName
    BMDDisplayMode code;
    long width, height;
    BMDFieldDominance dominance;
    BMDTimeValue duration;
    BMDTimeScale scale;
};
const mode_desc *mode_by_name(const std::string &name);
const mode_desc *mode_by_code(BMDDisplayMode code);
extern const mode_desc k_modes[];
extern const size_t k_mode_count;

struct status_change {
    double at; // seconds after the device was opened
    uint32_t item;
    int64_t value;
};

// A time window in seconds after an enable; `until` < 0: open ended.
struct window {
    double from = 0, until = -1;
    bool contains(double t) const { return t >= from && (until < 0 || t < until); }
};

struct device_config {
    std::string name;
    bool output = true, input = true;
    bool internal_keying = true, external_keying = true, format_detection = true;
    double ppm = 0;
    std::vector<const mode_desc *> modes;
    std::map<uint32_t, int64_t> status; // start values
    std::vector<status_change> status_changes;
    uint32_t reference_status = 0;
    // Failures.
    bool fail_enable_video_output = false, fail_enable_audio_output = false;
    bool fail_start_playback = false;
    int64_t fail_schedule_video_at = -1; // 0-based ScheduleVideoFrame call number
    std::string audio_accept = "all";    // "all", "part" or "none" (within audio_window)
    window audio_window;                 // after EnableAudioOutput
    int audio_pull_delay_ms = 0;         // inside ScheduleAudioSamples on the pull thread
    double underrun_at = -1;             // seconds after StartScheduledPlayback, once
    // Capture: timecode ("rp18", "vitc", "none"), timecode_start, vanc
    // [{did, sdid, line, hex | size}], signal_loss [{from, for, mode "flag" |
    // "none"}], format_change [{at, mode}], hw_timestamp_fail and no_audio
    // windows [{from, for}]; times in seconds.
    nlohmann::json capture = nlohmann::json::object();
};

struct loopback_route {
    int from, to;
};

struct card_config {
    std::vector<device_config> devices;
    std::string recorder;          // path; empty: no recorder
    std::vector<int> record_lines; // picture lines written as hex
    std::vector<loopback_route> loopback;
    std::string loopback_dir;
};

// The configuration of this process (read once); errors go to stderr and
// leave the defaults.
const card_config &config();

// One line appended to the recorder file (a newline is added).
void recorder_write(const std::string &line);
bool recorder_on();

class output_impl;
class input_impl;
class status_impl;

// A device of the configuration; lives as long as the process.
struct device {
    int index;
    const device_config *cfg;
    int64_t opened_ns; // when the device list was built

    std::mutex status_mutex;
    std::condition_variable status_cv;
    IDeckLinkNotificationCallback *subscriber = nullptr;
    std::thread status_thread;
    bool status_stop = false;

    // Keyer state, shown in the recorder.
    std::atomic<bool> keyer_enabled{false}, keyer_external{false};
    std::atomic<int> keyer_level{0};

    output_impl *output = nullptr; // one output interface object per device
    input_impl *input = nullptr;   // and one input interface object
    std::atomic<bool> signal_lost{false};
    std::mutex output_mutex;

    int64_t status_value(uint32_t item, bool *known);
};
std::vector<std::unique_ptr<device>> &devices();

// Heap string for the programs (freed with free()).
const char *dup_string(const std::string &s);

// Reference counting helper: count starts at 1; the object deletes itself.
#define DLSIM_REFCOUNT(cls)                                                                        \
    std::atomic<ULONG> refs_{1};                                                                   \
    ULONG AddRef() override { return ++refs_; }                                                    \
    ULONG Release() override {                                                                     \
        ULONG n = --refs_;                                                                         \
        if (n == 0)                                                                                \
            delete this;                                                                           \
        return n;                                                                                  \
    }

// QueryInterface of the small objects that answer no query.
#define DLSIM_NO_QUERY                                                                             \
    HRESULT QueryInterface(REFIID, void **ppv) override {                                          \
        if (ppv)                                                                                   \
            *ppv = nullptr;                                                                        \
        return E_NOINTERFACE;                                                                      \
    }

IDeckLinkOutput *make_output(device *d);
// Null when the device has no capture side.
IDeckLinkInput *make_input(device *d);
IDeckLinkDisplayModeIterator *make_mode_iterator(const device_config *cfg);
std::string four_cc(uint32_t code);

} // namespace dlsim
