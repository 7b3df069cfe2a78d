// VorlixMosaic against a real VorlixMatrix (pal): one table of maps
// (clipping against the source and the output, overlap order, a missing
// source, pin 0, negative values, edges) checked pixel by pixel against a
// model of the rule; the input keeping its last mosaic; GetTally; refused
// indexes; the connections record byte for byte and after a restart.
#include <gtest/gtest.h>

#include <xmlrpc-c/base.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"

using namespace std::chrono_literals;
using namespace vorlix_test;

namespace {

constexpr uint64_t kBlack = 0x0000800080001000ull;
constexpr int kOut = 5;

// Source s's pixel (x, y): opaque, Cr names the source, Cb the line, Y the
// column.
uint64_t pattern(int s, int x, int y) {
    return 0xFFFFull << 48 | uint64_t(0x1000 * s) << 32 | uint64_t(y) << 16 | uint64_t(x);
}

struct map {
    int pin, src_x, src_y, src_w, src_h, dst_x, dst_y;
};

// The picture the maps make from the sources (s: source id of a pin, 0 for
// a pin with no frame).
std::vector<uint64_t> model(const std::vector<map> &maps, int W, int H, int (*source_of)(int)) {
    std::vector<uint64_t> out(size_t(W) * H, kBlack);
    for (const map &m : maps) {
        if (m.pin == 0 || m.src_w <= 0 || m.src_h <= 0 || m.src_x < 0 || m.src_y < 0 ||
            m.dst_x < 0 || m.dst_y < 0 || m.src_x >= W || m.src_y >= H || m.dst_x >= W ||
            m.dst_y >= H)
            continue;
        const int w = std::min({m.src_w, W - m.src_x, W - m.dst_x});
        const int h = std::min({m.src_h, H - m.src_y, H - m.dst_y});
        const int s = source_of(m.pin);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                out[size_t(m.dst_y + y) * W + m.dst_x + x] =
                    s ? pattern(s, m.src_x + x, m.src_y + y) : kBlack;
    }
    return out;
}

int source_of(int pin) {
    switch (pin) {
    case -1: return 1;
    case -2: return 2;
    case 3: return 2; // output 3 shows input 2
    default: return 0;
    }
}

std::vector<map> tally_maps(const rpc_result &r) {
    std::vector<map> maps;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *a = nullptr;
    xmlrpc_struct_find_value(&env, r.value, "maps", &a);
    if (a) {
        for (int i = 0; i < xmlrpc_array_size(&env, a); ++i) {
            xmlrpc_value *item = nullptr;
            xmlrpc_array_read_item(&env, a, i, &item);
            map m{};
            int *f[] = {&m.pin, &m.src_x, &m.src_y, &m.src_w, &m.src_h, &m.dst_x, &m.dst_y};
            const char *names[] = {"pin", "src_x", "src_y", "src_w", "src_h", "dst_x", "dst_y"};
            for (int k = 0; k < 7; ++k) {
                xmlrpc_value *v = nullptr;
                xmlrpc_struct_find_value(&env, item, names[k], &v);
                if (v) {
                    xmlrpc_read_int(&env, v, f[k]);
                    xmlrpc_DECREF(v);
                }
            }
            maps.push_back(m);
            xmlrpc_DECREF(item);
        }
        xmlrpc_DECREF(a);
    }
    xmlrpc_env_clean(&env);
    return maps;
}

struct mosaic_run {
    std::string state;
    int port = free_tcp_port();
    std::vector<std::string> args;
    std::string out;
    std::unique_ptr<process> proc;

    explicit mosaic_run(const matrix_fixture &m) : state(m.dir().file("mosaic-state")) {
        args = {"--matrix=" + m.matrix_path(), "--port=" + std::to_string(port),
                "--state-save=" + state, "--log-file-name=" + m.dir().file("mosaic.log")};
        out = m.dir().file("mosaic.out");
        renew();
    }
    void renew() {
        proc = std::make_unique<process>(VORLIX_MOSAIC_BIN, args,
                                         std::vector<std::pair<std::string, std::string>>{}, out);
    }
    rpc_client rpc() const { return rpc_client(port); }
    std::optional<int> amend() const {
        auto r = rpc().call("VorlixMosaic.GetTally", "()");
        return r.ok ? r.member_int("amend") : std::nullopt;
    }
};

void publish_pattern(matrix_fixture &m, int input, int s) {
    const int f = m.pool_frame();
    ASSERT_GE(f, 0);
    const int stride = m.segment()->frames[f].stride, W = m.width(), H = m.height();
    std::vector<uint8_t> pic(size_t(stride) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint64_t w = pattern(s, x, y);
            memcpy(pic.data() + size_t(y) * stride + size_t(x) * 8, &w, 8);
        }
    m.write_picture(f, pic.data(), pic.size());
    std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS, 321);
    m.write_audio(f, audio.data(), audio.size());
    m.add_meta(f, MATRIX_META_TC, "10:00:00:00");
    ASSERT_EQ(m.publish(input, f), 0);
    m.release(f);
}

bool same_picture(const matrix_frame_copy &f, const std::vector<uint64_t> &want, int W, int H,
                  std::string *where = nullptr) {
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (f.pixel_yuva(x, y) != want[size_t(y) * W + x]) {
                if (where)
                    *where = std::to_string(x) + "," + std::to_string(y);
                return false;
            }
    return true;
}

TEST(Mosaic, MapsControlAndPersistence) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(16));
    ASSERT_TRUE(m.start());
    mosaic_run mo(m);
    ASSERT_TRUE(mo.proc->start());
    publish_pattern(m, 1, 1);
    publish_pattern(m, 2, 2);
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 3, 2).ok);
    ASSERT_TRUE(wait_until([&] { return mo.amend().has_value(); }, 40s)) << mo.proc->output();
    const int W = m.width(), H = m.height();

    // The table: each map with what it shows.
    const std::vector<map> maps = {
        {-1, 10, 20, 100, 50, 0, 0},     // plain rectangle
        {-2, 700, 500, 100, 100, 200, 10}, // cut at the source's right and bottom
        {3, 0, 0, 50, 50, 690, 560},     // a matrix output, cut at the output's edges
        {-1, 0, 0, 80, 80, 40, 20},      // over map 0: the later map is on top
        {0, 0, 0, 100, 100, 300, 300},   // pin 0: inactive
        {-30, 0, 0, 20, 20, 5, 5},       // no frame on input 30: transparent black on top
        {-1, -5, 0, 50, 50, 400, 400},   // negative coordinate: inactive
        {-2, 0, 0, 50, 50, 720, 0},      // starts at the output's right edge: inactive
    };
    auto rpc = mo.rpc();
    for (size_t i = 0; i < maps.size(); ++i) {
        const map &p = maps[i];
        ASSERT_TRUE(rpc.call("VorlixMosaic.SaveMap", "(iiiiiii)", int(i), p.src_x, p.src_y,
                             p.src_w, p.src_h, p.dst_x, p.dst_y)
                        .ok);
        ASSERT_TRUE(rpc.call("VorlixMosaic.SetPin", "(iii)", 0, int(i), p.pin).ok);
    }
    EXPECT_TRUE(mo.proc->wait_for("ctl_method_SetPin: dir=0, idx=7, pin=-2", 5s));
    EXPECT_EQ(mo.amend(), 16);
    ASSERT_TRUE(rpc.call("VorlixMosaic.SetPin", "(iii)", 1, 99, -kOut).ok); // idx not used
    EXPECT_EQ(mo.amend(), 17);

    const std::vector<uint64_t> want = model(maps, W, H, source_of);
    std::optional<matrix_frame_copy> f;
    ASSERT_TRUE(wait_until(
        [&] {
            f = m.fetch_input(kOut);
            return f && f->pixel_yuva(0, 0) == want[0] && f->pixel_yuva(700, 570) == want[570 * size_t(W) + 700];
        },
        30s))
        << mo.proc->output();
    std::string where;
    EXPECT_TRUE(same_picture(*f, want, W, H, &where)) << "first difference at " << where;
    // Spot checks of the model itself.
    EXPECT_EQ(f->pixel_yuva(0, 0), pattern(1, 10, 20));
    EXPECT_EQ(f->pixel_yuva(40, 20), pattern(1, 0, 0));    // map 3 over map 0
    EXPECT_EQ(f->pixel_yuva(5, 5), kBlack);                 // map 5
    EXPECT_EQ(f->pixel_yuva(219, 85), pattern(2, 719, 575)); // map 1's last pixel
    EXPECT_EQ(f->pixel_yuva(220, 10), kBlack);              // just past it
    EXPECT_EQ(f->pixel_yuva(719, 575), pattern(2, 29, 15)); // map 2 cut at the output
    EXPECT_EQ(f->pixel_yuva(310, 310), kBlack);             // map 4 (pin 0)
    EXPECT_EQ(f->pixel_yuva(410, 410), kBlack);             // map 6 (negative)
    EXPECT_TRUE(std::all_of(f->audio.begin(), f->audio.end(), [](int16_t s) { return s == 0; }));
    EXPECT_TRUE(f->meta.empty());

    // GetTally reports the table as set.
    auto t = rpc.call("VorlixMosaic.GetTally", "()");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.member_int("out_pin"), -kOut);
    auto got = tally_maps(t);
    ASSERT_EQ(got.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(memcmp(&got[i], &maps[i], sizeof(map)), 0) << "map " << i;

    // Indexes outside 0 ... 7 are refused and change nothing.
    struct {
        const char *method;
        int idx;
    } refused[] = {{"VorlixMosaic.SetPin", 8}, {"VorlixMosaic.SetPin", -1},
                   {"VorlixMosaic.SaveMap", 8}, {"VorlixMosaic.SaveMap", -100000}};
    for (auto &c : refused) {
        auto r = std::string(c.method) == "VorlixMosaic.SetPin"
                     ? rpc.call(c.method, "(iii)", 0, c.idx, 7)
                     : rpc.call(c.method, "(iiiiiii)", c.idx, 1, 1, 1, 1, 1, 1);
        EXPECT_FALSE(r.ok) << c.method << " " << c.idx;
    }
    EXPECT_EQ(mo.amend(), 17);
    EXPECT_FALSE(rpc.call("VorlixMosaic.SaveMap", "(iii)", 1, 2, 3).ok);
    EXPECT_TRUE(mo.proc->wait_for("ctl_method_SaveMap:19: xmlrpc_decompose_value(): ", 5s));
    EXPECT_FALSE(rpc.call("VorlixMosaic.SetPin", "(s)", "x").ok);
    EXPECT_TRUE(mo.proc->wait_for("ctl_method_SetPin:17: xmlrpc_decompose_value(): ", 5s));
    EXPECT_EQ(mo.amend(), 17);
    EXPECT_TRUE(rpc.call("VorlixMosaic.GetLabels", "()").ok);

    // Every map made inactive (SaveMap keeps the pin, SetPin the geometry):
    // the input keeps its last mosaic.
    ASSERT_TRUE(rpc.call("VorlixMosaic.SaveMap", "(iiiiiii)", 0, 0, 0, -10, 10, 0, 0).ok);
    ASSERT_TRUE(rpc.call("VorlixMosaic.SaveMap", "(iiiiiii)", 1, 0, -1, 10, 10, 0, 0).ok);
    ASSERT_TRUE(rpc.call("VorlixMosaic.SaveMap", "(iiiiiii)", 2, 0, 0, 10, 10, 0, -3).ok);
    ASSERT_TRUE(rpc.call("VorlixMosaic.SetPin", "(iii)", 0, 3, 0).ok);
    ASSERT_TRUE(rpc.call("VorlixMosaic.SaveMap", "(iiiiiii)", 5, 0, 0, 0, 10, 0, 0).ok);
    t = rpc.call("VorlixMosaic.GetTally", "()");
    got = tally_maps(t);
    EXPECT_EQ(got[0].pin, -1);  // SaveMap kept the pin
    EXPECT_EQ(got[3].src_w, 80); // SetPin kept the geometry
    // A mosaic begun before the last change may still land, late on a loaded
    // machine, and one may have gone out between two of the calls: wait until
    // nothing new lands for ten ticks (a mosaic that still went out each
    // frame never gets there), then the input keeps that frame as it is.
    std::optional<matrix_frame_copy> kept;
    int before = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            before = m.input_latched(kOut);
            kept = m.fetch_input(kOut);
            return m.wait_ticks(10) && m.input_latched(kOut) == before;
        },
        30s));
    ASSERT_TRUE(kept);
    auto g = m.fetch_input(kOut);
    ASSERT_TRUE(g);
    EXPECT_EQ(m.input_latched(kOut), before);
    EXPECT_EQ(g->picture, kept->picture);

    // The record on disk, byte for byte.
    struct {
        int32_t amend, out_pin;
        struct {
            int32_t src_x, src_y, src_w, src_h, dst_x, dst_y, reserved[2], pin;
        } maps[8];
    } rec{};
    static_assert(sizeof rec == 296);
    ASSERT_TRUE(wait_until(
        [&] {
            std::string c = read_file(mo.state + "/connections");
            if (c.size() != 296)
                return false;
            memcpy(&rec, c.data(), 296);
            return rec.amend == 22;
        },
        10s));
    EXPECT_EQ(rec.out_pin, -kOut);
    EXPECT_EQ(rec.maps[0].src_w, -10);
    EXPECT_EQ(rec.maps[1].src_x, 0);
    EXPECT_EQ(rec.maps[1].src_y, -1);
    EXPECT_EQ(rec.maps[7].dst_x, 720);
    EXPECT_EQ(rec.maps[7].pin, -2);
    EXPECT_EQ(rec.maps[4].reserved[0], 0);

    // After a restart the same record is in force.
    EXPECT_EQ(mo.proc->stop(20s), 0);
    mo.renew();
    ASSERT_TRUE(mo.proc->start());
    ASSERT_TRUE(wait_until([&] { return mo.amend().has_value(); }, 40s)) << mo.proc->output();
    EXPECT_EQ(mo.amend(), 22);
    got = tally_maps(rpc.call("VorlixMosaic.GetTally", "()"));
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[2].dst_y, -3);
    EXPECT_EQ(got[6].src_x, -5);
    ASSERT_TRUE(rpc.call("VorlixMosaic.SaveMap", "(iiiiiii)", 0, 10, 20, 100, 50, 0, 0).ok);
    ASSERT_TRUE(wait_until(
        [&] {
            auto h = m.fetch_input(kOut);
            return h && h->pixel_yuva(0, 0) == pattern(1, 10, 20) &&
                   h->pixel_yuva(40, 20) == pattern(1, 50, 40) &&
                   h->pixel_yuva(100, 0) == kBlack; // map 3 is off now
        },
        30s));
    EXPECT_EQ(mo.proc->stop(20s), 0);
    EXPECT_EQ(read_file(mo.state + "/connections").size(), 296u);
}

} // namespace
