// The stand-in NDI runtime: discovery, the frame synchroniser, the 16-bit
// conversion and the asynchronous video rule.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ndi_lib.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using vorlix_test::temp_dir;
using vorlix_test::wait_until;

namespace {

// Every test announces into its own registry.
class NdiRuntime : public ::testing::Test {
  protected:
    // Runs before the test body makes its first runtime call, and replaces the value left by the
    // previous test. A forked child inherits it, so it announces into the same registry.
    void SetUp() override { setenv("VORLIX_NDI_DIR", dir.path().c_str(), 1); }
    temp_dir dir{"vorlix-ndi"};
};

// Copies the names, because the array belongs to the finder and is only good until the list is
// fetched again or the finder is destroyed.
std::vector<std::string> names(NDIlib_find_instance_t f) {
    uint32_t n = 0;
    const NDIlib_source_t *s = NDIlib_find_get_current_sources(f, &n);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < n; i++)
        out.push_back(s[i].p_ndi_name);
    return out;
}

NDIlib_send_instance_t sender(const char *name) {
    // The two false values turn off pacing by the video and audio clocks, so sends are not held
    // back to a frame rate and the tests set their own timing.
    NDIlib_send_create_t s{name, nullptr, false, false};
    return NDIlib_send_create(&s);
}

// The frame only points into `buf`, which needs at least w * h * 4 bytes and must stay alive and
// unchanged for as long as the runtime may read it.
NDIlib_video_frame_v2_t bgra_frame(std::vector<uint8_t> &buf, int w, int h) {
    NDIlib_video_frame_v2_t v{};
    v.xres = w;
    v.yres = h;
    v.FourCC = NDIlib_FourCC_type_BGRA;
    v.frame_rate_N = 25;
    v.frame_rate_D = 1;
    v.frame_format_type = NDIlib_frame_format_type_progressive;
    v.line_stride_in_bytes = w * 4;
    v.p_data = buf.data();
    return v;
}

// A receiver with its synchroniser connected to a source by name.
struct receiver {
    // Finds the address first, then builds receiver and synchroniser and connects. If the name
    // does not turn up within 5 s the address stays empty and the failure shows in the caller's
    // later checks.
    explicit receiver(const std::string &name) {
        NDIlib_find_instance_t f = NDIlib_find_create_v2(nullptr);
        wait_until(
            [&] {
                // The result is ignored on purpose: false only means no change in 50 ms, and the
                // source may have been in the list already.
                NDIlib_find_wait_for_sources(f, 50);
                uint32_t n = 0;
                const NDIlib_source_t *s = NDIlib_find_get_current_sources(f, &n);
                for (uint32_t i = 0; i < n; i++)
                    if (name == s[i].p_ndi_name)
                        url = s[i].p_url_address;
                return !url.empty();
            },
            5s);
        NDIlib_find_destroy(f);
        recv = NDIlib_recv_create_v3(nullptr);
        sync = NDIlib_framesync_create(recv);
        NDIlib_source_t src{name.c_str(), url.c_str()};
        NDIlib_recv_connect(recv, &src);
    }
    ~receiver() {
        // The synchroniser draws from the receiver, so it has to go first.
        NDIlib_framesync_destroy(sync);
        NDIlib_recv_destroy(recv);
    }
    // Waits for a video frame whose first byte is `first`.
    bool wait_first_byte(uint8_t first, std::chrono::milliseconds t = 5s) {
        return wait_until(
            [&] {
                NDIlib_video_frame_v2_t v;
                // Capturing does not wait for a new frame; it hands out the newest one again, or
                // null data before the first. Each capture is paired with a free, and the byte is
                // compared before that free.
                NDIlib_framesync_capture_video(sync, &v, NDIlib_frame_format_type_progressive);
                bool ok = v.p_data && v.p_data[0] == first;
                NDIlib_framesync_free_video(sync, &v);
                return ok;
            },
            t);
    }
    std::string url;
    NDIlib_recv_instance_t recv;
    NDIlib_framesync_instance_t sync;
};

TEST_F(NdiRuntime, DiscoveryAnnouncesWithdrawsSkipsTheDeadAndTimesOut) {
    ASSERT_TRUE(NDIlib_initialize());
    NDIlib_find_instance_t f = NDIlib_find_create_v2(nullptr);
    EXPECT_FALSE(NDIlib_find_wait_for_sources(f, 100)) << "nothing announced yet";
    // Created in reverse alphabetical order, so the order checked below cannot come from the order
    // of creation.
    NDIlib_send_instance_t b = sender("beta"), a = sender("alpha");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(wait_until([&] { return NDIlib_find_wait_for_sources(f, 100) && names(f).size() == 2; }, 5s));
    EXPECT_EQ(names(f), (std::vector<std::string>{"alpha", "beta"})) << "stable order";
    uint32_t n = 0;
    const NDIlib_source_t *s = NDIlib_find_get_current_sources(f, &n);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(std::string(s[0].p_url_address).rfind("127.0.0.1:", 0), 0u);

    NDIlib_send_destroy(b);
    EXPECT_TRUE(NDIlib_find_wait_for_sources(f, 2000));
    EXPECT_EQ(names(f), (std::vector<std::string>{"alpha"}));

    // A sender killed without withdrawing is not listed.
    pid_t child = fork();
    // The child stays in this branch until it is killed; should pause() return, _exit() leaves
    // without running destructors, which would remove the parent's registry directory.
    if (child == 0) {
        sender("doomed");
        pause();
        _exit(0);
    }
    ASSERT_TRUE(wait_until([&] { return names(f).size() == 2; }, 5s));
    // SIGKILL cannot be caught, so no code of the child gets to withdraw the entry. Reaping it
    // next matters too: until then a zombie keeps its pid, and a kill(pid, 0) probe would still
    // find it.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(NDIlib_find_wait_for_sources(f, 2000));
    EXPECT_EQ(names(f), (std::vector<std::string>{"alpha"}));
    // A change is reported once; with nothing new since the last wait, this one times out.
    EXPECT_FALSE(NDIlib_find_wait_for_sources(f, 100));
    NDIlib_send_destroy(a);
    NDIlib_find_destroy(f);
}

TEST_F(NdiRuntime, SynchroniserGivesTheNewestFrameAndExactAudio) {
    NDIlib_send_instance_t s = sender("sync");
    receiver r("sync");
    NDIlib_video_frame_v2_t v;
    NDIlib_framesync_capture_video(r.sync, &v, NDIlib_frame_format_type_progressive);
    EXPECT_EQ(v.p_data, nullptr) << "no data before the first frame";
    NDIlib_audio_frame_v2_t a;
    // Audio differs from video here: a request made before any sound has arrived still yields the
    // full 1920 samples on 8 channels, filled with zeros.
    NDIlib_framesync_capture_audio(r.sync, &a, 48000, 8, 1920);
    ASSERT_NE(a.p_data, nullptr);
    EXPECT_EQ(a.no_samples, 1920);
    EXPECT_EQ(a.no_channels, 8);
    bool silent = true;
    for (int i = 0; i < 8 * 1920; i++)
        silent = silent && a.p_data[i] == 0.0f;
    EXPECT_TRUE(silent);
    NDIlib_framesync_free_audio(r.sync, &a);

    std::vector<uint8_t> one(16 * 8 * 4, 1), two(16 * 8 * 4, 2);
    NDIlib_video_frame_v2_t f1 = bgra_frame(one, 16, 8), f2 = bgra_frame(two, 16, 8);
    // Sent until the receiver's connection is up.
    ASSERT_TRUE(wait_until(
        [&] {
            // The null call returns once the buffer is released, so the pair acts as one blocking
            // send. It is repeated because a frame sent before the connection is up does not reach
            // the receiver.
            NDIlib_send_send_video_async(s, &f1);
            NDIlib_send_send_video_async(s, nullptr);
            return r.wait_first_byte(1, 50ms);
        },
        5s));
    // The same frame again while nothing new comes; a held frame stays
    // intact while a newer one arrives.
    NDIlib_video_frame_v2_t held;
    // This frame is deliberately kept across the next send and captures, to show that a newer
    // arrival does not reuse its memory.
    NDIlib_framesync_capture_video(r.sync, &held, NDIlib_frame_format_type_progressive);
    ASSERT_NE(held.p_data, nullptr);
    EXPECT_EQ(held.xres, 16);
    EXPECT_EQ(held.FourCC, NDIlib_FourCC_type_BGRA);
    NDIlib_send_send_video_async(s, &f2);
    NDIlib_send_send_video_async(s, nullptr);
    ASSERT_TRUE(r.wait_first_byte(2));
    EXPECT_EQ(held.p_data[0], 1);
    EXPECT_EQ(held.p_data[16 * 8 * 4 - 1], 1);
    NDIlib_framesync_free_video(r.sync, &held);

    // Audio: exactly what is asked, in order; the backlog is capped.
    std::vector<int16_t> pcm(2 * 1000);
    // A ramp makes order and gaps visible. Sample 0 equals silence, so 999 values can be
    // recognised.
    for (int i = 0; i < 1000; i++)
        pcm[2 * i] = pcm[2 * i + 1] = int16_t(i);
    NDIlib_audio_frame_interleaved_16s_t in{48000, 2, 1000, 0, 0, pcm.data()};
    NDIlib_util_send_send_audio_interleaved_16s(s, &in);
    std::vector<float> got;
    ASSERT_TRUE(wait_until(
        [&] {
            NDIlib_audio_frame_v2_t c;
            NDIlib_framesync_capture_audio(r.sync, &c, 48000, 8, 100);
            // Only channel 0 is read, the first 100 values of the planar data. Leading zeros are
            // dropped, but once the ramp has begun zeros are kept, so a gap would shift the values
            // and fail the check of got[998].
            for (int i = 0; i < c.no_samples; i++)
                if (c.p_data[i] != 0.0f || !got.empty())
                    got.push_back(c.p_data[i]);
            // Two channels were sent, and channel 7 starts at 7 * 100 in the planar buffer.
            EXPECT_EQ(c.p_data[7 * 100], 0.0f) << "channels not sent are silent";
            NDIlib_framesync_free_audio(r.sync, &c);
            return got.size() >= 999;
        },
        5s));
    EXPECT_FLOAT_EQ(got[0], 1.0f / 32768);
    EXPECT_FLOAT_EQ(got[998], 999.0f / 32768);

    for (int k = 0; k < 40; k++) // 40,000 samples sent, far beyond 200 ms
        NDIlib_util_send_send_audio_interleaved_16s(s, &in);
    std::this_thread::sleep_for(300ms);
    int queued = 0;
    for (;;) {
        NDIlib_audio_frame_v2_t c;
        NDIlib_framesync_capture_audio(r.sync, &c, 48000, 2, 1000);
        // A block that ends in silence marks the end of the backlog. With 9,600 samples queued,
        // which is 200 ms at 48 kHz, nine blocks come out full and the tenth runs dry, so `queued`
        // stops at 9,000.
        bool any = c.p_data[999] != 0.0f;
        NDIlib_framesync_free_audio(r.sync, &c);
        if (!any)
            break;
        queued += 1000;
    }
    EXPECT_LE(queued, 10000);
    EXPECT_GE(queued, 8000);
    NDIlib_send_destroy(s);
}

TEST(NdiConversion, SixteenBitAtReferenceLevelZero) {
    struct kase {
        float in;
        int16_t out;
    };
    // Values are scaled by 32768, rounded and clamped: 1.0 gives 32768 and is cut to 32767, while
    // 1.6 steps give 2 where plain truncation would give 1.
    const kase cases[] = {{1.0f, 32767},         {-1.0f, -32768},     {2.5f, 32767},
                          {-7.0f, -32768},       {0.0f, 0},           {0.5f, 16384},
                          {1.4f / 32768, 1},     {1.6f / 32768, 2},   {-1.6f / 32768, -2},
                          {100.0f / 32768, 100}};
    std::vector<float> planar;
    for (const kase &k : cases)
        planar.push_back(k.in);
    NDIlib_audio_frame_v2_t src{48000, 1, int(planar.size()), 0, planar.data(),
                                int(planar.size() * 4), nullptr, 0};
    std::vector<int16_t> out(planar.size());
    // Zero-initialising leaves the reference level at 0, so a float of 1.0 means full scale. Only
    // the output pointer is supplied by the caller.
    NDIlib_audio_frame_interleaved_16s_t dst{};
    dst.p_data = out.data();
    NDIlib_util_audio_to_interleaved_16s_v2(&src, &dst);
    for (size_t i = 0; i < planar.size(); i++)
        EXPECT_EQ(out[i], cases[i].out) << cases[i].in;

    // 16-bit to float (as a sender hands it on) and back is exact.
    std::vector<float> all(65536);
    // Dividing by a power of two loses nothing in a float, so each of the 65536 values has to come
    // back unchanged.
    for (int v = -32768; v <= 32767; v++)
        all[size_t(v + 32768)] = float(v) / 32768.0f;
    NDIlib_audio_frame_v2_t s2{48000, 1, 65536, 0, all.data(), 65536 * 4, nullptr, 0};
    std::vector<int16_t> back(65536);
    dst.p_data = back.data();
    NDIlib_util_audio_to_interleaved_16s_v2(&s2, &dst);
    for (int v = -32768; v <= 32767; v++)
        ASSERT_EQ(back[size_t(v + 32768)], v);
}

TEST_F(NdiRuntime, AsyncVideoReadsItsBufferUntilTheNextCallReturns) {
    NDIlib_send_instance_t s = sender("async");
    receiver r("async");
    const int w = 640, h = 360;
    std::vector<uint8_t> a(size_t(w) * h * 4), b(size_t(w) * h * 4);
    int altered = 0, frames = 0;
    for (int i = 0; i < 30; i++) {
        std::vector<uint8_t> &buf = (i & 1) ? b : a;
        // Frames carry the values 1 to 30, never 0xEE, so an 0xEE in a received picture means that
        // a buffer was read after its release.
        std::fill(buf.begin(), buf.end(), uint8_t(i + 1));
        NDIlib_video_frame_v2_t v = bgra_frame(buf, w, h);
        NDIlib_send_send_video_async(s, &v);
        // The buffer of the call before this one is free now: overwrite it.
        std::vector<uint8_t> &prev = (i & 1) ? a : b;
        std::fill(prev.begin(), prev.end(), uint8_t(0xEE));
        NDIlib_video_frame_v2_t c;
        NDIlib_framesync_capture_video(r.sync, &c, NDIlib_frame_format_type_progressive);
        // Until the connection is up there is no picture; those passes are not counted.
        if (c.p_data) {
            frames++;
            const uint8_t first = c.p_data[0];
            // Samples 225 places of the 921,600 bytes. A picture is flat, so a byte unlike the
            // first shows a mix of two fills, and a first byte of 0xEE shows a wholly overwritten
            // one.
            for (size_t k = 0; k < a.size(); k += 4096)
                altered += c.p_data[k] != first || first == 0xEE;
        }
        NDIlib_framesync_free_video(r.sync, &c);
        // Gives frames time to arrive between sends, so that captures see pictures from the middle
        // of the run as well.
        std::this_thread::sleep_for(5ms);
    }
    // The call with null returns only once the last buffer is released.
    NDIlib_send_send_video_async(s, nullptr);
    std::fill(a.begin(), a.end(), uint8_t(0xEE));
    std::fill(b.begin(), b.end(), uint8_t(0xEE));
    ASSERT_TRUE(r.wait_first_byte(30));
    NDIlib_video_frame_v2_t last;
    NDIlib_framesync_capture_video(r.sync, &last, NDIlib_frame_format_type_progressive);
    // An odd step visits all four bytes of a pixel in turn, where steps of 4096 only ever hit the
    // first.
    for (size_t k = 0; k < a.size(); k += 997)
        ASSERT_EQ(last.p_data[k], 30);
    NDIlib_framesync_free_video(r.sync, &last);
    EXPECT_EQ(altered, 0);
    // Without this, a run in which no picture arrived would also report zero altered bytes.
    EXPECT_GT(frames, 0);
    NDIlib_send_destroy(s);
}

} // namespace
