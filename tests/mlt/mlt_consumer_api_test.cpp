// The qel consumer through MLT's C API against a real matrix server, fed by
// a producer of this test whose frames carry test-set properties: metadata
// records (names, timecode, Oxtel, channel map, VANC by data and by hex
// text, the bounds of a slot and of a frame), audio only at speed 1,
// "preroll", and one "no buffered frames" line while MLT delivers nothing.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "tests/mlt/mlt_test_util.h"
#include "tests/support/matrix/matrix_fixture.h"

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;

namespace {

constexpr int kW = 720, kH = 576, kSamples = 1920;

// The properties of one case, and the records the consumer must write for
// it after the timecode (which names the case: "SS:00:00:CC" with SS the
// speed x 10 and CC the case).
struct meta_case {
    std::vector<std::pair<std::string, std::string>> texts; // property, value
    struct vanc {
        int did, sdid, line, size;
        std::string data; // the data property, when set
        const char *hex;  // the data_hex property, or nullptr
    };
    std::vector<vanc> vancs;
    int vanc_cnt; // "meta.attr.vanc.cnt" (vancs.size() when -2)
    std::vector<std::pair<int, std::string>> before_tc, after_tc; // (type, leading bytes)
    bool drop_line; // the "rest dropped" line is expected
};

std::string rec(int did, int sdid, int line, int size, const std::string &payload) {
    std::string r{char(did), char(sdid), char(line & 0xFF), char(line >> 8), char(size & 0xFF),
                  char(size >> 8)};
    return r + payload;
}

std::vector<meta_case> make_cases() {
    std::vector<meta_case> c;
    c.push_back({{{"meta.attr.korvane.object", "/clips/news/a.mov"},
                  {"meta.attr.oxtel.markup", "SL:1:"},
                  {"meta.attr.amap.markup", "12345678"}},
                 {},
                 -2,
                 {{MATRIX_META_FILE_NAME, std::string("/clips/news/a.mov\0", 18)},
                  {MATRIX_META_OBJECT_NAME, std::string("a.mov\0", 6)}},
                 {{MATRIX_META_OXTEL, std::string("SL:1:\0", 6)},
                  {MATRIX_META_AMAP, std::string("12345678\0", 9)}},
                 false});
    c.push_back({{{"meta.attr.korvane.object", "plain"}},
                 {},
                 -2,
                 {{MATRIX_META_FILE_NAME, std::string("plain\0", 6)},
                  {MATRIX_META_OBJECT_NAME, std::string("plain\0", 6)}},
                 {},
                 false});
    // VANC by data, by hex (upper and lower case, other characters 0, text
    // shorter than size), without either, and data shorter than its size.
    c.push_back({{},
                 {{0x43, 0x02, 12, 3, std::string("\x01\x02\x03", 3), nullptr},
                  {0x43, 0x02, 13, 2, "", "4102"},
                  {0x41, 0x05, 14, 3, "", "a1Zz"},
                  {0x45, 0x01, 300, 5, "", nullptr},
                  {0x46, 0x01, 15, 4, std::string("\x09\x08", 2), nullptr}},
                 -2,
                 {},
                 {{MATRIX_META_VANC, rec(0x43, 0x02, 12, 3, std::string("\x01\x02\x03\0", 4))},
                  {MATRIX_META_VANC, rec(0x43, 0x02, 13, 2, std::string("\x41\x02\0", 3))},
                  {MATRIX_META_VANC, rec(0x41, 0x05, 14, 3, std::string("\xA1\0\0\0", 4))},
                  {MATRIX_META_VANC, rec(0x45, 0x01, 300, 5, std::string(5, '\0'))},
                  {MATRIX_META_VANC, rec(0x46, 0x01, 15, 4, std::string("\x09\x08\0\0", 4))}},
                 false});
    // A payload larger than a slot: cut to 4,090 bytes, the size field too.
    std::string big(5000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(1 + i % 200);
    c.push_back({{},
                 {{0x43, 0x02, 9, 5000, big, nullptr}},
                 -2,
                 {},
                 {{MATRIX_META_VANC, rec(0x43, 0x02, 9, 4090, big.substr(0, 4090))}},
                 false});
    // A negative count is none; a text longer than a slot is cut to 4,095
    // bytes and NUL-terminated.
    c.push_back({{{"meta.attr.oxtel.markup", std::string(5000, 'A')}},
                 {{0x43, 0x02, 9, 1, "\x07", nullptr}},
                 -1,
                 {},
                 {{MATRIX_META_OXTEL, std::string(4095, 'A') + '\0'}},
                 false});
    // More records than a frame's 32 slots: the first 32 written, one line.
    meta_case many{{}, {}, -2, {}, {}, true};
    for (int i = 0; i < 40; i++)
        many.vancs.push_back({0x43, 0x02, i, 1, "", "5A"});
    for (int i = 0; i < 31; i++)
        many.after_tc.emplace_back(MATRIX_META_VANC, rec(0x43, 0x02, i, 1, "\x5A"));
    c.push_back(many);
    return c;
}

const std::vector<meta_case> &cases() {
    static const std::vector<meta_case> c = make_cases();
    return c;
}

// The producer that feeds the consumer: frame n carries case n % cases;
// while `block` is set it delivers nothing.
struct feed_state {
    std::mutex mu;
    std::condition_variable cv;
    bool block = false;
    int seq = 0;
} g_feed;

int feed_get_frame(mlt_producer producer, mlt_frame_ptr out, int) {
    {
        std::unique_lock<std::mutex> l(g_feed.mu);
        g_feed.cv.wait(l, [] { return !g_feed.block; });
    }
    const int n = g_feed.seq++;
    const int k = n % int(cases().size());
    const meta_case &mc = cases()[size_t(k)];
    mlt_frame f = mlt_frame_init(MLT_PRODUCER_SERVICE(producer));
    mlt_properties p = MLT_FRAME_PROPERTIES(f);

    const int isize = mlt_image_format_size(mlt_image_yuv422, kW, kH, nullptr);
    auto *img = static_cast<uint8_t *>(mlt_pool_alloc(isize));
    for (int i = 0; i + 3 < isize; i += 4) {
        img[i] = img[i + 2] = 0x80;
        img[i + 1] = 0x40;
        img[i + 3] = 0xC0;
    }
    mlt_frame_set_image(f, img, isize, mlt_pool_release);
    mlt_properties_set_int(p, "format", mlt_image_yuv422);
    mlt_properties_set_int(p, "width", kW);
    mlt_properties_set_int(p, "height", kH);

    const int abytes = kSamples * 8 * 2;
    auto *pcm = static_cast<int16_t *>(mlt_pool_alloc(abytes));
    for (int s = 0; s < kSamples; s++)
        for (int ch = 0; ch < 8; ch++)
            pcm[s * 8 + ch] = int16_t(1000 * (ch + 1) + k);
    mlt_frame_set_audio(f, pcm, mlt_audio_s16, abytes, mlt_pool_release);
    mlt_properties_set_int(p, "audio_frequency", 48000);
    mlt_properties_set_int(p, "audio_channels", 8);
    mlt_properties_set_int(p, "audio_samples", kSamples);

    char tc[32];
    snprintf(tc, sizeof tc, "%02d:00:00:%02d", int(mlt_producer_get_speed(producer) * 10), k);
    mlt_properties_set(p, "meta.attr.vitc.markup", tc);
    for (const auto &[name, value] : mc.texts)
        mlt_properties_set(p, name.c_str(), value.c_str());
    mlt_properties_set_int(p, "meta.attr.vanc.cnt",
                           mc.vanc_cnt == -2 ? int(mc.vancs.size()) : mc.vanc_cnt);
    for (size_t i = 0; i < mc.vancs.size(); i++) {
        const auto &v = mc.vancs[i];
        const std::string pre = "meta.attr.vanc." + std::to_string(i) + ".";
        mlt_properties_set_int(p, (pre + "did").c_str(), v.did);
        mlt_properties_set_int(p, (pre + "sdid").c_str(), v.sdid);
        mlt_properties_set_int(p, (pre + "line").c_str(), v.line);
        mlt_properties_set_int(p, (pre + "size").c_str(), v.size);
        if (!v.data.empty()) {
            void *d = mlt_pool_alloc(int(v.data.size()));
            memcpy(d, v.data.data(), v.data.size());
            mlt_properties_set_data(p, (pre + "data").c_str(), d, int(v.data.size()),
                                    mlt_pool_release, nullptr);
        }
        if (v.hex)
            mlt_properties_set(p, (pre + "data_hex").c_str(), v.hex);
    }
    mlt_frame_set_position(f, mlt_producer_position(producer));
    mlt_producer_prepare_next(producer);
    *out = f;
    return 0;
}

// The case and speed x 10 a published frame names in its timecode.
bool frame_key(const vorlix_test::matrix_frame_copy &f, int *speed10, int *k) {
    auto tc = f.meta_of(MATRIX_META_TC);
    return tc && sscanf(tc->c_str(), "%d:00:00:%d", speed10, k) == 2;
}

TEST(MltConsumerApi, MetadataAudioPrerollAndStarvation) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(10));
    ASSERT_TRUE(m.start()) << m.log();
    setenv("MLT_REPOSITORY", MLT_REPOSITORY_DIR, 1);
    ASSERT_NE(mlt_factory_init(nullptr), nullptr);
    mlt_test::log_capture log;
    mlt_profile profile = mlt_profile_init("dv_pal");
    mlt_producer feed = mlt_producer_new(profile);
    ASSERT_NE(feed, nullptr);
    feed->get_frame = feed_get_frame;
    mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(feed), "length", 1 << 30);
    mlt_properties_set_int(MLT_PRODUCER_PROPERTIES(feed), "out", (1 << 30) - 1);

    const std::string resource = m.matrix_path() + "@5";
    mlt_consumer c = mlt_factory_consumer(profile, "qel", resource.c_str());
    ASSERT_NE(c, nullptr) << log.text();
    mlt_properties_set_int(MLT_CONSUMER_PROPERTIES(c), "preroll", 2);
    ASSERT_EQ(mlt_consumer_connect(c, MLT_PRODUCER_SERVICE(feed)), 0);
    ASSERT_EQ(mlt_consumer_start(c), 0) << log.text();
    EXPECT_TRUE(log.wait_for("consumer_qel_feeder: entering, preroll=2 (req=2)", 10s))
        << log.text();

    // Every case at speed 1: the records in order, the audio as given.
    std::map<int, bool> seen;
    EXPECT_TRUE(vorlix_test::wait_until(
        [&] {
            m.wait_frame_tick();
            auto f = m.fetch_input(5);
            int speed10 = 0, k = 0;
            if (!f || !frame_key(*f, &speed10, &k) || speed10 != 10 || seen[k])
                return seen.size() == cases().size();
            seen[k] = true;
            SCOPED_TRACE("case " + std::to_string(k));
            const meta_case &mc = cases()[size_t(k)];
            std::vector<std::pair<int, std::string>> want = mc.before_tc;
            char tc[32];
            snprintf(tc, sizeof tc, "10:00:00:%02d", k);
            want.emplace_back(MATRIX_META_TC, std::string(tc) + '\0');
            want.insert(want.end(), mc.after_tc.begin(), mc.after_tc.end());
            EXPECT_EQ(f->meta_raw.size(), want.size());
            for (size_t i = 0; i < want.size() && i < f->meta_raw.size(); i++) {
                EXPECT_EQ(f->meta_raw[i].first, want[i].first) << "slot " << i;
                EXPECT_EQ(f->meta_raw[i].second.substr(0, want[i].second.size()), want[i].second)
                    << "slot " << i;
            }
            EXPECT_EQ(f->pixel_yuva(100, 100), 0xFFFF'C000'4000'8000ull);
            EXPECT_EQ(f->audio[0], 1000 + k);
            EXPECT_EQ(f->audio[7], 8000 + k);
            EXPECT_EQ(f->audio[(kSamples - 1) * 8 + 3], 4000 + k);
            EXPECT_EQ(f->audio[kSamples * 8], 0) << "nothing past the frame's samples";
            return seen.size() == cases().size();
        },
        60s))
        << log.text();
    EXPECT_TRUE(log.wait_for("more than 32 metadata records", 1s)) << log.text();
    EXPECT_TRUE(log.wait_for("meta.attr.vanc.3.data or meta.attr.vanc.3.data_hex is NULL", 1s));
    EXPECT_TRUE(log.wait_for("VANC[1]: DID=43h SDID=02h size=2, line=13", 1s));

    // MLT delivers nothing: one line for the whole run of empty ticks, and
    // one with its length when frames come back.
    const std::string empty = "consumer_qel_callback: no buffered frames\n";
    const int empties = log.count(empty);
    {
        std::lock_guard<std::mutex> l(g_feed.mu);
        g_feed.block = true;
    }
    EXPECT_TRUE(log.wait_for(empty, 20s, empties + 1)) << log.text();
    ASSERT_TRUE(m.wait_ticks(10));
    EXPECT_EQ(log.count(empty), empties + 1);
    const int refills = log.count("no buffered frames were ");
    {
        std::lock_guard<std::mutex> l(g_feed.mu);
        g_feed.block = false;
    }
    g_feed.cv.notify_all();
    EXPECT_TRUE(log.wait_for("no buffered frames were ", 20s, refills + 1)) << log.text();

    // Paused or shuttling: silence, the picture still published.
    for (double speed : {0.0, 2.0, 1.0}) {
        SCOPED_TRACE("speed " + std::to_string(speed));
        mlt_producer_set_speed(feed, speed);
        const int want = int(speed * 10);
        // The frame made while the speed changed may carry either: the
        // second of the new speed is checked.
        std::optional<vorlix_test::matrix_frame_copy> got;
        int first = -1;
        EXPECT_TRUE(vorlix_test::wait_until(
            [&] {
                m.wait_frame_tick();
                got = m.fetch_input(5);
                int s = -1, k = 0;
                if (!got || !frame_key(*got, &s, &k) || s != want)
                    return false;
                if (first < 0)
                    first = k;
                return k != first;
            },
            30s))
            << log.text();
        if (!got)
            continue;
        EXPECT_EQ(got->pixel_yuva(300, 300), 0xFFFF'C000'4000'8000ull);
        if (speed == 1.0)
            EXPECT_NE(got->audio[0], 0);
        else
            for (size_t i = 0; i < size_t(kSamples) * 8; i++)
                ASSERT_EQ(got->audio[i], 0) << "sample " << i;
    }

    mlt_consumer_stop(c);
    mlt_consumer_close(c);
    mlt_producer_close(feed);
    mlt_profile_close(profile);
    mlt_factory_close();
}

} // namespace
