// The test process as matrix server: creates a private segment keyed on a
// file in its own temp directory, allocates a small pool with cudaMalloc and
// publishes the IPC handles the way the server does, ticks on request, and
// starts element children (matrix_client_child) that run scripted steps.
// Everything is removed in the destructor, also after a failed assertion.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include "matrix/client/vorlix_matrix.h"
#include "tests/support/proc/test_support.h"

namespace matrix_test {

using namespace std::chrono_literals;

struct format {
    int frame_count = 4;
    int width = 64;
    int height = 16;
    int interlaced = 0;
    int pixel_format = MATRIX_PIXEL_FORMAT_YUVA;
};

inline int stride_of(const format &f) {
    return f.pixel_format == MATRIX_PIXEL_FORMAT_YUVA ? (f.width * 8 + 31) / 32 * 32
                                                      : (f.width * 4 + 15) / 16 * 16;
}

class test_server {
  public:
    test_server() : dir_("matrix-client"), path_(dir_.file("matrix")) {
        vorlix_test::write_file(path_, "");
        vorlix_test::reaper_add_segment(path_, MATRIX_FTOK_PROJ_ID);
    }

    ~test_server() {
        stop_ticker();
        children_.clear(); // kills what is still running
        if (seg_) {
            for (int f = 0; f < MATRIX_FRAMES_MAX; f++)
                if (seg_->frames[f].dev_ptr)
                    cudaFree(seg_->frames[f].dev_ptr);
            vorlix_matrix_release(seg_);
            shmdt(seg_);
        }
        remove_leftover();
    }

    test_server(const test_server &) = delete;
    test_server &operator=(const test_server &) = delete;

    const std::string &path() const { return path_; }
    matrix_segment *seg() const { return seg_; }

    // Creates and initialises the segment with a pool; false on any failure.
    bool create(const format &fmt = {}) {
        remove_leftover();
        if (vorlix_matrix_create(&seg_, path_.c_str()) != 0)
            return false;
        if (vorlix_matrix_init(seg_) != 0)
            return false;
        seg_->width = fmt.width;
        seg_->height = fmt.height;
        seg_->interlaced = fmt.interlaced;
        seg_->rate_num = 25;
        seg_->rate_den = 1;
        seg_->pixel_format = fmt.pixel_format;
        seg_->frame_count = fmt.frame_count;
        seg_->tick.period = 1'000'000'000LL / 25 / (fmt.interlaced + 1);
        const int stride = stride_of(fmt);
        for (int f = 0; f < fmt.frame_count; f++) {
            matrix_frame &fr = seg_->frames[f];
            if (cudaMalloc(&fr.dev_ptr, (size_t)(fmt.height + 1) * stride) != cudaSuccess)
                return false;
            fr.stride = stride;
            if (cudaIpcGetMemHandle(&fr.ipc_handle, fr.dev_ptr) != cudaSuccess)
                return false;
        }
        return true;
    }

    // A server tick without latching (the clock's tick, as the server does it).
    void tick() {
        vorlix_matrix_lock(seg_);
        vorlix_matrix_tick(seg_, vorlix_matrix_now());
        vorlix_matrix_unlock(seg_);
    }

    // The server's frame-tick latch: pending inputs into outputs and latched inputs.
    void latch() {
        vorlix_matrix_lock(seg_);
        for (int o = 0; o < MATRIX_OUTPUTS; o++) {
            const int s = seg_->inputs_src[o];
            const int f = s >= 0 && s < MATRIX_INPUTS ? seg_->inputs[s] : MATRIX_NO_FRAME;
            if (f >= 0 && f < MATRIX_FRAMES_MAX)
                move_ref(&seg_->outputs[o], f);
        }
        for (int i = 0; i < MATRIX_INPUTS; i++) {
            const int f = seg_->inputs[i];
            if (f >= 0 && f < MATRIX_FRAMES_MAX)
                move_ref(&seg_->inputs_latched[i], f);
        }
        vorlix_matrix_unlock(seg_);
    }

    void start_ticker(std::chrono::microseconds period) {
        stop_ticker();
        ticking_ = true;
        ticker_ = std::thread([this, period] {
            while (ticking_) {
                std::this_thread::sleep_for(period);
                tick();
            }
        });
    }

    void stop_ticker() {
        ticking_ = false;
        if (ticker_.joinable())
            ticker_.join();
    }

    int64_t tick_count() const {
        vorlix_matrix_lock(seg_);
        const int64_t c = seg_->tick.count;
        vorlix_matrix_unlock(seg_);
        return c;
    }

    // Starts an element child running the given steps.
    vorlix_test::process &child(std::vector<std::string> steps) {
        steps.insert(steps.begin(), path_);
        children_.push_back(std::make_unique<vorlix_test::process>(MATRIX_CLIENT_CHILD, steps));
        EXPECT_TRUE(children_.back()->start());
        return *children_.back();
    }

    // Runs a child to its end and returns its output.
    std::string run(std::vector<std::string> steps) {
        auto &c = child(std::move(steps));
        const auto st = c.wait_exit(20s);
        EXPECT_TRUE(st.has_value()) << c.output();
        EXPECT_EQ(st.value_or(-1), 0) << c.output();
        return c.output();
    }

  private:
    void move_ref(int32_t *entry, int f) {
        const int old = *entry;
        *entry = f;
        vorlix_matrix_frame_incref_int(seg_, f, 0);
        if (old != MATRIX_NO_FRAME)
            vorlix_matrix_frame_decref_int(seg_, old, 0);
    }

    // Removes a segment of our own key that a crashed run may have left.
    void remove_leftover() {
        const key_t key = ftok(path_.c_str(), MATRIX_FTOK_PROJ_ID);
        if (key == (key_t)-1)
            return;
        const int id = shmget(key, 0, 0);
        if (id >= 0)
            shmctl(id, IPC_RMID, nullptr);
    }

    vorlix_test::temp_dir dir_;
    std::string path_;
    matrix_segment *seg_ = nullptr;
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
    std::vector<std::unique_ptr<vorlix_test::process>> children_;
};

// "<step> = <value>" as the child printed it, or nullopt.
inline std::optional<long long> result_of(const std::string &out, const std::string &step) {
    const std::string key = step + " = ";
    size_t p = 0;
    while ((p = out.find(key, p)) != std::string::npos) {
        if (p == 0 || out[p - 1] == '\n')
            return atoll(out.c_str() + p + key.size());
        p += key.size();
    }
    return std::nullopt;
}

// Every "<step> = <value>" line of a child's output, in order.
inline std::vector<std::pair<std::string, long long>> results_of(const std::string &out) {
    std::vector<std::pair<std::string, long long>> r;
    size_t b = 0;
    while (b < out.size()) {
        size_t e = out.find('\n', b);
        if (e == std::string::npos)
            e = out.size();
        const std::string line = out.substr(b, e - b);
        const size_t eq = line.find(" = ");
        if (eq != std::string::npos && line.find(' ') == eq)
            r.emplace_back(line.substr(0, eq), atoll(line.c_str() + eq + 3));
        b = e + 1;
    }
    return r;
}

} // namespace matrix_test
