// The multiviewer's meters, bar sprites and layout geometry.
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "elements/multi/audiobars.h"
#include "elements/multi/audio_meter.h"
#include "elements/multi/multi.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// Negated, this is the value the tests expect from a meter that has measured no signal.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Feeds n sample frames of 8 channels from fn(frame, channel) in blocks of 1,920.
template <typename Fn> void feed(audio_meter_ctx *c, int n, int mask, Fn fn, int64_t *t) {
    // The frame count is rounded up to whole blocks: n = 48000 gives exactly 25 blocks, while n =
    // 1 would still feed 1,920 frames. The caller's *t moves on with each block, so a waveform
    // keeps its phase from one call to the next.
    std::vector<int16_t> block(1920 * 8);
    for (int done = 0; done < n; done += 1920) {
        for (int i = 0; i < 1920; i++)
            for (int ch = 0; ch < 8; ch++)
                block[i * 8 + ch] = fn(*t + i, ch);
        *t += 1920;
        // Bit k - 1 of the mask selects slot k. The tests read the slots straight after this call
        // without waiting, unlike with audio_meter_submit.
        audio_meter_feed(c, block.data(), 1920, mask);
    }
}

} // namespace

TEST(MultiMeters, SquareWaveReleaseSilenceAndLoudness) {
    audio_meter_ctx c;
    ASSERT_EQ(audio_meter_init(&c, 8, 48000), 0);
    // Eight channels give sixteen readable slots, numbered from 1, and all start at minus
    // infinity.
    for (int k = 1; k <= 16; k++)
        EXPECT_EQ(audio_meter_get(&c, k), -kInf) << k;
    int64_t t = 0;
    // A full-scale square wave on channel 0 settles at a / (1 + a) of full scale.
    feed(&c, 48000 * 3, 0x1, [](int64_t i, int ch) { return int16_t(ch == 0 ? ((i / 24) % 2 ? 32767 : -32767) : 0); }, &t);
    const double settled = audio_meter_slot_value(&c, 1);
    // Here a is 466, so the expected level is about -0.019 dB, just under full scale.
    EXPECT_NEAR(settled, 20 * log10(466.0 / 467.0), 0.01);
    // Release: about 20 log10(e) / 1.15 = 7.55 dB per second.
    feed(&c, 48000, 0x1, [](int64_t, int) { return int16_t(0); }, &t);
    EXPECT_NEAR(settled - audio_meter_slot_value(&c, 1), 7.55, 0.05);
    // A silent channel reads minus infinity.
    EXPECT_EQ(audio_meter_slot_value(&c, 2), -kInf);
    // A 1 kHz sine at 0.1 on pair 0 is about -20 LUFS; the silent pair 1 minus infinity.
    feed(&c, 48000 * 4, 0xF00,
         [](int64_t i, int ch) { return int16_t(ch < 2 ? std::lround(0.1 * 32767 * sin(2 * M_PI * 1000 * i / 48000.0)) : 0); }, &t);
    // Mask 0xF00 sets bits 8 to 11, which are slots 9 to 12; slots 9 and 10 both measure pair 0. A
    // sine of peak 0.1 has a mean square of 0.005, and two channels add up to 0.01, which is -20
    // dB.
    EXPECT_NEAR(audio_meter_slot_value(&c, 9), -20.0, 0.3);
    EXPECT_NEAR(audio_meter_slot_value(&c, 10), -20.0, 0.3);
    EXPECT_EQ(audio_meter_slot_value(&c, 11), -kInf);
    // Slot numbers outside 1 to 16 read 0, not minus infinity.
    EXPECT_EQ(audio_meter_slot_value(&c, 0), 0);
    EXPECT_EQ(audio_meter_slot_value(&c, 17), 0);
    audio_meter_release(&c);
}

TEST(MultiMeters, WorkerUpdatesOnlyTheMaskedSlots) {
    audio_meter_ctx c;
    ASSERT_EQ(audio_meter_init(&c, 8, 48000), 0);
    std::vector<int16_t> loud(1920 * 8, 16384);
    // Submitted blocks are measured on another thread, so the result has to be polled. This only
    // works for a slot still at minus infinity; one already finite returns at once.
    auto wait_finite = [&](int slot) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::isfinite(audio_meter_get(&c, slot)) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Reading once more after the loop tells success from a timeout.
        return std::isfinite(audio_meter_get(&c, slot));
    };
    // Slot 2 (channel 1) measured by the worker; the slots without a bit untouched.
    ASSERT_EQ(audio_meter_submit(&c, loud.data(), 1920, 0x2), 0);
    ASSERT_TRUE(wait_finite(2));
    EXPECT_EQ(audio_meter_get(&c, 1), -kInf);
    EXPECT_EQ(audio_meter_get(&c, 9), -kInf);
    // Mask 0 feeds nothing: slot 2 keeps its value, slot 1 stays silent.
    const double v = audio_meter_get(&c, 2);
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(audio_meter_submit(&c, loud.data(), 1920, 0), 0); // never runs out of buffers
    // Slot 1 is the marker here: once it turns finite the worker has measured a later block, and
    // slot 2 must still hold exactly v, with no release applied.
    ASSERT_EQ(audio_meter_submit(&c, loud.data(), 1920, 0x1), 0);
    ASSERT_TRUE(wait_finite(1));
    EXPECT_EQ(audio_meter_get(&c, 2), v);
    audio_meter_release(&c);
}

TEST(MultiBars, SheetsForTheLayoutsAndSpriteIndices) {
    // Window heights of the built-in layouts at 1080 and 720 lines.
    auto sheet_height = [](int H, int l, int i) {
        // The frame is 16:9, so H = 1080 gives a width of 1920 and H = 720 gives 1280.
        int32_t x, y, w, h;
        mv_window_rect(l, i, H * 16 / 9, H, &x, &y, &w, &h);
        const audiobars_strip *s = audiobars_find(h, 0);
        // Returns 0 when no strip exists for the window's height, and -1 when the strip found
        // belongs to no sheet.
        if (!s)
            return 0;
        // The strip is matched by address, so audiobars_find must return a pointer into the sheet
        // itself. Entries of the array may be null.
        for (audiobars_sheet *sh : audiobars_sheets)
            if (sh && &sh->bars == s)
                return sh->height;
        return -1;
    };
    EXPECT_EQ(sheet_height(1080, 0, 0), 1080);
    EXPECT_EQ(sheet_height(1080, 1, 0), 540);
    EXPECT_EQ(sheet_height(1080, 2, 0), 360);
    EXPECT_EQ(sheet_height(1080, 4, 0), 270);
    EXPECT_EQ(sheet_height(1080, 3, 0), 0); // 720 lines
    EXPECT_EQ(sheet_height(1080, 3, 1), 360);
    EXPECT_EQ(sheet_height(1080, 8, 0), 0); // 810 lines
    EXPECT_EQ(sheet_height(720, 1, 0), 360);
    EXPECT_EQ(sheet_height(720, 8, 0), 540); // layout 8's large window: 540 lines, sheet 1
    EXPECT_EQ(sheet_height(720, 0, 0), 0);
    EXPECT_EQ(sheet_height(720, 4, 0), 0);
    // Kind 2 gives null even though height 1080 has a sheet.
    EXPECT_EQ(audiobars_find(1080, 2), nullptr);
    ASSERT_NE(audiobars_find(540, 1), nullptr);
    EXPECT_EQ(audiobars_find(540, 1)->y, 516);

    // The index is the level below zero rounded to the nearest integer, halves going up: -20.4
    // gives 20 and -20.5 gives 21. It is then held between 0 and count - 1, so -42.6 rounds to 43
    // but gives 42 of 43 sprites. Minus infinity and NaN take the last sprite.
    struct { double v; int count, index; } cases[] = {
        {-20.4, 44, 20}, {-20.5, 44, 21}, {-60, 44, 43}, {-60, 43, 42}, {-kInf, 44, 43},
        {std::nan(""), 43, 42}, {0.2, 44, 0}, {-0.5, 44, 1}, {-42.6, 43, 42}};
    for (auto c : cases)
        EXPECT_EQ(audiobars_sprite_index(c.v, c.count), c.index) << c.v;
}

TEST(MultiBars, DrawnSpritesReadBack) {
    vorlix_matrix_cuda_threads_init(0);
    ASSERT_EQ(audiobars_init(0, 0), 0); // bgra: the sheets' own bytes
    cudaStreamSynchronize(0);
    const audiobars_sheet *s = audiobars_sheets[1];
    const int W = 200, H = 600, L = W * 4;
    void *pic = nullptr;
    // The picture is filled and compared by plain CPU access, so the test needs cudaMalloc to
    // return memory the host can address.
    ASSERT_EQ(cudaMalloc(&pic, size_t(L) * H), cudaSuccess);
    memset(pic, 0x5A, size_t(L) * H);
    EXPECT_EQ(audiobars_draw(540, pic, L, 10, 4, 2, -7.4, 0), 0);
    // A height without a sheet is refused with -2.
    EXPECT_EQ(audiobars_draw(541, pic, L, 10, 4, 2, -7.4, 0), -2);
    // The drawing must have finished before the CPU reads the picture.
    cudaStreamSynchronize(0);
    const auto *p = static_cast<const uint8_t *>(pic);
    const audiobars_strip &b = s->bars, &l = s->labels;
    for (int y = 0; y < b.height; y++)
        ASSERT_EQ(memcmp(p + size_t(4 + y) * L + 10 * 4,
                         s->host + size_t(b.y + y) * s->host_line + size_t(b.x + 7 * b.step) * 4,
                         size_t(b.width) * 4),
                  0)
            << y;
    for (int y = 0; y < l.height; y++)
        ASSERT_EQ(memcmp(p + size_t(4 + l.y + y) * L + 10 * 4,
                         s->host + size_t(l.y + y) * s->host_line + size_t(l.x + 2 * l.step) * 4,
                         size_t(l.width) * 4),
                  0)
            << y;
    EXPECT_EQ(p[size_t(4) * L + 9 * 4], 0x5A); // left of the sprite
    cudaFree(pic);
    audiobars_release();
}

// Every window of every built-in layout at 1080 lines and at pal: inside the
// frame, and the windows of a layout tile it without overlapping.
TEST(MultiLayouts, RectanglesAt1080AndPal) {
    EXPECT_EQ(mv_layout_count(), 9);
    for (auto [W, H] : {std::pair{1920, 1080}, std::pair{720, 576}}) {
        for (int l = 0; l < mv_layout_count(); l++) {
            // One counter per pixel, started afresh for each layout.
            std::vector<int> cover(size_t(W) * H, 0);
            for (int i = 0; i < mv_layouts[l].count; i++) {
                int32_t x, y, w, h;
                mv_window_rect(l, i, W, H, &x, &y, &w, &h);
                // These bounds must stop the test before the loops below, which would otherwise
                // index outside cover.
                ASSERT_GE(x, 0);
                ASSERT_GE(y, 0);
                ASSERT_LE(x + w, W) << l << "/" << i;
                ASSERT_LE(y + h, H) << l << "/" << i;
                for (int yy = y; yy < y + h; yy++)
                    for (int xx = x; xx < x + w; xx++)
                        cover[size_t(yy) * W + xx]++;
            }
            // A count of 0 passes too, so a layout may leave pixels uncovered.
            for (int c : cover)
                ASSERT_LE(c, 1) << "layout " << l << " overlaps at " << W << "x" << H;
        }
    }
    // Layout, window, frame size, then the expected rectangle. Window 8 of layout 2 at 720x576 is
    // column 2, row 2 of a 3x3 grid of 240x192 cells, hence 480, 384.
    struct { int l, i, W, H, x, y, w, h; } cases[] = {
        {0, 0, 1920, 1080, 0, 0, 1920, 1080}, {1, 3, 1920, 1080, 960, 540, 960, 540},
        {2, 4, 1920, 1080, 640, 360, 640, 360}, {3, 0, 1920, 1080, 0, 0, 1280, 720},
        {4, 15, 1920, 1080, 1440, 810, 480, 270}, {8, 0, 1920, 1080, 0, 0, 1440, 810},
        {2, 8, 720, 576, 480, 384, 240, 192}, {8, 7, 720, 576, 540, 432, 180, 144},
        {5, 0, 720, 576, 0, 0, 360, 288}, {6, 9, 720, 576, 540, 432, 180, 144},
    };
    for (auto c : cases) {
        int32_t x, y, w, h;
        mv_window_rect(c.l, c.i, c.W, c.H, &x, &y, &w, &h);
        // Comparing whole vectors makes a failure print all four values.
        EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{c.x, c.y, c.w, c.h}))
            << c.l << "/" << c.i << " at " << c.H;
    }
}
