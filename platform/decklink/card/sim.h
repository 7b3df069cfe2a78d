// Inside the simulated card library: configuration, devices and the helpers
// the interface objects share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <initializer_list>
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

// The IUnknown part of a card object that implements Interfaces: the count
// starts at 1 and the object deletes itself when it reaches 0; by default it
// answers no query. Objects that answer some override QueryInterface with
// answer() and their table of identifiers.
template <typename... Interfaces> class card_object : public Interfaces... {
  public:
    HRESULT QueryInterface(REFIID, void **ppv) override {
        if (ppv)
            *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 0)
            delete this;
        return n;
    }

  protected:
    card_object() = default;
    virtual ~card_object() = default;
    card_object(const card_object &) = delete;
    card_object &operator=(const card_object &) = delete;

    // One row of a QueryInterface table: what is handed out for iid.
    struct query_answer {
        REFIID iid;
        void *as;
    };
    // The row for iid, with a reference for the caller; E_POINTER without
    // ppv, E_NOINTERFACE (null) for an identifier not in the table.
    HRESULT answer(REFIID iid, void **ppv, std::initializer_list<query_answer> table) {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        for (const query_answer &a : table)
            if (a.iid == iid) {
                AddRef();
                *ppv = a.as;
                return S_OK;
            }
        return E_NOINTERFACE;
    }

    std::atomic<ULONG> refs_{1};
};

// A card object the device keeps for the process's life (its output and
// input), answering IUnknown and iid: the count only pairs the calls and never
// goes below 0.
template <typename Interface, const REFIID &iid_own>
class kept_card_object : public card_object<Interface> {
  public:
    HRESULT QueryInterface(REFIID iid, void **ppv) override {
        void *self = static_cast<Interface *>(this);
        return this->answer(iid, ppv, {{IID_IUnknown, self}, {iid_own, self}});
    }
    ULONG Release() override { return this->refs_ > 0 ? --this->refs_ : 0; }
};

// A video frame of interface Frame with its ancillary packet list, answering
// IUnknown, the video frame and the packet list.
template <typename Frame>
class card_frame_object : public card_object<Frame, IDeckLinkVideoFrameAncillaryPackets> {
  public:
    HRESULT QueryInterface(REFIID iid, void **ppv) override {
        void *frame = static_cast<Frame *>(this);
        return this->answer(iid, ppv,
                            {{IID_IUnknown, frame},
                             {IID_IDeckLinkVideoFrame, frame},
                             {IID_IDeckLinkVideoFrameAncillaryPackets,
                              static_cast<IDeckLinkVideoFrameAncillaryPackets *>(this)}});
    }
};

// A list of ancillary packets handed out one at a time; holds a reference on
// each for its own life.
class packet_iterator_impl final : public card_object<IDeckLinkAncillaryPacketIterator> {
  public:
    explicit packet_iterator_impl(std::vector<IDeckLinkAncillaryPacket *> p)
        : packets_(std::move(p)) {
        for (auto *x : packets_)
            x->AddRef();
    }
    // Each packet handed out carries a reference for the caller.
    HRESULT Next(IDeckLinkAncillaryPacket **out) override {
        if (!out)
            return E_POINTER;
        if (pos_ >= packets_.size()) {
            *out = nullptr;
            return S_FALSE;
        }
        *out = packets_[pos_++];
        (*out)->AddRef();
        return S_OK;
    }
    ~packet_iterator_impl() override {
        for (auto *x : packets_)
            x->Release();
    }

  private:
    std::vector<IDeckLinkAncillaryPacket *> packets_;
    size_t pos_ = 0;
};

IDeckLinkOutput *make_output(device *d);
// Null when the device has no capture side.
IDeckLinkInput *make_input(device *d);
IDeckLinkDisplayModeIterator *make_mode_iterator(const device_config *cfg);
std::string four_cc(uint32_t code);

} // namespace dlsim
