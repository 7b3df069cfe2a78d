// Capture side of the simulated card. After StartStreams one frame arrives
// per frame period of the card clock (1 + ppm x 10^-6 against
// CLOCK_MONOTONIC_RAW), in a buffer taken from the program's allocator
// provider, with its hardware reference time, timecode, ancillary packets
// and audio; or, on a loopback input, what an output puts on air in another
// process. Scripted signal loss, format changes and failing timestamps.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "sim.h"
#include "vorlix_decklink_feed.h"

namespace dlsim {

namespace {

// Shared by an input and the frames it made, so a frame released after the input was disabled
// still has counters to update. buffers_alive counts the frames that hold a buffer.
struct input_counters {
    std::atomic<int64_t> frames_alive{0}, buffers_alive{0};
};

class card_packet final : public card_object<IDeckLinkAncillaryPacket> {
  public:
    card_packet(uint8_t did, uint8_t sdid, uint32_t line, std::vector<uint8_t> bytes)
        : did_(did), sdid_(sdid), line_(line), bytes_(std::move(bytes)) {}
    // Hands out a pointer into the packet itself, valid as long as the caller keeps the packet.
    // Either output pointer may be null.
    HRESULT GetBytes(BMDAncillaryPacketFormat format, const void **data, uint32_t *size) override {
        if (format != bmdAncillaryPacketFormatUInt8)
            return E_NOTIMPL;
        if (data)
            *data = bytes_.data();
        if (size)
            *size = uint32_t(bytes_.size());
        return S_OK;
    }
    uint8_t GetDID() override { return did_; }
    uint8_t GetSDID() override { return sdid_; }
    uint32_t GetLineNumber() override { return line_; }
    uint8_t GetDataStreamIndex() override { return 0; }
    uint32_t GetDataSpace() override { return 0; }

  private:
    uint8_t did_, sdid_;
    uint32_t line_;
    std::vector<uint8_t> bytes_;
};

class timecode_impl final : public card_object<IDeckLinkTimecode> {
  public:
    timecode_impl(uint8_t h, uint8_t m, uint8_t s, uint8_t f) : h_(h), m_(m), s_(s), f_(f) {}
    BMDTimecodeBCD GetBCD() override {
        // Puts the tens digit in the upper four bits and the units in the lower: 23 becomes 0x23.
        // The timecode 12:34:56:07 thus packs to 0x12345607.
        auto bcd = [](uint8_t v) { return uint32_t((v / 10) << 4 | (v % 10)); };
        return bcd(h_) << 24 | bcd(m_) << 16 | bcd(s_) << 8 | bcd(f_);
    }
    HRESULT GetComponents(uint8_t *h, uint8_t *m, uint8_t *s, uint8_t *f) override {
        if (h)
            *h = h_;
        if (m)
            *m = m_;
        if (s)
            *s = s_;
        if (f)
            *f = f_;
        return S_OK;
    }
    HRESULT GetString(const char **out) override {
        if (!out)
            return E_POINTER;
        // Sixteen characters hold even four three-digit values: 12 digits, 3 colons and the
        // terminator.
        char t[16];
        snprintf(t, sizeof t, "%02u:%02u:%02u:%02u", h_, m_, s_, f_);
        *out = dup_string(t);
        return S_OK;
    }
    BMDTimecodeFlags GetFlags() override { return 0; }

  private:
    uint8_t h_, m_, s_, f_;
};

class audio_packet_impl final : public card_object<IDeckLinkAudioInputPacket> {
  public:
    audio_packet_impl(std::vector<int16_t> s, int64_t t) : s_(std::move(s)), t_(t) {}
    // Samples are interleaved in 8 channels, so 12816 values are 1602 sample frames.
    long GetSampleFrameCount() override { return long(s_.size() / 8); }
    HRESULT GetBytes(void **out) override {
        if (!out)
            return E_POINTER;
        *out = s_.data();
        return S_OK;
    }
    // Converts from 48 kHz units to the caller's scale, rounding down: a start at sample 96000
    // with scale 1000 gives 2000.
    HRESULT GetPacketTime(BMDTimeValue *t, BMDTimeScale scale) override {
        if (!t || scale <= 0)
            return E_POINTER;
        *t = t_ * scale / 48000;
        return S_OK;
    }

  private:
    std::vector<int16_t> s_;
    int64_t t_; // 48 kHz stream time of the first sample frame
};

struct tc_value {
    uint32_t format = 0; // 0: none
    uint8_t h = 0, m = 0, s = 0, f = 0;
};

// Takes over the reference on its buffer and on each packet.
class input_frame_impl final : public card_frame_object<IDeckLinkVideoInputFrame> {
  public:
    input_frame_impl(std::shared_ptr<input_counters> c, long w, long h, long row, BMDPixelFormat fmt,
                     BMDFrameFlags flags, IDeckLinkVideoBuffer *buf, int64_t hw_ns, int64_t period_ns,
                     bool hw_fails, std::vector<tc_value> tcs,
                     std::vector<IDeckLinkAncillaryPacket *> packets)
        : c_(std::move(c)), w_(w), h_(h), row_(row), fmt_(fmt), flags_(flags), buf_(buf),
          hw_ns_(hw_ns), period_ns_(period_ns), hw_fails_(hw_fails), tcs_(std::move(tcs)),
          packets_(std::move(packets)) {
        // The counters go up here and down in the destructor under the same buf_ condition, so
        // they return to zero once the frames are gone.
        ++c_->frames_alive;
        if (buf_)
            ++c_->buffers_alive;
    }
    ~input_frame_impl() override {
        for (auto *p : packets_)
            p->Release();
        if (buf_) {
            buf_->Release();
            --c_->buffers_alive;
        }
        --c_->frames_alive;
    }
    // The buffer interfaces are answered by the frame's buffer itself.
    HRESULT QueryInterface(REFIID iid, void **ppv) override {
        // The caller gets the buffer object from the program's allocator with a reference of its
        // own, and may keep it longer than the frame.
        if (ppv && buf_ && (iid == IID_IDeckLinkVideoBuffer || iid == IID_IDeckLinkVideoBuffer2)) {
            buf_->AddRef();
            *ppv = buf_;
            return S_OK;
        }
        return card_frame_object::QueryInterface(iid, ppv);
    }
    long GetWidth() override { return w_; }
    long GetHeight() override { return h_; }
    long GetRowBytes() override { return row_; }
    BMDPixelFormat GetPixelFormat() override { return fmt_; }
    BMDFrameFlags GetFlags() override { return flags_; }
    HRESULT GetBytes(void **out) override {
        if (!out)
            return E_POINTER;
        if (!buf_)
            return E_FAIL;
        return buf_->GetBytes(out);
    }
    // Looks for an exact format match. A frame without that format gives S_FALSE and a null
    // timecode, which is distinct from an error.
    HRESULT GetTimecode(BMDTimecodeFormat format, IDeckLinkTimecode **out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        for (const tc_value &t : tcs_)
            if (t.format == format) {
                *out = new timecode_impl(t.h, t.m, t.s, t.f);
                return S_OK;
            }
        return S_FALSE;
    }
    HRESULT GetStreamTime(BMDTimeValue *t, BMDTimeValue *d, BMDTimeScale scale) override {
        if (t)
            *t = 0;
        if (d)
            *d = period_ns_ * scale / 1000000000;
        return S_OK;
    }
    HRESULT GetHardwareReferenceTimestamp(BMDTimeScale scale, BMDTimeValue *t,
                                          BMDTimeValue *d) override {
        // A scripted failure and an unusable scale give the same error and leave the outputs
        // untouched.
        if (hw_fails_ || scale <= 0)
            return E_FAIL;
        // The product needs 128 bits: 10000 s are 10^13 ns, and times a scale of 10^6 that is
        // 10^19, beyond a 64-bit integer. The quotient, 10^10, fits again.
        if (t)
            *t = int64_t((__int128)hw_ns_ * scale / 1000000000);
        if (d)
            *d = int64_t((__int128)period_ns_ * scale / 1000000000);
        return S_OK;
    }
    HRESULT GetPacketIterator(IDeckLinkAncillaryPacketIterator **out) override {
        if (!out)
            return E_POINTER;
        *out = new packet_iterator_impl(packets_);
        return S_OK;
    }
    HRESULT GetFirstPacketByID(uint8_t did, uint8_t sdid, IDeckLinkAncillaryPacket **out) override {
        if (!out)
            return E_POINTER;
        for (auto *p : packets_)
            if (p->GetDID() == did && p->GetSDID() == sdid) {
                p->AddRef();
                *out = p;
                return S_OK;
            }
        *out = nullptr;
        return E_FAIL;
    }
    // The packet list of a captured frame is fixed at construction, which is why the readers above
    // need no lock.
    HRESULT AttachPacket(IDeckLinkAncillaryPacket *) override { return E_ACCESSDENIED; }
    HRESULT DetachPacket(IDeckLinkAncillaryPacket *) override { return E_ACCESSDENIED; }
    HRESULT DetachAllPackets() override { return E_ACCESSDENIED; }

  private:
    std::shared_ptr<input_counters> c_;
    long w_, h_, row_;
    BMDPixelFormat fmt_;
    BMDFrameFlags flags_;
    IDeckLinkVideoBuffer *buf_;
    int64_t hw_ns_, period_ns_;
    bool hw_fails_;
    std::vector<tc_value> tcs_;
    std::vector<IDeckLinkAncillaryPacket *> packets_;
};

// The 10-bit format packs 48 pixels into 128 bytes and rounds the row up to whole groups: 1920
// pixels give 40 groups or 5120 bytes, 1280 give 27 groups or 3456 bytes. The 8-bit format takes 2
// bytes per pixel.
long row_bytes_of(BMDPixelFormat fmt, long width) {
    return fmt == bmdFormat10BitYUV ? (width + 47) / 48 * 128 : width * 2;
}

// Colour bars in the capture format, with the frame number as 32 black and
// white blocks (most significant bit first) on the first 8 lines.
void draw_picture(uint8_t *p, long w, long h, long row, BMDPixelFormat fmt, int64_t number) {
    // Eight bars from left to right as 10-bit Y, Cb, Cr; the index c of sample() selects the
    // component.
    static const uint16_t bars[8][3] = {{940, 512, 512}, {877, 64, 553}, {754, 615, 64},
                                        {691, 167, 105}, {313, 857, 919}, {250, 409, 960},
                                        {127, 960, 471}, {64, 512, 512}};
    auto sample = [&](long x, long y, int c) -> uint16_t {
        if (y < 8) {
            // At width 1920 a block is 60 pixels wide. Frame number 5 has bits 2 and 0 set, so
            // blocks 29 and 31 are white, from x = 1740 and x = 1860. The lower bound of 1 avoids
            // a division by zero on pictures narrower than 32 pixels, and pixels beyond block 31
            // are black.
            long bit = x / std::max(1L, w / 32);
            bool on = bit < 32 && ((uint64_t(number) >> (31 - bit)) & 1);
            return c == 0 ? (on ? 940 : 64) : 512;
        }
        return bars[std::min(7L, x * 8 / w)][c];
    };
    for (long y = 0; y < h; y++) {
        uint8_t *line = p + size_t(y) * size_t(row);
        if (y > 8) { // every bar line is the same
            memcpy(line, p + 8 * size_t(row), size_t(row));
            continue;
        }
        if (fmt == bmdFormat10BitYUV) {
            for (long g = 0; g + 6 <= w; g += 6) {
                auto Y = [&](long i) { return uint32_t(sample(g + i, y, 0)); };
                auto Cb = [&](long i) { return uint32_t(sample(g + i, y, 1)); };
                auto Cr = [&](long i) { return uint32_t(sample(g + i, y, 2)); };
                // Six pixels fill four 32-bit words of three 10-bit samples each. Chroma is taken
                // from the even pixels 0, 2 and 4, since two neighbouring pixels share one Cb and
                // Cr pair. A 1920 pixel line is 320 such groups, 5120 bytes.
                uint32_t wd[4] = {Cb(0) | Y(0) << 10 | Cr(0) << 20, Y(1) | Cb(2) << 10 | Y(2) << 20,
                                  Cr(2) | Y(3) << 10 | Cb(4) << 20, Y(4) | Cr(4) << 10 | Y(5) << 20};
                memcpy(line + g / 6 * 16, wd, 16);
            }
        } else {
            for (long x = 0; x + 2 <= w; x += 2) {
                // Two pixels become four bytes in the order Cb, Y, Cr, Y. Dropping the two low
                // bits turns 10-bit levels into 8-bit ones: 940 becomes 235 and 64 becomes 16.
                line[x * 2] = uint8_t(sample(x, y, 1) >> 2);
                line[x * 2 + 1] = uint8_t(sample(x, y, 0) >> 2);
                line[x * 2 + 2] = uint8_t(sample(x, y, 2) >> 2);
                line[x * 2 + 3] = uint8_t(sample(x + 1, y, 0) >> 2);
            }
        }
    }
}

// Reads two digits per byte, so "4302" gives 0x43 and 0x02; a single digit left at the end is
// ignored. std::stoi throws on a pair that does not begin with a number.
std::vector<uint8_t> from_hex(const std::string &h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

// The program's calls and one capture thread meet here. m_ guards the mode, allocator, callback
// and stop flag. The thread holds it while it decides what to do next and releases it to deliver,
// so the program's callbacks run without it. Teardown relies on stopping the thread first and
// dropping references afterwards.
class input_impl final : public kept_card_object<IDeckLinkInput, IID_IDeckLinkInput> {
  public:
    // A ppm of 100 gives a rate of 1.0001; frame periods are divided by it, so a positive value
    // makes frames arrive sooner.
    explicit input_impl(device *d) : d_(d), rate_(1.0 + d->cfg->ppm * 1e-6) {}

    HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **it) override {
        if (!it)
            return E_POINTER;
        *it = make_mode_iterator(d_->cfg);
        return S_OK;
    }

    HRESULT EnableVideoInputWithAllocatorProvider(BMDDisplayMode code, BMDPixelFormat fmt,
                                                  BMDVideoInputFlags flags,
                                                  IDeckLinkVideoBufferAllocatorProvider *provider) override {
        // The mode must be in this device's own list. The comparison is by address, so the list
        // has to point at the same descriptors that mode_by_code returns.
        const mode_desc *m = mode_by_code(code);
        bool offered = false;
        for (const mode_desc *x : d_->cfg->modes)
            offered |= x == m;
        if (!provider)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_);
        if (!m || !offered || enabled_ || (fmt != bmdFormat10BitYUV && fmt != bmdFormat8BitYUV))
            return E_FAIL;
        provider->AddRef();
        provider_ = provider;
        fmt_ = fmt;
        // Format detection needs both the program's flag and a device configured for it; otherwise
        // scripted format changes are not played.
        detection_ = (flags & bmdVideoInputEnableFormatDetection) && d_->cfg->format_detection;
        // When no allocator can be had, the provider reference taken above is given back, and the
        // input stays disabled so that enabling can be tried again.
        if (!set_mode_locked(m)) {
            provider_->Release();
            provider_ = nullptr;
            return E_OUTOFMEMORY;
        }
        enabled_ = true;
        delivered_ = 0;
        // Each enabling gets new counters. Frames still held from an earlier one keep counting on
        // their own set and do not disturb the new summary.
        counters_ = std::make_shared<input_counters>();
        return S_OK;
    }

    HRESULT DisableVideoInput() override {
        // The thread must be gone before the members below are released, and this has to happen
        // before m_ is taken, because the thread needs m_ to finish.
        StopStreams();
        std::lock_guard<std::mutex> lock(m_);
        if (!enabled_)
            return E_FAIL;
        enabled_ = false;
        if (allocator_) {
            allocator_->Release();
            allocator_ = nullptr;
        }
        if (provider_) {
            provider_->Release();
            provider_ = nullptr;
        }
        // The callback is dropped as well, so it has to be set again before the next capture.
        if (cb_) {
            cb_->Release();
            cb_ = nullptr;
        }
        // Written after the input's own references are gone. Frames and buffers counted as alive
        // at this point are those the program still holds.
        nlohmann::json s = {{"summary",
                             {{"device", d_->index},
                              {"input", true},
                              {"delivered", delivered_},
                              {"frames_alive", counters_->frames_alive.load()},
                              {"buffers_alive", counters_->buffers_alive.load()},
                              {"provider_refs", provider_ ? 1 : 0}}}};
        recorder_write(s.dump());
        return S_OK;
    }

    HRESULT EnableAudioInput(BMDAudioSampleRate rate, BMDAudioSampleType type, uint32_t ch) override {
        // One layout is supported, 48 kHz with 16 bits and 8 channels, because the audio packets
        // and the generator assume it.
        if (rate != 48000 || type != bmdAudioSampleType16bitInteger || ch != 8)
            return E_FAIL;
        audio_ = true;
        return S_OK;
    }
    HRESULT DisableAudioInput() override {
        audio_ = false;
        return S_OK;
    }

    HRESULT StartStreams() override {
        std::lock_guard<std::mutex> lock(m_);
        // A joinable thread means that streams are already running. The new thread waits for m_
        // until this method returns, so it cannot run before thread_ is assigned.
        if (!enabled_ || thread_.joinable())
            return E_FAIL;
        stop_ = false;
        thread_ = std::thread([this] { capture_proc(); });
        return S_OK;
    }
    // Moving the thread out under the lock leaves thread_ empty, so a second call finds nothing to
    // join and still succeeds. Must not be called from the input callback, which runs on the
    // thread being joined.
    HRESULT StopStreams() override {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
            // Ends a wait for the next frame at once instead of after the rest of the period.
            cv_.notify_all();
            t = std::move(thread_);
        }
        if (t.joinable())
            t.join();
        return S_OK;
    }
    HRESULT FlushStreams() override { return S_OK; }
    HRESULT SetCallback(IDeckLinkInputCallback *cb) override {
        std::lock_guard<std::mutex> lock(m_);
        // The new callback is referenced before the old one is released, so setting the same
        // object again cannot destroy it in between. Null removes the callback.
        if (cb)
            cb->AddRef();
        if (cb_)
            cb_->Release();
        cb_ = cb;
        return S_OK;
    }

  private:
    // Needs m_ held. Drops the old allocator and asks the provider for one that matches the new
    // picture size. The provider is called under the lock, so it must not call back into methods
    // of this input that take m_.
    bool set_mode_locked(const mode_desc *m) {
        if (allocator_) {
            allocator_->Release();
            allocator_ = nullptr;
        }
        mode_ = m;
        row_ = row_bytes_of(fmt_, m->width);
        return provider_->GetVideoBufferAllocator(uint32_t(row_ * m->height), uint32_t(m->width),
                                                  uint32_t(m->height), uint32_t(row_), fmt_,
                                                  &allocator_) == S_OK &&
               allocator_;
    }

    const nlohmann::json &capture_cfg() const { return d_->cfg->capture; }

    // Tells whether t lies in one of the listed windows; the first match supplies the mode. The
    // start is included and the end is not: from 2 for 3 covers 2 up to but not including 5.
    // Without "for" the window stays open, and a value that is not an array matches nothing.
    static bool in_window(const nlohmann::json &list, double t, std::string *mode = nullptr) {
        if (!list.is_array())
            return false;
        for (const auto &w : list) {
            double from = w.value("from", 0.0);
            double until = w.contains("for") ? from + w["for"].get<double>() : 1e300;
            if (t >= from && t < until) {
                if (mode)
                    *mode = w.value("mode", "flag");
                return true;
            }
        }
        return false;
    }

    // A loopback input: fed by an output of another process.
    bool loop_source() const {
        for (const loopback_route &r : config().loopback)
            if (r.to == d_->index)
                return true;
        return false;
    }

    // Runs as the capture thread until stop_ is set. A loopback input polls the feed; other inputs
    // wait for the due time of frame k and generate it. m_ is held except during waits and
    // deliveries, so stop_ is looked at again after each of them.
    void capture_proc() {
        std::unique_lock<std::mutex> lock(m_);
        const int64_t t0 = now_raw_ns();
        int64_t k = 0, next = t0, sample = 0;
        const bool loop = loop_source();
        feed_reader feed;
        uint64_t last_seq = 0;
        int64_t last_feed_ns = 0;
        while (!stop_) {
            // Nominal period in whole nanoseconds, worked out anew on each pass because the mode
            // may have changed: 1001/30000 gives 33366666.
            int64_t period = mode_->duration * 1000000000 / mode_->scale;
            if (loop) {
                // Deliver what the output put on air; without it, frames
                // without input source at the input's own rate.
                feed.open(vorlix_dl_feed_path(config().loopback_dir, d_->index));
                vorlix_dl_feed_slot meta{};
                std::vector<uint8_t> pic, vanc;
                std::vector<int16_t> audio;
                uint64_t seq = 0;
                // The sequence number of the last frame taken tells read_next where to go on.
                if (feed.read_next(last_seq, &seq, &meta, &pic, &audio, &vanc)) {
                    last_seq = seq;
                    last_feed_ns = now_raw_ns();
                    lock.unlock();
                    deliver_loop(meta, pic, audio, vanc, period);
                    lock.lock();
                    // Pushes the fallback below back by one period, counted from the end of the
                    // delivery.
                    next = now_raw_ns() + period;
                    continue;
                }
                // Two periods of silence are allowed before frames without source begin, so a
                // short delay of the sending process does not show as a lost signal.
                if (now_raw_ns() - last_feed_ns > 2 * period && now_raw_ns() >= next) {
                    lock.unlock();
                    deliver_generated(k, now_raw_ns(), period, sample, true);
                    lock.lock();
                    k++;
                    next += int64_t(double(period) / rate_);
                    // After a long stall the schedule starts again from now instead of sending a
                    // burst of overdue frames.
                    if (next < now_raw_ns())
                        next = now_raw_ns() + period;
                    continue;
                }
                // The feed gives no wakeup to this process, so it is looked at again after 2 ms.
                cv_.wait_for(lock, std::chrono::milliseconds(2));
                continue;
            }
            int64_t now = now_raw_ns();
            if (now < next) {
                // A wait may end early, through StopStreams or spuriously. Going back to the top
                // checks the stop flag and the time again before a frame is made.
                cv_.wait_for(lock, std::chrono::nanoseconds(next - now));
                continue;
            }
            double t = double(now - t0) / 1e9;
            // A scripted format change, once, when the input detects formats.
            if (detection_ && capture_cfg().contains("format_change")) {
                for (const auto &c : capture_cfg()["format_change"]) {
                    // The entry's position in the array serves as its identity, taken from the
                    // distance to the first element.
                    size_t id = size_t(&c - &capture_cfg()["format_change"][0]);
                    if (changes_done_.count(id) || t < c.value("at", 0.0))
                        continue;
                    // Recorded before the mode name is looked up, so an entry with an unknown name
                    // is not tried again on later frames.
                    changes_done_.insert(id);
                    const mode_desc *nm = mode_by_name(c.value("mode", ""));
                    if (!nm)
                        continue;
                    set_mode_locked(nm);
                    IDeckLinkInputCallback *cb = cb_;
                    IDeckLinkDisplayModeIterator *it = make_mode_iterator(d_->cfg);
                    IDeckLinkDisplayMode *dm = nullptr;
                    // Finds the device's mode object with the new code to hand to the program. If
                    // the list has no such mode, dm ends up null and the callback is left out.
                    while (it->Next(&dm) == S_OK && dm && dm->GetDisplayMode() != nm->code) {
                        dm->Release();
                        dm = nullptr;
                    }
                    it->Release();
                    // The callback runs without m_, so the program can call methods that lock it.
                    // The new mode and allocator are already in place by then.
                    lock.unlock();
                    if (cb && dm)
                        cb->VideoInputFormatChanged(bmdVideoInputDisplayModeChanged, dm, 0);
                    if (dm)
                        dm->Release();
                    lock.lock();
                    period = mode_->duration * 1000000000 / mode_->scale;
                }
            }
            std::string loss;
            // Loss windows count from the start of this thread. The result also goes to the
            // device, where status_value reports it as the signal lock.
            bool lost = in_window(capture_cfg().value("signal_loss", nlohmann::json()), t, &loss);
            d_->signal_lost = lost;
            lock.unlock();
            // Mode "none" calls the program with neither frame nor audio; another mode delivers a
            // frame flagged as having no input source. The frame number advances in both cases.
            if (lost && loss == "none") {
                if (cb_)
                    cb_->VideoInputFrameArrived(nullptr, nullptr);
            } else {
                deliver_generated(k, next, period, sample, lost);
            }
            lock.lock();
            k++;
            // Calculated from the start time and not added up, so rounding does not build up from
            // frame to frame. With a 40 ms period and a rate of 1.0001, frame 25 is due 999900009
            // ns after the start, or within a nanosecond of that.
            next = t0 + int64_t(double(k * period) / rate_);
        }
    }

    // One generated frame (k, audio from `sample` on).
    // arrival: when the frame is due on the card clock (its hardware time).
    void deliver_generated(int64_t k, int64_t arrival, int64_t period, int64_t &sample,
                           bool no_source) {
        const mode_desc *m;
        IDeckLinkVideoBufferAllocator *alloc;
        IDeckLinkInputCallback *cb;
        {
            // Takes a consistent set of members in one short lock, so the caller must have
            // released m_. The extra reference keeps the allocator alive while it is called
            // without the lock.
            std::lock_guard<std::mutex> lock(m_);
            m = mode_;
            alloc = allocator_;
            cb = cb_;
            if (alloc)
                alloc->AddRef();
        }
        IDeckLinkVideoBuffer *buf = nullptr;
        if (!alloc || alloc->AllocateVideoBuffer(&buf) != S_OK || !buf) {
            if (alloc)
                alloc->Release();
            return; // no buffer: the frame is dropped
        }
        alloc->Release();
        void *bytes = nullptr;
        // The address is asked for and the picture drawn between StartAccess and EndAccess.
        // Without source the drawn number is 0, which leaves the blocks black.
        buf->StartAccess(0);
        buf->GetBytes(&bytes);
        if (bytes)
            draw_picture(static_cast<uint8_t *>(bytes), m->width, m->height, row_, fmt_,
                         no_source ? 0 : k);
        buf->EndAccess(0);

        const nlohmann::json &c = capture_cfg();
        // The windows for failing timestamps and missing audio count from the opening of the
        // device, while signal loss and format changes count from the start of the capture thread.
        double t = double(arrival - d_->opened_ns) / 1e9;
        bool hw_fails = in_window(c.value("hw_timestamp_fail", nlohmann::json()), t);
        std::vector<tc_value> tcs;
        std::string tcf = c.value("timecode", "rp18");
        if (tcf != "none" && !no_source) {
            // Rounds to the nominal rate, 30 for 30000/1001, and counts without skipping numbers.
            // At 25 frames per second number 1530 becomes 00:01:01:05.
            int64_t fps = (m->scale + m->duration / 2) / m->duration;
            int64_t n = k + c.value("timecode_start", int64_t(0));
            tc_value v;
            v.format = tcf == "vitc" ? bmdTimecodeVITC : bmdTimecodeRP188Any;
            v.f = uint8_t(n % fps);
            v.s = uint8_t(n / fps % 60);
            v.m = uint8_t(n / fps / 60 % 60);
            v.h = uint8_t(n / fps / 3600 % 24);
            tcs.push_back(v);
        }
        std::vector<IDeckLinkAncillaryPacket *> packets;
        if (!no_source && c.contains("vanc"))
            for (const auto &p : c["vanc"]) {
                // A packet's content comes from its hex string, or else is a fill of the given
                // size. The first reference of each packet passes to the frame, which releases it.
                std::vector<uint8_t> b = p.contains("hex") ? from_hex(p["hex"].get<std::string>())
                                                           : std::vector<uint8_t>(p.value("size", 0), 0x5a);
                packets.push_back(new card_packet(uint8_t(p.value("did", 0x43)),
                                                  uint8_t(p.value("sdid", 0x02)),
                                                  p.value("line", 0u), std::move(b)));
            }
        // The buffer's reference passes to the frame here, so it is not released in this function.
        // The hardware time is the due time of the frame and so does not show how late the thread
        // woke.
        auto *frame = new input_frame_impl(counters(), m->width, m->height, row_, fmt_,
                                           no_source ? BMDFrameFlags(bmdFrameHasNoInputSource) : BMDFrameFlags(0), buf, arrival,
                                           period, hw_fails, tcs, packets);
        IDeckLinkAudioInputPacket *audio = nullptr;
        bool no_audio = in_window(c.value("no_audio", nlohmann::json()), t);
        if (audio_ && !no_audio) {
            // Taking the difference of two running totals spreads the fractions. At 30000/1001 the
            // frames get 1601, 1602, 1601, 1602 and 1602 samples, exactly 8008 in five frames.
            int64_t n = (k + 1) * 48000 * m->duration / m->scale - k * 48000 * m->duration / m->scale;
            std::vector<int16_t> s(size_t(n) * 8);
            for (int64_t i = 0; i < n; i++)
                for (int ch = 0; ch < 8; ch++)
                    s[size_t(i) * 8 + size_t(ch)] = int16_t((sample + i + ch * 1000) & 0x7fff);
            audio = new audio_packet_impl(std::move(s), sample);
            sample += n;
        }
        if (cb)
            cb->VideoInputFrameArrived(frame, audio);
        // Counted even when no callback is set. The capture thread writes it, and
        // DisableVideoInput reads it after joining that thread.
        delivered_++;
        // Gives up the card's own reference; the frame lives on if the program took one during the
        // callback.
        frame->Release();
        if (audio)
            audio->Release();
    }

    void deliver_loop(const vorlix_dl_feed_slot &meta, const std::vector<uint8_t> &pic,
                      const std::vector<int16_t> &audio_in, const std::vector<uint8_t> &vanc,
                      int64_t period) {
        // Same pattern as for generated frames: members are copied under the lock, and the
        // allocator and callback are used without it.
        IDeckLinkVideoBufferAllocator *alloc;
        IDeckLinkInputCallback *cb;
        long w, h, row;
        {
            std::lock_guard<std::mutex> lock(m_);
            alloc = allocator_;
            cb = cb_;
            w = mode_->width;
            h = mode_->height;
            row = row_;
            if (alloc)
                alloc->AddRef();
        }
        IDeckLinkVideoBuffer *buf = nullptr;
        if (!alloc || alloc->AllocateVideoBuffer(&buf) != S_OK || !buf) {
            if (alloc)
                alloc->Release();
            return;
        }
        alloc->Release();
        void *bytes = nullptr;
        buf->StartAccess(0);
        buf->GetBytes(&bytes);
        // The picture as it went out when the formats agree.
        if (bytes && meta.pixel_format == fmt_ && meta.row_bytes == row && meta.height == h)
            memcpy(bytes, pic.data(), std::min(pic.size(), size_t(row) * size_t(h)));
        buf->EndAccess(0);
        std::vector<tc_value> tcs;
        // The second limit keeps the loop inside the slot's array whatever count the feed holds.
        for (uint32_t i = 0; i < meta.tc_count && i < VORLIX_DL_FEED_TC_MAX; i++)
            tcs.push_back({meta.tc[i].format, meta.tc[i].hours, meta.tc[i].minutes,
                           meta.tc[i].seconds, meta.tc[i].frames});
        std::vector<IDeckLinkAncillaryPacket *> packets;
        // Each record has a 6-byte head with DID, SDID, line and size, the last two low byte
        // first, then the data. A size of 3 makes the record 9 bytes long. A record that would run
        // past the end stops the loop, and the packets before it are kept.
        for (size_t off = 0; off + 6 <= vanc.size();) {
            uint32_t line = vanc[off + 2] | uint32_t(vanc[off + 3]) << 8;
            size_t size = vanc[off + 4] | size_t(vanc[off + 5]) << 8;
            if (off + 6 + size > vanc.size())
                break;
            packets.push_back(new card_packet(vanc[off], vanc[off + 1], line,
                                              std::vector<uint8_t>(vanc.begin() + off + 6,
                                                                   vanc.begin() + off + 6 + size)));
            off += 6 + size;
        }
        // The hardware time is the one the sender wrote into the feed, not the moment of reading.
        auto *frame = new input_frame_impl(counters(), w, h, row, fmt_, 0, buf, meta.card_time_ns,
                                           period, false, tcs, packets);
        IDeckLinkAudioInputPacket *audio = nullptr;
        // Turns the sender's display time into 48 kHz samples: 1001 at scale 30000 gives 1601. The
        // lower bound of 1 avoids a division by zero.
        if (audio_)
            audio = new audio_packet_impl(audio_in, meta.display_time * 48000 / std::max<int64_t>(1, meta.scale));
        if (cb)
            cb->VideoInputFrameArrived(frame, audio);
        delivered_++;
        frame->Release();
        if (audio)
            audio->Release();
    }

    std::shared_ptr<input_counters> counters() {
        std::lock_guard<std::mutex> lock(m_);
        return counters_;
    }

    // Reads a loopback feed written by an output in another process.
    struct feed_reader {
        std::string path;
        const uint8_t *base = nullptr;
        size_t size = 0;
        // The generation seen when the file was mapped; a different value in the mapped header
        // makes open() map the file again.
        uint64_t generation = 0;
        ~feed_reader() { close_map(); }
        void close_map() {
            if (base)
                munmap(const_cast<uint8_t *>(base), size);
            base = nullptr;
        }
        // Cheap to call on each pass: it returns at once while the mapping is current. If the file
        // is absent or too short, base stays null and the next call tries again.
        void open(const std::string &p) {
            const auto *h = reinterpret_cast<const vorlix_dl_feed_header *>(base);
            if (base && h->generation == generation)
                return;
            close_map();
            path = p;
            int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            struct stat st;
            if (fstat(fd, &st) == 0 && st.st_size > 4096) {
                // The mapping stays valid after the descriptor is closed below. It is read-only
                // and shared, so the writer's later changes show up in it.
                void *m = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
                if (m != MAP_FAILED) {
                    base = static_cast<const uint8_t *>(m);
                    size = size_t(st.st_size);
                    generation = reinterpret_cast<const vorlix_dl_feed_header *>(base)->generation;
                }
            }
            ::close(fd);
        }
        bool read_next(uint64_t last, uint64_t *seq, vorlix_dl_feed_slot *meta,
                       std::vector<uint8_t> *pic, std::vector<int16_t> *audio,
                       std::vector<uint8_t> *vanc) {
            if (!base)
                return false;
            const auto *h = reinterpret_cast<const vorlix_dl_feed_header *>(base);
            uint64_t n = __atomic_load_n(&h->seq, __ATOMIC_ACQUIRE);
            // Sequence numbers start at 1, so 0 means that nothing was written yet, and the last
            // number read means nothing new. The size check keeps the slots, which follow a
            // 4096-byte header, inside the mapping.
            if (h->magic != VORLIX_DL_FEED_MAGIC || n == 0 || n == last ||
                4096 + h->slots * h->slot_size > size)
                return false;
            // The frame after the last one delivered while the ring still
            // holds it (a capture thread that woke late loses nothing), else
            // the newest.
            if (last != 0 && n > last && n - last < h->slots)
                n = last + 1;
            // Frame n lies in slot (n - 1) modulo the slot count: with 4 slots, frame 5 is back in
            // slot 0.
            auto *s = reinterpret_cast<vorlix_dl_feed_slot *>(
                const_cast<uint8_t *>(base) + 4096 + ((n - 1) % h->slots) * h->slot_size);
            uint64_t before = __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE);
            *meta = *s;
            const uint8_t *p = vorlix_dl_feed_picture(s);
            // The byte counts come from shared memory that may change during the copy, so they are
            // limited to the fixed maxima.
            pic->assign(p, p + std::min<uint64_t>(s->picture_bytes, h->picture_max));
            const int16_t *a = vorlix_dl_feed_audio(s, h->picture_max);
            audio->assign(a, a + size_t(std::min<uint32_t>(s->audio_samples, VORLIX_DL_FEED_AUDIO_MAX)) * 8);
            const uint8_t *v = vorlix_dl_feed_vanc(s, h->picture_max);
            vanc->assign(v, v + std::min<uint32_t>(s->vanc_bytes, VORLIX_DL_FEED_VANC_MAX));
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            // The copy counts if the slot's own number was 2n both before and after it, 10 for
            // frame 5. Otherwise the writer was at work on the slot; the copy is discarded and the
            // caller tries again later.
            if (before != 2 * (n - 1) + 2 || __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE) != before)
                return false;
            *seq = n;
            return true;
        }
    };

    device *d_;
    double rate_;
    std::mutex m_;
    std::condition_variable cv_;
    bool enabled_ = false, detection_ = false, stop_ = false;
    // Atomic because the audio calls set it and the capture thread reads it without m_.
    std::atomic<bool> audio_{false};
    const mode_desc *mode_ = nullptr;
    BMDPixelFormat fmt_ = bmdFormat10BitYUV;
    long row_ = 0;
    IDeckLinkVideoBufferAllocatorProvider *provider_ = nullptr;
    IDeckLinkVideoBufferAllocator *allocator_ = nullptr;
    IDeckLinkInputCallback *cb_ = nullptr;
    std::thread thread_;
    std::shared_ptr<input_counters> counters_ = std::make_shared<input_counters>();
    // Kept for the life of the object, so a format change already played is not repeated when
    // streams are started again.
    std::set<size_t> changes_done_;
    int64_t delivered_ = 0;
};

IDeckLinkInput *make_input(device *d) {
    // The input is made on the first request and handed out again later, with a reference added
    // for the caller each time. Several queries on one device thus share one state, and the lock
    // keeps two simultaneous first requests from making two inputs.
    std::lock_guard<std::mutex> lock(d->output_mutex);
    if (!d->input)
        d->input = new input_impl(d);
    d->input->AddRef();
    return d->input;
}

} // namespace dlsim
