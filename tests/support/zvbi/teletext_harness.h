// End-to-end helpers of the subtitle tests: a publisher of source frames with
// clip name, timecode and further metadata, a reader of a matrix input whose
// OP-47 records go to libzvbi, and a fresh folder under /Korvane/data for the
// subtitle files.
#pragma once

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"
#include "tests/support/zvbi/zvbi_oracle.h"

namespace vorlix_test {

// A fresh folder below /Korvane/data, removed with what the test created above it.
class data_dir {
  public:
    data_dir() {
        for (const char *d : {"/Korvane", "/Korvane/data"})
            if (mkdir(d, 0755) == 0)
                created_.push_back(d);
        char tmpl[] = "/Korvane/data/vorlix-test-XXXXXX";
        if (mkdtemp(tmpl))
            path_ = tmpl;
    }
    ~data_dir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
        for (auto it = created_.rbegin(); it != created_.rend(); ++it)
            rmdir(it->c_str()); // only when empty: other tests may use it
    }
    bool ok() const { return !path_.empty(); }
    // The clip name (as frames carry it) of a clip in this folder.
    std::string clip(const std::string &name) const { return rel() + "/" + name; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string rel() const { return path_.substr(strlen("/Korvane/data")); }

  private:
    std::string path_;
    std::vector<std::string> created_;
};

// Source frames on a matrix input, one per frame tick.
class frame_publisher {
  public:
    frame_publisher(const matrix_fixture &m, int input) : m_(m), input_(input) {}
    ~frame_publisher() { stop(); }
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    void set(std::optional<std::string> name, std::string tc) {
        std::lock_guard<std::mutex> g(lock_);
        name_ = std::move(name);
        tc_ = std::move(tc);
        auto_frames_ = -1;
    }
    // Timecode advancing one frame per published frame from frame 0.
    void set_running(std::optional<std::string> name) {
        std::lock_guard<std::mutex> g(lock_);
        name_ = std::move(name);
        auto_frames_ = 0;
    }
    void set_extra(std::vector<std::pair<int, std::string>> extra) {
        std::lock_guard<std::mutex> g(lock_);
        extra_ = std::move(extra);
    }
    int64_t published() const { return published_; }
    static constexpr uint64_t kWord = 0xFFFF9000700A1234ull;

  private:
    void run() {
        while (!stop_) {
            if (!m_.wait_frame_tick(1s))
                continue;
            int f = m_.pool_frame();
            if (f < 0)
                continue;
            m_.fill_yuva(f, kWord);
            std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS);
            for (size_t i = 0; i < audio.size(); ++i)
                audio[i] = static_cast<int16_t>(i * 7);
            m_.write_audio(f, audio.data(), audio.size());
            {
                std::lock_guard<std::mutex> g(lock_);
                if (name_)
                    m_.add_meta(f, MATRIX_META_FILE_NAME, *name_);
                std::string tc = tc_;
                if (auto_frames_ >= 0) {
                    int n = auto_frames_++;
                    tc = "0:" + std::to_string(n / 1500) + ":" + std::to_string(n / 25 % 60) +
                         ":" + std::to_string(n % 25);
                }
                m_.add_meta(f, MATRIX_META_TC, tc);
                for (auto &[type, payload] : extra_)
                    m_.add_meta(f, type, payload);
            }
            m_.publish(input_, f);
            m_.release(f);
            ++published_;
        }
    }
    const matrix_fixture &m_;
    int input_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::optional<std::string> name_;
    std::string tc_ = "0:0:0:0";
    int auto_frames_ = -1;
    std::vector<std::pair<int, std::string>> extra_;
    std::atomic<int64_t> published_{0};
};

// Reads the frame on a matrix input every frame tick; OP-47 records with a
// new sequence counter go to libzvbi.
class teletext_reader {
  public:
    teletext_reader(const matrix_fixture &m, int input) : m_(m), input_(input) {}
    ~teletext_reader() { stop(); }
    void start() {
        thread_ = std::thread([this] {
            // A reader late by a whole frame would lose that frame's packets:
            // run above the loaded machine where allowed (root).
            sched_param sp{};
            sp.sched_priority = 20;
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
            run();
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Whole frames (picture and audio) are copied for last() only while on.
    void capture(bool on) { capture_ = on; }
    std::optional<vt_page> page(int pgno) {
        std::lock_guard<std::mutex> g(lock_);
        return dec_.fetch(pgno);
    }
    // Waits until row r of the page reads text (from column 4, after the
    // row's control codes).
    bool wait_row(int pgno, int r, const std::string &text, std::chrono::milliseconds t = 10s) {
        return wait_until(
            [&] {
                auto p = page(pgno);
                return p && p->row_utf8(r, 4) == text;
            },
            t);
    }
    std::optional<matrix_frame_copy> last() {
        std::lock_guard<std::mutex> g(lock_);
        return last_;
    }
    // Waits until a frame read from now on satisfies pred (run on the kept
    // frame under the lock, without a copy; each frame is tested once).
    template <typename Pred> bool wait_frame(Pred pred, std::chrono::milliseconds t = 10s) {
        int64_t tested = -1;
        return wait_until(
            [&] {
                std::lock_guard<std::mutex> g(lock_);
                if (!last_ || frames_ == tested)
                    return false;
                tested = frames_;
                return pred(*last_);
            },
            t);
    }
    int64_t records() const { return records_; }
    int64_t malformed() const { return malformed_; }
    // Records whose sequence counter did not follow the previous one.
    int64_t gaps() const { return gaps_; }
    // Reads that came more than a frame after the previous one: a frame
    // latched in between may have gone unseen by this reader.
    int64_t late_reads() const { return late_; }
    void reset_last() {
        std::lock_guard<std::mutex> g(lock_);
        last_.reset();
    }

  private:
    void run() {
        while (!stop_) {
            // Every field: a late wake-up still finds each frame latched. Whole
            // frames are copied once per frame only.
            if (!(capture_ ? m_.wait_frame_tick(1s) : m_.wait_ticks(1, 1s)))
                continue;
            const int64_t before = m_.tick_count();
            if (read_tick_ >= 0 && before - read_tick_ > (m_.interlaced() ? 2 : 1))
                ++late_;
            std::optional<matrix_frame_copy> f;
            if (capture_) {
                f = m_.fetch_input(input_);
            } else {
                // Only the metadata: a cheap read keeps up on a loaded machine.
                matrix_segment *seg = m_.segment();
                int i = vorlix_matrix_get_input(seg, input_);
                if (i >= 0) {
                    f.emplace();
                    f->index = i;
                    for (const matrix_meta &mm : seg->frames[i].meta)
                        if (mm.type != MATRIX_META_FREE)
                            f->meta_raw.emplace_back(mm.type, std::string(mm.data, sizeof mm.data));
                    vorlix_matrix_frame_decref(seg, i);
                }
            }
            read_tick_ = m_.tick_count();
            if (!f)
                continue;
            std::lock_guard<std::mutex> g(lock_);
            for (auto &[type, data] : f->meta_raw) {
                auto *d = reinterpret_cast<const uint8_t *>(data.data());
                if (type != MATRIX_META_VANC || d[0] != 0x43 || d[1] != 0x02)
                    continue;
                int n = 0;
                for (int k = 0; k < 5; ++k)
                    n += d[10 + k] != 0;
                const int size = d[4] | d[5] << 8;
                unsigned sum = 0;
                for (int j = 6; j <= 18 + 45 * n; ++j)
                    sum += d[j];
                if (size != 14 + 45 * n || sum % 256 != 0)
                    ++malformed_;
                const int counter = d[16 + 45 * n] << 8 | d[17 + 45 * n];
                const int key = counter | (n << 16) | (d[15] << 20);
                if (key == last_key_)
                    continue; // the same frame read twice
                if (last_counter_ >= 0 && counter != ((last_counter_ + 1) & 0xFFFF))
                    ++gaps_;
                last_counter_ = counter;
                last_key_ = key;
                ++records_;
                dec_.feed_sdp(d, data.size());
            }
            last_ = std::move(f);
            ++frames_;
        }
    }
    const matrix_fixture &m_;
    int input_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> capture_{true};
    std::mutex lock_;
    zvbi_oracle dec_;
    std::optional<matrix_frame_copy> last_;
    int last_key_ = -1;
    int64_t frames_ = 0;
    int last_counter_ = -1;
    int64_t read_tick_ = -1; // tick count just after the last read
    std::atomic<int64_t> records_{0}, malformed_{0}, gaps_{0}, late_{0};
};

// A subtitle element (inserter or burner) on a private port and state
// directory; ready() polls its "<Program>.GetTally".
class subtitle_element {
  public:
    subtitle_element(std::string program, std::string tally, const temp_dir &dir,
                     const std::string &matrix, const std::string &name,
                     std::vector<std::pair<std::string, std::string>> env = {},
                     std::vector<std::string> extra = {})
        : port_(free_tcp_port()), state_(dir.file(name + "-state")),
          log_(dir.file(name + ".log")), tally_(std::move(tally)) {
        std::vector<std::string> args{"--matrix=" + matrix, "--port=" + std::to_string(port_),
                                      "--log-file-name=" + log_, "--state-save=" + state_};
        args.insert(args.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<process>(std::move(program), args, env, dir.file(name + ".out"));
    }
    bool start() { return proc_->start(); }
    // Waits until the control server answers (after the predelay and attach).
    bool ready(std::chrono::milliseconds timeout = 40s) {
        return wait_until(
            [&] {
                rpc_client c(port_, 2s);
                return c.call(tally_.c_str(), "()").ok;
            },
            timeout);
    }
    rpc_client rpc() const { return rpc_client(port_, 10s); }
    process &proc() { return *proc_; }
    int port() const { return port_; }
    const std::string &state_dir() const { return state_; }
    const std::string &log_file() const { return log_; }

  private:
    int port_;
    std::string state_;
    std::string log_;
    std::string tally_;
    std::unique_ptr<process> proc_;
};

} // namespace vorlix_test
