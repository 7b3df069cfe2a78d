// VorlixIOJPEGOutput against real matrix servers: curl and raw loopback
// clients fetch single pictures and multipart streams of test-pattern inputs
// and routed outputs, on a yuva PAL matrix and on a bgra 1080p matrix. One
// scenario (both matrices, both outputs) is shared by all checks.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <thread>

#include <xmlrpc-c/base.h>

#include "matrix/client/matrix_segment.h"

#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"
#include "tests/web/web_e2e_util.h"
#include "tests/web/web_test_util.h"

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::process;
using web_test::decode_jpeg;
using web_test::near_rgb;
using web_test::tcp_conn;

namespace {

struct scenario {
    vorlix_test::temp_dir dir{"jpeg-e2e"};
    matrix_fixture yuva{
        web_test::matrix_opts("pal", 8, {"--test-pattern-b100=5", "--test-pattern-white=6"})};
    matrix_fixture bgra{web_test::matrix_opts("1080p25", 6, {"--test-pattern-1=1"}, true)};
    // One pool frame, taken by the black of every input: no scratch frame.
    matrix_fixture tiny{web_test::matrix_opts("pal", 1)};
    int port = vorlix_test::free_tcp_port();
    int bgra_port = vorlix_test::free_tcp_port();
    std::unique_ptr<process> jpeg, jpeg_bgra, jpeg_tiny;
    bool ready = false;
};
scenario *S;

class env : public ::testing::Environment {
  public:
    void SetUp() override {
        S = new scenario;
        bool a = S->yuva.start(), b = S->bgra.start(), t = S->tiny.start();
        ASSERT_TRUE(a && b && t) << S->yuva.log() << S->bgra.log() << S->tiny.log();
        S->jpeg = std::make_unique<process>(
            JPEG_OUTPUT_BIN,
            web_test::output_args(S->yuva.matrix_path(), S->port, S->dir.file("jpeg.log")));
        S->jpeg_bgra = std::make_unique<process>(
            JPEG_OUTPUT_BIN, web_test::output_args(S->bgra.matrix_path(), S->bgra_port,
                                                   S->dir.file("jpeg-bgra.log")));
        S->jpeg_tiny = std::make_unique<process>(
            JPEG_OUTPUT_BIN,
            web_test::output_args(S->tiny.matrix_path(), vorlix_test::free_tcp_port(),
                                  S->dir.file("jpeg-tiny.log")));
        ASSERT_TRUE(S->jpeg->start() && S->jpeg_bgra->start() && S->jpeg_tiny->start());
        bool up = web_test::wait_serving(S->port) && web_test::wait_serving(S->bgra_port);
        ASSERT_TRUE(up) << S->jpeg->output() << S->jpeg_bgra->output();
        S->ready = true;
    }
    void TearDown() override { delete S; }
};
const auto *g_env = ::testing::AddGlobalTestEnvironment(new env);

class JpegOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!S || !S->ready)
            GTEST_SKIP() << "scenario did not start";
    }
    // curl of one URL path: headers and body.
    struct fetched {
        int status;
        std::string head, body;
    };
    fetched curl(int port, const std::string &path, const std::vector<std::string> &extra = {}) {
        std::string hf = S->dir.file("h.txt"), bf = S->dir.file("b.bin");
        unlink(hf.c_str());
        unlink(bf.c_str());
        std::vector<std::string> args = {"-s", "-D", hf, "-o", bf};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        auto r = web_test::run("/usr/bin/curl", args);
        return {r.status, vorlix_test::read_file(hf), vorlix_test::read_file(bf)};
    }
    // Complete parts of a multipart reply (its header removed) once `count`
    // of them have arrived (at most 60 s).
    static std::vector<web_test::mjpeg_part> parts_of(const std::string &raw, bool *bad = nullptr) {
        size_t used = 0;
        bool b = false;
        auto parts = web_test::parse_multipart(web_test::split_reply(raw).body,
                                               "VorlixIOJPEGOutput", used, b);
        if (bad)
            *bad = b;
        return parts;
    }
    static void read_parts(tcp_conn &c, std::string &raw, size_t count) {
        c.recv_until(
            raw, [count](const std::string &r) { return parts_of(r).size() >= count; }, 60000);
    }
    std::string stream(int port, const std::string &path, size_t count) {
        tcp_conn c(port);
        c.send_all("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string raw;
        read_parts(c, raw, count);
        return raw;
    }
    // A single picture of the PAL matrix at scale s: its header lines and
    // size, and the bars where they are still wide enough to measure.
    void expect_pal_picture(const fetched &f, int s, bool bars) {
        EXPECT_EQ(web_test::header_value(f.head, "Content-Length"), std::to_string(f.body.size()));
        auto img = decode_jpeg(f.body);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 720 >> s);
        EXPECT_EQ(img->height, 576 >> s);
        if (bars && s <= 2)
            web_test::expect_bars(*img, s == 0 ? 8 : 14);
    }
};

TEST_F(JpegOutput, SinglePicturesOfAnInputAtEveryScale) {
    for (int s = 0; s <= 5; s++) {
        SCOPED_TRACE(testing::Message() << "scale " << s);
        auto f = curl(S->port, "/i5-" + std::to_string(s) + "-0.jpg");
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.head.substr(0, 17), "HTTP/1.0 200 OK\r\n");
        EXPECT_EQ(web_test::header_value(f.head, "Content-type"), "image/jpg");
        EXPECT_EQ(web_test::header_value(f.head, "Cache-Control"), "no-cache, private, max-age=0");
        expect_pal_picture(f, s, true);
    }
    auto w = curl(S->port, "/i6-0-0.jpg");
    auto white = decode_jpeg(w.body);
    ASSERT_TRUE(white);
    for (int y = 0; y < white->height; y += 37)
        for (int x = 0; x < white->width; x += 41)
            ASSERT_TRUE(near_rgb(white->at(x, y), 254, 254, 254, 3));
}

TEST_F(JpegOutput, OutputsShowTheRoutedInput) {
    auto rpc = S->yuva.rpc();
    auto r = rpc->call("VorlixMatrix.SetOutput", "(ii)", 2, 5);
    ASSERT_TRUE(r.ok) << r.fault_string;
    ASSERT_TRUE(S->yuva.wait_ticks(4));
    for (int s = 0; s <= 5; s++) {
        SCOPED_TRACE(testing::Message() << "scale " << s);
        expect_pal_picture(curl(S->port, "/o2-" + std::to_string(s) + "-0.jpg"), s, true);
    }
    // Output 3 shows input 0, transparent black; input 40 has the start-up black.
    for (const char *path : {"/o3-0-0.jpg", "/i40-2-0.jpg"}) {
        auto b = decode_jpeg(curl(S->port, path).body);
        ASSERT_TRUE(b) << path;
        EXPECT_TRUE(near_rgb(b->at(b->width / 2, b->height / 2), 0, 0, 0, 2)) << path;
    }
}

TEST_F(JpegOutput, MultipartStreamFollowsTheDividerRule) {
    std::string raw = stream(S->port, "/i6-1-1.jpg", 3);
    auto rep = web_test::split_reply(raw);
    ASSERT_TRUE(rep.complete);
    EXPECT_EQ(web_test::header_value(rep.head, "Content-Type"),
              "multipart/x-mixed-replace; boundary=VorlixIOJPEGOutput");
    bool bad = false;
    auto parts = parts_of(raw, &bad);
    EXPECT_FALSE(bad);
    ASSERT_GE(parts.size(), 3u);
    for (auto &p : parts) {
        EXPECT_EQ(web_test::header_value(p.head, "Content-type"), "image/jpg");
        EXPECT_EQ(web_test::header_value(p.head, "X-Timestamp"), "0.000000");
        auto img = decode_jpeg(p.data);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 360);
        EXPECT_TRUE(near_rgb(img->at(100, 100), 254, 254, 254, 3));
    }
    // Every 100th frame number: a picture at once, the next one four seconds
    // later, so none within the next second.
    tcp_conn slow(S->port);
    slow.send_all("GET /i6-2-100.jpg HTTP/1.1\r\n\r\n");
    std::string slow_raw;
    read_parts(slow, slow_raw, 1);
    slow.recv_for(slow_raw, 1000);
    EXPECT_EQ(parts_of(slow_raw).size(), 1u);
}

TEST_F(JpegOutput, NotFoundAndRequestsThatGetNoPicture) {
    for (const char *path : {"/x1-0-0.jpg", "/o0-0-0.jpg", "/o1.jpg"}) {
        auto f = curl(S->port, path);
        EXPECT_EQ(f.status, 0) << path;
        EXPECT_EQ(f.head.substr(0, 24), "HTTP/1.1 404 Not Found\r\n") << path;
        EXPECT_EQ(web_test::header_value(f.head, "Content-Type"), "text/html; charset=iso-8859-1");
        EXPECT_NE(
            f.body.find("<h1>Not Found</h1>\n<p>not found on this server.</p>\n</body></html>\n"),
            std::string::npos);
    }
    // The 200 header, then nothing until the client gives up.
    for (const char *path : {"/favicon.ico", "/o64-0-0.jpg", "/o1-6-0.jpg"}) {
        auto f = curl(S->port, path, {"--max-time", "2"});
        EXPECT_EQ(f.status, 28) << path; // curl's time-out
        EXPECT_EQ(f.head.substr(0, 17), "HTTP/1.0 200 OK\r\n") << path;
        EXPECT_EQ(f.body, "") << path;
    }
}

TEST_F(JpegOutput, ThirtyTwoClientsAreServedAndTheThirtyThirdIsClosed) {
    std::vector<std::unique_ptr<tcp_conn>> conns;
    std::vector<std::string> got(32);
    for (int i = 0; i < 32; i++) {
        conns.push_back(std::make_unique<tcp_conn>(S->port));
        conns.back()->send_all("GET /i5-3-1.jpg HTTP/1.1\r\n\r\n");
        read_parts(*conns.back(), got[i], 1);
    }
    tcp_conn extra(S->port);
    ASSERT_TRUE(extra.ok());
    extra.send_all("GET /i5-3-1.jpg HTTP/1.1\r\n\r\n");
    std::string nothing;
    EXPECT_TRUE(extra.recv_until_close(nothing, 30000));
    EXPECT_EQ(nothing, "");
    for (int i = 0; i < 32; i++)
        EXPECT_GE(parts_of(got[i]).size(), 1u) << i;
    EXPECT_TRUE(S->jpeg->wait_for("no free client slot for 127.0.0.1:", 10s));
    // A client that leaves makes room for the next.
    conns[0].reset();
    bool served = vorlix_test::wait_until(
        [&] { return decode_jpeg(curl(S->port, "/i5-4-0.jpg").body).has_value(); }, 30s);
    EXPECT_TRUE(served);
}

TEST_F(JpegOutput, IdleConnectionsDoNotLockOutARealClient) {
    // A streaming client that sent its request before the idle ones came.
    tcp_conn watcher(S->port);
    watcher.send_all("GET /i5-3-1.jpg HTTP/1.1\r\n\r\n");
    std::string seen;
    read_parts(watcher, seen, 1);
    ASSERT_GE(parts_of(seen).size(), 1u);
    {
        // 31 connections that never send a byte fill the remaining slots,
        // and one more whose request header never ends.
        vorlix_test::trickle_clients idle(S->port, 31, "");
        vorlix_test::trickle_clients unended(S->port, 1, "GET /i5-3-1.jpg HTTP/1.1\r\nHost: x");
        ASSERT_EQ(idle.connected() + unended.connected(), 32);
        ASSERT_TRUE(S->jpeg->wait_for("connection made from", 10s, 33));
        // A monitoring client still gets its picture.
        auto img = decode_jpeg(curl(S->port, "/i5-0-0.jpg").body);
        ASSERT_TRUE(img);
        web_test::expect_bars(*img, 8);
        // Every header-less connection is closed within a few seconds.
        EXPECT_TRUE(vorlix_test::wait_until(
            [&] { return idle.closed() == 31 && unended.closed() == 1; }, 30s))
            << idle.closed() << " " << unended.closed();
        EXPECT_TRUE(S->jpeg->wait_for("no complete request header within", 10s));
    }
    // The streaming client was never cut.
    const size_t before = parts_of(seen).size();
    read_parts(watcher, seen, before + 2);
    EXPECT_GE(parts_of(seen).size(), before + 2);
}

TEST_F(JpegOutput, ClientThatStopsReadingHoldsNobodyUp) {
    tcp_conn stuck(S->port, 2048);
    stuck.send_all("GET /i5-0-1.jpg HTTP/1.1\r\n\r\n");
    // Its socket buffers are full long before the first whole picture.
    ASSERT_TRUE(S->jpeg->wait_for("pin=-5, scale=0, fps_div=1", 30s));
    bool bad = false;
    auto parts = parts_of(stream(S->port, "/i5-0-1.jpg", 3), &bad);
    EXPECT_FALSE(bad);
    EXPECT_GE(parts.size(), 3u);
    auto img = decode_jpeg(curl(S->port, "/i5-0-0.jpg").body);
    ASSERT_TRUE(img);
    web_test::expect_bars(*img, 8);
    // The stuck client is still connected and the stream resumes when it reads.
    std::string late;
    read_parts(stuck, late, 2);
    EXPECT_GE(parts_of(late).size(), 2u);
}

TEST_F(JpegOutput, BgraMatrixPicturesMatchTheFrame) {
    auto frame = S->bgra.fetch_input(1);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->pixel_format, 0);
    for (int s : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "scale " << s);
        auto f = curl(S->bgra_port, "/i1-" + std::to_string(s) + "-0.jpg");
        auto img = decode_jpeg(f.body);
        ASSERT_TRUE(img);
        ASSERT_EQ(img->width, 1920 >> s);
        ASSERT_EQ(img->height, 1080 >> s);
        // Mean difference against the frame's own pixels (2x2 means at scale 1),
        // and the mean signed difference per channel: the coding loss has no
        // direction, a colour path that is off by a step has.
        double diff = 0, bias[3] = {0, 0, 0};
        int n = 0;
        for (int y = 0; y < img->height; y += 7) {
            for (int x = 0; x < img->width; x += 5) {
                int ref[3] = {0, 0, 0};
                int k = 1 << s;
                for (int dy = 0; dy < k; dy++)
                    for (int dx = 0; dx < k; dx++) {
                        uint32_t p = frame->pixel_bgra(x * k + dx, y * k + dy);
                        ref[0] += (p >> 16) & 255;
                        ref[1] += (p >> 8) & 255;
                        ref[2] += p & 255;
                    }
                for (int c = 0; c < 3; c++) {
                    const double d = img->at(x, y)[c] - double(ref[c]) / (k * k);
                    diff += std::abs(d);
                    bias[c] += d;
                }
                n += 3;
            }
        }
        EXPECT_LT(diff / n, 6.0);
        for (int c = 0; c < 3; c++)
            EXPECT_LT(std::abs(bias[c] / (n / 3)), 0.4) << "channel " << c << " bias "
                                                        << bias[c] / (n / 3);
    }
}

TEST_F(JpegOutput, IdleOutputHoldsOnlyItsTwoFrames) {
    web_test::expect_idle_frames(S->yuva.segment(), S->jpeg->pid(), 2);
}

TEST_F(JpegOutput, SetUpWithoutPoolFramesEndsTheProgramCleanly) {
    auto st = S->jpeg_tiny->wait_exit(20s);
    ASSERT_TRUE(st) << S->jpeg_tiny->output();
    EXPECT_NE(*st, 0);
    std::string out = S->jpeg_tiny->output();
    EXPECT_NE(out.find("main: set-up failed (scratch -2, substitute -2)"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Bye!"), std::string::npos) << out;
    EXPECT_EQ(S->tiny.frame_count(), 1);
}

TEST_F(JpegOutput, SigtermClosesClientsAndEndsWithBye) {
    tcp_conn c(S->port);
    c.send_all("GET /i5-5-1.jpg HTTP/1.1\r\n\r\n");
    std::string got;
    read_parts(c, got, 1);
    for (auto *p : {S->jpeg.get(), S->jpeg_bgra.get()}) {
        ASSERT_TRUE(p->signal(SIGTERM));
        auto st = p->wait_exit(10s);
        ASSERT_TRUE(st);
        EXPECT_EQ(*st, 0);
        EXPECT_EQ(p->count("sighandler: [" + std::to_string(p->pid()) + "] catched 15"), 1);
        EXPECT_NE(p->output().find("Bye!"), std::string::npos);
    }
    EXPECT_TRUE(c.recv_until_close(got, 10000));
}

} // namespace
