// The MLT module with real melt against a real matrix server: the producer
// records a routed test pattern, the consumer plays colours into a matrix
// input, SIGINT ends melt also when the matrix server has gone; and the
// module itself: it loads with every symbol resolved, exports its library
// code, and parses resource strings.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "matrix/client/matrix_segment.h"
#include "tests/mlt/mlt_test_util.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::process;
using vorlix_test::temp_dir;

namespace {

using mlt_test::run_capture;

std::vector<std::pair<std::string, std::string>> mlt_env() {
    return mlt_test::melt_env();
}

// Checks the module as a plain shared library, with no melt and no matrix server: its C entry
// points through dlsym, its C++ exports through nm, and the resource parser by calling it
// directly.
TEST(MltModule, LoadsExportsAndParsesResources) {
    // RTLD_NOW makes dlopen resolve every function reference at once, so an unresolved symbol
    // fails here with its name in dlerror() and not at some later first call. RTLD_LOCAL keeps the
    // module's names out of the global scope, so they are looked up through h.
    void *h = dlopen(MLT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    for (const char *sym : {"mlt_register", "MAX_HOST_BUFS", "factory_qel_init",
                            "factory_qel_attach", "factory_qel_detach", "factory_qel_current",
                            "factory_qel_buf_host_image_alloc", "factory_qel_buf_host_alpha_release",
                            "strlcpy", "strlcat"})
        EXPECT_NE(dlsym(h, sym), nullptr) << sym;
    // The library code compiled in is exported too (with its C++ names).
    temp_dir dir("mlt-nm");
    // The searches below rely on demangled output: nm -C prints a parameter list only for C++
    // names, so the "(" in each wanted string also demands C++ linkage. The leading space pins the
    // match to the start of the name.
    const std::string syms =
        run_capture({"nm", "-DC", "--defined-only", MLT_MODULE}, dir, "nm");
    for (const char *fn : {"vorlix_matrix_attach(", "vorlix_device(", "cuda_pix_conv_yuva_to_bgra(",
                           "cuda_pix_scale_ctx_create(", "cuda_pix_scale_src_with_offset(",
                           "cuda_pix_draw_bar_yuva(", "cuda_pix_draw_bar_bgra(",
                           "pix_conv_bgra_to_yuva(", "utils_cleanup_mediaid(", "logger_printf("})
        EXPECT_NE(syms.find(std::string(" ") + fn), std::string::npos) << fn;
    using parse_fn = int (*)(const char *, char *, size_t, int *, int *);
    auto parse = reinterpret_cast<parse_fn>(dlsym(h, "qel_parse_resource"));
    ASSERT_NE(parse, nullptr);
    struct kase {
        const char *resource;
        int result;
        const char *path;
        int in, out;
    };
    // The last '@' splits path from numbers, so "/tmp/m@@3/4" keeps one '@' in its path. Without a
    // slash the output stays -1 ("@5"), but a slash with nothing or text behind it gives 0 ("@7/",
    // "@x/y"). No '@' at all is -22, which is -EINVAL.
    const kase cases[] = {
        {"/tmp/m@@3/4", 0, "/tmp/m@", 3, 4},  {"/tmp/m@5", 0, "/tmp/m", 5, -1},
        {"/tmp/m/3/4", -22, "", -1, -1},      {"/srv/vx@-1/2", 0, "/srv/vx", -1, 2},
        {"/a/b@x/y", 0, "/a/b", 0, 0},        {"@7/", 0, "", 7, 0},
    };
    for (const kase &k : cases) {
        char path[4096] = "";
        // Both start at -1 again for each case, so numbers from the case before cannot satisfy
        // this one.
        int in = -1, out = -1;
        EXPECT_EQ(parse(k.resource, path, sizeof path, &in, &out), k.result) << k.resource;
        // On failure only the code is compared; the path and numbers in the -22 row are fillers.
        if (k.result == 0) {
            EXPECT_STREQ(path, k.path) << k.resource;
            EXPECT_EQ(in, k.in) << k.resource;
            EXPECT_EQ(out, k.out) << k.resource;
        }
    }
    dlclose(h);
}

// One server carries three melt runs in turn: a recording, a playback and an endless recording.
// The last one stops the server, so nothing that needs the matrix can follow it.
TEST(MltPrograms, ProducerRecordsConsumerPlaysAndSigintEndsMelt) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(12).with_args(
        {"--test-pattern-b100=5"}));
    ASSERT_TRUE(m.start()) << m.log();
    // Routes input 5, which carries the bars, to output 2, so the recording of output 2 can be
    // compared with input 5 further down.
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 2, 5).ok);
    temp_dir dir("mlt-e2e");
    const std::string mkv = dir.file("out2.mkv");

    // The consumer plays red into input 7 while the producer records output 2.
    process consumer("/usr/bin/env",
                     {"melt", "color:red", "-profile", "dv_pal", "-consumer",
                      "qel:" + m.matrix_path() + "@7"},
                     mlt_env(), dir.file("consumer.out"));
    // "out" names the last frame, counted from 0, so out=49 records the 50 frames expected below.
    // A negative real_time forbids MLT to drop frames, which keeps that count exact.
    process producer("/usr/bin/env",
                     {"melt", "qel:" + m.matrix_path() + "@-1/2", "out=49", "-profile", "dv_pal",
                      "-consumer", "avformat:" + mkv, "vcodec=ffv1", "pix_fmt=yuv422p",
                      "acodec=pcm_s16le", "channels=8", "real_time=-1"},
                     mlt_env(), dir.file("producer.out"));
    ASSERT_TRUE(producer.start());
    auto st = producer.wait_exit(90s);
    // An empty result means that no exit was seen in time; it has to be ruled out before *st is
    // read.
    ASSERT_TRUE(st) << producer.output();
    EXPECT_EQ(*st, 0) << producer.output();

    // ffv1 yuv422p at the matrix size, 50 frames, 8 channels at 48 kHz.
    const std::string probe = run_capture(
        {"ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_name,width,height,pix_fmt,channels,sample_rate,nb_read_frames", mkv},
        dir, "ffprobe");
    EXPECT_NE(probe.find("codec_name=ffv1"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=720"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=576"), std::string::npos) << probe;
    EXPECT_NE(probe.find("pix_fmt=yuv422p"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=50"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=8"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;

    // Each bar's luma and chroma bytes are the matrix values' high bytes.
    const std::string raw = dir.file("f.yuv");
    // This call matters for the file it writes, and the size check below shows whether a whole
    // picture arrived. The comma in the select expression is escaped because a bare one would end
    // the filter.
    ASSERT_NE(run_capture({"ffmpeg", "-v", "error", "-y", "-i", mkv, "-vf", "select=eq(n\\,20)",
                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv422p", raw},
                          dir, "ffmpeg"),
              "x");
    const std::string pic = vorlix_test::read_file(raw);
    // 8-bit 4:2:2 planar: 720x576 luma bytes, then Cb and Cr at 360x576 each, which makes two
    // bytes per pixel.
    ASSERT_EQ(pic.size(), size_t(720 * 576 * 2));
    auto bars = m.fetch_input(5);
    ASSERT_TRUE(bars);
    for (int bar = 0; bar < 8; bar++) {
        // Bars are 90 pixels wide and 44 lands near the middle of each, away from blurred edges. x
        // is even for every bar, so x / 2 is its own chroma sample: bar 1 gives x=134 and chroma
        // column 67.
        const int x = bar * 90 + 44, y = 300;
        // The 64-bit pixel holds 16 bits each of Y, Cb, Cr and alpha, from the lowest bits up.
        const uint64_t px = bars->pixel_yuva(x, y);
        const auto *p = reinterpret_cast<const uint8_t *>(pic.data());
        EXPECT_EQ(int(p[y * 720 + x]), int((px & 0xFFFF) >> 8)) << "Y of bar " << bar;
        // The Cb plane starts after 414720 luma bytes and has rows of 360; for bar 0 the index is
        // 414720 + 300 * 360 + 22 = 522742.
        EXPECT_EQ(int(p[720 * 576 + y * 360 + x / 2]), int(((px >> 16) & 0xFFFF) >> 8))
            << "Cb of bar " << bar;
        // The Cr plane follows Cb, another 360 * 576 bytes further on.
        EXPECT_EQ(int(p[720 * 576 + 360 * 576 + y * 360 + x / 2]), int(((px >> 32) & 0xFFFF) >> 8))
            << "Cr of bar " << bar;
    }

    // Red from the consumer on input 7.
    ASSERT_TRUE(consumer.start());
    // Lives outside the lambda so that a timeout can print the last pixel seen.
    uint64_t red = 0;
    EXPECT_TRUE(vorlix_test::wait_until(
        [&] {
            auto f = m.fetch_input(7);
            if (!f)
                return false;
            red = f->pixel_yuva(360, 288);
            // Opaque red at video levels: the high bytes are Y 0x51 (81), Cb 0x5A (90) and Cr 0xF0
            // (240).
            return red == 0xFFFF'F000'5A00'5100ull;
        },
        40s))
        << std::hex << red << consumer.output();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(consumer.signal(SIGINT));
    // The wait is longer than the 10 s allowed below, so a slow exit is still collected and
    // reported as slow.
    st = consumer.wait_exit(20s);
    ASSERT_TRUE(st) << consumer.output();
    EXPECT_EQ(*st, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

    // A recording melt whose matrix server ends still stops on SIGINT.
    process endless("/usr/bin/env",
                    {"melt", "qel:" + m.matrix_path() + "@-1/2", "-profile", "dv_pal",
                     "-consumer", "avformat:" + dir.file("endless.mkv"), "vcodec=ffv1",
                     "pix_fmt=yuv422p", "acodec=pcm_s16le", "channels=8"},
                    mlt_env(), dir.file("endless.out"));
    ASSERT_TRUE(endless.start());
    ASSERT_TRUE(endless.wait_for("producer_qel_init: input_idx=-1, output_idx=2", 30s))
        << endless.output();
    // The init line alone does not show that frames flow. Waiting for melt's progress text makes
    // sure the server is taken away from a running recording and not from one still starting.
    ASSERT_TRUE(vorlix_test::wait_until([&] { return endless.output().find("Current Frame:  ") != std::string::npos; }, 30s)) << endless.output();
    // The server must go before the signal, since the point is that melt can shut down without it.
    // This melt has no "out", so only SIGINT is meant to end it.
    m.stop();
    ASSERT_TRUE(endless.signal(SIGINT));
    st = endless.wait_exit(30s);
    ASSERT_TRUE(st) << endless.output();
    EXPECT_EQ(*st, 0) << endless.output();
}

} // namespace

namespace {

// At 30000/1001 every frame the consumer publishes names its sample count,
// 1,601 or 1,602 as MLT delivers them.
TEST(MltPrograms, ConsumerNamesSampleCountsAt2997) {
    matrix_fixture m(matrix_options().with_mode("ntsc_hd").with_pool(6));
    ASSERT_TRUE(m.start()) << m.log();
    temp_dir dir("mlt-hd");
    process consumer("/usr/bin/env",
                     {"melt", "color:blue", "-profile", "atsc_1080i_5994", "-consumer",
                      "qel:" + m.matrix_path() + "@9"},
                     mlt_env(), dir.file("consumer.out"));
    ASSERT_TRUE(consumer.start());
    std::set<std::string> counts;
    // 48000 * 1001 / 30000 is 1601.6 samples a frame, so five frames hold 8008: three of 1602 and
    // two of 1601. Polling may skip frames, hence the set gathers counts until both have been
    // seen.
    EXPECT_TRUE(vorlix_test::wait_until(
        [&] {
            auto f = m.fetch_input(9);
            if (f)
                if (auto c = f->meta_of(MATRIX_META_AUDIO_SAMPLES))
                    counts.insert(c->c_str());
            return counts.count("1601") && counts.count("1602");
        },
        60s))
        << consumer.output();
    // The wait ends once both counts are present, whatever else was collected; this loop fails on
    // any third value.
    for (const auto &c : counts)
        EXPECT_TRUE(c == "1601" || c == "1602") << c;
    ASSERT_TRUE(consumer.signal(SIGINT));
    auto st = consumer.wait_exit(20s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
}

} // namespace

namespace {

// The cue timecode: BCD hh mm ss ff of the first type-1 slot that parses.
TEST(MltModule, CueTimecodeIsBcdOfFirstParsableSlot) {
    void *h = dlopen(MLT_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto bcd = reinterpret_cast<uint32_t (*)(const matrix_frame *)>(
        dlsym(h, "producer_qel_vitc_bcd"));
    ASSERT_NE(bcd, nullptr);
    struct kase {
        std::vector<std::pair<int, const char *>> slots;
        uint32_t want;
    };
    // Each field takes one byte with a decimal digit per nibble, so "09:59:59:20" becomes
    // 0x09595920 and single digits are padded. Slots of another type or with unparsable text are
    // passed over, the first good one wins, and 0 means none was found.
    const kase cases[] = {
        {{{MATRIX_META_TC, "10:00:00:00"}}, 0x10000000},
        {{{MATRIX_META_TC, "09:59:59:20"}}, 0x09595920},
        {{{MATRIX_META_TC, "1:2:3:4"}}, 0x01020304},
        {{{MATRIX_META_TC, "23:59:59:29"}}, 0x23595929},
        {{{MATRIX_META_TC, "garbage"}, {MATRIX_META_TC, "01:00:00:05"}}, 0x01000005},
        {{{MATRIX_META_OBJECT_NAME, "11:11:11:11"}, {MATRIX_META_TC, "02:00:00:00"}}, 0x02000000},
        {{{MATRIX_META_TC, "03:00:00:00"}, {MATRIX_META_TC, "04:00:00:00"}}, 0x03000000},
        {{{MATRIX_META_TC, "12:34"}}, 0},
        {{{MATRIX_META_OXTEL, "SL:1:"}}, 0},
        {{}, 0},
    };
    auto f = std::make_unique<matrix_frame>();
    for (const kase &k : cases) {
        // The frame is reused, so old slots must go: otherwise the "12:34" case would still find
        // "04:00:00:00" in slot 1 and get 0x04000000 where 0 is wanted.
        memset(f->meta, 0, sizeof f->meta);
        for (size_t i = 0; i < k.slots.size(); i++) {
            f->meta[i].type = k.slots[i].first;
            strcpy(f->meta[i].data, k.slots[i].second);
        }
        // The case without slots has no text to name it by, so indexing slots[0] is guarded.
        EXPECT_EQ(bcd(f.get()), k.want) << (k.slots.empty() ? "" : k.slots[0].second);
    }
    EXPECT_EQ(bcd(nullptr), 0u);
    dlclose(h);
}

} // namespace
