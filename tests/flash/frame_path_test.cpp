// The frame path into a real matrix: the weave kernel against expected
// words, the interlacer queue over its states, and pictures handed to
// app_buffer_swap coming out of the matrix upright (progressive) or woven
// (interlaced), bit for bit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "common/picture/cuda_pix_conv.h"
#include "flash_gl_app.h"
#include "flash_test_log.h"
#include "gpu/flash/cuda_interlace.h"

namespace {

using namespace std::chrono_literals;
using flash_test::gl_app;
using flash_test::kInput;

// Frames this process holds references on.
int held_by_me(const matrix_segment *seg) {
    for (const matrix_app &a : seg->apps)
        if (a.pid == getpid())
            return a.cnt;
    return -1;
}

// --- The weave kernel ------------------------------------------------------

uint32_t word_of(char pic, int y, int x) {
    return (pic == 'a' ? 0xA0000000u : 0xB0000000u) | uint32_t(y) << 12 | uint32_t(x);
}

TEST(FramePathWeave, RowsAlternateBetweenTheFieldsAndTurnUpright) {
    struct source_row {
        char pic;
        int row;
    };
    struct weave_case {
        int pitch, height;
        std::vector<source_row> out; // where each output row (top first) comes from
    } cases[] = {
        {16, 8, {{'a', 7}, {'b', 6}, {'a', 5}, {'b', 4}, {'a', 3}, {'b', 2}, {'a', 1}, {'b', 0}}},
        // Ten rows: one whole block row of 8 and two rows past it.
        {32, 10, {{'a', 9}, {'b', 8}, {'a', 7}, {'b', 6}, {'a', 5}, {'b', 4}, {'a', 3}, {'b', 2},
                  {'a', 1}, {'b', 0}}},
        // Fewer rows than one block: the whole picture is the rest.
        {16, 3, {{'b', 2}, {'a', 1}, {'b', 0}}},
    };
    for (const weave_case &c : cases) {
        const size_t n = size_t(c.pitch) * size_t(c.height);
        std::vector<uint32_t> a(n), b(n), dst(n, 0xDEADBEEF);
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.pitch; x++) {
                a[size_t(y * c.pitch + x)] = word_of('a', y, x);
                b[size_t(y * c.pitch + x)] = word_of('b', y, x);
            }
        ASSERT_EQ(cuda_interlace_frames(a.data(), b.data(), dst.data(), c.pitch, c.height, nullptr),
                  cudaSuccess);
        for (int r = 0; r < c.height; r++)
            for (int x = 0; x < c.pitch; x++)
                ASSERT_EQ(dst[size_t(r * c.pitch + x)],
                          word_of(c.out[size_t(r)].pic, c.out[size_t(r)].row, x))
                    << c.pitch << "x" << c.height << " row " << r << " col " << x;
    }
    // A pitch under one block wide launches nothing and writes nothing.
    std::vector<uint32_t> a(8 * 8), dst(8 * 8, 7);
    EXPECT_NE(cuda_interlace_frames(a.data(), a.data(), dst.data(), 8, 8, nullptr), cudaSuccess);
    EXPECT_EQ(dst, std::vector<uint32_t>(8 * 8, 7));
}

// --- The interlacer queue ---------------------------------------------------

class FramePathQueue : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(g.start()); }
    gl_app g{vorlix_test::matrix_options().with_mode("pal").with_pool(12)};
};

TEST_F(FramePathQueue, QueueStates) {
    struct entry {
        int64_t cnt;
        char tag;
    };
    struct poll_case {
        const char *what;
        std::vector<entry> before;
        int64_t cnt;
        char result; // '-' for none
        std::vector<entry> after;
        bool strange;
    } cases[] = {
        {"empty", {}, 10, '-', {}, false},
        {"head for a later field", {{12, 'A'}}, 10, '-', {{12, 'A'}}, false},
        {"lone head serves the next field too", {{10, 'A'}}, 10, 'A', {{11, 'A'}}, false},
        {"next due at once: head dropped", {{10, 'A'}, {11, 'B'}}, 10, 'A', {{11, 'B'}}, false},
        {"gap to the next: head repeats", {{10, 'A'}, {13, 'B'}}, 10, 'A', {{11, 'A'}, {13, 'B'}},
         false},
        {"stale lone head moves on", {{8, 'A'}}, 10, 'A', {{11, 'A'}}, true},
        {"stale head before a later one", {{8, 'A'}, {12, 'B'}}, 10, 'A', {{11, 'A'}, {12, 'B'}},
         true},
        {"stale heads dropped", {{8, 'A'}, {9, 'B'}, {10, 'C'}}, 10, 'C', {{11, 'C'}}, false},
        {"stale head behind a due one", {{8, 'A'}, {10, 'B'}, {11, 'C'}}, 10, 'B', {{11, 'C'}},
         false},
    };
    matrix_segment *seg = g.m.segment();
    for (const poll_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::map<char, int> frame;
        auto &q = g.app->frames;
        q.count = 0;
        for (const entry &e : c.before) {
            const int f = vorlix_matrix_frame_pool(seg);
            ASSERT_GE(f, 0);
            frame[e.tag] = f;
            q.queue_data[q.count++] = app_queue_item{e.cnt, f};
        }
        flash_test::log_capture log(0);
        const int got = app_poll_frame(g.app, c.cnt);
        if (c.result == '-') {
            EXPECT_EQ(got, -2);
        } else {
            EXPECT_EQ(got, frame[c.result]);
            bool kept = false;
            for (const entry &e : c.after)
                kept |= e.tag == c.result;
            EXPECT_EQ(vorlix_matrix_frame_decref(seg, got), kept ? 1 : 0);
        }
        ASSERT_EQ(q.count, int(c.after.size()));
        for (size_t i = 0; i < c.after.size(); i++) {
            EXPECT_EQ(q.queue_data[i].cnt, c.after[i].cnt) << i;
            EXPECT_EQ(q.queue_data[i].idx, frame[c.after[i].tag]) << i;
        }
        // Dropped entries gave their frames back; the others still hold one.
        for (const auto &[tag, f] : frame) {
            bool queued = false;
            for (const entry &e : c.after)
                queued |= e.tag == tag;
            EXPECT_EQ(g.m.refcount(f), queued ? 1 : 0) << tag;
        }
        EXPECT_EQ(log.text().find("Strange situation... cnt=10") != std::string::npos, c.strange);
        app_interlacer_stop(g.app);
        EXPECT_EQ(held_by_me(seg), 0);
    }
}

// A picture of w x h BGRA words, bottom row first as GL reads it back.
std::vector<uint32_t> picture(int w, int h, uint32_t tag) {
    std::vector<uint32_t> p(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            p[size_t(y) * size_t(w) + size_t(x)] = tag | uint32_t(y) << 12 | uint32_t(x & 0xFFF);
    return p;
}

TEST_F(FramePathQueue, EleventhQueuedFrameIsDropped) {
    const int w = g.m.width(), h = g.m.height();
    auto pic = picture(w, h, 0xFF000000);
    flash_test::log_capture log(0);
    for (int i = 0; i < 11; i++)
        app_buffer_swap(g.app, pic.data(), pic.size() * 4, nullptr);
    EXPECT_EQ(g.app->frames.count, 10);
    EXPECT_EQ(held_by_me(g.m.segment()), 10);
    // A read-back smaller than the picture is refused, not read past.
    app_buffer_swap(g.app, pic.data(), pic.size() * 4 - 4, nullptr);
    EXPECT_EQ(g.app->frames.count, 10);
    app_interlacer_stop(g.app);
    EXPECT_EQ(g.app->frames.count, 0);
    EXPECT_EQ(held_by_me(g.m.segment()), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("Frames queue limit overrun"), std::string::npos);
    EXPECT_NE(text.find("expected"), std::string::npos);
}

// --- Pictures through the matrix ---------------------------------------------

class FramePathProgressive : public ::testing::TestWithParam<flash_test::format_case> {};

TEST_P(FramePathProgressive, EachSwapPublishesOneUprightFrame) {
    gl_app g(flash_test::progressive_1080(GetParam()));
    ASSERT_TRUE(g.start());
    const int w = g.m.width(), h = g.m.height();
    const auto pic = picture(w, h, 0xFF000000);
    app_buffer_swap(g.app, const_cast<uint32_t *>(pic.data()), pic.size() * 4, nullptr);
    EXPECT_EQ(held_by_me(g.m.segment()), 0);
    auto want = [&](int x, int r) -> uint64_t {
        return g.word(pic[size_t(h - 1 - r) * size_t(w) + size_t(x)]);
    };
    auto got = [&](const vorlix_test::matrix_frame_copy &f, int x, int r) { return g.pixel(f, x, r); };
    std::optional<vorlix_test::matrix_frame_copy> f;
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            f = g.m.fetch_input(kInput);
            return f && got(*f, 0, 0) == want(0, 0);
        },
        10s));
    for (int r : {0, 1, 2, h / 2, h - 2, h - 1})
        for (int x = 0; x < w; x++)
            ASSERT_EQ(got(*f, x, r), want(x, r)) << x << "," << r;
    for (int16_t s : f->audio)
        ASSERT_EQ(s, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, FramePathProgressive,
                         ::testing::Values(flash_test::format_case{"yuva", false},
                                           flash_test::format_case{"bgra", true}),
                         [](const auto &i) { return std::string(i.param.label); });

class FramePathInterlaced : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(g.start());
        ASSERT_EQ(app_interlacer_start(g.app), 0);
        w = g.m.width();
        h = g.m.height();
    }
    // An even field tick comfortably ahead of the clock.
    int64_t frame_tick_ahead() const {
        const int64_t t = g.m.tick_count() + 30;
        return t + (t & 1);
    }
    // Queues a picture for field tick cnt (rendered five fields ahead).
    void swap_for(int64_t cnt, const std::vector<uint32_t> &pic) {
        __atomic_store_n(&g.app->tick_count, cnt - 5, __ATOMIC_RELEASE);
        app_buffer_swap(g.app, const_cast<uint32_t *>(pic.data()), pic.size() * 4, nullptr);
    }
    // Output row r, top first, is row h-1-r of `even` for even r, of `odd` for odd r.
    bool woven(const vorlix_test::matrix_frame_copy &f, const std::vector<uint32_t> &even,
               const std::vector<uint32_t> &odd) const {
        for (int r = 0; r < h; r++) {
            const auto &src = (r & 1) ? odd : even;
            for (int x = 0; x < w; x++)
                if (f.pixel_bgra(x, r) != src[size_t(h - 1 - r) * size_t(w) + size_t(x)])
                    return false;
        }
        return true;
    }
    gl_app g{vorlix_test::matrix_options().with_mode("pal").with_pool(12).with_bgra()};
    int w = 0, h = 0;
};

// The frames for ticks 2k and 2k + 1 are woven at frame tick 2k: even rows
// from the first, odd rows from the second, both upright; the second then
// repeats while nothing newer comes.
TEST_F(FramePathInterlaced, FieldsOfOneFrameAreWovenUpright) {
    const auto a = picture(w, h, 0xAA000000), b = picture(w, h, 0xBB000000);
    const int64_t e = frame_tick_ahead();
    swap_for(e, a);
    swap_for(e + 1, b);
    bool seen_ab = false, seen_bb = false;
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            auto f = g.m.fetch_input(kInput);
            if (f && !seen_ab && woven(*f, a, b))
                seen_ab = true;
            else if (f && seen_ab && woven(*f, b, b))
                seen_bb = true;
            return seen_bb;
        },
        20s));
    const auto last = g.m.fetch_input(kInput);
    ASSERT_TRUE(last);
    for (int16_t s : last->audio)
        ASSERT_EQ(s, 0);
    __atomic_store_n(&g.exit_counter, 1, __ATOMIC_RELEASE);
    app_interlacer_stop(g.app);
    EXPECT_EQ(held_by_me(g.m.segment()), 0);
}

// The first frame after a start meant for an odd tick is woven with itself.
TEST_F(FramePathInterlaced, LoneOddFieldIsWovenWithItself) {
    const auto c = picture(w, h, 0xCC000000);
    swap_for(frame_tick_ahead() + 1, c);
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            auto f = g.m.fetch_input(kInput);
            return f && woven(*f, c, c);
        },
        20s));
    __atomic_store_n(&g.exit_counter, 1, __ATOMIC_RELEASE);
    app_interlacer_stop(g.app);
    EXPECT_EQ(held_by_me(g.m.segment()), 0);
}

} // namespace

namespace {

// The matrix server gone under a running interlacer: the failed waits are
// logged (and paced), and the exit counter still stops the thread.
TEST_F(FramePathInterlaced, StopsAfterTheMatrixServerIsGone) {
    // A mapping of our own that outlives the server, as the program's does.
    matrix_segment *own = nullptr;
    ASSERT_EQ(vorlix_matrix_attach(&own, g.m.matrix_path().c_str()), 0);
    __atomic_store_n(&g.exit_counter, 1, __ATOMIC_RELEASE);
    app_interlacer_stop(g.app);
    g.app->matrix = own;
    __atomic_store_n(&g.exit_counter, 0, __ATOMIC_RELEASE);
    ASSERT_EQ(app_interlacer_start(g.app), 0);
    flash_test::log_capture log(0);
    ASSERT_TRUE(g.m.kill_server());
    EXPECT_LT(app_vsync_wait(g.app), 0);
    __atomic_store_n(&g.exit_counter, 1, __ATOMIC_RELEASE);
    app_interlacer_stop(g.app);
    EXPECT_NE(log.text().find("vorlix_matrix_wait_field_stop failed: -3"), std::string::npos);
    vorlix_matrix_detach(own);
}

} // namespace
