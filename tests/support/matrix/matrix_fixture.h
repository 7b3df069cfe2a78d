// A private matrix for end-to-end tests: starts a real VorlixMatrix on a
// temporary --matrix directory with a small pool and mode, waits until its
// pool is published and the clock ticks, attaches this test process through
// the matrix client library, maps the frames and reads pictures, audio and
// metadata back. The destructor detaches, stops the server and removes a
// segment the server may have left behind (its own key only).
//
//   vorlix_test::matrix_fixture
//   m(vorlix_test::matrix_options().with_args({"--test-pattern-b100=5"})); ASSERT_TRUE(m.start());
//   auto f = m.fetch_input(5);          // copy of the frame latched on input 5
//   uint64_t px = f->pixel_yuva(0, 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/proc/test_support.h"

struct matrix_segment;

namespace vorlix_test {

// How the server is started. Set fields directly or chain the setters:
//   matrix_fixture m(matrix_options().with_mode("1080p50").with_pool(3));
struct matrix_options {
    std::string mode = "pal";      // --mode ("" for the server's default format)
    int pool_cnt = 8;              // --pool_cnt
    bool bgra = false;             // --bgra
    int port = 0;                  // --port; 0 picks a free one
    std::vector<std::string> args; // further arguments
    std::vector<std::pair<std::string, std::string>> env; // added environment (TMPDIR
                                                          // defaults to the matrix directory)
    std::string program; // server executable; "" = VORLIX_MATRIX_BIN or the built one

    matrix_options &with_mode(std::string m) {
        mode = std::move(m);
        return *this;
    }
    matrix_options &with_pool(int n) {
        pool_cnt = n;
        return *this;
    }
    matrix_options &with_bgra() {
        bgra = true;
        return *this;
    }
    matrix_options &with_port(int p) {
        port = p;
        return *this;
    }
    matrix_options &with_args(std::vector<std::string> a) {
        args = std::move(a);
        return *this;
    }
    matrix_options &with_env(std::vector<std::pair<std::string, std::string>> e) {
        env = std::move(e);
        return *this;
    }
};

// Host copy of one matrix frame, taken while a reference was held.
struct matrix_frame_copy {
    int index = -1;
    int width = 0, height = 0, stride = 0;
    int pixel_format = 1;                          // 1 yuva, 0 bgra
    std::vector<uint8_t> picture;                  // height x stride bytes
    std::vector<int16_t> audio;                    // 2,160 x 8 interleaved samples
    std::vector<std::pair<int, std::string>> meta; // (type, payload) of every used slot
    // (type, all 4,096 data bytes) of every used slot, for binary payloads
    std::vector<std::pair<int, std::string>> meta_raw;

    // Pixel (x, y) as a yuva word (A << 48 | Cr << 32 | Cb << 16 | Y) / bgra word.
    uint64_t pixel_yuva(int x, int y) const;
    uint32_t pixel_bgra(int x, int y) const;
    // Payload of the first metadata slot of that type.
    std::optional<std::string> meta_of(int type) const;
};

class matrix_fixture {
  public:
    explicit matrix_fixture(matrix_options opts = {});
    ~matrix_fixture();
    matrix_fixture(const matrix_fixture &) = delete;
    matrix_fixture &operator=(const matrix_fixture &) = delete;

    // Starts the server, waits for its first frame tick, attaches and maps.
    bool start(std::chrono::milliseconds timeout = 15s);
    // Detaches, sends SIGTERM and waits; the exit status (-1 on time-out,
    // after which the server is killed).
    int stop(std::chrono::milliseconds timeout = 10s);
    // stop() then start() on the same directory and port (state files stay).
    bool restart(std::chrono::milliseconds timeout = 15s);
    // Detaches and kills the server with SIGKILL, leaving its segment behind
    // as a crash does (the next start finds it; the destructor removes it
    // when no later server took it over). True when the server ended.
    bool kill_server(std::chrono::milliseconds timeout = 10s);

    const std::string &matrix_path() const { return dir_.path(); }
    const temp_dir &dir() const { return dir_; }
    int port() const { return port_; }
    process &server() { return *server_; }
    // The server's log as captured so far.
    std::string log() const;
    // XML-RPC client on the server's control port.
    std::unique_ptr<rpc_client> rpc(std::chrono::milliseconds timeout = 10s) const;

    // This process's mapping of the segment, and its picture of frame f.
    matrix_segment *segment() const { return seg_; }
    void *frame_ptr(int f) const;

    // Segment fields read under the segment mutex.
    int64_t tick_count() const;
    int64_t tick_time() const;
    int64_t tick_period() const;
    int width() const;
    int height() const;
    int interlaced() const;
    int frame_count() const;
    int input_pending(int i) const; // inputs[i]
    int input_latched(int i) const; // inputs_latched[i]
    int output(int o) const;        // outputs[o]
    int route(int o) const;         // inputs_src[o]
    int refcount(int f) const;

    // Blocks on the clock until tick.count has advanced by n (n ticks) or
    // until the next frame tick; false on time-out.
    bool wait_ticks(int64_t n, std::chrono::milliseconds timeout = 5s) const;
    bool wait_frame_tick(std::chrono::milliseconds timeout = 5s) const;

    // Copies of the frame latched on an input / shown on an output (a
    // reference is taken for the copy and released); nullopt without frame.
    std::optional<matrix_frame_copy> fetch_input(int i) const;
    std::optional<matrix_frame_copy> fetch_output(int o) const;
    // Copy of frame f by index (takes and drops a reference; nullopt when free).
    std::optional<matrix_frame_copy> read_frame(int f) const;
    // Waits until pred holds for a copy of the frame latched on an input;
    // that copy, or nullopt on time-out.
    std::optional<matrix_frame_copy>
    wait_input(int i, const std::function<bool(const matrix_frame_copy &)> &pred,
               std::chrono::milliseconds timeout = 15s) const;

    // Acting as an element: take a pool frame (index or negative error),
    // fill it, publish it on an input, release the reference.
    int pool_frame() const;
    void write_picture(int f, const void *data, size_t size) const;
    void fill_yuva(int f, uint64_t word) const;
    void write_audio(int f, const int16_t *samples, size_t count) const;
    // Appends a metadata slot (type, payload up to 4,096 bytes); false when full.
    bool add_meta(int f, int type, const std::string &payload) const;
    int publish(int input, int f) const;
    int release(int f) const;
    // All of that for one source frame: a pool frame whose picture
    // write_picture(f) fills, its audio block (padded with silence), its
    // metadata slots, published on input and released. The frame's index, or
    // the negative error of pool or publish.
    int publish_frame(int input, const std::function<void(int f)> &write_picture,
                      const std::vector<int16_t> &audio = {},
                      const std::vector<std::pair<int, std::string>> &meta = {}) const;
    // publish_frame of a picture filled with one yuva word.
    int publish_fill(int input, uint64_t word, const std::vector<int16_t> &audio = {},
                     const std::vector<std::pair<int, std::string>> &meta = {}) const;

  private:
    bool attach(std::chrono::milliseconds timeout);
    void detach();
    void remove_segment();

    matrix_options opts_;
    temp_dir dir_;
    int port_ = 0;
    std::unique_ptr<process> server_;
    int runs_ = 0;
    pid_t killed_ = 0; // a server killed by kill_server, whose segment may remain
    matrix_segment *seg_ = nullptr;
    std::vector<void *> frames_;
};

// Path of the built VorlixMatrix (VORLIX_MATRIX_BIN overrides).
std::string matrix_server_program();

} // namespace vorlix_test
