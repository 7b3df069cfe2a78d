// One VorlixDSP against a private VorlixMatrix (pal, small pool), both
// started at once; a publisher thread that writes the main and auxiliary
// source frames on every frame tick; a recorder thread that keeps what the
// DSP published on its output input on every frame tick.
#pragma once

#include <xmlrpc-c/base.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

namespace dsp_test {

using namespace std::chrono_literals;

// SetConnections takes a matrix input as a negative number, so the tests pass -kMainInput to read
// input 4; a positive number there names a matrix output instead. The output argument is the plain
// input number.
constexpr int kMainInput = 4, kAuxInput = 6, kOutInput = 10;

// What the publisher writes into one source's frames.
struct source {
    // For yuva, Y is in the low 16 bits and alpha in the top 16: 0xFFFF800080007D80 has Y 0x7D80 =
    // 32128 and full alpha. For bgra only the low 32 bits are used.
    uint64_t pixel = 0;
    int16_t audio_base = 0; // sample of channel c, frame k: base + 100 c + k % 50
    std::vector<std::pair<int, std::string>> meta;
    bool counter = false; // adds OBJECT_NAME "n=<frame number>"
};

// The value identifies base, channel and position: sample(1000, 7, 2159) is 1000 + 700 + 9 = 1709.
// The position part repeats every 50 sample frames.
inline int16_t sample(int16_t base, int ch, int k) {
    return int16_t(base + 100 * ch + k % 50);
}

// One frame the recorder took from the output input.
struct recorded {
    int64_t tick_count = 0, tick_time = 0;
    // Pool index of the frame. The same index on successive ticks means the output input still
    // held the same pool frame, or one that was reused.
    int frame = -1;
    uint64_t pixel = 0;
    std::vector<int16_t> audio; // first 1,920 x 8 and the last sample frame
    std::vector<std::pair<int, std::string>> meta;
};

// The test thread sets the sources and reads the recordings, while the two loops write and fetch
// frames. What they share is guarded by mu_, and threads_ tells the loops when to end.
class scenario {
  public:
    explicit scenario(std::vector<std::string> dsp_args = {}, bool bgra = false,
                      std::string state_dir = "")
        : m_(bgra ? vorlix_test::matrix_options().with_bgra() : vorlix_test::matrix_options()) {
        rpc_port = vorlix_test::free_tcp_port();
        ws_port = vorlix_test::free_tcp_port();
        oxtel_port = vorlix_test::free_tcp_port();
        state = state_dir.empty() ? m_.dir().file("dsp-state") : state_dir;
        args_ = {"--matrix", m_.matrix_path(), "--port", std::to_string(rpc_port), "--ws-port",
                 std::to_string(ws_port), "--oxtel-port", std::to_string(oxtel_port),
                 "--state-save", state, "--log-file-name", m_.dir().file("dsp.log")};
        args_.insert(args_.end(), dsp_args.begin(), dsp_args.end());
        // Only prepares the process; nothing runs until start(), so a test can set its sources
        // first.
        dsp = make_dsp();
    }
    // The threads use the matrix fixture and must end first. The DSP is then dropped by hand
    // because m_ is declared after dsp, and members are destroyed in reverse order, which would
    // take the matrix away first.
    ~scenario() {
        stop_threads();
        dsp.reset();
    }

    std::unique_ptr<vorlix_test::process> make_dsp() {
        return std::make_unique<vorlix_test::process>(VORLIX_DSP_BIN, args_);
    }

    // Starts the DSP and the matrix together; waits until the DSP serves
    // XML-RPC after its predelay.
    bool start() {
        if (!dsp->start())
            return false;
        if (!m_.start())
            return false;
        // Set before the threads are created; otherwise a loop could read false and return at
        // once.
        threads_ = true;
        pub_ = std::thread([this] { publish_loop(); });
        rec_ = std::thread([this] { record_loop(); });
        return wait_serving();
    }
    bool wait_serving() {
        return dsp->wait_for("ws_info.user=", 30s) || dsp->wait_for("Failed", 1ms);
    }
    void stop_threads() {
        // Makes a second call, or a call when start() failed early, harmless: there is nothing to
        // join then.
        if (!threads_)
            return;
        threads_ = false;
        pub_.join();
        rec_.join();
    }

    vorlix_test::rpc_client rpc() { return vorlix_test::rpc_client(rpc_port); }
    vorlix_test::matrix_fixture &matrix() { return m_; }

    // Takes effect on the next tick the publisher handles, since it copies the sources afresh each
    // time.
    void set_source(int which, const source &s) {
        std::lock_guard<std::mutex> l(mu_);
        (which == 0 ? main_ : aux_) = s;
    }
    void set_publish(int which, bool on) {
        std::lock_guard<std::mutex> l(mu_);
        (which == 0 ? pub_main_ : pub_aux_) = on;
    }

    // Recorded frames from a tick count on.
    std::vector<recorded> since(int64_t tick) {
        // Returns copies, so the caller can examine them while the recorder goes on appending.
        std::lock_guard<std::mutex> l(mu_);
        std::vector<recorded> out;
        for (auto &r : rec_list_)
            if (r.tick_count >= tick)
                out.push_back(r);
        return out;
    }
    int64_t tick() const { return m_.tick_count(); }
    // Waits until a frame recorded from now on satisfies pred; that frame.
    template <typename F>
    std::optional<recorded> wait_frame(F pred, std::chrono::milliseconds timeout = 10s) {
        // The bound is inclusive, so a frame recorded earlier in the current tick is tested too.
        // The predicate must therefore tell the new state from the old one.
        int64_t from = tick();
        std::optional<recorded> hit;
        vorlix_test::wait_until(
            [&] {
                for (auto &r : since(from))
                    if (pred(r)) {
                        hit = r;
                        return true;
                    }
                return false;
            },
            timeout);
        // Empty if the time ran out without a match.
        return hit;
    }

    int rpc_port, ws_port, oxtel_port;
    std::string state;
    std::unique_ptr<vorlix_test::process> dsp;

  private:
    void publish_loop() {
        int64_t n = 0;
        while (threads_) {
            int64_t count = 0, when = 0;
            if (vorlix_matrix_wait_frame_lock(m_.segment(), 0, &count, &when) < 0)
                continue;
            // A successful wait returns with the segment locked. Only the tick was wanted, so the
            // lock is given up before the slow frame writes; after a failed wait there is nothing
            // to unlock.
            vorlix_matrix_unlock(m_.segment());
            source s[2];
            bool on[2];
            {
                // Copied under the lock so that set_source() never waits for pictures and audio to
                // be written.
                std::lock_guard<std::mutex> l(mu_);
                s[0] = main_;
                s[1] = aux_;
                on[0] = pub_main_;
                on[1] = pub_aux_;
            }
            // Counts handled ticks, not published frames: both sources carry the same number, and
            // it advances even when no pool frame was available.
            n++;
            for (int i = 0; i < 2; i++) {
                if (!on[i])
                    continue;
                int f = m_.pool_frame();
                // Without a pool frame this source just skips the tick; the other one is still
                // tried.
                if (f < 0)
                    continue;
                if (m_.segment()->pixel_format == MATRIX_PIXEL_FORMAT_YUVA) {
                    m_.fill_yuva(f, s[i].pixel);
                } else {
                    // The stride is in bytes, so stride / 4 words per row also covers any padding
                    // at the end of a row.
                    const int stride = m_.segment()->frames[f].stride;
                    std::vector<uint32_t> pic(size_t(stride / 4) * size_t(m_.height()),
                                              uint32_t(s[i].pixel));
                    m_.write_picture(f, pic.data(), pic.size() * 4);
                }
                std::vector<int16_t> audio(size_t(MATRIX_AUDIO_SAMPLES) * 8);
                for (int k = 0; k < MATRIX_AUDIO_SAMPLES; k++)
                    for (int c = 0; c < 8; c++)
                        audio[size_t(k) * 8 + size_t(c)] = sample(s[i].audio_base, c, k);
                m_.write_audio(f, audio.data(), audio.size());
                for (auto &[t, text] : s[i].meta)
                    m_.add_meta(f, t, text);
                if (s[i].counter)
                    m_.add_meta(f, MATRIX_META_OBJECT_NAME, "n=" + std::to_string(n));
                m_.publish(i == 0 ? kMainInput : kAuxInput, f);
                // Released only after publishing, so the publisher holds the frame for as long as
                // it is being filled and handed over.
                m_.release(f);
            }
        }
    }
    void record_loop() {
        int last = -2;
        int64_t last_tick = -1;
        while (threads_) {
            // The one-second limit lets the loop look at threads_ again even when the matrix has
            // stopped ticking.
            if (!m_.wait_frame_tick(1s))
                continue;
            int64_t t = m_.tick_count(), tt = m_.tick_time();
            if (t == last_tick)
                continue;
            // Noted before the fetch, so a tick whose fetch fails is dropped and not tried again;
            // recordings can have gaps.
            last_tick = t;
            auto f = m_.fetch_input(kOutInput);
            if (!f)
                continue;
            recorded r;
            r.tick_count = t;
            r.tick_time = tt;
            r.frame = f->index;
            // One pixel stands for the whole picture because the publisher fills its pictures with
            // a single value.
            r.pixel = f->pixel_format == 1 ? f->pixel_yuva(1, 1) : f->pixel_bgra(1, 1);
            r.audio = f->audio;
            r.meta = f->meta;
            (void)last;
            std::lock_guard<std::mutex> l(mu_);
            rec_list_.push_back(std::move(r));
        }
    }

    vorlix_test::matrix_fixture m_;
    std::vector<std::string> args_;
    // Guards the two sources, their publish switches and the list of recordings.
    std::mutex mu_;
    source main_, aux_;
    bool pub_main_ = true, pub_aux_ = true;
    std::vector<recorded> rec_list_;
    std::atomic<bool> threads_{false};
    std::thread pub_, rec_;
};

inline std::vector<std::string> texts_of(const recorded &r, int type) {
    std::vector<std::string> v;
    for (auto &[t, s] : r.meta)
        if (t == type)
            v.push_back(s);
    return v;
}

// Calls f(env, item) for each element of an array member of a struct.
template <typename F> void for_each_item(xmlrpc_value *v, const char *member, F f) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *a = nullptr;
    xmlrpc_struct_find_value(&env, v, member, &a);
    // A missing member leaves the pointer null, so f is not called and the helpers below return an
    // empty list.
    if (a) {
        int n = xmlrpc_array_size(&env, a);
        for (int i = 0; i < n; i++) {
            xmlrpc_value *item = nullptr;
            xmlrpc_array_read_item(&env, a, i, &item);
            f(&env, item);
            // The item's reference ends here, so f must copy what it needs and not keep the
            // pointer.
            xmlrpc_DECREF(item);
        }
        xmlrpc_DECREF(a);
    }
    xmlrpc_env_clean(&env);
}

// A struct member of an XML-RPC result as an int array / array of string arrays.
inline std::vector<int> int_array(xmlrpc_value *v, const char *member) {
    std::vector<int> out;
    for_each_item(v, member, [&](xmlrpc_env *env, xmlrpc_value *item) {
        int x = 0;
        xmlrpc_read_int(env, item, &x);
        out.push_back(x);
    });
    return out;
}

inline std::vector<std::vector<std::string>> string_arrays(xmlrpc_value *v, const char *member) {
    std::vector<std::vector<std::string>> out;
    for_each_item(v, member, [&](xmlrpc_env *env, xmlrpc_value *inner) {
        std::vector<std::string> list;
        int k = xmlrpc_array_size(env, inner);
        for (int j = 0; j < k; j++) {
            xmlrpc_value *s = nullptr;
            xmlrpc_array_read_item(env, inner, j, &s);
            size_t len = 0;
            const char *text = nullptr;
            xmlrpc_read_string_lp(env, s, &len, &text);
            // Built from the explicit length, so a NUL inside the text does not shorten it.
            list.emplace_back(text ? text : "", len);
            // The library allocates the text for the caller, who has to free it.
            free(const_cast<char *>(text));
            xmlrpc_DECREF(s);
        }
        out.push_back(list);
    });
    return out;
}

} // namespace dsp_test
