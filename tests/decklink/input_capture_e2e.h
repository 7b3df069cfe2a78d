// Support of the capture scenarios: VorlixIODecklinkInput programs on the
// simulated card's generated devices, and a reader that looks at every new
// frame latched on some matrix inputs without copying whole pictures.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/decklink/decklink_e2e.h"

struct matrix_frame;

namespace dl_test {

// A frame latched on an input, seen while this process holds a reference.
struct latched_view {
    int input = -1, index = -1;
    int64_t tick_time = 0; // the frame tick at which it was seen (CLOCK_MONOTONIC_RAW ns)
    const matrix_segment *seg = nullptr;
    const uint8_t *picture = nullptr;
    const matrix_frame *rec = nullptr;

    uint64_t yuva_at(int x, int y) const;
    // The number the card drew on a generated picture: 32 blocks of
    // `width` / 32 pixels on line `y`, most significant bit first; `scale`:
    // the picture was scaled by that factor horizontally.
    int64_t card_number(int width, int y = 0, double scale = 1) const;
    int meta_type(int slot) const;
    const uint8_t *meta_data(int slot) const;
    const int16_t *audio() const;
};

// Calls each for every new frame latched on one of the inputs, once per frame
// tick, until done() holds (checked every tick) or the time-out passes;
// false on the time-out.
bool watch_inputs(vorlix_test::matrix_fixture &m, const std::vector<int> &inputs,
                  const std::function<void(const latched_view &)> &each,
                  const std::function<bool()> &done, std::chrono::milliseconds timeout);

// The capture program on `device` of `config` publishing onto `input`.
std::unique_ptr<vorlix_test::process> capture_program(const vorlix_test::matrix_fixture &m,
                                                      const vorlix_test::temp_dir &dir,
                                                      const std::string &config, int device, int input,
                                                      std::vector<std::string> extra = {});

// Text positions of `what` in order in `text`; false when one is missing
// (each is searched after the previous one).
bool in_order(const std::string &text, const std::vector<std::string> &what);

// Stops a capture program and checks what a clean end leaves: exit 0, no
// leaked matrix frame, and the card's last summary for the device with no
// frame, buffer or provider reference alive.
void expect_clean_stop(vorlix_test::process &p, const vorlix_test::temp_dir &dir, int device);

// The server's log holds no reclaimed references of that process.
void expect_no_dead_references(const vorlix_test::matrix_fixture &m, const vorlix_test::process &p);

} // namespace dl_test
