// Scheduled playback of the simulated card. Card time starts at
// StartScheduledPlayback and runs at 1 + ppm x 10^-6 against
// CLOCK_MONOTONIC_RAW. A frame scheduled at t for d is on air during
// [t, t + d) and completed exactly once on the card thread; audio is kept by
// 48 kHz stream time and, with an audio callback, pulled while little is
// buffered.
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <deque>

#include <nlohmann/json.hpp>

#include "sim_frame.h"
#include "vorlix_decklink_feed.h"

namespace dlsim {

namespace {

// Set once at the top of pull_proc and false on every other thread, so ScheduleAudioSamples can
// tell a call made from inside RenderAudioSamples from one the host makes on its own thread.
thread_local bool t_on_pull_thread = false;

const char *result_name(uint32_t r) {
    switch (r) {
    case bmdOutputFrameCompleted:
        return "completed";
    case bmdOutputFrameDisplayedLate:
        return "late";
    case bmdOutputFrameDropped:
        return "dropped";
    case bmdOutputFrameFlushed:
        return "flushed";
    }
    return "unknown";
}

// Two digits per byte, high nibble first, in memory order: the bytes 0x1f 0xa0 give "1fa0".
std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; i++) {
        s[2 * i] = digits[p[i] >> 4];
        s[2 * i + 1] = digits[p[i] & 15];
    }
    return s;
}

// One loopback feed file, written by this output.
struct feed_writer {
    // Index of the receiving device, taken from the route. It is unrelated to the file descriptor,
    // which open_feeds closes once the mapping exists.
    int to = -1;
    uint8_t *base = nullptr;
    size_t size = 0;
    vorlix_dl_feed_header *hdr() { return reinterpret_cast<vorlix_dl_feed_header *>(base); }
    // The header has the first 4096 bytes to itself and the slots follow as a ring, so frame n
    // overwrites frame n - slots. hdr()->slots and slot_size must be filled in before this is
    // called.
    vorlix_dl_feed_slot *slot(uint64_t n) {
        return reinterpret_cast<vorlix_dl_feed_slot *>(base + 4096 +
                                                       (n % hdr()->slots) * hdr()->slot_size);
    }
};

} // namespace

// Two threads work behind the host's calls: card_proc puts frames on air and completes them,
// pull_proc asks for audio. All mutable state is guarded by m_, and host callbacks run with m_
// released so that they can call back into this object. Stop and disable calls wait for one of
// these threads, so they must not be made from a callback running on the thread they wait for.
class output_impl final : public kept_card_object<IDeckLinkOutput, IID_IDeckLinkOutput> {
  public:
    explicit output_impl(device *d) : d_(d), rate_(1.0 + d->cfg->ppm * 1e-6) {}

    HRESULT GetDisplayModeIterator(IDeckLinkDisplayModeIterator **it) override {
        if (!it)
            return E_POINTER;
        *it = make_mode_iterator(d_->cfg);
        return S_OK;
    }

    HRESULT EnableVideoOutput(BMDDisplayMode code, BMDVideoOutputFlags) override {
        const mode_desc *m = mode_by_code(code);
        bool offered = false;
        // A known mode is not enough: it must also be in the configured list. Descriptors are
        // compared by address, so the list has to hold the same objects that mode_by_code returns.
        for (const mode_desc *x : d_->cfg->modes)
            offered |= x == m;
        std::unique_lock<std::mutex> lock(m_);
        if (!m || !offered || video_enabled_ || d_->cfg->fail_enable_video_output)
            return E_FAIL;
        mode_ = m;
        video_enabled_ = true;
        playing_ = false;
        stream_ns_ = 0;
        // Counts, summary and the one-off underrun start afresh with every enable, so a
        // fail_schedule_video_at index is relative to the latest EnableVideoOutput.
        schedule_calls_ = 0;
        completed_ = {0, 0, 0, 0};
        // Frames created from here on share this new block. Frames created earlier were given the
        // previous one and so do not enter this session's summary.
        counters_ = std::make_shared<frame_counters>();
        underrun_done_ = false;
        first_start_raw_ = -1;
        stop_threads_ = false;
        // Needs mode_, which sizes the slots, and must come before the thread starts, since
        // card_proc writes to the feeds. The new thread then blocks on m_ until this method
        // returns.
        open_feeds();
        card_thread_ = std::thread([this] { card_proc(); });
        return S_OK;
    }

    // Shuts down in a fixed order: flush what is pending, stop and join the card thread, stop the
    // audio pull, and only then unmap the feeds and write the summary.
    HRESULT DisableVideoOutput() override {
        std::thread t;
        {
            std::unique_lock<std::mutex> lock(m_);
            if (!video_enabled_)
                return E_FAIL;
            playing_ = false;
            if (!pending_.empty()) {
                // Only the card thread completes frames, so the flush is handed to it and awaited.
                // It has to finish before stop_threads_ is set, because card_proc leaves its loop
                // on that flag without looking at pending_.
                flush_request_ = true;
                cv_.notify_all();
                cv_.wait(lock, [this] { return !flush_request_; });
            }
            stop_threads_ = true;
            cv_.notify_all();
            // The handle is moved out under the lock but joined after it is released: card_proc
            // must take m_ again to see stop_threads_, so joining with the lock held would hang.
            t = std::move(card_thread_);
        }
        if (t.joinable())
            t.join();
        stop_pull();
        std::lock_guard<std::mutex> lock(m_);
        video_enabled_ = false;
        // The card thread has been joined by now, so no write_feeds call can still be using the
        // mappings.
        close_feeds();
        nlohmann::json c = {{"completed", completed_[0]},
                            {"late", completed_[1]},
                            {"dropped", completed_[2]},
                            {"flushed", completed_[3]}};
        // "alive" is created minus destroyed at this moment; a value above zero means that the
        // host, or someone else, still holds references to frames.
        nlohmann::json s = {{"summary",
                             {{"device", d_->index},
                              {"created", counters_->created.load()},
                              {"completed", c},
                              {"alive", counters_->created.load() - counters_->destroyed.load()}}}};
        recorder_write(s.dump());
        return S_OK;
    }

    HRESULT CreateVideoFrameWithBuffer(int32_t w, int32_t h, int32_t row, BMDPixelFormat fmt,
                                       BMDFrameFlags flags, IDeckLinkVideoBuffer *buf,
                                       IDeckLinkMutableVideoFrame **out) override {
        if (!out || !buf)
            return E_POINTER;
        *out = nullptr;
        if (w <= 0 || h <= 0 || row <= 0)
            return E_INVALIDARG;
        if (fmt != bmdFormat10BitYUV && fmt != bmdFormat8BitYUV && fmt != bmdFormat8BitBGRA)
            return E_INVALIDARG;
        std::shared_ptr<frame_counters> c;
        {
            std::lock_guard<std::mutex> lock(m_);
            // Frames may be created before the video output is enabled, so the counter block is
            // made on demand.
            c = counters_ ? counters_ : (counters_ = std::make_shared<frame_counters>());
        }
        *out = new video_frame_impl(c, w, h, row, fmt, flags, buf);
        return S_OK;
    }

    HRESULT ScheduleVideoFrame(IDeckLinkVideoFrame *frame, BMDTimeValue t, BMDTimeValue dur,
                               BMDTimeScale scale) override {
        // A null frame stays null through both casts and is refused below with E_INVALIDARG.
        auto *f = dynamic_cast<video_frame_impl *>(static_cast<IDeckLinkMutableVideoFrame *>(frame));
        if (!f || scale <= 0 || dur <= 0)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(m_);
        if (!video_enabled_)
            return E_ACCESSDENIED;
        // Zero-based, and counts only calls that passed the checks above: a setting of 2 fails the
        // third such call. The counter moves on even then, so just one call per enable fails.
        if (schedule_calls_++ == d_->cfg->fail_schedule_video_at)
            return E_FAIL;
        entry e;
        e.frame = f;
        e.time = t;
        e.dur = dur;
        e.scale = scale;
        // The product is formed in 128 bits because t x 10^9 can exceed 64 bits. With t = 1001 and
        // scale 30000 the frame starts at 33366666 ns.
        e.start_ns = int64_t((__int128)t * 1000000000 / scale);
        // Derived from t + dur rather than by adding a rounded duration to start_ns, so the end
        // equals the start of a frame scheduled at t + dur and rounding never opens a gap. For t =
        // 1001, dur = 1001, scale 30000 it is 66733333 ns.
        e.end_ns = int64_t((__int128)(t + dur) * 1000000000 / scale);
        // Before playback starts there is no clock to judge by; StartScheduledPlayback makes the
        // same check for frames queued earlier. For a frame on air from 40 to 80 ms, a call at 40
        // ms is in time, at 50 ms late, and at 80 ms dropped.
        if (playing_) {
            int64_t now = stream_now();
            if (now >= e.end_ns) {
                e.result = bmdOutputFrameDropped;
                // Moving the end to now places the dropped frame after those already due, and
                // makes it due itself the next time the card thread looks.
                e.end_ns = now;
            } else if (now > e.start_ns) {
                e.result = bmdOutputFrameDisplayedLate;
            }
        }
        f->AddRef(); // the card's own reference until completion
        // Keeps pending_ sorted by end_ns, which card_proc relies on when it tests only the front
        // entry. Searching from the back is short for frames queued in order, and equal ends keep
        // their order of arrival.
        auto pos = pending_.end();
        while (pos != pending_.begin() && std::prev(pos)->end_ns > e.end_ns)
            --pos;
        pending_.insert(pos, e);
        cv_.notify_all();
        return S_OK;
    }

    // No reference is taken here, so the host must keep the callback object alive for as long as
    // it is set. Null turns notifications off; frames are still completed and released.
    HRESULT SetScheduledFrameCompletionCallback(IDeckLinkVideoOutputCallback *cb) override {
        std::lock_guard<std::mutex> lock(m_);
        vcb_ = cb;
        return S_OK;
    }

    HRESULT GetBufferedVideoFrameCount(uint32_t *count) override {
        if (!count)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_);
        // By the card's clock, as hardware counts: a completion callback that
        // the host delivers late does not keep a played frame buffered.
        int64_t now = stream_now();
        uint32_t n = 0;
        // While stopped, every pending frame counts, whatever its end time.
        for (const entry &e : pending_)
            n += !playing_ || e.end_ns > now;
        *count = n;
        return S_OK;
    }

    HRESULT EnableAudioOutput(BMDAudioSampleRate rate, BMDAudioSampleType type, uint32_t channels,
                              BMDAudioOutputStreamType) override {
        std::lock_guard<std::mutex> lock(m_);
        if (rate != bmdAudioSampleRate48kHz || type != bmdAudioSampleType16bitInteger ||
            channels != 8 || audio_enabled_ || d_->cfg->fail_enable_audio_output)
            return E_FAIL;
        audio_enabled_ = true;
        // Origin for the audio_window test in ScheduleAudioSamples, which is therefore measured in
        // seconds since this call and not since playback began.
        audio_enable_raw_ = now_raw_ns();
        audio_.clear();
        start_pull_locked();
        return S_OK;
    }

    HRESULT DisableAudioOutput() override {
        // Must run before m_ is taken here, since stop_pull locks it itself and then waits for a
        // thread that needs it.
        stop_pull();
        std::lock_guard<std::mutex> lock(m_);
        if (!audio_enabled_)
            return E_FAIL;
        audio_enabled_ = false;
        prerolling_ = false;
        audio_.clear();
        return S_OK;
    }

    HRESULT BeginAudioPreroll() override {
        std::lock_guard<std::mutex> lock(m_);
        if (!audio_enabled_)
            return E_ACCESSDENIED;
        prerolling_ = true;
        // Wakes pull_proc at once, so the first preroll request need not wait out its 5 ms poll.
        pull_cv_.notify_all();
        return S_OK;
    }
    HRESULT EndAudioPreroll() override {
        std::lock_guard<std::mutex> lock(m_);
        if (!audio_enabled_)
            return E_ACCESSDENIED;
        prerolling_ = false;
        return S_OK;
    }

    // Stores a chunk of interleaved 8-channel samples under its start time. A short or zero
    // acceptance still returns S_OK, so the caller has to read written to learn how much was
    // taken.
    HRESULT ScheduleAudioSamples(void *buffer, uint32_t count, BMDTimeValue stream_time,
                                 BMDTimeScale scale, uint32_t *written) override {
        if (written)
            *written = 0;
        if (!buffer && count)
            return E_POINTER;
        // With this scale stream_time is already a sample index and can serve directly as the key
        // of audio_.
        if (scale != 48000)
            return E_INVALIDARG;
        // The delay applies only to calls from within RenderAudioSamples, and it is slept before
        // m_ is taken so that the card thread and other calls keep running meanwhile.
        if (t_on_pull_thread && d_->cfg->audio_pull_delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(d_->cfg->audio_pull_delay_ms));
        std::lock_guard<std::mutex> lock(m_);
        if (!audio_enabled_)
            return E_ACCESSDENIED;
        uint32_t accept = count;
        double since = double(now_raw_ns() - audio_enable_raw_) / 1e9;
        // Inside the configured window the call takes nothing or half, rounded down: 1001 samples
        // offered, 500 accepted.
        if (d_->cfg->audio_window.contains(since)) {
            if (d_->cfg->audio_accept == "none")
                accept = 0;
            else if (d_->cfg->audio_accept == "part")
                accept = count / 2;
        }
        if (accept) {
            const int16_t *s = static_cast<const int16_t *>(buffer);
            // The samples are copied, so the caller may reuse its buffer on return. A second chunk
            // with the same stream_time replaces the first; nothing is merged.
            audio_[stream_time] = std::vector<int16_t>(s, s + size_t(accept) * 8);
        }
        if (written)
            *written = accept;
        return S_OK;
    }

    HRESULT GetBufferedAudioSampleFrameCount(uint32_t *count) override {
        if (!count)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_);
        *count = buffered_audio_locked();
        return S_OK;
    }

    HRESULT SetAudioCallback(IDeckLinkAudioOutputCallback *cb) override {
        // Clearing the callback joins the pull thread first, so once this returns no
        // RenderAudioSamples call from it is still running. A non-null replacement is picked up by
        // the running thread on its next pass.
        if (!cb)
            stop_pull();
        std::lock_guard<std::mutex> lock(m_);
        acb_ = cb;
        if (cb && audio_enabled_)
            start_pull_locked();
        return S_OK;
    }

    HRESULT StartScheduledPlayback(BMDTimeValue start, BMDTimeScale scale, double) override {
        std::lock_guard<std::mutex> lock(m_);
        if (!video_enabled_ || playing_ || scale <= 0 || d_->cfg->fail_start_playback)
            return E_FAIL;
        playing_ = true;
        play_raw_start_ = now_raw_ns();
        play_stream_start_ = int64_t((__int128)start * 1000000000 / scale);
        // Kept across stop and restart, so underrun_at counts from the first start after the
        // enable.
        if (first_start_raw_ < 0)
            first_start_raw_ = play_raw_start_;
        // Frames whose time has already passed go out late or are dropped.
        int64_t now = play_stream_start_;
        // The entries keep their end_ns here, so the order of pending_ is unchanged and those
        // already dropped are due immediately.
        for (entry &e : pending_) {
            if (now >= e.end_ns)
                e.result = bmdOutputFrameDropped;
            else if (now > e.start_ns)
                e.result = bmdOutputFrameDisplayedLate;
        }
        cv_.notify_all();
        pull_cv_.notify_all();
        return S_OK;
    }

    // Stops at once, whatever stop time is asked for. When frames were pending or playback was
    // running, it returns only after the card thread has delivered the flushed completions and, if
    // it was playing, ScheduledPlaybackHasStopped.
    HRESULT StopScheduledPlayback(BMDTimeValue, BMDTimeValue *actual, BMDTimeScale scale) override {
        std::unique_lock<std::mutex> lock(m_);
        if (!video_enabled_)
            return E_FAIL;
        if (actual && scale > 0)
            *actual = int64_t((__int128)stream_now() * scale / 1000000000);
        // Must be read before playing_ is cleared: from then on stream_now returns stream_ns_
        // itself, and the time would stay at its older value.
        stream_ns_ = stream_now();
        bool was_playing = playing_;
        playing_ = false;
        audio_.clear();
        if (!pending_.empty() || was_playing) {
            // stopped_note_ is set only if playback was running, so a stop while idle flushes
            // leftover frames without announcing a stop to the host.
            flush_request_ = true;
            stopped_note_ = was_playing;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !flush_request_; });
        }
        return S_OK;
    }

    HRESULT GetScheduledStreamTime(BMDTimeScale scale, BMDTimeValue *t, double *speed) override {
        if (!t || scale <= 0)
            return E_POINTER;
        std::lock_guard<std::mutex> lock(m_);
        *t = int64_t((__int128)stream_now() * scale / 1000000000);
        // Reports the nominal speed; the ppm deviation shows only in the stream time itself.
        if (speed)
            *speed = playing_ ? 1.0 : 0.0;
        return S_OK;
    }

    HRESULT GetReferenceStatus(BMDReferenceStatus *s) override {
        if (!s)
            return E_POINTER;
        *s = d_->cfg->reference_status;
        return S_OK;
    }


  private:
    // A scheduled frame with its times both in the host's units, which are recorded and used to
    // find its audio, and in nanoseconds, which drive the card thread. The frame pointer carries
    // the reference added by ScheduleVideoFrame, and complete() gives it back.
    struct entry {
        video_frame_impl *frame;
        int64_t time, dur, scale;
        int64_t start_ns, end_ns; // card stream time
        // A provisional verdict: it may become late or dropped when the frame is judged against
        // the clock, or flushed when the queue is emptied.
        uint32_t result = bmdOutputFrameCompleted;
        // Set when the start time has passed and the feeds have been written, so each frame is
        // written only once.
        bool on_air = false;
    };

    // Card stream time in ns (frozen while not playing).
    int64_t stream_now() const {
        if (!playing_)
            return stream_ns_;
        // Only the time since the start is scaled by rate_. With ppm = 50, one second of raw clock
        // moves the stream by 1000050000 ns.
        return play_stream_start_ + int64_t(double(now_raw_ns() - play_raw_start_) * rate_);
    }
    int64_t play_position_samples() const { return int64_t((__int128)stream_now() * 48000 / 1000000000); }

    // Counts samples at or after the play position, so a partly played chunk counts only for its
    // rest: a chunk at 4800 with 1600 samples and a position of 5000 gives 1400. The caller holds
    // m_.
    uint32_t buffered_audio_locked() const {
        int64_t pos = play_position_samples();
        int64_t n = 0;
        for (const auto &[t, s] : audio_) {
            int64_t len = int64_t(s.size() / 8);
            int64_t from = std::max(t, pos);
            if (t + len > from)
                n += t + len - from;
        }
        return uint32_t(n);
    }

    // Samples on air in [a, b) (48 kHz stream time), in order.
    std::vector<int16_t> audio_between(int64_t a, int64_t b) const {
        std::vector<int16_t> out;
        for (const auto &[t, s] : audio_) {
            int64_t len = int64_t(s.size() / 8);
            int64_t from = std::max(t, a), to = std::min(t + len, b);
            // Offsets are in sample frames, times 8 for the channels. For [5000, 6000) and a chunk
            // at 4800 with 1600 samples, frames 200 to 1200 are copied. Gaps are not padded with
            // silence, so the result may be shorter than b - a.
            if (to > from)
                out.insert(out.end(), s.begin() + (from - t) * 8, s.begin() + (to - t) * 8);
        }
        return out;
    }
    // Erases only chunks that end by b; one that reaches past b stays whole, because the next
    // frame needs its tail.
    void drop_audio_before(int64_t b) {
        for (auto it = audio_.begin(); it != audio_.end();) {
            if (it->first + int64_t(it->second.size() / 8) <= b)
                it = audio_.erase(it);
            else
                ++it;
        }
    }

    // --- the card thread --------------------------------------------------------------

    void card_proc() {
        std::unique_lock<std::mutex> lock(m_);
        while (!stop_threads_) {
            // Tested before playing_, because a stop clears playing_ first and then waits for this
            // flush.
            if (flush_request_) {
                std::deque<entry> all;
                // The queue is taken over whole because complete() releases m_, and a callback may
                // then schedule new frames; that would invalidate iterators into pending_.
                all.swap(pending_);
                for (entry &e : all) {
                    e.result = bmdOutputFrameFlushed;
                    complete(lock, e, {});
                }
                if (stopped_note_ && vcb_) {
                    IDeckLinkVideoOutputCallback *cb = vcb_;
                    lock.unlock();
                    cb->ScheduledPlaybackHasStopped();
                    lock.lock();
                }
                stopped_note_ = false;
                // Cleared only after all callbacks have returned, since this is what releases the
                // waiting StopScheduledPlayback or DisableVideoOutput.
                flush_request_ = false;
                cv_.notify_all();
                continue;
            }
            if (!playing_) {
                cv_.wait_for(lock, std::chrono::milliseconds(100));
                continue;
            }
            // Simulates one underrun per enable: once underrun_at seconds have passed since the
            // first start, everything queued is completed as dropped, whatever its time. A
            // negative setting turns this off.
            if (d_->cfg->underrun_at >= 0 && !underrun_done_ &&
                double(now_raw_ns() - first_start_raw_) / 1e9 >= d_->cfg->underrun_at) {
                underrun_done_ = true;
                std::deque<entry> all;
                all.swap(pending_);
                for (entry &e : all) {
                    e.result = bmdOutputFrameDropped;
                    complete(lock, e, {});
                }
                continue;
            }
            int64_t now = stream_now();
            bool worked = false;
            // Several frames may have become due since the last pass. Dropped frames are skipped,
            // so they never reach a feed.
            for (entry &e : pending_)
                if (!e.on_air && e.start_ns <= now && e.result != bmdOutputFrameDropped) {
                    e.on_air = true;
                    write_feeds(e);
                    worked = true;
                }
            // The front has the earliest end, so nothing else can be due if it is not. One frame
            // is completed per pass, as complete() releases m_ and both queue and clock may have
            // moved on.
            if (!pending_.empty() && pending_.front().end_ns <= now) {
                entry e = pending_.front();
                pending_.pop_front();
                std::vector<int16_t> audio;
                // Both edges are cut down to whole samples from absolute times, so neighbouring
                // frames meet without gap or overlap. At 1001/30000 per frame the edges are 0,
                // 1601, 3203, 4804, 6406, 8008: frames of 1601 or 1602 samples, 8008 in every
                // five.
                int64_t a = int64_t((__int128)e.time * 48000 / e.scale);
                int64_t b = int64_t((__int128)(e.time + e.dur) * 48000 / e.scale);
                if (e.result != bmdOutputFrameDropped)
                    audio = audio_between(a, b);
                // Done for dropped frames too: their audio time has passed, although none of it is
                // recorded.
                drop_audio_before(b);
                complete(lock, e, audio);
                continue;
            }
            // Writing feeds takes time, so the clock is read again before a wait is worked out.
            if (worked)
                continue;
            int64_t next = -1;
            for (const entry &e : pending_) {
                int64_t t = e.on_air ? e.end_ns : e.start_ns;
                if (next < 0 || t < next)
                    next = t;
            }
            // Dividing by rate_ turns stream time into real time, and the extra microsecond makes
            // the wake-up fall just after the edge. The wait is held between 0.1 and 20 ms, so a
            // frame 40 ms away takes more than one round.
            int64_t wait_ns = next < 0 ? 20000000 : int64_t(double(next - now) / rate_) + 1000;
            wait_ns = std::min<int64_t>(std::max<int64_t>(wait_ns, 100000), 20000000);
            // A shorter wait while an underrun is still to come, so that it starts within about 5
            // ms of its set time.
            if (d_->cfg->underrun_at >= 0 && !underrun_done_)
                wait_ns = std::min<int64_t>(wait_ns, 5000000);
            cv_.wait_for(lock, std::chrono::nanoseconds(wait_ns));
        }
    }

    // Records and completes one frame; the lock is dropped around the callback.
    void complete(std::unique_lock<std::mutex> &lock, const entry &e,
                  const std::vector<int16_t> &audio) {
        completed_[std::min<uint32_t>(e.result, 3)]++;
        IDeckLinkVideoOutputCallback *cb = vcb_;
        lock.unlock();
        // The frame is still the card's until it is released below.
        if (recorder_on())
            record(e, audio);
        if (cb)
            cb->ScheduledFrameCompleted(static_cast<IDeckLinkMutableVideoFrame *>(e.frame), e.result);
        e.frame->Release();
        lock.lock();
        cv_.notify_all();
    }

    // Runs on the card thread without m_, and so uses only the entry, the audio copy, the
    // configuration and the device's atomic keyer values.
    void record(const entry &e, const std::vector<int16_t> &audio) {
        video_frame_impl *f = e.frame;
        const uint8_t *bytes = f->bytes();
        long row = f->GetRowBytes(), h = f->GetHeight();
        nlohmann::json j;
        j["device"] = d_->index;
        j["time"] = e.time;
        j["duration"] = e.dur;
        j["scale"] = e.scale;
        j["result"] = result_name(e.result);
        j["format"] = four_cc(f->GetPixelFormat());
        j["width"] = f->GetWidth();
        j["height"] = h;
        j["row_bytes"] = row;
        j["crc"] = bytes ? vorlix_dl_crc32(bytes, size_t(row) * size_t(h)) : 0;
        nlohmann::json lines = nlohmann::json::object();
        // Configured line numbers outside the picture are left out, so the same list can serve
        // modes of different heights.
        for (int l : config().record_lines)
            if (bytes && l >= 0 && l < h)
                lines[std::to_string(l)] = hex(bytes + size_t(l) * size_t(row), size_t(row));
        j["lines"] = lines;
        nlohmann::json tc = nlohmann::json::object();
        for (const auto &[fmt, t] : f->timecodes()) {
            char s[16];
            snprintf(s, sizeof s, "%02u:%02u:%02u:%02u", t.h, t.m, t.s, t.f);
            tc[four_cc(fmt)] = s;
        }
        j["timecode"] = tc;
        nlohmann::json vanc = nlohmann::json::array();
        for (IDeckLinkAncillaryPacket *p : f->packets()) {
            const void *data = nullptr;
            uint32_t size = 0;
            nlohmann::json v = {{"did", p->GetDID()}, {"sdid", p->GetSDID()},
                                {"line", p->GetLineNumber()}};
            // A packet that cannot supply 8-bit data is still listed, with a null payload, so the
            // log shows that it was attached.
            if (p->GetBytes(bmdAncillaryPacketFormatUInt8, &data, &size) == S_OK && data)
                v["hex"] = hex(static_cast<const uint8_t *>(data), size);
            else
                v["hex"] = nullptr;
            vanc.push_back(v);
        }
        j["vanc"] = vanc;
        // audio holds single 16-bit values: divided by 8 it gives sample frames, times 2 it gives
        // bytes for the checksum.
        j["audio"] = {{"samples", audio.size() / 8},
                      {"crc", vorlix_dl_crc32(audio.data(), audio.size() * 2)}};
        j["keyer"] = {{"enabled", d_->keyer_enabled.load()},
                      {"external", d_->keyer_external.load()},
                      {"level", d_->keyer_level.load()}};
        recorder_write(j.dump());
    }

    // --- loopback -----------------------------------------------------------------------

    void open_feeds() {
        for (const loopback_route &r : config().loopback) {
            if (r.from != d_->index)
                continue;
            // Four bytes per pixel is the largest of the accepted formats (BGRA), so one slot size
            // does for all of them: 1920 x 1080 gives 8294400 bytes.
            size_t pic = size_t(mode_->width) * 4 * size_t(mode_->height);
            size_t slot = vorlix_dl_feed_slot_size(pic);
            size_t size = 4096 + slot * VORLIX_DL_FEED_SLOTS;
            std::string path = vorlix_dl_feed_path(config().loopback_dir, r.to);
            // Opened without truncation, because the generation in an existing header has to be
            // read before the file is resized and reused.
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) {
                fprintf(stderr, "libDeckLinkAPI: cannot open feed [%s]\n", path.c_str());
                continue;
            }
            uint64_t generation = 0;
            struct stat st;
            if (fstat(fd, &st) == 0 && size_t(st.st_size) >= sizeof(vorlix_dl_feed_header)) {
                vorlix_dl_feed_header old;
                if (pread(fd, &old, sizeof old, 0) == ssize_t(sizeof old) &&
                    old.magic == VORLIX_DL_FEED_MAGIC)
                    generation = old.generation;
            }
            if (ftruncate(fd, off_t(size)) != 0) {
                close(fd);
                continue;
            }
            void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            close(fd);
            if (p == MAP_FAILED)
                continue;
            feed_writer w;
            w.to = r.to;
            w.base = static_cast<uint8_t *>(p);
            w.size = size;
            vorlix_dl_feed_header *h = w.hdr();
            h->slots = VORLIX_DL_FEED_SLOTS;
            h->slot_size = slot;
            h->picture_max = pic;
            __atomic_store_n(&h->seq, 0, __ATOMIC_RELEASE);
            // One above the value found in the file, or 1 for a new file, so a reader can tell
            // that the sequence has started again from 0.
            __atomic_store_n(&h->generation, generation + 1, __ATOMIC_RELEASE);
            // Stored last with release order: in a new file, a reader that sees the magic also
            // sees the sizes written before it.
            __atomic_store_n(&h->magic, VORLIX_DL_FEED_MAGIC, __ATOMIC_RELEASE);
            feeds_.push_back(w);
        }
    }

    void close_feeds() {
        for (feed_writer &w : feeds_)
            munmap(w.base, w.size);
        feeds_.clear();
    }

    // Called with m_ held as the frame goes on air, so it carries only audio scheduled by then;
    // the record made at completion may also contain chunks that arrived later.
    void write_feeds(const entry &e) {
        if (feeds_.empty())
            return;
        video_frame_impl *f = e.frame;
        int64_t a = int64_t((__int128)e.time * 48000 / e.scale);
        int64_t b = int64_t((__int128)(e.time + e.dur) * 48000 / e.scale);
        std::vector<int16_t> audio = audio_between(a, b);
        auto tcs = f->timecodes();
        for (feed_writer &w : feeds_) {
            vorlix_dl_feed_header *h = w.hdr();
            uint64_t n = __atomic_load_n(&h->seq, __ATOMIC_ACQUIRE);
            vorlix_dl_feed_slot *s = w.slot(n);
            // The slot's sequence is odd while it is being written and even when done. For n = 5
            // it goes to 11, then 12, and the header's to 6; a reader wanting frame 5 checks for
            // 12 before and after copying. The fences keep the data writes between the two marks.
            __atomic_store_n(&s->seq, 2 * n + 1, __ATOMIC_RELEASE);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            s->card_time_ns = now_raw_ns();
            s->display_time = e.time;
            s->duration = e.dur;
            s->scale = e.scale;
            s->width = int32_t(f->GetWidth());
            s->height = int32_t(f->GetHeight());
            s->row_bytes = int32_t(f->GetRowBytes());
            s->pixel_format = f->GetPixelFormat();
            // Limited to the space reserved in the slot, since the row size and height come from
            // the host and need not match the enabled mode.
            size_t pic = std::min<size_t>(size_t(s->row_bytes) * size_t(s->height), h->picture_max);
            s->picture_bytes = pic;
            if (const uint8_t *bytes = f->bytes())
                memcpy(vorlix_dl_feed_picture(s), bytes, pic);
            // Audio beyond the slot's limit is cut off at the end. One sample frame is 16 bytes: 8
            // channels of 2 bytes.
            size_t na = std::min<size_t>(audio.size() / 8, VORLIX_DL_FEED_AUDIO_MAX);
            s->audio_samples = uint32_t(na);
            memcpy(vorlix_dl_feed_audio(s, h->picture_max), audio.data(), na * 16);
            s->tc_count = 0;
            for (const auto &[fmt, t] : tcs)
                if (s->tc_count < VORLIX_DL_FEED_TC_MAX)
                    s->tc[s->tc_count++] = {fmt, t.h, t.m, t.s, t.f};
            uint8_t *v = vorlix_dl_feed_vanc(s, h->picture_max);
            uint32_t used = 0, count = 0;
            for (IDeckLinkAncillaryPacket *p : f->packets()) {
                const void *data = nullptr;
                uint32_t size = 0;
                if (p->GetBytes(bmdAncillaryPacketFormatUInt8, &data, &size) != S_OK || !data)
                    continue;
                // Each packet takes 6 header bytes plus its data, and the size must fit the 16-bit
                // length field. A packet that does not fit is skipped, but a smaller one after it
                // may still go in.
                if (size > 0xffff || used + 6 + size > VORLIX_DL_FEED_VANC_MAX)
                    continue;
                uint32_t line = p->GetLineNumber();
                v[used] = p->GetDID();
                v[used + 1] = p->GetSDID();
                // Line and size are stored low byte first: a size of 300 is written as 0x2c, 0x01.
                v[used + 2] = uint8_t(line);
                v[used + 3] = uint8_t(line >> 8);
                v[used + 4] = uint8_t(size);
                v[used + 5] = uint8_t(size >> 8);
                memcpy(v + used + 6, data, size);
                used += 6 + size;
                count++;
            }
            s->vanc_count = count;
            s->vanc_bytes = used;
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            __atomic_store_n(&s->seq, 2 * n + 2, __ATOMIC_RELEASE);
            // Advanced after the slot is marked complete, so a reader following the header's count
            // finds finished slots.
            __atomic_store_n(&h->seq, n + 1, __ATOMIC_RELEASE);
        }
    }

    // --- audio pull ---------------------------------------------------------------------

    void start_pull_locked() {
        if (pull_thread_.joinable() || !acb_)
            return;
        pull_stop_ = false;
        pull_thread_ = std::thread([this] { pull_proc(); });
    }
    void stop_pull() {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(m_);
            pull_stop_ = true;
            pull_cv_.notify_all();
            // Moving the handle out leaves pull_thread_ empty, so a second stop is harmless and a
            // later start can create a new thread. The join waits outside the lock, because
            // pull_proc needs m_ to finish.
            t = std::move(pull_thread_);
        }
        if (t.joinable())
            t.join();
    }
    // Calls RenderAudioSamples while less than 200 ms of audio is buffered
    // during preroll and playback.
    void pull_proc() {
        t_on_pull_thread = true;
        std::unique_lock<std::mutex> lock(m_);
        while (!pull_stop_) {
            // 9600 sample frames are 200 ms at 48 kHz. The level is checked again after each
            // request, with a wait of up to 5 ms between, so a callback that supplies little is
            // asked again soon.
            if (acb_ && audio_enabled_ && (prerolling_ || playing_) &&
                buffered_audio_locked() < 9600) {
                IDeckLinkAudioOutputCallback *cb = acb_;
                bool pre = prerolling_;
                // RenderAudioSamples is expected to call ScheduleAudioSamples, which takes m_
                // itself.
                lock.unlock();
                cb->RenderAudioSamples(pre);
                lock.lock();
            }
            pull_cv_.wait_for(lock, std::chrono::milliseconds(5));
        }
    }

    device *d_;
    double rate_;
    std::mutex m_;
    // cv_ serves both directions between host calls and the card thread, so waits on it need a
    // predicate or a loop that checks again; pull_cv_ wakes only the pull thread.
    std::condition_variable cv_, pull_cv_;
    const mode_desc *mode_ = nullptr;
    bool video_enabled_ = false, audio_enabled_ = false, playing_ = false, prerolling_ = false;
    bool flush_request_ = false, stopped_note_ = false, stop_threads_ = false, pull_stop_ = false;
    bool underrun_done_ = false;
    int64_t stream_ns_ = 0, play_raw_start_ = 0, play_stream_start_ = 0, first_start_raw_ = -1;
    int64_t audio_enable_raw_ = 0;
    int64_t schedule_calls_ = 0;
    // Indexed by the completion result, in the order completed, late, dropped, flushed.
    std::array<int64_t, 4> completed_{};
    std::shared_ptr<frame_counters> counters_;
    std::deque<entry> pending_;
    // Chunks keyed by their first sample index, so iteration runs in stream order.
    std::map<int64_t, std::vector<int16_t>> audio_;
    IDeckLinkVideoOutputCallback *vcb_ = nullptr;
    IDeckLinkAudioOutputCallback *acb_ = nullptr;
    std::thread card_thread_, pull_thread_;
    std::vector<feed_writer> feeds_;
};

// The output is created on first request and shared by later callers for the same device. The
// mutex keeps two simultaneous first calls from making two, and each caller receives a reference
// to release.
IDeckLinkOutput *make_output(device *d) {
    std::lock_guard<std::mutex> lock(d->output_mutex);
    if (!d->output)
        d->output = new output_impl(d);
    d->output->AddRef();
    return d->output;
}

} // namespace dlsim
