// End-to-end support for the DeckLink programs: the simulated card's
// configuration and recorder, a source element publishing numbered frames
// through the matrix fixture, and the program launcher (the card library
// reached through LD_LIBRARY_PATH, as on a real machine).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

namespace dl_test {

using json = nlohmann::json;

// Writes the card configuration (recorder set to dir/rec.jsonl unless given)
// and returns its path.
std::string write_card_config(const vorlix_test::temp_dir &dir, json cfg);
// Every JSON line of the recorder so far (frames and summaries).
std::vector<json> read_recorder(const vorlix_test::temp_dir &dir);

// A DeckLink program on the card of `config` ("" : no configuration; the
// library path can be left out to run without the card library).
std::unique_ptr<vorlix_test::process> decklink_program(const std::string &bin,
                                                       const vorlix_test::temp_dir &dir,
                                                       const std::string &name,
                                                       std::vector<std::string> args,
                                                       const std::string &config,
                                                       bool with_library = true,
                                                       std::vector<std::pair<std::string, std::string>> env = {});

// Publishes a new pool frame on `input` at every frame tick, filled by `fill`
// (frame index, frame number n counted from 0). fill returning false skips
// the publication of that tick (the input repeats its last frame).
class source {
  public:
    using fill_fn = std::function<bool(int frame, int64_t n)>;
    source(vorlix_test::matrix_fixture &m, int input, fill_fn fill);
    ~source();
    void stop();
    int64_t published() const { return published_; }

  private:
    vorlix_test::matrix_fixture &m_;
    int input_;
    fill_fn fill_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> published_{0};
    std::thread thread_;
};

// yuva word from its components.
inline uint64_t yuva(uint16_t y, uint16_t cb, uint16_t cr, uint16_t a) {
    return uint64_t(a) << 48 | uint64_t(cr) << 32 | uint64_t(cb) << 16 | y;
}
// One picture line of vertical bars, each `bar` pixels wide, cycling colours.
std::vector<uint64_t> bars_line(int width, int bar, const std::vector<uint64_t> &colours);
// Writes that line on every line of frame f.
void write_bars(const vorlix_test::matrix_fixture &m, int f, const std::vector<uint64_t> &line);
// v210 bytes of one yuva line (6 pixels per 16 bytes, samples >> 6).
std::vector<uint8_t> v210_line(const std::vector<uint64_t> &line, int row_bytes);
std::string hex(const uint8_t *p, size_t n);
// count sample frames of 8 channels, each channel counting from `first`.
std::vector<int16_t> counting_audio(int64_t first, int count);
// A MATRIX_META_VANC record: did, sdid, line, size (as stored), payload.
std::string vanc_record(uint8_t did, uint8_t sdid, uint16_t line, uint16_t size,
                        const std::string &payload);

// Frame records of one device with the given result ("" : all).
std::vector<json> frames_of(const std::vector<json> &rec, int device, const std::string &result = "");
// The summary line of one device, or null.
json summary_of(const std::vector<json> &rec, int device);

} // namespace dl_test
