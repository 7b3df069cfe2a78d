// The qel producer through MLT's C API against a real matrix server:
// metadata of matrix frames as MLT frame properties (timecode, arrival,
// VANC cut to what a slot holds), the profile properties, the audio count
// and the 10-bit format.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <cstring>
#include <string>

extern "C" {
#include <framework/mlt.h>
}

#include "matrix/client/matrix_segment.h"
#include "tests/mlt/mlt_test_util.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;

namespace {

// Frames go in on matrix input 9, which SetOutput routes to output 3, and come out of the qel
// producer through mlt_service_get_frame. The matrix runs in real time and the producer queues
// frames, so a published frame is not the next one pulled: the tests poll a bounded number of
// frames and recognise theirs by timecode, format or log line. Each test starts its own matrix,
// then the MLT factory, profile and producer, and closes the MLT objects in reverse order. The
// word has a different value in each 16-bit part, so swapped components would show.
const uint64_t kWord = 0xFFFF'7000'9000'5000ull;

TEST(MltProducerApi, MetadataProfileAudioAndTenBits) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(10));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 3, 9).ok);
    // One frame on input 9, with a timecode, an arrival time and a VANC
    // record whose size field claims more than a slot holds.
    const int f = m.pool_frame();
    ASSERT_GE(f, 0);
    m.fill_yuva(f, kWord);
    // Record layout: DID, SDID, line and size as two bytes each with the low byte first, then the
    // payload from byte 6. The size here reads 65535.
    std::string vanc(MATRIX_META_DATA_LEN, '\0');
    vanc[0] = 0x43;
    vanc[1] = 0x02;
    vanc[2] = 12;
    vanc[4] = char(0xFF);
    vanc[5] = char(0xFF);
    // Each payload byte is derived from its offset in the slot, so the first one delivered must be
    // 6 and the last shows where the cut fell.
    for (size_t i = 6; i < vanc.size(); i++)
        vanc[i] = char(i & 0x7F);
    ASSERT_TRUE(m.add_meta(f, MATRIX_META_TC, "10:00:00:01"));
    ASSERT_TRUE(m.add_meta(f, MATRIX_META_ARRIVED, "12345"));
    ASSERT_TRUE(m.add_meta(f, MATRIX_META_VANC, vanc));
    ASSERT_EQ(m.publish(9, f), 0);
    // Drops only the test's own hold; the published frame still reaches the producer below.
    m.release(f);

    // Must come before mlt_factory_init, which takes the module directory from this variable when
    // it is passed null.
    setenv("MLT_REPOSITORY", MLT_REPOSITORY_DIR, 1);
    ASSERT_NE(mlt_factory_init(nullptr), nullptr);
    mlt_profile profile = mlt_profile_init("dv_pal");
    const std::string resource = m.matrix_path() + "@-1/3";
    mlt_producer p = mlt_factory_producer(profile, "qel", resource.c_str());
    ASSERT_NE(p, nullptr);

    mlt_frame frame = nullptr;
    bool found = false;
    // Frames pulled before the published one arrives lack its timecode. Each is closed on the next
    // pass, while the matching one stays open for the checks below.
    for (int i = 0; i < 200 && !found; i++) {
        if (frame)
            mlt_frame_close(frame);
        ASSERT_EQ(mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &frame, 0), 0);
        const char *tc = mlt_properties_get(MLT_FRAME_PROPERTIES(frame), "meta.attr.vitc.markup");
        found = tc && std::string(tc) == "10:00:00:01";
    }
    ASSERT_TRUE(found);
    mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
    EXPECT_EQ(mlt_properties_get_int64(fp, "arrived"), 12345);
    EXPECT_EQ(mlt_properties_get_int(fp, "meta.attr.vanc.cnt"), 1);
    EXPECT_EQ(mlt_properties_get_int(fp, "meta.attr.vanc.0.did"), 0x43);
    EXPECT_EQ(mlt_properties_get_int(fp, "meta.attr.vanc.0.sdid"), 0x02);
    EXPECT_EQ(mlt_properties_get_int(fp, "meta.attr.vanc.0.line"), 12);
    EXPECT_EQ(mlt_properties_get_int(fp, "meta.attr.vanc.0.size"), MATRIX_META_DATA_LEN - 6)
        << "cut to what a slot holds";
    int size = 0;
    // The pointer belongs to the frame's properties and is valid only until the frame is closed.
    auto *data = static_cast<const uint8_t *>(
        mlt_properties_get_data(fp, "meta.attr.vanc.0.data", &size));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, MATRIX_META_DATA_LEN - 6);
    EXPECT_EQ(data[0], 6);
    EXPECT_EQ(data[size - 1], (MATRIX_META_DATA_LEN - 1) & 0x7F);
    EXPECT_EQ(mlt_properties_get_int(fp, "width"), 720);
    EXPECT_EQ(mlt_properties_get_int(fp, "height"), 576);
    EXPECT_EQ(mlt_properties_get_int(fp, "colorspace"), 601);
    // PAL is interlaced, top field first.
    EXPECT_EQ(mlt_properties_get_int(fp, "progressive"), 0);
    EXPECT_EQ(mlt_properties_get_int(fp, "top_field_first"), 1);
    EXPECT_EQ(mlt_properties_get_int(fp, "meta.media.frame_rate_num"), 25);
    EXPECT_EQ(mlt_properties_get_int(fp, "format"), int(mlt_image_yuv422));

    mlt_audio_format af = mlt_audio_s16;
    // These go in as the request and come back as what the frame delivers. The frame has no count
    // slot, so it gets the nominal 48000 / 25 = 1920 samples.
    int freq = 48000, ch = 8, samples = 1920;
    void *pcm = nullptr;
    ASSERT_EQ(mlt_frame_get_audio(frame, &pcm, &af, &freq, &ch, &samples), 0);
    EXPECT_EQ(samples, 1920);
    EXPECT_EQ(ch, 8);
    mlt_frame_close(frame);
    frame = nullptr;

    // 10 bits: 16-bit planar frames carrying the matrix values.
    mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(p), "bitdepth", 10);
    bool ten = false;
    // Frames queued before the change may still be 8-bit, so pull until the new format shows up.
    for (int i = 0; i < 50 && !ten; i++) {
        if (frame)
            mlt_frame_close(frame);
        ASSERT_EQ(mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &frame, 0), 0);
        ten = mlt_properties_get_int(MLT_FRAME_PROPERTIES(frame), "format") ==
              int(mlt_image_yuv422p16);
    }
    ASSERT_TRUE(ten);
    mlt_image_format fmt = mlt_image_yuv422p16;
    int w = 720, h = 576;
    uint8_t *image = nullptr;
    ASSERT_EQ(mlt_frame_get_image(frame, &image, &fmt, &w, &h, 0), 0);
    ASSERT_EQ(fmt, mlt_image_yuv422p16);
    const auto *y = reinterpret_cast<const uint16_t *>(image);
    // The offset counts 16-bit samples, not bytes: the Cb plane follows 720 x 576 luma samples.
    const auto *cb = y + 720 * 576;
    EXPECT_EQ(y[300 * 720 + 100], uint16_t(kWord & 0xFFFF));
    // 4:2:2 halves chroma only horizontally, so luma column 100 of row 300 pairs with column 50 of
    // the same row in a plane 360 wide.
    EXPECT_EQ(cb[300 * 360 + 50], uint16_t((kWord >> 16) & 0xFFFF));
    mlt_frame_close(frame);

    // Each frame's own sample count from its count slot (at most one audio
    // block), every sample of it carried.
    struct count_case {
        const char *tc, *slot;
        int samples;
    };
    for (const count_case &k : {count_case{"11:00:00:01", "1601", 1601},
                                count_case{"11:00:00:02", "1602", 1602},
                                count_case{"11:00:00:03", "65535", 2160}}) {
        SCOPED_TRACE(k.slot);
        const int g = m.pool_frame();
        ASSERT_GE(g, 0);
        std::vector<int16_t> pcm(size_t(MATRIX_AUDIO_SAMPLES) * 8);
        // Values run from 1 to 1000 and are never 0, so a sample replaced by silence is noticed.
        for (size_t i = 0; i < pcm.size(); i++)
            pcm[i] = int16_t(1 + i % 1000);
        m.write_audio(g, pcm.data(), pcm.size());
        ASSERT_TRUE(m.add_meta(g, MATRIX_META_TC, k.tc));
        ASSERT_TRUE(m.add_meta(g, MATRIX_META_AUDIO_SAMPLES, k.slot));
        ASSERT_EQ(m.publish(9, g), 0);
        m.release(g);
        bool seen = false;
        for (int i = 0; i < 200 && !seen; i++) {
            ASSERT_EQ(mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &frame, 0), 0);
            const char *tc =
                mlt_properties_get(MLT_FRAME_PROPERTIES(frame), "meta.attr.vitc.markup");
            if (tc && std::string(tc) == k.tc) {
                seen = true;
                mlt_audio_format af = mlt_audio_s16;
                // Asks for 1920 each time; the frame's own count must replace it.
                int fr = 48000, chans = 8, n = 1920;
                void *data = nullptr;
                ASSERT_EQ(mlt_frame_get_audio(frame, &data, &af, &fr, &chans, &n), 0);
                EXPECT_EQ(n, k.samples);
                const auto *got = static_cast<const int16_t *>(data);
                // The last channel of the last sample proves that the tail was carried: for 1601
                // samples it is index 12807, value 808.
                EXPECT_EQ(got[size_t(k.samples) * 8 - 1], pcm[size_t(k.samples) * 8 - 1]);
            }
            mlt_frame_close(frame);
        }
        EXPECT_TRUE(seen);
    }
    frame = nullptr;

    mlt_producer_close(p);
    mlt_profile_close(profile);
    mlt_factory_close();
}

} // namespace

namespace {

// Publishes a frame of word on input 9 (timecode tc when not empty); its index.
int publish_frame(const matrix_fixture &m, uint64_t word, const std::string &tc) {
    const int f = m.pool_frame();
    // A negative index means no frame was obtained; it is passed on for the caller to check.
    if (f < 0)
        return f;
    m.fill_yuva(f, word);
    if (!tc.empty())
        m.add_meta(f, MATRIX_META_TC, tc);
    m.publish(9, f);
    m.release(f);
    return f;
}

// The producer while MLT does not pull (the queue stays at four, one
// "dropped" line per tick), its duplicate lines, the "vitc_in" cue and
// "preview" while paused.
TEST(MltProducerApi, NotPulledDuplicatesCueAndPreview) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(10));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 3, 9).ok);
    setenv("MLT_REPOSITORY", MLT_REPOSITORY_DIR, 1);
    ASSERT_NE(mlt_factory_init(nullptr), nullptr);
    // Installed before the producer exists, so its first lines are captured too.
    mlt_test::log_capture log;
    mlt_profile profile = mlt_profile_init("dv_pal");
    const std::string resource = m.matrix_path() + "@-1/3";
    mlt_producer p = mlt_factory_producer(profile, "qel", resource.c_str());
    ASSERT_NE(p, nullptr) << log.text();
    mlt_properties props = MLT_PRODUCER_PROPERTIES(p);

    // Not pulled: from the fifth tick on one frame is dropped per tick.
    const std::string dropped = "producer_qel_callback: dropped ";
    ASSERT_TRUE(log.wait_for(dropped, 30s, 4)) << log.text();
    // Equal counts mean that each dropped line reports exactly one frame.
    EXPECT_EQ(log.count(dropped), log.count(dropped + "1 frames\n"));

    // One frame held on the output: one duplicating line; a new frame then
    // reports how often the first was repeated.
    const int a = publish_frame(m, kWord, "");
    ASSERT_GE(a, 0);
    // The trailing " (" keeps index 1 from also matching 10.
    const std::string dup = "duplicating frame " + std::to_string(a) + " (";
    ASSERT_TRUE(log.wait_for(dup, 10s)) << log.text();
    // The same frame is repeated over these ticks, yet the line must not be.
    ASSERT_TRUE(m.wait_ticks(6));
    EXPECT_EQ(log.count(dup), 1);
    const int b = publish_frame(m, kWord, "");
    ASSERT_GE(b, 0);
    // The next line searched for names a, so the new frame must have another index.
    ASSERT_NE(a, b);
    const std::string repeated = "frame " + std::to_string(a) + " duplicated ";
    ASSERT_TRUE(log.wait_for(repeated, 10s)) << log.text();
    const std::string t = log.text();
    // atoi reads the number right after the matched text and stops at the first non-digit.
    EXPECT_GE(atoi(t.c_str() + t.find(repeated) + repeated.size()), 2) << t;

    // The cue: no frame before 10:00:00:00, then "vitc_in" reads 0.
    mlt_properties_set_int(props, "vitc_in", 0x10000000);
    std::atomic<bool> run{true};
    std::thread source([&] {
        for (int n = 0; run; n++) {
            m.wait_frame_tick();
            // Counted in frames from 09:59:00:00: n = 0 gives 1495, which is 9:59:59:20, and n = 5
            // gives 1500, which is 10:0:0:0.
            const int s = 59 * 25 + 20 + n; // from 09:59:59:20, frames in a minute
            char tc[32];
            snprintf(tc, sizeof tc, "%d:%d:%d:%d", s >= 1500 ? 10 : 9, s >= 1500 ? 0 : 59,
                     (s % 1500) / 25, s % 25);
            publish_frame(m, kWord, tc);
        }
    });
    bool cued = false;
    for (int i = 0; i < 400 && !cued; i++) {
        mlt_frame frame = nullptr;
        ASSERT_EQ(mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &frame, 0), 0);
        const char *tc = mlt_properties_get(MLT_FRAME_PROPERTIES(frame), "meta.attr.vitc.markup");
        // Frames without a timecode are passed over; the first that has one decides the check.
        if (tc) {
            unsigned h = 0, mi = 0;
            ASSERT_EQ(sscanf(tc, "%u:%u", &h, &mi), 2) << tc;
            EXPECT_EQ(h, 10u) << tc << ": before the cue";
            cued = true;
        }
        mlt_frame_close(frame);
    }
    EXPECT_TRUE(cued) << log.text();
    // The cue works once: reaching it clears the property.
    EXPECT_EQ(mlt_properties_get_int(props, "vitc_in"), 0);
    EXPECT_TRUE(log.wait_for("vitc_in=10000000, vitc_src=095959", 1s)) << log.text();

    // Paused with "preview": MLT's thread waits until "preview" is cleared;
    // paused without it, frames keep coming.
    mlt_producer_set_speed(p, 0);
    mlt_properties_set_int(props, "preview", 1);
    std::atomic<bool> got{false};
    // The pull is expected to block, so it runs in its own thread while this one watches the flag.
    std::thread puller([&] {
        mlt_frame frame = nullptr;
        mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &frame, 0);
        got = true;
        if (frame)
            mlt_frame_close(frame);
    });
    // Eight ticks are more than the queue of four, so the pull is not just waiting for the next
    // frame.
    ASSERT_TRUE(m.wait_ticks(8));
    EXPECT_FALSE(got) << "a frame while paused in preview";
    mlt_properties_set_int(props, "preview", 0);
    EXPECT_TRUE(vorlix_test::wait_until([&] { return bool(got); }, 10s));
    puller.join();
    // Still at speed 0, but with "preview" cleared each pull must return.
    for (int i = 0; i < 3; i++) {
        mlt_frame frame = nullptr;
        ASSERT_EQ(mlt_service_get_frame(MLT_PRODUCER_SERVICE(p), &frame, 0), 0);
        mlt_frame_close(frame);
    }
    // The source thread uses the fixture, so it has to end before the fixture is destroyed at the
    // end of the test.
    run = false;
    source.join();

    mlt_producer_close(p);
    mlt_profile_close(profile);
    mlt_factory_close();
}

} // namespace
