/*
 * Starts capture programs, watches the frames they publish and checks how they end. A scenario
 * gets a process from capture_program, which builds the command line, and then runs watch_inputs,
 * which takes a reference on a newly latched frame and lends it to the callback as a latched_view.
 * The view's pointers are covered by that reference, so they hold only until the callback returns.
 * After the run, expect_clean_stop comes first, as it ends the process, and
 * expect_no_dead_references then reads the server's log.
 */
#include "tests/decklink/input_capture_e2e.h"

#include <cstring>

#include <gtest/gtest.h>

#include "matrix/client/matrix_segment.h"
#include "matrix/client/vorlix_matrix.h"

namespace dl_test {

using namespace std::chrono_literals;

uint64_t latched_view::yuva_at(int x, int y) const {
    uint64_t v;
    memcpy(&v, picture + size_t(y) * size_t(rec->stride) + size_t(x) * 8, 8);
    return v;
}

int64_t latched_view::card_number(int width, int y, double scale) const {
    int64_t n = 0;
    const int block = width / 32;
    // Samples the middle of each block, away from its edges. At width 720 a block is 22 pixels, so
    // the first is read at x = 11 and the last at 693; a scale of 1920 / 720 moves the first to
    // 29. A low word above 0x8000 is a 1.
    for (int b = 0; b < 32; b++)
        n = n << 1 | ((yuva_at(int((b * block + block / 2) * scale), y) & 0xFFFF) > 0x8000);
    return n;
}

int latched_view::meta_type(int slot) const {
    return rec->meta[slot].type;
}

const uint8_t *latched_view::meta_data(int slot) const {
    return reinterpret_cast<const uint8_t *>(rec->meta[slot].data);
}

const int16_t *latched_view::audio() const {
    return rec->audio;
}

bool watch_inputs(vorlix_test::matrix_fixture &m, const std::vector<int> &inputs,
                  const std::function<void(const latched_view &)> &each,
                  const std::function<bool()> &done, std::chrono::milliseconds timeout) {
    vorlix_test::realtime_best_effort();
    matrix_segment *seg = m.segment();
    // What is latched already (the matrix's black frame before the first
    // publication) is not looked at.
    std::vector<int> last;
    for (int i : inputs)
        last.push_back(m.input_latched(i));
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        m.wait_frame_tick();
        const int64_t tick = m.tick_time();
        for (size_t k = 0; k < inputs.size(); k++) {
            int idx = m.input_latched(inputs[k]);
            if (idx < 0 || idx == last[k])
                continue;
            last[k] = idx;
            // The frame may have been given up since its index was read; without a reference its
            // memory could be reused during the callback. last is already set, so such a frame is
            // skipped and not tried again at the next tick.
            if (vorlix_matrix_frame_incref(seg, idx) <= 0)
                continue;
            latched_view v;
            v.input = inputs[k];
            v.index = idx;
            v.tick_time = tick;
            v.seg = seg;
            v.picture = static_cast<const uint8_t *>(m.frame_ptr(idx));
            v.rec = &seg->frames[idx];
            if (v.picture)
                each(v);
            vorlix_matrix_frame_decref(seg, idx);
        }
    }
    // done() may have come true in the last round, after its check at the top.
    return done();
}

std::unique_ptr<vorlix_test::process> capture_program(const vorlix_test::matrix_fixture &m,
                                                      const vorlix_test::temp_dir &dir,
                                                      const std::string &config, int device, int input,
                                                      std::vector<std::string> extra) {
    std::vector<std::string> args = {"--matrix=" + m.matrix_path(), "--input=" + std::to_string(input),
                                     "--device=" + std::to_string(device), "--reprio"};
    args.insert(args.end(), extra.begin(), extra.end());
    return decklink_program(DECKLINK_INPUT_BIN, dir, "in" + std::to_string(device), args, config);
}

bool in_order(const std::string &text, const std::vector<std::string> &what) {
    size_t pos = 0;
    for (const std::string &w : what) {
        pos = text.find(w, pos);
        if (pos == std::string::npos)
            return false;
        // The search goes on behind the match, so a text listed twice must occur twice.
        pos += w.size();
    }
    return true;
}

void expect_clean_stop(vorlix_test::process &p, const vorlix_test::temp_dir &dir, int device) {
    EXPECT_EQ(p.stop(10s), 0) << p.output();
    EXPECT_EQ(p.output().find("has leaked"), std::string::npos) << p.output();
    EXPECT_NE(p.output().find("Bye!"), std::string::npos) << p.output();
    json sum = summary_of(read_recorder(dir), device);
    ASSERT_FALSE(sum.is_null()) << "device " << device;
    EXPECT_EQ(sum["frames_alive"], 0) << "device " << device;
    EXPECT_EQ(sum["buffers_alive"], 0) << "device " << device;
    EXPECT_EQ(sum["provider_refs"], 0) << "device " << device;
}

void expect_no_dead_references(const vorlix_test::matrix_fixture &m, const vorlix_test::process &p) {
    m.wait_ticks(6); // the server looks for dead processes once a tick
    const std::string dead = "found dead process [" + std::to_string(p.pid()) + "]";
    EXPECT_EQ(m.log().find(dead), std::string::npos) << m.log();
}

} // namespace dl_test
