// VorlixIOMP3Output against real matrix servers: this test writes tones into
// the audio of matrix inputs every frame, curl records the MP3 streams, and
// mpg123 and ffprobe check the format and the tones. A 25 fps PAL matrix
// carries two pins with different tones; a 29.97 fps matrix carries frames of
// 1,601 and 1,602 samples. One scenario serves all checks.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "matrix/client/matrix_segment.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"
#include "tests/web/web_e2e_util.h"
#include "tests/web/web_test_util.h"

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::process;
using web_test::tcp_conn;

namespace {

// Peak level of the tones. A sine of this peak has an RMS of 8000 / sqrt(2), about 5,657, which
// the level checks expect.
constexpr int kAmp = 8000;

// Publishes a continuous tone on one input every frame tick; with `ntsc`
// each frame carries 48,000 x 1001 / 30000 samples, alternating 1,601 and
// 1,602, and says so in its metadata.
class tone_writer {
  public:
    tone_writer(matrix_fixture &m, int input, double hz, bool ntsc)
        : m_(m), input_(input), hz_(hz), ntsc_(ntsc) {
        // The thread starts in the constructor's body, when the members it reads, stop_ among
        // them, have been initialised.
        thread_ = std::thread([this] { run(); });
    }
    // The thread looks at stop_ once per pass, so the join can take as long as one wait for a
    // frame. The matrix has to outlive the writer, since the thread uses its segment until then.
    ~tone_writer() {
        stop_ = true;
        thread_.join();
    }

  private:
    void run() {
        std::vector<int16_t> block(size_t(MATRIX_AUDIO_SAMPLES) * 8);
        int64_t t = 0, k = 0;
        while (!stop_) {
            int64_t count = 0, when = 0;
            // A successful wait returns with the segment locked. Just the tick is needed here, so
            // the lock is given back at once and is not held while the tone is computed. A failed
            // wait holds no lock and goes back to the stop_ check.
            if (vorlix_matrix_wait_frame_lock(m_.segment(), 0, &count, &when) < 0)
                continue;
            vorlix_matrix_unlock(m_.segment());
            // The difference of two rounded-down running totals never drifts. With 1601.6 samples
            // per frame the totals are 1,601, 3,203, 4,804, 6,406 and 8,008, so the frames get
            // 1,601, 1,602, 1,601, 1,602 and 1,602. k is 64 bits wide, which keeps the products
            // from overflowing an int.
            int n = ntsc_ ? int(48000 * 1001 * (k + 1) / 30000 - 48000 * 1001 * k / 30000) : 1920;
            k++;
            // The whole block is written to the frame, so what lies behind the n samples must be
            // silence. A reader that takes too many samples then shows up as gaps in the tone.
            std::fill(block.begin(), block.end(), int16_t(0));
            for (int j = 0; j < n; j++, t++) {
                int16_t v = int16_t(std::lround(kAmp * sin(2 * M_PI * hz_ * double(t) / 48000.0)));
                block[size_t(j) * 8] = v;
                block[size_t(j) * 8 + 1] = v;
                block[size_t(j) * 8 + 2] = 30000; // channels beyond the first two are never heard
            }
            // A negative index means there is no frame to fill, and this tick publishes nothing. t
            // and k have already moved on, so the tone's phase and the cadence keep to the tick
            // count.
            int f = m_.pool_frame();
            if (f < 0)
                continue;
            m_.write_audio(f, block.data(), block.size());
            if (ntsc_)
                m_.add_meta(f, MATRIX_META_AUDIO_SAMPLES, std::to_string(n));
            m_.publish(input_, f);
            m_.release(f);
        }
    }
    matrix_fixture &m_;
    int input_;
    double hz_;
    bool ntsc_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Members are destroyed in reverse order: first the output processes, then the tone writers, then
// the matrices they work on, and last the directory with the logs and recordings. Keep that order
// when adding members.
struct scenario {
    vorlix_test::temp_dir dir{"mp3-e2e"};
    matrix_fixture pal{web_test::matrix_opts("pal", 12)};
    matrix_fixture ntsc{web_test::matrix_opts("ntsc_hd", 6)};
    int port = vorlix_test::free_tcp_port();
    int ntsc_port = vorlix_test::free_tcp_port();
    std::unique_ptr<tone_writer> w7, w8, wn;
    std::unique_ptr<process> mp3, mp3_ntsc;
    bool ready = false;
};
// Shared by the environment and the tests. It is null before SetUp, and the fixture checks both
// the pointer and the ready flag before a test uses it.
scenario *S;

class env : public ::testing::Environment {
  public:
    void SetUp() override {
        S = new scenario;
        // Both servers are started before either result is checked, so a failure message has the
        // logs of both.
        bool a = S->pal.start(), b = S->ntsc.start();
        ASSERT_TRUE(a && b) << S->pal.log() << S->ntsc.log();
        S->mp3 = std::make_unique<process>(
            MP3_OUTPUT_BIN,
            web_test::output_args(S->pal.matrix_path(), S->port, S->dir.file("mp3.log")));
        S->mp3_ntsc = std::make_unique<process>(
            MP3_OUTPUT_BIN, web_test::output_args(S->ntsc.matrix_path(), S->ntsc_port,
                                                  S->dir.file("mp3-ntsc.log")));
        ASSERT_TRUE(S->mp3->start() && S->mp3_ntsc->start());
        S->w7 = std::make_unique<tone_writer>(S->pal, 7, 1000.0, false);
        S->w8 = std::make_unique<tone_writer>(S->pal, 8, 2500.0, false);
        S->wn = std::make_unique<tone_writer>(S->ntsc, 3, 1000.0, true);
        bool up = web_test::wait_serving(S->port) && web_test::wait_serving(S->ntsc_port);
        ASSERT_TRUE(up) << S->mp3->output() << S->mp3_ntsc->output();
        // A failed ASSERT above returns from SetUp early and leaves this false, which makes the
        // fixture skip its tests.
        S->ready = true;
    }
    void TearDown() override {
        if (S) {
            // The writer threads are stopped first, while both matrices still exist. S is null if
            // SetUp did not get as far as creating it, and deleting a null pointer does nothing.
            S->w7.reset();
            S->w8.reset();
            S->wn.reset();
        }
        delete S;
    }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new env);

// Left channel of the decoded stream.
std::vector<int16_t> decode_left(const std::string &mp3_path, const std::string &raw_path) {
    // mpg123 writes headerless interleaved 16-bit stereo, so four bytes make one sample pair.
    auto r = web_test::run("/usr/bin/mpg123", {"-q", "-e", "s16", "-O", raw_path, mp3_path});
    std::string raw = vorlix_test::read_file(raw_path);
    std::vector<int16_t> left;
    // The left sample is the first two bytes of a pair, low byte first. The bound drops an
    // incomplete pair at the end of the file.
    for (size_t i = 0; i + 4 <= raw.size(); i += 4)
        left.push_back(int16_t(uint8_t(raw[i]) | (uint8_t(raw[i + 1]) << 8)));
    return left;
}

struct tone_stats {
    double hz = 0;
    double rms = 0;
    int quiet_windows = 0; // 2 ms windows far below the tone's level
};
// Measures the stream from sample `skip` on. With no more than 4,800 samples (0.1 s) after that it
// returns zeros, so an empty or very short recording fails the frequency check instead of dividing
// by nothing.
tone_stats measure(const std::vector<int16_t> &s, size_t skip) {
    tone_stats st;
    if (s.size() <= skip + 4800)
        return st;
    int crossings = 0;
    double sq = 0;
    for (size_t i = skip + 1; i < s.size(); i++) {
        // Zero counts as positive, so a sample that lies exactly on the axis does not count as an
        // extra crossing.
        if ((s[i - 1] < 0) != (s[i] < 0))
            crossings++;
        sq += double(s[i]) * s[i];
    }
    size_t n = s.size() - skip - 1;
    // A sine changes sign twice per period: 2,000 crossings in 48,000 samples are 1,000 Hz.
    st.hz = crossings / 2.0 / (double(n) / 48000.0);
    st.rms = std::sqrt(sq / double(n));
    // 96 samples hold two whole periods at 1,000 Hz and five at 2,500 Hz, so a window's level does
    // not depend on the phase it starts at. The limit is 0.3 x 5,657, about 1,697. A remainder
    // shorter than a window is left out.
    for (size_t w = skip; w + 96 <= s.size(); w += 96) {
        double e = 0;
        for (size_t i = w; i < w + 96; i++)
            e += double(s[i]) * s[i];
        if (std::sqrt(e / 96) < 0.3 * kAmp / std::sqrt(2.0))
            st.quiet_windows++;
    }
    return st;
}

class Mp3Output : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!S || !S->ready)
            GTEST_SKIP() << "scenario did not start";
    }
    // Starts a curl recording of path for `seconds`.
    std::unique_ptr<process> record(int port, const std::string &path, const std::string &file,
                                    int seconds) {
        // The stream has no end of its own, so --max-time stops curl, which then exits with 28.
        // The headers go to a file of their own, and the recording holds nothing but MP3 data.
        auto p = std::make_unique<process>(
            "/usr/bin/curl",
            std::vector<std::string>{"-s", "-D", file + ".h", "-o", file, "--max-time",
                                     std::to_string(seconds),
                                     "http://127.0.0.1:" + std::to_string(port) + path});
        p->start();
        return p;
    }
};

TEST_F(Mp3Output, TwoPinsStreamTheirOwnTonesAtTheSameTime) {
    std::string f7 = S->dir.file("i7.mp3"), f8 = S->dir.file("i8.mp3");
    // Both recordings run over the same four seconds, so the server has to feed two pins at once.
    auto a = record(S->port, "/i7.mp3", f7, 4);
    auto b = record(S->port, "/i8.mp3", f8, 4);
    EXPECT_EQ(a->wait_exit(15s), 28); // recorded until curl's time-out
    EXPECT_EQ(b->wait_exit(15s), 28);
    std::string head = vorlix_test::read_file(f7 + ".h");
    // The complete header is compared, which fixes the order and case of its lines and the second
    // Connection line.
    EXPECT_EQ(head,
              "HTTP/1.0 200 OK\r\nServer: VorlixIOMP3Output 1.0.0\r\nConnection: close\r\nMax-Age: "
              "0\r\nExpires: 0\r\n"
              "Cache-Control: no-cache, private, max-age=0\r\nPragma: "
              "no-cache\r\nAccess-Control-Allow-Origin: *\r\n"
              "Access-Control-Allow-Headers: Origin, Accept, X-Requested-With, Content-Type\r\n"
              "Access-Control-Allow-Methods: GET\r\nContent-type: audio/mpeg\r\nConnection: "
              "Close\r\n\r\n");

    auto probe =
        web_test::run("/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                                           "stream=codec_name,sample_rate,channels,bit_rate", "-of",
                                           "default=nw=1", f7});
    EXPECT_NE(probe.output.find("codec_name=mp3"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=48000"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=2"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("bit_rate=128000"), std::string::npos) << probe.output;
    auto info = web_test::run("/usr/bin/mpg123", {"-t", "-v", f7});
    EXPECT_NE(info.output.find("MPEG 1.0 L III cbr128 48000 j-s"), std::string::npos)
        << info.output;

    // 14,400 samples are the first 0.3 s. A listener joins a running stream, and its first MP3
    // frames can refer to data sent before it connected, so the beginning is not measured.
    auto s7 = measure(decode_left(f7, S->dir.file("i7.raw")), 14400);
    auto s8 = measure(decode_left(f8, S->dir.file("i8.raw")), 14400);
    EXPECT_NEAR(s7.hz, 1000, 20);
    EXPECT_NEAR(s8.hz, 2500, 50);
    EXPECT_NEAR(s7.rms, kAmp / std::sqrt(2.0), 600);
    EXPECT_NEAR(s8.rms, kAmp / std::sqrt(2.0), 600);
    // Three windows are 6 ms in the whole recording, far less than repeated gaps would add up to.
    EXPECT_LE(s7.quiet_windows, 3);
    EXPECT_LE(s8.quiet_windows, 3);
}

// The 318 samples named below last 6.6 ms and would cover at least two whole windows in each
// frame. A single second of such a stream would already go far beyond the limit of three.
TEST_F(Mp3Output, AtTwentyNineNinetySevenEveryFrameGivesItsOwnSampleCount) {
    std::string f = S->dir.file("ntsc.mp3");
    auto p = record(S->ntsc_port, "/i3.mp3", f, 4);
    EXPECT_EQ(p->wait_exit(15s), 28);
    auto st = measure(decode_left(f, S->dir.file("ntsc.raw")), 14400);
    EXPECT_NEAR(st.hz, 1000, 20);
    // A fixed 1,920 samples per frame would put 318 silent samples into every
    // frame's audio.
    EXPECT_LE(st.quiet_windows, 3);
}

// The same bytes for both listeners mean that a pin is encoded once and its output shared. An
// encoder started for the second listener would have a different history and give different bytes.
TEST_F(Mp3Output, LaterListenerGetsTheSameBytesFromItsStartOn) {
    auto body_at_least = [](size_t n) {
        return [n](const std::string &r) { return web_test::split_reply(r).body.size() >= n; };
    };
    tcp_conn a(S->port);
    a.send_all("GET /i7.mp3 HTTP/1.1\r\n\r\n");
    std::string ra, rb;
    // Waiting for the first body byte makes sure that this listener is being served before the
    // second one connects.
    ASSERT_TRUE(a.recv_until(ra, body_at_least(1), 30000));
    tcp_conn b(S->port);
    b.send_all("GET /i7.mp3 HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(b.recv_until(rb, body_at_least(4000), 30000));
    // 4,000 bytes are a quarter of a second at 128 kbit/s, too long a run to match by accident.
    const std::string start = web_test::split_reply(rb).body.substr(0, 4000);
    // The first listener has had those bytes too, somewhere after its own start.
    EXPECT_TRUE(a.recv_until(
        ra,
        [&](const std::string &r) {
            return web_test::split_reply(r).body.find(start) != std::string::npos;
        },
        30000));
}

TEST_F(Mp3Output, NotFoundAndRequestsWithoutTheExtension) {
    for (const char *path : {"/o0.mp3", "/x1.mp3"}) {
        tcp_conn c(S->port);
        c.send_all(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        std::string got;
        EXPECT_TRUE(c.recv_until_close(got, 10000));
        EXPECT_EQ(got.substr(0, 24), "HTTP/1.1 404 Not Found\r\n") << path;
    }
    // A path without ".mp3" is not refused. It gets the normal audio header and then no data, as
    // the connection stays open.
    tcp_conn c(S->port);
    c.send_all("GET /o1.jpg HTTP/1.1\r\n\r\n");
    std::string got;
    EXPECT_TRUE(c.recv_until(
        got, [](const std::string &r) { return web_test::split_reply(r).complete; }, 10000));
    EXPECT_TRUE(c.recv_for(got, 500)); // still open, and nothing follows
    EXPECT_EQ(web_test::split_reply(got).body, "");
    EXPECT_NE(got.find("Content-type: audio/mpeg\r\n"), std::string::npos);
}

// Listeners of the earlier tests may still be closing. The helper therefore waits for the count to
// reach 0 before it checks that it stays there.
TEST_F(Mp3Output, WithoutListenersNoFrameIsTaken) {
    web_test::expect_idle_frames(S->pal.segment(), S->mp3->pid(), 0);
}

// This ends the two processes that the other tests share, so it has to stay the last test in the
// file. GoogleTest runs tests in the order of their definition unless told to shuffle.
TEST_F(Mp3Output, SigtermEndsWithBye) {
    for (auto *p : {S->mp3.get(), S->mp3_ntsc.get()}) {
        ASSERT_TRUE(p->signal(SIGTERM));
        auto st = p->wait_exit(10s);
        // wait_exit gives no value on a time-out, so this check must come before the dereference.
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, 0);
        EXPECT_NE(p->output().find("Bye!"), std::string::npos);
    }
}

} // namespace
