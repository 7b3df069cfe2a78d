// Real melt with the qel services against a real matrix server: recordings
// of routed test patterns (the README's line at 1080p25, PAL from a bgra
// matrix republished on another input), the consumer's alpha and its
// placement of a PAL picture on a 1080 matrix (unscaled, scaled by field,
// scaled in one pass), the round trip of a clip made by ffmpeg, the
// MAX_HOST_BUFS setting, and the lifecycle: bad resources, a device that
// does not exist, SIGINT and the matrix slot.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "tests/mlt/mlt_test_util.h"
#include "tests/support/matrix/matrix_fixture.h"

using namespace std::chrono_literals;
using mlt_test::melt_env;
using mlt_test::run_capture;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::process;
using vorlix_test::temp_dir;

namespace {

std::unique_ptr<process> melt(const temp_dir &dir, const std::string &name,
                              std::vector<std::string> args,
                              std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), "melt");
    return std::make_unique<process>("/usr/bin/env", args, melt_env(std::move(env)),
                                     dir.file(name + ".out"));
}

// Picture of frame n of a video file as raw yuv422p bytes.
std::string decoded_frame(const temp_dir &dir, const std::string &file, int n) {
    const std::string raw = dir.file("frame" + std::to_string(n) + ".yuv");
    run_capture({"ffmpeg", "-v", "error", "-y", "-i", file, "-vf",
                 "select=eq(n\\," + std::to_string(n) + ")", "-frames:v", "1", "-f", "rawvideo",
                 "-pix_fmt", "yuv422p", raw},
                dir, "decode");
    return vorlix_test::read_file(raw);
}

std::string probe(const temp_dir &dir, const std::string &file) {
    return run_capture({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_name,width,height,pix_fmt,r_frame_rate,channels,"
                        "sample_rate,nb_read_frames",
                        file},
                       dir, "ffprobe");
}

// Sends SIGINT; the exit status within a bound, or -1.
int interrupt(process &p) {
    if (!p.signal(SIGINT))
        return -1;
    auto st = p.wait_exit(20s);
    return st ? *st : -1;
}

// MLT's colour producer makes red with BT.601 at any size.
constexpr uint64_t kRed = 0xFFFF'F000'5A00'5100ull;

// Waits until pixel (x, y) of the frame on a matrix input is `want`; a
// failure names the last pixel seen and the melt's output.
void expect_pixel(const matrix_fixture &m, int input, int x, int y, uint64_t want,
                  const process &p) {
    uint64_t px = 0;
    EXPECT_TRUE(vorlix_test::wait_until(
        [&] {
            auto f = m.fetch_input(input);
            px = f ? f->pixel_yuva(x, y) : 0;
            return px == want;
        },
        90s))
        << "input " << input << " (" << x << "," << y << "): " << std::hex << px << "\n"
        << p.output();
}

struct record_case {
    const char *name;
    const char *mode;
    bool bgra;
    const char *profile;
    const char *resource; // behind the matrix path
    int frames;
    int width, height;
    const char *rate;
};

void PrintTo(const record_case &c, std::ostream *os) {
    *os << c.name;
}

class MltRecording : public ::testing::TestWithParam<record_case> {};

// Bars on input 5 routed to output 2 and recorded as the README says:
// ffv1 yuv422p at the matrix size and rate, 8 channels at 48 kHz, each bar's
// bytes those of the matrix picture.
TEST_P(MltRecording, RecordsRoutedBars) {
    const record_case &c = GetParam();
    matrix_options o = matrix_options().with_mode(c.mode).with_pool(10).with_args(
        {"--test-pattern-b100=5"});
    if (c.bgra)
        o.with_bgra();
    matrix_fixture m(o);
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 2, 5).ok);
    temp_dir dir("mlt-rec");
    const std::string mkv = dir.file("out2.mkv");
    auto rec = melt(dir, "rec",
                    {"qel:" + m.matrix_path() + c.resource, "out=" + std::to_string(c.frames - 1),
                     "-profile", c.profile, "-consumer", "avformat:" + mkv, "vcodec=ffv1",
                     "pix_fmt=yuv422p", "acodec=pcm_s16le", "channels=8", "real_time=-1"});
    ASSERT_TRUE(rec->start());
    auto st = rec->wait_exit(200s);
    ASSERT_TRUE(st) << rec->output();
    EXPECT_EQ(*st, 0) << rec->output();

    const std::string pr = probe(dir, mkv);
    for (const std::string &want :
         {std::string("codec_name=ffv1"), "width=" + std::to_string(c.width),
          "height=" + std::to_string(c.height), std::string("pix_fmt=yuv422p"),
          "r_frame_rate=" + std::string(c.rate),
          "nb_read_frames=" + std::to_string(c.frames), std::string("channels=8"),
          std::string("sample_rate=48000")})
        EXPECT_NE(pr.find(want), std::string::npos) << want << "\n" << pr;

    const std::string pic = decoded_frame(dir, mkv, c.frames / 2);
    const size_t w = size_t(c.width), h = size_t(c.height);
    ASSERT_EQ(pic.size(), w * h * 2);
    auto bars = m.fetch_input(5);
    ASSERT_TRUE(bars);
    const auto *p = reinterpret_cast<const uint8_t *>(pic.data());
    for (int bar = 0; bar < 8; bar++) {
        SCOPED_TRACE("bar " + std::to_string(bar));
        const size_t x = (size_t(bar) * w / 8 + w / 16) & ~size_t(1), y = h / 2;
        const int Y = p[y * w + x], Cb = p[w * h + y * w / 2 + x / 2],
                  Cr = p[w * h * 3 / 2 + y * w / 2 + x / 2];
        if (!c.bgra) {
            const uint64_t px = bars->pixel_yuva(int(x), int(y));
            EXPECT_EQ(Y, int((px & 0xFFFF) >> 8));
            EXPECT_EQ(Cb, int(((px >> 16) & 0xFFFF) >> 8));
            EXPECT_EQ(Cr, int(((px >> 32) & 0xFFFF) >> 8));
        } else {
            // BT.709 at video levels, within the rounding of integer arithmetic.
            const uint32_t px = bars->pixel_bgra(int(x), int(y));
            const double B = px & 0xFF, G = (px >> 8) & 0xFF, R = (px >> 16) & 0xFF;
            EXPECT_NEAR(Y, 16 + (0.2126 * R + 0.7152 * G + 0.0722 * B) * 219 / 255, 1.5);
            EXPECT_NEAR(Cb, 128 + (-0.1146 * R - 0.3854 * G + 0.5 * B) * 224 / 255, 1.5);
            EXPECT_NEAR(Cr, 128 + (0.5 * R - 0.4542 * G - 0.0458 * B) * 224 / 255, 1.5);
        }
    }
    // "@7/2": the recorded output's frames also went to input 7.
    if (std::string(c.resource) == "@7/2") {
        auto again = m.fetch_input(7);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->picture, bars->picture);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MltRecording,
    ::testing::Values(record_case{"Readme1080p25", "1080p25", false, "atsc_1080p_25", "@-1/2",
                                  250, 1920, 1080, "25/1"},
                      record_case{"PalFromBgraRepublished", "pal", true, "dv_pal", "@7/2", 50,
                                  720, 576, "25/1"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

constexpr uint64_t kTransparentBlack = 0x0000'8000'8000'1000ull;

// A PAL clip whose even lines are white and odd lines black: what a
// scaler does with the fields shows in the lines it writes.
std::string make_lines_clip(const temp_dir &dir) {
    const std::string clip = dir.file("lines.mkv");
    run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "color=c=black:s=720x576:r=25:d=1,format=yuv422p,"
                 "geq=lum='if(mod(Y\\,2)\\,16\\,235)':cb=128:cr=128",
                 "-c:v", "ffv1", "-field_order", "tt", clip},
                dir, "lines");
    return clip;
}

// Luma high bytes of column x, lines 0..height-1.
std::vector<int> luma_column(const vorlix_test::matrix_frame_copy &f, int x) {
    std::vector<int> col;
    for (int y = 0; y < f.height; y++)
        col.push_back(int(f.pixel_yuva(x, y) & 0xFFFF) >> 8);
    return col;
}

// On a 1080 matrix: alpha from MLT's alpha plane; a PAL picture unscaled at
// the top left, scaled field by field, and in one pass when asked.
TEST(MltConsumer, AlphaAndPalPictureOn1080Matrix) {
    matrix_fixture m(matrix_options().with_mode("1080p25").with_pool(16));
    ASSERT_TRUE(m.start()) << m.log();
    temp_dir dir("mlt-play");
    const std::string clip = make_lines_clip(dir);
    ASSERT_FALSE(vorlix_test::read_file(clip).empty());
    const std::string q = "qel:" + m.matrix_path();
    std::vector<std::unique_ptr<process>> melts;
    melts.push_back(melt(dir, "alpha",
                         {"color:0xff000080", "-profile", "atsc_1080p_25", "-consumer", q + "@5"}));
    melts.push_back(melt(dir, "unscaled",
                         {"color:red", "-profile", "dv_pal", "-consumer", q + "@6", "rescale=none"}));
    melts.push_back(melt(dir, "fields", {clip, "-profile", "dv_pal", "-consumer", q + "@7"}));
    melts.push_back(melt(dir, "progressive", {clip, "-profile", "dv_pal", "-consumer", q + "@8"},
                         {{"KorvaneIO_force_progressive_scaler", "1"}}));
    for (auto &p : melts)
        ASSERT_TRUE(p->start());
    auto frame_on = [&](int input, process &p) {
        std::optional<vorlix_test::matrix_frame_copy> f;
        EXPECT_TRUE(vorlix_test::wait_until(
            [&] {
                f = m.fetch_input(input);
                // Not the black the matrix starts its inputs with.
                return f && f->pixel_yuva(0, 0) != kTransparentBlack &&
                       f->pixel_yuva(0, 0) != 0;
            },
            60s))
            << p.output();
        return f;
    };

    if (auto f = frame_on(5, *melts[0])) {
        const uint64_t px = f->pixel_yuva(960, 540);
        EXPECT_EQ(px >> 48, 0x8080u) << std::hex << px;
        EXPECT_EQ((px >> 32) & 0xFFFF, 0xF000u) << std::hex << px;
    }
    if (auto f = frame_on(6, *melts[1])) {
        for (auto [x, y] : {std::pair{0, 0}, {100, 100}, {719, 575}})
            EXPECT_EQ(f->pixel_yuva(x, y), kRed) << x << "," << y;
        for (auto [x, y] : {std::pair{720, 0}, {0, 576}, {1000, 700}, {1919, 1079}})
            EXPECT_EQ(f->pixel_yuva(x, y), kTransparentBlack) << x << "," << y;
    }
    if (auto f = frame_on(7, *melts[2])) {
        const std::vector<int> col = luma_column(*f, 960);
        for (size_t y = 0; y < col.size(); y++)
            ASSERT_EQ(col[y], y % 2 ? 16 : 235) << "line " << y << ": the fields mixed";
    }
    if (auto f = frame_on(8, *melts[3])) {
        // One pass maps lines of both fields onto each destination line.
        const std::vector<int> col = luma_column(*f, 960);
        int off_pattern = 0;
        for (size_t y = 0; y < col.size(); y++)
            off_pattern += col[y] != (y % 2 ? 16 : 235);
        EXPECT_GT(off_pattern, 0) << "scaled by field although asked for one pass";
    }
    for (auto &p : melts)
        EXPECT_EQ(interrupt(*p), 0) << p->output();
}

// A clip made by ffmpeg (HD bars, a 1 kHz stereo tone) played into input
// 5 and recorded from output 3 by a second melt: the pictures byte for byte,
// the tone on channels 1-2, channels 3-8 silent.
TEST(MltRoundTrip, FfmpegClipThroughTheMatrix) {
    matrix_fixture m(matrix_options().with_mode("1080p25").with_pool(12));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 3, 5).ok);
    temp_dir dir("mlt-rt");
    const std::string clip = dir.file("clip.mkv");
    run_capture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "smptehdbars=s=1920x1080:r=25:d=2", "-f", "lavfi", "-i",
                 "sine=frequency=1000:sample_rate=48000:duration=2", "-ac", "2", "-c:v", "ffv1",
                 "-pix_fmt", "yuv422p", "-color_primaries", "bt709", "-color_trc", "bt709",
                 "-colorspace", "bt709", "-c:a", "pcm_s16le", clip},
                dir, "clip");
    ASSERT_FALSE(vorlix_test::read_file(clip).empty());
    const std::string q = "qel:" + m.matrix_path();
    auto play = melt(dir, "play", {clip, "-repeat", "60", "-profile", "atsc_1080p_25",
                                   "-consumer", q + "@5"});
    ASSERT_TRUE(play->start());
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            auto f = m.fetch_input(5);
            return f && (f->pixel_yuva(100, 100) & 0xFFFF) > 0x2000;
        },
        60s))
        << play->output();
    const std::string rec = dir.file("rt.mkv");
    auto record = melt(dir, "record",
                       {q + "@-1/3", "out=49", "-profile", "atsc_1080p_25", "-consumer",
                        "avformat:" + rec, "vcodec=ffv1", "pix_fmt=yuv422p", "acodec=pcm_s16le",
                        "channels=8", "real_time=-1"});
    ASSERT_TRUE(record->start());
    auto st = record->wait_exit(120s);
    ASSERT_TRUE(st) << record->output();
    EXPECT_EQ(*st, 0) << record->output();
    EXPECT_EQ(interrupt(*play), 0) << play->output();

    const std::string want = decoded_frame(dir, clip, 0);
    ASSERT_EQ(want.size(), size_t(1920 * 1080 * 2));
    for (int n : {0, 25, 49})
        EXPECT_TRUE(decoded_frame(dir, rec, n) == want) << "frame " << n;

    const std::string pcm = dir.file("rt.s16");
    run_capture({"ffmpeg", "-v", "error", "-y", "-i", rec, "-f", "s16le", "-acodec", "pcm_s16le",
                 pcm},
                dir, "pcm");
    const std::string a = vorlix_test::read_file(pcm);
    const auto *s = reinterpret_cast<const int16_t *>(a.data());
    const size_t frames = a.size() / 16;
    ASSERT_GE(frames, size_t(48000));
    for (int ch = 0; ch < 8; ch++) {
        int peak = 0, crossings = 0;
        for (size_t i = 0; i < frames; i++) {
            peak = std::max(peak, std::abs(int(s[i * 8 + ch])));
            if (i && (s[i * 8 + ch] >= 0) != (s[(i - 1) * 8 + ch] >= 0))
                crossings++;
        }
        if (ch < 2) {
            EXPECT_GT(peak, 1000) << "channel " << ch + 1 << play->output();
            // 1 kHz crosses zero twice a millisecond.
            EXPECT_NEAR(crossings * 48000.0 / double(frames), 2000, 40) << "channel " << ch + 1;
        } else {
            EXPECT_EQ(peak, 0) << "channel " << ch + 1;
        }
    }
}

// MAX_HOST_BUFS as set for the module: unset, zero or text give 12, above
// 100 gives 100; the feeder keeps at least one frame ahead.
TEST(MltConsumer, MaxHostBufsSettings) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(24));
    ASSERT_TRUE(m.start()) << m.log();
    temp_dir dir("mlt-bufs");
    struct kase {
        const char *value;
        int bufs, limit;
    };
    const kase cases[] = {{"", 12, 3}, {"0", 12, 3}, {"text", 12, 3},
                          {"1", 1, 1}, {"2", 2, 1},  {"500", 100, 3}};
    std::vector<std::unique_ptr<process>> melts;
    for (size_t i = 0; i < std::size(cases); i++) {
        melts.push_back(melt(dir, "bufs" + std::to_string(i),
                             {"color:red", "-profile", "dv_pal", "-consumer",
                              "qel:" + m.matrix_path() + "@" + std::to_string(i + 1)},
                             {{"MAX_HOST_BUFS", cases[i].value}}));
        ASSERT_TRUE(melts.back()->start());
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(std::string("MAX_HOST_BUFS=\"") + cases[i].value + "\"");
        process &p = *melts[i];
        EXPECT_TRUE(p.wait_for("mlt_register: MAX_HOST_BUFS=" + std::to_string(cases[i].bufs) +
                                   "\n",
                               30s))
            << p.output();
        EXPECT_TRUE(p.wait_for("consumer_qel_feeder: entering, preroll=" +
                                   std::to_string(cases[i].limit) + " (req=3)",
                               60s))
            << p.output();
        expect_pixel(m, int(i + 1), 10, 10, kRed, p);
    }
    for (auto &p : melts)
        EXPECT_EQ(interrupt(*p), 0) << p->output();
}

// Bad resources log their lines (melt still exits 0); a device that does
// not exist leaves the service attached without ticks; SIGINT ends melt with
// 0, and its matrix slot is gone.
TEST(MltLifecycle, BadResourcesMissingDeviceAndSigint) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(12));
    ASSERT_TRUE(m.start()) << m.log();
    temp_dir dir("mlt-life");
    const std::string path = m.matrix_path();
    auto no_at = melt(dir, "noat", {"color:red", "-consumer", "qel:" + path + "/5"});
    // A path that does not exist: an existing directory could share its key
    // with the matrix of a test running beside this one.
    const std::string nowhere = dir.file("no-matrix");
    auto no_matrix = melt(dir, "nomatrix", {"color:red", "-consumer", "qel:" + nowhere + "@5"});
    auto no_device = melt(dir, "nodevice",
                          {"color:red", "-profile", "dv_pal", "-consumer", "qel:" + path + "@6"},
                          {{"VORLIX_DEVICE", "1"}});
    auto no_device_rec =
        melt(dir, "nodevicerec",
             {"qel:" + path + "@-1/2", "-profile", "dv_pal", "-consumer",
              "avformat:" + dir.file("nodev.mkv"), "vcodec=ffv1", "pix_fmt=yuv422p",
              "acodec=pcm_s16le", "channels=8"},
             {{"VORLIX_DEVICE", "1"}});
    auto player = melt(dir, "player",
                       {"color:red", "-profile", "dv_pal", "-consumer", "qel:" + path + "@5"});
    for (auto *p : {&no_at, &no_matrix, &no_device, &no_device_rec, &player})
        ASSERT_TRUE((*p)->start());

    const auto pids = [&] {
        return m.rpc()->call("VorlixMatrix.GetDbg", "()").member_field_ints("apps", "pid").value_or(
            std::vector<int64_t>{});
    };
    const auto slots_of = [&](const process &p) {
        const auto all = pids();
        return std::count(all.begin(), all.end(), int64_t(p.pid()));
    };

    // The player: one attachment for the process that made the consumer twice.
    expect_pixel(m, 5, 360, 288, kRed, *player);
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(player->count("consumer_qel_init: entering"), 2) << player->output();
    EXPECT_EQ(slots_of(*player), 1);

    // Without its consumer melt falls back to its default one and plays on
    // (that one's exit status is melt's own).
    EXPECT_TRUE(no_at->wait_for("factory_qel_init: failed to parse [" + path + "/5]", 30s))
        << no_at->output();
    EXPECT_TRUE(no_at->wait_for("consumer_qel_init: factory_qel_init(" + path + "/5) failed, r=-22",
                                1s));
    EXPECT_TRUE(no_matrix->wait_for("failed to attach to attach matrix(" + nowhere + ") -", 60s))
        << no_matrix->output();
    EXPECT_TRUE(no_matrix->wait_for("consumer_qel_init: factory_qel_init(" + nowhere + "@5) failed, r=-", 1s));
    for (auto *p : {&no_at, &no_matrix})
        EXPECT_NE(interrupt(**p), -1) << (*p)->output();

    // No such device: the context thread ends after its line; the services
    // stay attached, nothing is published, SIGINT still ends both melts.
    for (auto *p : {&no_device, &no_device_rec}) {
        EXPECT_TRUE((*p)->wait_for("factory_qel_context_proc: cudaSetDevice failed", 60s))
            << (*p)->output();
        EXPECT_TRUE(vorlix_test::wait_until([&] { return slots_of(**p) == 1; }, 10s));
    }
    ASSERT_TRUE(m.wait_ticks(10));
    EXPECT_EQ(m.input_latched(6), m.input_latched(20)) << "published without a device";
    for (auto *p : {&no_device, &no_device_rec, &player}) {
        const pid_t pid = (*p)->pid();
        EXPECT_EQ(interrupt(**p), 0) << (*p)->output();
        const auto all = pids();
        EXPECT_EQ(std::count(all.begin(), all.end(), int64_t(pid)), 0) << "slot of " << pid;
    }
}

} // namespace

namespace {

// A 2160-line matrix both ways: the device buffers follow the matrix size.
TEST(MltUhd, PlaysAndRecordsOn2160Matrix) {
    matrix_fixture m(matrix_options().with_mode("2160p50").with_pool(8).with_args(
        {"--test-pattern-b100=5"}));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 2, 5).ok);
    temp_dir dir("mlt-uhd");
    const std::string q = "qel:" + m.matrix_path();
    const std::string mkv = dir.file("uhd.mkv");
    auto play = melt(dir, "play", {"color:red", "-profile", "uhd_2160p_50", "-consumer", q + "@6"});
    auto rec = melt(dir, "rec",
                    {q + "@-1/2", "out=4", "-profile", "uhd_2160p_50", "-consumer", "avformat:" + mkv,
                     "vcodec=ffv1", "pix_fmt=yuv422p", "acodec=pcm_s16le", "channels=8",
                     "real_time=-1"});
    ASSERT_TRUE(play->start());
    ASSERT_TRUE(rec->start());
    expect_pixel(m, 6, 3800, 2100, kRed, *play);
    auto st = rec->wait_exit(200s);
    ASSERT_TRUE(st) << rec->output();
    EXPECT_EQ(*st, 0) << rec->output();
    const std::string pr = probe(dir, mkv);
    EXPECT_NE(pr.find("width=3840"), std::string::npos) << pr;
    EXPECT_NE(pr.find("height=2160"), std::string::npos) << pr;
    EXPECT_NE(pr.find("nb_read_frames=5"), std::string::npos) << pr;
    const std::string pic = decoded_frame(dir, mkv, 3);
    ASSERT_EQ(pic.size(), size_t(3840 * 2160 * 2));
    auto bars = m.fetch_input(5);
    ASSERT_TRUE(bars);
    for (int x : {240, 1680, 3600}) {
        const int y = 2000;
        EXPECT_EQ(int(uint8_t(pic[size_t(y) * 3840 + size_t(x)])),
                  int(bars->pixel_yuva(x, y) & 0xFFFF) >> 8)
            << x;
    }
    EXPECT_EQ(interrupt(*play), 0) << play->output();
}

// A picture larger than the device buffers of an HD-sized matrix: dropped
// with one line when it would be scaled, cut when placed unscaled.
TEST(MltConsumer, PictureLargerThanTheBuffers) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(10));
    ASSERT_TRUE(m.start()) << m.log();
    temp_dir dir("mlt-big");
    const std::string q = "qel:" + m.matrix_path();
    auto scaled = melt(dir, "scaled", {"color:red", "-profile", "uhd_2160p_25", "-consumer", q + "@5"});
    auto cut = melt(dir, "cut", {"color:red", "-profile", "uhd_2160p_25", "-consumer", q + "@6",
                                 "rescale=none"});
    ASSERT_TRUE(scaled->start());
    ASSERT_TRUE(cut->start());
    expect_pixel(m, 6, 719, 575, kRed, *cut);
    const std::string dropped = "consumer_qel_video: picture 3840x2160 too large, dropped";
    EXPECT_TRUE(scaled->wait_for(dropped, 60s)) << scaled->output();
    ASSERT_TRUE(m.wait_ticks(10));
    EXPECT_EQ(scaled->count(dropped), 1);
    EXPECT_EQ(cut->count("too large"), 0) << cut->output();
    for (auto *p : {&scaled, &cut})
        EXPECT_EQ(interrupt(**p), 0) << (*p)->output();
}

} // namespace
