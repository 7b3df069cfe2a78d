// One mixer scenario: a private VorlixMatrix (pal, yuva) and a VorlixMixer
// attached to it with its own port and state directory, an XML-RPC client,
// source frames published by the test, and reads of the three results.
#pragma once

#include <xmlrpc-c/base.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/matrix/element_run.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/rpc_values.h"
#include "tests/support/proc/test_support.h"

namespace mixer_test {

using namespace vorlix_test;

constexpr uint64_t kTransparent = 0x0000800080001000ull;
constexpr int kPgmInput = 10, kPrvInput = 11, kMultInput = 12;

struct scenario : element_run {
    // The mixer's process and state directory under their own names.
    std::unique_ptr<process> &mixer = proc;
    std::string &state_dir = state;

    explicit scenario(int pool = 40);
    // Starts the mixer (the state directory stays between starts).
    void start_mixer(std::vector<std::string> extra = {}) { start(extra); }
    // Waits until the control server answers (after the predelay).
    bool wait_ready();
    // SIGTERM to the mixer; its exit status.
    int stop_mixer() { return stop(); }

    // A source frame published on an input: one word per pixel from fn(x, y),
    // its audio block from audio (2,160 x 8 samples, may be empty).
    int publish_source(int input, uint64_t (*fn)(int x, int y, void *), void *arg,
                       const std::vector<int16_t> &audio = {});
    int publish_fill(int input, uint64_t word, const std::vector<int16_t> &audio = {});

    // The latched frame of a result input.
    std::optional<matrix_frame_copy> result(int input) const { return m.fetch_input(input); }
    // Waits until pred holds for a result frame; the frame that held.
    std::optional<matrix_frame_copy> wait_result(int input,
                                                 const std::function<bool(const matrix_frame_copy &)> &pred,
                                                 std::chrono::milliseconds timeout = 15s) const {
        return m.wait_input(input, pred, timeout);
    }

    rpc_result act(int target, int idx, int val) { return rpc->call("VorlixMixer.Act", "(iii)", target, idx, val); }
    rpc_result tally() { return rpc->call("VorlixMixer.GetTally", "()"); }
};

// Members of the tally's bus structs.
std::string bus_string(xmlrpc_value *tally, const char *bus, const char *what);
int bus_src(xmlrpc_value *tally, const char *bus);

// SetVideoConnections items: (pin, title, tile) per slot.
struct slot_item {
    int pin;
    std::string title;
    int tile;
};
rpc_result set_video(rpc_client &rpc, int pgm, int prv, int mult, const std::vector<slot_item> &items);
struct strip_item {
    int inp;
    std::string title;
    int l, r;
};
rpc_result set_audio(rpc_client &rpc, const std::vector<strip_item> &items);

// The picture a bus of the mixer gives for stacks of layers (top first) at
// one pixel: the real blend over a 1 x 2 picture (even line, odd line),
// first pass with the given layers, second pass with the DSK layers over it.
struct layer_spec {
    uint64_t word;
    uint32_t even, odd;
};
std::pair<uint64_t, uint64_t> expected_bus(const std::vector<layer_spec> &first,
                                           const std::vector<layer_spec> &dsks = {});
// Fade pair at counter c of n frames (full 65535).
std::pair<uint32_t, uint32_t> fade(int c, int n);

} // namespace mixer_test
