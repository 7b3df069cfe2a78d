// Helpers of the end-to-end web tests: running a client program (curl,
// mpg123, ffprobe) to completion, and decoding JPEG pictures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

namespace web_test {

struct run_result {
    int status = -1;    // exit status, -1 on time-out
    std::string output; // stdout and stderr together
};
// Runs program with args (no shell) and waits for it.
run_result run(const std::string &program, const std::vector<std::string> &args,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A decoded picture, 3 bytes (R, G, B) per pixel.
struct rgb_image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};
// Decodes a JPEG with libjpeg; nullopt when it is not a valid JPEG.
std::optional<rgb_image> decode_jpeg(const std::string &data);

// True when the pixel's channels are each within tol of (r, g, b).
bool near_rgb(const uint8_t *px, int r, int g, int b, int tol);

// 100% colour bars as the yuva-to-RGB conversion gives them, left to right
// (R, G, B).
extern const int bars_rgb[10][3];
// Expects the ten bars across the middle line of img, each channel within tol.
void expect_bars(const rgb_image &img, int tol);

// Arguments of the JPEG or MP3 output for an end-to-end test.
std::vector<std::string> output_args(const std::string &matrix, int port, const std::string &log);

// Waits until the program accepts connections on port (at most 30 s).
bool wait_serving(int port);

// Expects the process pid, registered with the matrix seg, to hold
// references on exactly `frames` frames over a few frame periods, once the
// clients of earlier checks are gone.
void expect_idle_frames(const matrix_segment *seg, pid_t pid, int frames);

// Options of a private matrix server.
vorlix_test::matrix_options matrix_opts(const std::string &mode, int pool_cnt,
                                        std::vector<std::string> args = {}, bool bgra = false);

} // namespace web_test
