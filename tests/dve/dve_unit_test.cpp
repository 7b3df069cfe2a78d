// The 2D DVE's feed messages and keyframe sequencer, without a matrix.
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/logger.h"
#include "elements/dve/dve_feed.h"
#include "elements/dve/sequencer.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;
using namespace std::chrono_literals;

namespace {

// Checks the feed's text messages, the keyframe arithmetic and the sequencer with its loader
// thread, each through the public functions and the log. Feed bytes go through the cutter, which
// hands complete messages to a callback, while the parser is tested on its own. Keyframe files are
// written to a temporary directory and loaded in the background, so a test triggers a load and
// then polls the popped sample or the log before it checks anything. Each test gets its own log
// file, and the logger must be running before the code under test logs to it.
class DveUnit : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_set_stderr(0);
        logger_init(log.file("dve.log").c_str(), 86400);
    }
    void TearDown() override {
        logger_release();
        logger_set_stderr(1);
    }
    // The writer thread appends each line to the file soon after it is logged.
    std::string log_text() { return read_file(log.file("dve.log")); }
    // Polls for up to 5 s and searches the whole file, so a line logged before the call counts as
    // well.
    bool logged(const std::string &line) {
        return wait_until([&] { return log_text().find(line) != std::string::npos; }, 5s);
    }
    // Returns the full path because the loader's log lines quote it and the tests match on that.
    std::string keyframes(const std::string &name, const std::string &text) {
        const std::string p = dir.file(name);
        write_file(p, text);
        return p;
    }
    temp_dir dir, log;
};

// The user pointer must be a vector of strings. Each message is copied into it, so the cutter can
// use its one message buffer again for the next.
void on_msg(void *user, const char *msg) {
    static_cast<std::vector<std::string> *>(user)->push_back(msg);
}

} // namespace

TEST_F(DveUnit, FeedMessagesParseOrFail) {
    // Fractions and negative positions are accepted. The refused rows cover a wrong letter, mode
    // 3, too few values, a missing comma after the mode, nan and inf, values too large to use, and
    // 2147483648, one past the largest int32.
    struct {
        const char *msg;
        bool ok;
        int mode;
        float x, y, w, h, alpha;
    } cases[] = {
        {"A1,100,50,960,540,1", true, 1, 100, 50, 960, 540, 1.0f},
        {"A2,0,0,1920,1080,0.5", true, 2, 0, 0, 1920, 1080, 0.5f},
        {"A0,-10.75,2.5,3,4,0", true, 0, -10.75f, 2.5f, 3, 4, 0},
        {"B1,100,50,960,540,1", false, 0, 0, 0, 0, 0, 0},
        {"A3,100,50,960,540,1", false, 0, 0, 0, 0, 0, 0},
        {"A1,1,2,3", false, 0, 0, 0, 0, 0, 0},
        {"A1100,50,960,540,1", false, 0, 0, 0, 0, 0, 0},
        {"A1,nan,50,960,540,1", false, 0, 0, 0, 0, 0, 0},
        {"A1,100,inf,960,540,1", false, 0, 0, 0, 0, 0, 0},
        {"A1,100,50,1e30,540,1", false, 0, 0, 0, 0, 0, 0},
        {"A1,100,50,960,540,-1e30", false, 0, 0, 0, 0, 0, 0},
        {"A1,2147483648,0,1,1,1", false, 0, 0, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0, 0, 0},
        {"A", false, 0, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.msg);
        flash_remote_sample s{};
        // 7 is no valid mode, so finding it again after a refusal shows that the parser left the
        // mode alone.
        s.mode = 7;
        const int r = flash_remote_parse(c.msg, &s);
        EXPECT_EQ(r == 0, c.ok);
        if (!c.ok) {
            EXPECT_EQ(s.mode, 7);
            continue;
        }
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_FLOAT_EQ(s.field1.x, c.x);
        EXPECT_FLOAT_EQ(s.field1.y, c.y);
        EXPECT_FLOAT_EQ(s.field1.w, c.w);
        EXPECT_FLOAT_EQ(s.field1.h, c.h);
        EXPECT_FLOAT_EQ(s.field1.alpha, c.alpha);
        // A message describes one rectangle, which goes to field1; field2 keeps the zero from the
        // initialiser.
        EXPECT_EQ(s.field2.w, 0.0f);
    }
}

TEST_F(DveUnit, FeedCuttingKeepsPartialMessages) {
    char buf[8192];
    char msg[4096];
    int32_t pending = 0;
    std::vector<std::string> got;
    // New bytes go behind the unfinished ones. The pending count is updated by the cutter to what
    // is left over, and that rest starts at buf[0] again.
    auto feed = [&](const std::string &bytes) {
        memcpy(buf + pending, bytes.data(), bytes.size());
        pending += int32_t(bytes.size());
        flash_remote_cut(buf, &pending, msg, sizeof msg, on_msg, &got);
    };
    feed("A2,0,0,19");
    EXPECT_TRUE(got.empty());
    // No colon has arrived yet, so all 9 bytes wait.
    EXPECT_EQ(pending, 9);
    feed("20,1080,0.5:");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "A2,0,0,1920,1080,0.5");
    EXPECT_EQ(pending, 0);
    // Two complete messages and a 4-byte rest in one piece: both are delivered in order and only
    // the rest stays.
    feed("A1,1,1,1,1,1:A1,2,2,2,2,1:A1,3");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "A1,1,1,1,1,1");
    EXPECT_EQ(got[2], "A1,2,2,2,2,1");
    EXPECT_EQ(std::string(buf, size_t(pending)), "A1,3");
    // The first colon ends the waiting "A1,3", the second ends a message of no characters, which
    // is delivered too and not skipped.
    feed("::");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3], "A1,3");
    EXPECT_EQ(got[4], "");
}

// @0 0,0,1920,1080,100 and +50 960,540,960,540,50: keyframes at 0 and 50.
TEST_F(DveUnit, KeyframeInterpolationAtFieldRate) {
    sequencer_keyframe k1{0, 0, 0, 1920, 1080, 1.0f}, k2{50, 960, 540, 960, 540, 0.5f};
    flash_remote_field f1, f2;
    // Time is counted in fields: 50 frames make 100, and field 50 is halfway. x is 50 * 960 / 100
    // = 480, and one field later 51 * 960 / 100 = 489.6.
    sequencer_keyframe_lerp(&k1, &k2, &f1, 100, 50);
    sequencer_keyframe_lerp(&k1, &k2, &f2, 100, 51);
    EXPECT_EQ(f1.x, 480.0f);
    EXPECT_EQ(f2.x, 489.6f);
    EXPECT_EQ(f1.alpha, 0.75f);
    EXPECT_EQ(f2.alpha, 0.745f);
    // The Part's order: product, division, sum, each rounded to float.
    const float p = 51.0f * (0.5f - 1.0f), q = p / 100.0f;
    EXPECT_EQ(f2.alpha, 1.0f + q);
}

TEST_F(DveUnit, SequencerPlaysHoldsAndRefuses) {
    sequencer_loader *ld = nullptr;
    ASSERT_EQ(sequencer_create(&ld), 0);
    flash_remote_sample s{};
    // With no animation loaded, popping and all three controls refuse with -2.
    EXPECT_EQ(sequencer_pop_frame(ld, &s), -2);
    EXPECT_EQ(sequencer_set_playing(ld, 1), -2);
    EXPECT_EQ(sequencer_restart(ld), -2);
    EXPECT_EQ(sequencer_select_frame(ld, 3), -2);

    // "+50" counts from the keyframe before it, here 0 + 50 = 50. The last number is a percentage,
    // so 50 becomes alpha 0.5.
    const std::string p = keyframes("a.kf", "# comment\n@0 0,0,1920,1080,100\nnot a keyframe\n"
                                            "+50 960,540,960,540,50\n+x bad\n");
    sequencer_trigger_load(ld, p.c_str());
    // The load runs on another thread; popping gives -2 until the animation is in place.
    ASSERT_TRUE(wait_until([&] { return sequencer_pop_frame(ld, &s) == 0; }, 5s));
    EXPECT_TRUE(logged("sequencer_animation_load: failed to parse [x bad]"));
    EXPECT_TRUE(logged("sequencer_animation_load: loaded 2 keyframes from [" + p + "]"));
    // Stopped at 0: both fields at the first keyframe, the position stays.
    EXPECT_EQ(s.idx, 0);
    EXPECT_EQ(s.field1.x, 0.0f);
    EXPECT_EQ(s.field2.w, 1920.0f);
    // Frame 25 of 50 is halfway, so x is 480. While stopped both fields show the same instant and
    // a pop does not advance.
    ASSERT_EQ(sequencer_select_frame(ld, 25), 0);
    ASSERT_EQ(sequencer_pop_frame(ld, &s), 0);
    EXPECT_EQ(s.field1.x, 480.0f);
    EXPECT_EQ(s.field2.x, 480.0f);
    ASSERT_EQ(sequencer_pop_frame(ld, &s), 0);
    EXPECT_EQ(s.idx, 25);
    // Playing from 25: the second field runs half a frame ahead.
    ASSERT_EQ(sequencer_set_playing(ld, 1), 0);
    // A pop returns the current position and then advances, so 25 comes once more before 26.
    ASSERT_EQ(sequencer_pop_frame(ld, &s), 0);
    EXPECT_EQ(s.idx, 25);
    EXPECT_EQ(s.field1.x, 480.0f);
    EXPECT_EQ(s.field2.x, 489.6f);
    EXPECT_EQ(s.field1.alpha, 0.75f);
    EXPECT_EQ(s.field2.alpha, 0.745f);
    ASSERT_EQ(sequencer_pop_frame(ld, &s), 0);
    EXPECT_EQ(s.idx, 26);
    // From 50 on the last keyframe holds.
    ASSERT_EQ(sequencer_select_frame(ld, 50), 0);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(sequencer_pop_frame(ld, &s), 0);
        EXPECT_EQ(s.idx, 50 + i);
        EXPECT_EQ(s.field1.x, 960.0f);
        EXPECT_EQ(s.field2.h, 540.0f);
        EXPECT_EQ(s.field2.alpha, 0.5f);
    }
    // Restart: playing from 0.
    ASSERT_EQ(sequencer_restart(ld), 0);
    ASSERT_EQ(sequencer_pop_frame(ld, &s), 0);
    EXPECT_EQ(s.idx, 0);

    // Before the first keyframe: -34 until the position reaches it.
    const std::string late = keyframes("late.kf", "@20 1,2,3,4,100\n+10 5,6,7,8,100\n");
    sequencer_trigger_load(ld, late.c_str());
    // The old animation plays on until the new one replaces it. Its field1.x is a multiple of
    // 19.2, so 1 can only come from the new file, as can -34.
    ASSERT_TRUE(wait_until(
        [&] {
            sequencer_pop_frame(ld, &s);
            return s.field1.x == 1.0f || sequencer_pop_frame(ld, &s) == -34;
        },
        5s));
    ASSERT_EQ(sequencer_select_frame(ld, 10), 0);
    ASSERT_EQ(sequencer_set_playing(ld, 1), 0);
    for (int i = 10; i < 20; i++) {
        // A refused pop must leave the sample unwritten, and -1 would show a write. It still
        // advances the position, so ten refusals lead from 10 to 20.
        s.field1.x = -1;
        EXPECT_EQ(sequencer_pop_frame(ld, &s), -34) << i;
        EXPECT_EQ(s.field1.x, -1.0f);
    }
    EXPECT_EQ(sequencer_pop_frame(ld, &s), 0);
    EXPECT_EQ(s.field1.x, 1.0f);

    // A file without keyframes: -61, the animation stays.
    const std::string none = keyframes("none.kf", "# only\n# comments\n");
    sequencer_trigger_load(ld, none.c_str());
    // The log is the only sign that this load has ended, because popping succeeds before and after
    // it.
    ASSERT_TRUE(wait_until(
        [&] {
            return log_text().find("loaded 0 keyframes from [" + none + "]") != std::string::npos;
        },
        5s));
    EXPECT_EQ(sequencer_pop_frame(ld, &s), 0);
    // A missing file likewise.
    sequencer_trigger_load(ld, dir.file("missing.kf").c_str());
    ASSERT_TRUE(wait_until(
        [&] {
            return log_text().find("sequencer_animation_load: failed to open(" +
                                   dir.file("missing.kf") + "), r=-2") != std::string::npos;
        },
        5s));
    EXPECT_EQ(sequencer_pop_frame(ld, &s), 0);
    // Destroying clears the caller's pointer, and a second call on the null pointer is refused.
    EXPECT_EQ(sequencer_destroy(&ld), 0);
    EXPECT_EQ(ld, nullptr);
    EXPECT_EQ(sequencer_destroy(&ld), -22);
}

TEST_F(DveUnit, UnloadAndLoadPendingTogetherEndUnloaded) {
    sequencer_loader *ld = nullptr;
    ASSERT_EQ(sequencer_create(&ld), 0);
    const std::string p = keyframes("a.kf", "@0 0,0,10,10,100\n");
    // Hold the loader's lock so both requests are pending when it wakes.
    pthread_mutex_lock(&ld->mutex);
    // A non-empty path is itself the load request. Both requests are set under one lock, so the
    // loader cannot see one without the other.
    strcpy(ld->trig.load_animation, p.c_str());
    ld->trig.unload_animation = 1;
    pthread_cond_broadcast(&ld->cond);
    pthread_mutex_unlock(&ld->mutex);
    ASSERT_TRUE(wait_until(
        [&] {
            pthread_mutex_lock(&ld->mutex);
            const bool idle = !ld->trig.load_animation[0] && !ld->trig.unload_animation;
            pthread_mutex_unlock(&ld->mutex);
            return idle;
        },
        5s));
    flash_remote_sample s{};
    // The load was served first, then the unload removed it.
    ASSERT_TRUE(wait_until(
        [&] { return log_text().find("loaded 1 keyframes") != std::string::npos; }, 5s));
    EXPECT_EQ(sequencer_pop_frame(ld, &s), -2);
    sequencer_destroy(&ld);
}

TEST_F(DveUnit, KeyframeFilesAreBoundedAndNumbersChecked) {
    std::string text;
    // 1025 keyframes, one more than an animation holds.
    for (int i = 0; i < 1025; i++)
        text += "+1 " + std::to_string(i) + ",0,10,10,100\n";
    // These lines come after the limit is reached and are still parsed and reported. The last
    // frame number does not fit in an int32.
    text += "@5000 nan,0,1,1,100\n@5001 0,0,1e30,1,100\n@99999999999 0,0,1,1,100\n";
    sequencer_animation *an = nullptr;
    ASSERT_EQ(sequencer_animation_alloc(&an, keyframes("big.kf", text).c_str()), 0);
    EXPECT_EQ(sequencer_animation_load(an), 0);
    EXPECT_EQ(an->count, 1024);
    EXPECT_EQ(an->keyframes[0].frame, 1); // the first keyframe is absolute
    // Each "+1" adds to the frame before, so index n holds frame n + 1 and x = n.
    EXPECT_EQ(an->keyframes[1023].frame, 1024);
    EXPECT_EQ(an->keyframes[1023].x, 1023.0f);
    sequencer_animation_free(&an);
    EXPECT_EQ(an, nullptr);
    // Only the valid 1025th keyframe counts as ignored; the three malformed lines are reported
    // separately.
    EXPECT_TRUE(logged("1 keyframes past the first 1024 ignored"));
    EXPECT_TRUE(logged("failed to parse [5000 nan,0,1,1,100]"));
    EXPECT_TRUE(logged("failed to parse [5001 0,0,1e30,1,100]"));
    EXPECT_TRUE(logged("failed to parse [99999999999 0,0,1,1,100]"));
}
