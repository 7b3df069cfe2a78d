// The mixer's audio sums and its multiviewer picture, end to end, and the
// frames it skips while the pool has no free frame.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "common/picture/cuda_pix_conv.h"
#include "common/tiles/frame_tiles.h"
#include "matrix/client/matrix_segment.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/mixer/mixer_scenario.h"

using namespace mixer_test;

namespace {

constexpr int W = 720, H = 576;
constexpr uint64_t A = 0xFFFF800080002000ull, B = 0xFFFF600090009000ull;

std::vector<int16_t> audio_of(std::initializer_list<std::pair<int, int16_t>> channels) {
    std::vector<int16_t> a(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS, 0);
    for (int n = 0; n < MATRIX_AUDIO_SAMPLES; n++)
        for (auto [ch, v] : channels)
            a[n * 8 + ch] = v;
    return a;
}

// (left, right) of a result when every sample frame 0..1,919 carries the same
// pair, channels 2..7 and the frames after 1,920 are silent; nullopt otherwise.
std::optional<std::pair<int, int>> steady(const matrix_frame_copy &f) {
    const int l = f.audio[0], r = f.audio[1];
    for (int n = 0; n < MATRIX_AUDIO_SAMPLES; n++)
        for (int ch = 0; ch < 8; ch++) {
            const int want = n < 1920 ? (ch == 0 ? l : (ch == 1 ? r : 0)) : 0;
            if (f.audio[n * 8 + ch] != want)
                return std::nullopt;
        }
    return std::make_pair(l, r);
}

::testing::AssertionResult sounds(scenario &s, int l, int r) {
    std::pair<int, int> last{-1, -1};
    for (int input : {kPgmInput, kPrvInput, kMultInput}) {
        auto hit = s.wait_result(input, [&](const matrix_frame_copy &f) {
            auto v = steady(f);
            if (v)
                last = *v;
            return v && *v == std::make_pair(l, r);
        });
        if (!hit)
            return ::testing::AssertionFailure() << "input " << input << " want (" << l << ", " << r
                                                 << ") got (" << last.first << ", " << last.second << ")";
    }
    return ::testing::AssertionSuccess();
}

uint64_t yuva(uint32_t c) {
    return pix_conv_bgra_to_yuva(c);
}

// Size of the caption bitmap the mixer renders for a text.
std::pair<int, int> caption_size(const char *text) {
    static text_renderer *tr = [] {
        text_renderer *t = nullptr;
        text_renderer_init();
        text_renderer_create(&t);
        return t;
    }();
    static matrix_segment *seg = [] {
        auto *sg = static_cast<matrix_segment *>(calloc(1, sizeof(matrix_segment)));
        sg->width = W;
        sg->height = H;
        sg->pixel_format = 1;
        return sg;
    }();
    void *frames[MATRIX_FRAMES_MAX] = {};
    frame_tiles t{seg, frames, tr};
    const int idx = frame_draw_label_on(&t, 0, 0, 0, text, 0);
    const text_renderer_bitmap *b = idx >= 0 ? text_renderer_get(tr, idx) : nullptr;
    return b ? std::make_pair(b->width, b->height) : std::make_pair(0, 0);
}

// The outline corners of a caption centred on x above y.
::testing::AssertionResult caption_at(const matrix_frame_copy &f, const char *text, int x, int y) {
    auto [bw, bh] = caption_size(text);
    if (bw == 0)
        return ::testing::AssertionFailure() << "no bitmap for " << text;
    const int x0 = x - bw / 2, y0 = y - bh - 8;
    const uint64_t fg = yuva(0xFFECEBEDu);
    const int xs[] = {x0, x0 + bw - 1}, ys[] = {y0, y0 + bh - 1};
    for (int cx : xs)
        for (int cy : ys)
            if (f.pixel_yuva(std::max(cx, 0), cy) != fg)
                return ::testing::AssertionFailure() << text << ": no outline at " << cx << "," << cy;
    if (x0 + bw < W && f.pixel_yuva(x0 + bw, y0 + bh / 2) == fg)
        return ::testing::AssertionFailure() << text << ": the box is wider than its bitmap";
    return ::testing::AssertionSuccess();
}

void set_label(matrix_segment *seg, bool input, int n, const char *text) {
    vorlix_matrix_lock(seg);
    char *l = input ? seg->inputs_label[n] : seg->outputs_label[n];
    memset(l, 0, MATRIX_LABEL_LEN);
    strncpy(l, text, MATRIX_LABEL_LEN - 1);
    vorlix_matrix_unlock(seg);
}

} // namespace

TEST(MixerAudioAndMultiviewer, SumsFollowSaturationTilesAndCaptions) {
    scenario s;
    ASSERT_TRUE(s.m.start());
    ASSERT_GE(s.publish_fill(1, A, audio_of({{0, 1000}, {1, -1000}, {2, 10000}, {3, -20000}})), 0);
    ASSERT_GE(s.publish_fill(2, B, audio_of({{0, 3000}})), 0);
    set_label(s.m.segment(), false, 3, "OUT3LABEL");
    set_label(s.m.segment(), true, 2, "IN2");
    set_label(s.m.segment(), true, 0, "ZERO");
    s.start_mixer();
    ASSERT_TRUE(s.wait_ready()) << s.mixer->output();

    const std::string wide(31, 'W');
    std::vector<slot_item> items(24, slot_item{50, "", 0});
    items[0] = {-1, wide, 1};
    items[1] = {-2, "B", 2};
    items[5] = {-1, "low", 2}; // tile 2 shows slot 1, the lower one
    items[2] = {3, "", 3};
    items[3] = {-2, "", 5};
    items[4] = {0, "", 6};
    items[6] = {70, "", 7};
    items[16] = {-1, "key", 8};
    ASSERT_EQ(set_video(*s.rpc, kPgmInput, kPrvInput, kMultInput, items).as_int(), 0);

    // No strip: silence on all three results.
    EXPECT_TRUE(sounds(s, 0, 0));

    // ---- The multiviewer ----
    s.act(1, 1, 0); // slot 1 on preview
    s.act(2, 0, 0); // key 0 on air
    // The two calls may land in different frames: wait for one that shows
    // both, slot 1's green border (tile 1) and key 0's yellow one (tile 7).
    auto mv = s.wait_result(kMultInput, [&](const matrix_frame_copy &f) {
        return f.pixel_yuva(3 * W / 4, H / 4 - 40) == A && f.pixel_yuva(W / 4, H / 4 - 40) == B &&
               f.pixel_yuva(3 * 180 + 90, H / 2 + 72) >> 48 == 0 &&
               f.pixel_yuva(1 * 180 + 3, H / 2 + 3) == yuva(0xFF00FF00u) &&
               f.pixel_yuva(3 * 180 + 3, H / 2 + 144 + 72) == yuva(0xFFFFFF00u);
    });
    if (!mv) {
        auto l = s.result(kMultInput);
        ASSERT_TRUE(l) << "no multiviewer picture";
        ADD_FAILURE() << std::hex << l->pixel_yuva(3 * W / 4, H / 4 - 40) << " "
                      << l->pixel_yuva(W / 4, H / 4 - 40) << " "
                      << l->pixel_yuva(3 * 180 + 90, H / 2 + 72) << " "
                      << l->pixel_yuva(1 * 180 + 3, H / 2 + 3) << " "
                      << l->pixel_yuva(3 * 180 + 3, H / 2 + 144 + 72) << " want " << A << " " << B
                      << " transparent " << yuva(0xFF00FF00u) << " " << yuva(0xFFFFFF00u);
        return;
    }
    const matrix_frame_copy &f = *mv;
    const uint64_t red = yuva(0xFFFF0000u), green = yuva(0xFF00FF00u),
                   yellow = yuva(0xFFFFFF00u), white = yuva(0xFFFFFFFFu);
    // Top half: preview left with a green outline of 2, programme right with red.
    EXPECT_EQ(f.pixel_yuva(1, 1), green);
    EXPECT_NE(f.pixel_yuva(2, 2), green);
    EXPECT_EQ(f.pixel_yuva(W / 2 + 1, 1), red);
    EXPECT_EQ(f.pixel_yuva(W - 1, H / 2 - 1), red);
    EXPECT_EQ(f.pixel_yuva(W / 2 + 2, 2), A);
    EXPECT_TRUE(caption_at(f, "PROGRAM", 3 * W / 4, H / 2));
    EXPECT_TRUE(caption_at(f, "PREVIEW", W / 4, H / 2));
    // Tiles: border colours, thickness and priority.
    const int tw = W / 4, th = H / 4;
    auto tile_x = [&](int i) { return tw * (i % 4); };
    auto tile_y = [&](int i) { return H / 2 + th * (i / 4); };
    struct { int tile; uint64_t colour; int thickness; } borders[] = {
        {0, red, 4}, {1, green, 4}, {2, white, 2}, {4, white, 2}, {5, white, 2}, {6, white, 2},
        {7, yellow, 4}};
    for (auto b : borders) {
        SCOPED_TRACE(testing::Message() << "tile " << b.tile);
        const int x = tile_x(b.tile), y = tile_y(b.tile) + th / 2;
        EXPECT_EQ(f.pixel_yuva(x + b.thickness - 1, y), b.colour);
        EXPECT_NE(f.pixel_yuva(x + b.thickness, y), b.colour);
    }
    // Tile 1 shows slot 1 (B), not slot 5 (A).
    EXPECT_EQ(f.pixel_yuva(tile_x(1) + tw / 2, tile_y(1) + 10), B);
    // Captions: the title, the output or input label, "FAIL".
    auto cap_y = [&](int i) { return H / 2 + th * (i / 4 + 1); };
    EXPECT_TRUE(caption_at(f, "B", tile_x(1) + W / 8, cap_y(1)));
    EXPECT_TRUE(caption_at(f, "OUT3LABEL", tile_x(2) + W / 8, cap_y(2)));
    EXPECT_TRUE(caption_at(f, "IN2", tile_x(4) + W / 8, cap_y(4)));
    EXPECT_TRUE(caption_at(f, "ZERO", tile_x(5) + W / 8, cap_y(5)));
    EXPECT_TRUE(caption_at(f, "FAIL", tile_x(6) + W / 8, cap_y(6)));
    EXPECT_TRUE(caption_at(f, "key", tile_x(7) + W / 8, cap_y(7)));
    // Tile 3 names no slot: transparent, also under the 31-character caption
    // of tile 0, which is wider than its tile and clipped at the left edge.
    for (int y = tile_y(3); y < tile_y(3) + th; y++)
        for (int x = tile_x(3); x < tile_x(3) + tw; x++)
            ASSERT_EQ(f.pixel_yuva(x, y) >> 48, 0u) << x << "," << y;
    EXPECT_TRUE(caption_at(f, wide.c_str(), W / 8, cap_y(0)));

    // ---- Audio ----
    // Strip 0: slot 0 (input 1), channels 2 and 3 to the left and right.
    ASSERT_EQ(set_audio(*s.rpc, {{1, "s0", 2, 3}}).as_int(), 0);
    EXPECT_TRUE(sounds(s, 10000, -20000));
    s.act(11, 0, -600);
    EXPECT_TRUE(sounds(s, 5011, -10023));
    s.act(11, 9, -6000); // the listed-only strip: nothing audible
    s.act(12, 0, 2);     // mute
    EXPECT_TRUE(sounds(s, 0, 0));
    s.act(12, 0, 2);
    s.act(12, 8, 2); // master mute
    EXPECT_TRUE(sounds(s, 0, 0));
    s.act(12, 8, 2);
    EXPECT_TRUE(sounds(s, 5011, -10023));

    // Audio follows video: strip 1 on slot 1, heard only while slot 1 is on
    // programme; during an auto transition it fades in by counter / 25.
    s.act(12, 0, 2); // strip 0 muted
    ASSERT_EQ(set_audio(*s.rpc, {{1, "s0", 2, 3}, {2, "s1", 0, 0}}).as_int(), 0);
    s.act(12, 1, 5); // follow
    EXPECT_TRUE(sounds(s, 0, 0)); // slot 1 is only the preview source
    s.act(8, 0, 0);
    std::vector<int> steps;
    int last_index = -1;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool full = false;
    while (!full && std::chrono::steady_clock::now() < deadline) {
        auto r = s.result(kPgmInput);
        if (!r || r->index == last_index)
            continue;
        last_index = r->index;
        auto v = steady(*r);
        ASSERT_TRUE(v);
        ASSERT_EQ(v->first, v->second);
        if (v->first == 3000) {
            full = true;
            break;
        }
        const int c = int(std::lround(v->first / 120.0));
        EXPECT_LE(std::abs(v->first - 120 * c), 1) << v->first;
        if (!steps.empty()) {
            EXPECT_GE(c, steps.back());
        }
        steps.push_back(c);
    }
    EXPECT_TRUE(full);
    EXPECT_GE(steps.size(), 3u);
    EXPECT_EQ(bus_src(s.tally().value, "pgm"), 1);
    s.act(12, 1, 5); // follow off

    // Eight loud strips saturate instead of wrapping.
    std::vector<strip_item> loud(8, strip_item{1, "", 2, 3});
    ASSERT_EQ(set_audio(*s.rpc, loud).as_int(), 0);
    s.act(12, 0, 2); // strip 0 heard again
    for (int i = 0; i < 8; i++)
        s.act(11, i, 2000);
    EXPECT_TRUE(sounds(s, 32767, -32768));

    // An infinite gain: full scale on the tone, silence stays silent.
    std::vector<strip_item> one(8, strip_item{0, "", 0, 1});
    one[0] = {1, "", 4, 2};
    ASSERT_EQ(set_audio(*s.rpc, one).as_int(), 0);
    s.act(11, 0, 2147483647);
    EXPECT_TRUE(sounds(s, 0, 32767));

    // Strips with bad numbers are silent; the good one plays.
    for (int i = 0; i < 8; i++)
        s.act(12, i, 4); // unity
    ASSERT_EQ(set_audio(*s.rpc, {{30, "", 2, 3}, {1, "", 9, 2}, {1, "", 2, -1}, {-5, "", 2, 3},
                                 {1, "", 2, 3}, {0, "", 0, 0}, {0, "", 0, 0}, {0, "", 0, 0}})
                  .as_int(),
              0);
    EXPECT_TRUE(sounds(s, 10000, -20000));
    EXPECT_EQ(s.stop_mixer(), 0);
}

// With every pool frame taken the mixer skips its frames (logged once per
// episode), publishes nothing, resumes when frames are free, and a stop
// during a shortage still ends every thread.
TEST(MixerPool, FramesSkippedWhileThePoolIsEmpty) {
    scenario s(20);
    ASSERT_TRUE(s.m.start());
    ASSERT_GE(s.publish_fill(1, A), 0);
    s.start_mixer();
    ASSERT_TRUE(s.wait_ready()) << s.mixer->output();
    ASSERT_EQ(set_video(*s.rpc, kPgmInput, kPrvInput, kMultInput, {{-1, "A", 1}}).as_int(), 0);
    ASSERT_TRUE(s.wait_result(kPgmInput, [](const matrix_frame_copy &f) { return f.pixel_yuva(0, 0) == A; }));

    // Frames the mixer releases come back to the pool: keep taking them
    // until the mixer found none.
    struct holder {
        scenario &s;
        std::vector<int> held;
        ~holder() { release(); }
        void release() {
            for (int f : held)
                s.m.release(f);
            held.clear();
        }
        void grab_ticks(int ticks) {
            const int64_t end = s.m.tick_count() + ticks;
            while (s.m.tick_count() < end) {
                for (int f; (f = s.m.pool_frame()) >= 0;)
                    held.push_back(f);
                usleep(1000);
            }
        }
        bool grab_until(const char *line, int count) {
            return wait_until(
                [&] {
                    for (int f; (f = s.m.pool_frame()) >= 0;)
                        held.push_back(f);
                    return s.mixer->count(line) >= count;
                },
                10s);
        }
    } held{s, {}};
    ASSERT_TRUE(held.grab_until("main: no free pool frame, frames are skipped", 1));
    held.grab_ticks(4); // what the mixer dropped after its failed frame
    // Nothing is published meanwhile: the latched result stays.
    const int latched = s.m.input_latched(kPgmInput);
    held.grab_ticks(10);
    EXPECT_EQ(s.m.input_latched(kPgmInput), latched);
    EXPECT_EQ(s.mixer->count("main: no free pool frame, frames are skipped"), 1);
    held.release();
    ASSERT_TRUE(s.mixer->wait_for("main: pool frames free again, mixing resumes", 10s));
    ASSERT_TRUE(wait_until([&] { return s.m.input_latched(kPgmInput) != latched; }, 10s));

    // A stop while short of frames.
    ASSERT_TRUE(held.grab_until("main: no free pool frame, frames are skipped", 2));
    EXPECT_EQ(s.stop_mixer(), 0);
    EXPECT_TRUE(s.mixer->wait_for("main: Workers finished", 1s));
}
