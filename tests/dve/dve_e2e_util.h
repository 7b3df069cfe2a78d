// A matrix with a source the test publishes, a VorlixDVE placing it, and
// the helpers the 2D DVE's end-to-end tests share.
#pragma once

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/tcp_peer.h"
#include "tests/support/proc/test_support.h"

namespace dve_test {

using namespace vorlix_test;
using namespace std::chrono_literals;

constexpr int kSrcInput = 2;  // the test publishes the source here
constexpr int kSrcOutput = 1; // routed from kSrcInput, read by the DVE
constexpr int kDveInput = 3;  // the DVE publishes here
constexpr int kOxtInput = 5;  // frames with embedded commands
constexpr int kOxtOutput = 4; // routed from kOxtInput
constexpr uint64_t kClear = 0x0000800080001000ull;
constexpr uint16_t kBase = 0x1000;

// A picture whose Y grows by 16 per column and Cb by 16 per line, opaque.
inline uint64_t coded(int x, int y) {
    return 0xFFFFull << 48 | 0x8000ull << 32 | uint64_t(kBase + 16 * y) << 16 |
           uint64_t(kBase + 16 * x);
}

inline int16_t source_sample(int i) {
    return int16_t((i * 37) % 40001 - 20000);
}

class dve_scenario {
  public:
    explicit dve_scenario(matrix_options mo) : m(std::move(mo)) {}

    // Starts the matrix, publishes the coded source (or a flat colour on a
    // bgra matrix) with known audio, routes it, and starts the DVE.
    bool start(std::vector<std::string> args) {
        if (!m.start())
            return false;
        auto rpc = m.rpc();
        // The matrix's control server may come up after its first tick.
        if (!wait_until(
                [&] {
                    return rpc->call("VorlixMatrix.SetOutput", "(ii)", kSrcOutput, kSrcInput).ok;
                },
                10s) ||
            !rpc->call("VorlixMatrix.SetOutput", "(ii)", kOxtOutput, kOxtInput).ok)
            return false;
        publish_source();
        port = free_tcp_port();
        std::vector<std::string> a{"--matrix=" + m.matrix_path(), "--port=" + std::to_string(port),
                                   "--matrix-input=" + std::to_string(kDveInput),
                                   "--matrix-output=" + std::to_string(kSrcOutput),
                                   "--log-file-name=" + m.dir().file("dve.log")};
        a.insert(a.end(), args.begin(), args.end());
        dve_args = a;
        dve = std::make_unique<process>(DVE_BIN, a, std::vector<std::pair<std::string, std::string>>{},
                                        m.dir().file("dve.out"));
        if (!dve->start())
            return false;
        return wait_first_frame();
    }
    // The control server comes up once the DVE has attached (after its
    // 7-second predelay).
    bool wait_first_frame() { return wait_until([&] { return rpc_ready(); }, 40s); }
    // Restarts the DVE with the same arguments.
    bool restart_dve() {
        if (dve->stop(10s) != 0)
            return false;
        dve = std::make_unique<process>(DVE_BIN, dve_args,
                                        std::vector<std::pair<std::string, std::string>>{},
                                        m.dir().file("dve.out"));
        return dve->start() && wait_first_frame();
    }
    bool rpc_ready() {
        rpc_client c(port, 2s);
        return c.call("VorlixDVE.GetStat", "()").ok;
    }

    void publish_source() {
        const int f = m.pool_frame();
        ASSERT_GE(f, 0);
        const matrix_segment *seg = m.segment();
        const int W = m.width(), H = m.height();
        const int stride = seg->frames[f].stride;
        std::vector<uint8_t> pic(size_t(stride) * H);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                if (seg->pixel_format == 1) {
                    const uint64_t w = coded(x, y);
                    memcpy(&pic[size_t(y) * stride + size_t(x) * 8], &w, 8);
                } else {
                    const uint32_t w = 0xFF204060u;
                    memcpy(&pic[size_t(y) * stride + size_t(x) * 4], &w, 4);
                }
            }
        m.write_picture(f, pic.data(), pic.size());
        std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS);
        for (size_t i = 0; i < audio.size(); i++)
            audio[i] = source_sample(int(i));
        m.write_audio(f, audio.data(), audio.size());
        ASSERT_EQ(m.publish(kSrcInput, f), 0);
        m.release(f);
    }

    // Publishes a frame whose metadata carries the given MATRIX_META_OXTEL
    // payloads on the embedded-command input.
    void publish_commands(const std::vector<std::string> &payloads) {
        const int f = m.pool_frame();
        ASSERT_GE(f, 0);
        for (const auto &p : payloads)
            ASSERT_TRUE(m.add_meta(f, MATRIX_META_OXTEL, p));
        ASSERT_EQ(m.publish(kOxtInput, f), 0);
        m.release(f);
    }

    // Waits (frame by frame) for an output frame that passes check; the
    // last failure text is kept in why.
    bool wait_output(const std::function<bool(const matrix_frame_copy &, std::string &)> &check,
                     std::chrono::milliseconds timeout = 8s) {
        why = "no frame";
        return wait_until(
            [&] {
                auto f = m.fetch_input(kDveInput);
                if (!f)
                    return false;
                why.clear();
                return check(*f, why);
            },
            timeout);
    }

    std::string log() const { return read_file(m.dir().file("dve.log")); }
    bool logged(const std::string &line, std::chrono::milliseconds timeout = 8s, int count = 1) {
        return wait_until(
            [&] {
                const std::string l = log();
                int n = 0;
                for (size_t p = l.find(line); p != std::string::npos; p = l.find(line, p + 1))
                    n++;
                return n >= count;
            },
            timeout);
    }

    matrix_fixture m;
    std::unique_ptr<process> dve;
    std::vector<std::string> dve_args;
    int port = 0;
    std::string why;
};

// Every pixel: inside [x0, x1) x [y0, y1) passes `in`, outside equals the
// clear word (yuva) or 0 (bgra).
inline bool rect_only(const matrix_frame_copy &f, int x0, int y0, int x1, int y1,
                      const std::function<bool(int, int, uint64_t)> &in, std::string &why) {
    for (int y = 0; y < f.height; y++)
        for (int x = 0; x < f.width; x++) {
            const uint64_t w = f.pixel_format == 1 ? f.pixel_yuva(x, y) : f.pixel_bgra(x, y);
            const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
            const bool good = inside ? in(x, y, w) : w == (f.pixel_format == 1 ? kClear : 0);
            if (!good) {
                char b[160];
                snprintf(b, sizeof b, "pixel (%d, %d) = %016llx %s the rectangle", x, y,
                         (unsigned long long)w, inside ? "inside" : "outside");
                why = b;
                return false;
            }
        }
    return true;
}

} // namespace dve_test
