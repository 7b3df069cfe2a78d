// The clip decoder against ffmpeg's own decode of generated clips.
#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime/logger.h"
#include "elements/anim/decoder.h"
#include "tests/anim/clips.h"

using namespace vorlix_test;
using namespace anim_test;
using namespace std::chrono_literals;

namespace {

// The clips are made once for the whole suite, while each test gets its own log file and makes its
// own loader.
class Decoder : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new temp_dir("vorlix-anim-clips");
        // 0.48 s at 25 frames per second is 12 frames, the count the reference decode is checked
        // against.
        const std::string src = "testsrc2=size=176x144:rate=25:duration=0.48";
        // The chain stops at the first clip ffmpeg cannot make, and SetUp then fails each test.
        ok = make_clip(dir->file("h264.mp4"), src, "-c:v libx264 -bf 2 -g 6 -pix_fmt yuv420p") &&
             make_clip(dir->file("mpeg2.mpg"), src, "-c:v mpeg2video -bf 2 -q:v 4") &&
             make_clip(dir->file("ffv1.mkv"), src, "-c:v ffv1") &&
             make_clip(dir->file("b.mp4"), "testsrc2=size=160x120:rate=25:duration=0.4",
                       "-c:v libx264 -pix_fmt yuv420p") &&
             make_clip(dir->file("h264_10.mkv"), src, "-c:v libx264 -pix_fmt yuv420p10le") &&
             run("ffmpeg -y -nostdin -f lavfi -i sine=duration=0.5 -f lavfi -i " + src +
                 " -map 0:a -map 1:v -c:a aac -c:v libx264 -bf 2 -pix_fmt yuv420p '" +
                 dir->file("audio_first.mp4") + "'");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // The log goes to this test's own directory, so logged() cannot find a line left by an earlier
    // test. Output to stderr is off until TearDown.
    void SetUp() override {
        ASSERT_TRUE(ok) << "ffmpeg could not make the clips";
        logger_set_stderr(0);
        logger_init(log.file("anim.log").c_str(), 86400);
    }
    void TearDown() override {
        logger_release();
        logger_set_stderr(1);
    }
    // Polls for up to 10 s, because loading goes on in the background. The whole file is searched,
    // so a line from earlier in the same test also counts.
    bool logged(const std::string &line) {
        return wait_until(
            [&] { return read_file(log.file("anim.log")).find(line) != std::string::npos; }, 10s);
    }
    // The next frame, waiting while no clip is loaded or its queue is
    // empty; nullptr after the timeout.
    static hwdec_frame *next(decoder_loader *ld, std::chrono::milliseconds timeout = 3s) {
        // Stays null unless a call returns 0; on success the caller owns the reference and must
        // release it with hwdec_frame_free.
        hwdec_frame *f = nullptr;
        wait_until([&] { return decoder_get_frame(ld, &f) == 0; }, timeout);
        return f;
    }
    // Copies the visible part of each line and leaves out the pitch padding, so the result
    // compares with ffmpeg's packed output. The chroma plane has half the lines but as many bytes
    // per line, since Cb and Cr alternate: 176 x 144 gives 25,344 + 12,672 = 38,016 bytes.
    static std::string nv12_of(const hwdec_frame *f) {
        std::string s;
        for (int y = 0; y < f->height; y++)
            s.append(static_cast<const char *>(f->planes[0]) + size_t(y) * f->pitches[0],
                     size_t(f->width));
        for (int y = 0; y < f->height / 2; y++)
            s.append(static_cast<const char *>(f->planes[1]) + size_t(y) * f->pitches[1],
                     size_t(f->width));
        return s;
    }
    static temp_dir *dir;
    static bool ok;
    temp_dir log;
};
temp_dir *Decoder::dir = nullptr;
bool Decoder::ok = false;

} // namespace

// Every frame, in order, equals ffmpeg's decode plane for plane; the hold
// repeats the first frame, play consumes, the end runs dry.
TEST_F(Decoder, EveryFrameMatchesFfmpeg) {
    // Two codecs with B-frames, whose decode order differs from display order, and a file whose
    // first stream is sound.
    for (const char *name : {"h264.mp4", "mpeg2.mpg", "audio_first.mp4"}) {
        SCOPED_TRACE(name);
        const auto ref = reference_nv12(dir->file(name), 176, 144);
        ASSERT_EQ(ref.size(), 12u);
        decoder_loader *ld = nullptr;
        ASSERT_EQ(decoder_init(&ld), 0);
        ASSERT_EQ(decoder_trigger_load(ld, dir->file(name).c_str()), 0);
        hwdec_frame *a = nullptr, *b = nullptr;
        ASSERT_TRUE(wait_until([&] { return decoder_get_frame(ld, &a) == 0; }, 10s));
        ASSERT_EQ(decoder_get_frame(ld, &b), 0);
        EXPECT_EQ(a, b); // held: new references to the same oldest frame
        EXPECT_EQ(a->sw_format, AV_PIX_FMT_NV12);
        EXPECT_EQ(nv12_of(a), ref[0]);
        // Each call gave a reference of its own, so both are released although the pointers are
        // equal.
        hwdec_frame_free(&a);
        hwdec_frame_free(&b);
        ASSERT_EQ(decoder_set_playing(ld, 1), 0);
        // Starts again at ref[0]: the two reads while held did not consume the first frame.
        for (size_t i = 0; i < ref.size(); i++) {
            hwdec_frame *f = next(ld);
            ASSERT_NE(f, nullptr) << "frame " << i;
            EXPECT_EQ(nv12_of(f), ref[i]) << "frame " << i;
            hwdec_frame_free(&f);
        }
        ASSERT_TRUE(logged("decoder_animation_feeder_proc: FINISHED"));
        hwdec_frame *f = nullptr;
        // Past the last frame the result is -105, not the -2 of a loader without a clip, and the
        // pointer stays null.
        EXPECT_EQ(decoder_get_frame(ld, &f), -105);
        EXPECT_EQ(f, nullptr);
        EXPECT_EQ(decoder_destroy(&ld), 0);
        EXPECT_EQ(ld, nullptr);
    }
    EXPECT_TRUE(logged("file [" + dir->file("audio_first.mp4") + "] video stream index 1"));
}

TEST_F(Decoder, DeeperPicturesComeAsP010) {
    decoder_loader *ld = nullptr;
    ASSERT_EQ(decoder_init(&ld), 0);
    decoder_trigger_load(ld, dir->file("h264_10.mkv").c_str());
    hwdec_frame *f = next(ld, 10s);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->sw_format, AV_PIX_FMT_P010);
    EXPECT_EQ(f->width, 176);
    hwdec_frame_free(&f);
    decoder_destroy(&ld);
}

TEST_F(Decoder, LoadsReplaceOnlyOnceOpened) {
    decoder_loader *ld = nullptr;
    ASSERT_EQ(decoder_init(&ld), 0);
    hwdec_frame *f = nullptr;
    EXPECT_EQ(decoder_get_frame(ld, &f), -2);
    EXPECT_EQ(decoder_set_playing(ld, 1), -2);
    // Unload with nothing loaded: no effect.
    EXPECT_EQ(decoder_trigger_unload(ld), 0);
    // The unload must show in the log before the load is asked for: with both pending at once the
    // loader ends up unloaded, as the end of this test shows.
    ASSERT_TRUE(logged("ctx->trig.unload_animation=1"));
    decoder_trigger_load(ld, dir->file("h264.mp4").c_str());
    f = next(ld, 10s);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, 176);
    hwdec_frame_free(&f);
    // A missing file and an FFV1 clip leave the clip in place.
    decoder_trigger_load(ld, dir->file("missing.mp4").c_str());
    EXPECT_TRUE(logged("decoder_animation_load: Cannot open input file '" +
                       dir->file("missing.mp4") + "'"));
    decoder_trigger_load(ld, dir->file("ffv1.mkv").c_str());
    EXPECT_TRUE(logged("decoder_animation_load: Decoder ffv1 does not support device type cuda."));
    // Play is accepted and the width is still 176, so neither refused load has dropped the clip.
    ASSERT_EQ(decoder_set_playing(ld, 1), 0);
    f = next(ld);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->width, 176);
    hwdec_frame_free(&f);
    // A load during play: the old clip plays until the new one has opened,
    // then the new one is held on its first frame.
    decoder_trigger_load(ld, dir->file("b.mp4").c_str());
    const auto ref_b = reference_nv12(dir->file("b.mp4"), 160, 120);
    ASSERT_FALSE(ref_b.empty());
    bool switched = false;
    for (int i = 0; i < 200 && !switched; i++) {
        f = next(ld);
        // f is null if no frame came within the 3 s of next(), for example when the old clip has
        // run out; the loop then tries again.
        if (f && f->width == 160) {
            switched = true;
            EXPECT_EQ(nv12_of(f), ref_b[0]);
        }
        hwdec_frame_free(&f);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(switched);
    // The old clip was playing, but the new one starts held: five reads in a row return its first
    // frame.
    for (int i = 0; i < 5; i++) {
        f = next(ld);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(nv12_of(f), ref_b[0]);
        hwdec_frame_free(&f);
    }
    // Unload and load pending together: served in that order, ending unloaded.
    pthread_mutex_lock(&ld->mutex);
    // Both requests are set under one lock with a single wake-up, so the loader sees them
    // together; two trigger calls could be taken one at a time.
    strcpy(ld->trig.load_animation, dir->file("h264.mp4").c_str());
    ld->trig.unload_animation = 1;
    pthread_cond_broadcast(&ld->cond);
    pthread_mutex_unlock(&ld->mutex);
    EXPECT_TRUE(wait_until([&] { return decoder_get_frame(ld, &f) == -2; }, 10s));
    EXPECT_TRUE(logged("loaded animation [" + dir->file("h264.mp4") + "]"));
    EXPECT_EQ(decoder_get_frame(ld, &f), -2);
    decoder_destroy(&ld);
}

TEST_F(Decoder, DeviceFailureLeavesASafeLoader) {
    // Set around decoder_init alone, where it makes the device creation fail; it must not reach
    // the loader of the next test.
    setenv("VORLIX_HWDEC_FAIL", "1", 1);
    decoder_loader *ld = nullptr;
    EXPECT_LT(decoder_init(&ld), 0);
    unsetenv("VORLIX_HWDEC_FAIL");
    // A failed init still hands out a loader, which has to answer the calls below with -2 and
    // still needs decoder_destroy.
    ASSERT_NE(ld, nullptr);
    EXPECT_TRUE(logged("decoder_init: av_hwdevice_ctx_create failed, r="));
    hwdec_frame *f = nullptr;
    EXPECT_EQ(decoder_trigger_load(ld, dir->file("h264.mp4").c_str()), -2);
    EXPECT_EQ(decoder_trigger_unload(ld), -2);
    EXPECT_EQ(decoder_set_playing(ld, 1), -2);
    EXPECT_EQ(decoder_get_frame(ld, &f), -2);
    EXPECT_EQ(decoder_destroy(&ld), 0);
    EXPECT_EQ(ld, nullptr);
}

// FFmpeg's messages reach the log as whole lines, info level and above only.
TEST_F(Decoder, FfmpegLinesAreLoggedWhole) {
    decoder_loader *ld = nullptr;
    ASSERT_EQ(decoder_init(&ld), 0);
    // Has no newline, so it must wait for the rest of its line; the dropped verbose message in
    // between must not end it or get mixed in.
    av_log(nullptr, AV_LOG_INFO, "first half ");
    av_log(nullptr, AV_LOG_VERBOSE, "too verbose\n");
    av_log(nullptr, AV_LOG_ERROR, "second half %d\n", 42);
    av_log(nullptr, AV_LOG_WARNING, "alone\n");
    EXPECT_TRUE(logged("FFMPEG: first half second half 42\n"));
    EXPECT_TRUE(logged("FFMPEG: alone\n"));
    // Checked after the later lines were found in the file, so a verbose line, had it been logged,
    // would be there too.
    EXPECT_EQ(read_file(log.file("anim.log")).find("too verbose"), std::string::npos);
    decoder_destroy(&ld);
}
