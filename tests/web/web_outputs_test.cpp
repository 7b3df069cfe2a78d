// The JPEG and MP3 outputs' request grammars, response headers and producer
// selection, on a loopback server with fake picture and audio bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/runtime/logger.h"
#include "io/web/jpeg/jpeg_web.h"
#include "io/web/mp3/mp3_web.h"
#include "io/web/web_request.h"
#include "tests/support/proc/test_support.h"
#include "tests/web/web_test_util.h"

using namespace std::chrono_literals;
using web_test::tcp_conn;

namespace {

// There is no blank line at the end: this is the part that both outputs share, and the header is
// complete only after the lines of the format.
const std::string kCommon =
    "HTTP/1.0 200 OK\r\nServer: test 2.0\r\nConnection: close\r\nMax-Age: 0\r\nExpires: 0\r\n"
    "Cache-Control: no-cache, private, max-age=0\r\nPragma: no-cache\r\n";

const auto *g_env = ::testing::AddGlobalTestEnvironment(new web_test::quiet_logger);

// The result is the number of items read, letter included, and -1 for an empty text, as with
// sscanf. Reading stops at the first mismatch and keeps what it has: "o1_2_3" gives the letter and
// 1, so 2 items. A dash is first taken as separator and a second one as sign, so "o1--1-0" has -1
// in the middle. Numbers too large for 32 bits stop at the limits.
TEST(WebScanPath, FollowsTheScanfRules) {
    struct {
        const char *text;
        int items;
        char letter;
        int32_t a, b, c;
    } cases[] = {
        {"o1-0-0", 4, 'o', 1, 0, 0},
        {"o3-1-2", 4, 'o', 3, 1, 2},
        {"i-3-0-0", 4, 'i', -3, 0, 0},
        {"o 7-1-1", 4, 'o', 7, 1, 1},
        {"o+2-0-0", 4, 'o', 2, 0, 0},
        {"o1-0-0junk", 4, 'o', 1, 0, 0},
        {"o1--1-0", 4, 'o', 1, -1, 0},
        {"o1-2", 3, 'o', 1, 2, 0},
        {"o1", 2, 'o', 1, 0, 0},
        {"o", 1, 'o', 0, 0, 0},
        {"oa-1-1", 1, 'o', 0, 0, 0},
        {"o1_2_3", 2, 'o', 1, 0, 0},
        {"o99999999999999999999-0-0", 4, 'o', INT32_MAX, 0, 0},
        {"o-99999999999999999999-0-0", 4, 'o', INT32_MIN, 0, 0},
        {"o4294967297-0-0", 4, 'o', INT32_MAX, 0, 0}, // no wrap-around to pin 1
        {"", -1, 0, 0, 0, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.text);
        char l = 0;
        // The values start at 0, so the zeros in the rows with fewer items show that unread values
        // are left alone.
        int32_t v[3] = {0, 0, 0};
        EXPECT_EQ(web_scan_path(k.text, &l, v, 3), k.items);
        EXPECT_EQ(l, k.letter);
        EXPECT_EQ(v[0], k.a);
        EXPECT_EQ(v[1], k.b);
        EXPECT_EQ(v[2], k.c);
    }
}

// The letter "i" negates the number: "i5" is pin -5, and "i-3" becomes 3, the same pin as "o3".
// All three numbers are required, and pin 0 is refused. The parser sets no upper limit, so pin 64
// and scale 6 pass here. A refused request leaves the client's fields at 0.
TEST(JpegWeb, GrammarSetsPinScaleAndRate) {
    struct {
        const char *text;
        int ok;
        int pin, scale, fps_div;
    } cases[] = {
        {"o1-0-0", 0, 1, 0, 0},  {"o3-1-2", 0, 3, 1, 2},  {"i5-0-0", 0, -5, 0, 0},
        {"i-3-0-0", 0, 3, 0, 0}, {"o1-6-0", 0, 1, 6, 0},  {"o64-0-0", 0, 64, 0, 0},
        {"x1-0-0", -1, 0, 0, 0}, {"o0-0-0", -1, 0, 0, 0}, {"o1", -1, 0, 0, 0},
        {"o1-2", -1, 0, 0, 0},   {"", -1, 0, 0, 0},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.text);
        web_client c{};
        EXPECT_EQ(jpeg_web_parse(&c, k.text), k.ok);
        EXPECT_EQ(c.pin, k.pin);
        EXPECT_EQ(c.scale, k.scale);
        EXPECT_EQ(c.fps_div, k.fps_div);
    }
}

// A client is due when n - last is a multiple of fps_div, whatever the sign of either: 100 - 75 =
// 25 fits 25, 100 - 76 = 24 does not, 100 - 125 = -25 does. With fps_div at 0 the numbers do not
// matter. The client must also be connected, have its header queued and its output empty, and
// match pin and scale.
TEST(JpegWeb, ClientWantsRule) {
    struct {
        int fd, ok, len, pin, scale, fps_div;
        int64_t last;
        int v, s;
        int64_t n;
        bool wants;
        // It defaults to 0, so just the last row has to name it. That row has fps_div 0, where the
        // frame numbers would not stop a second picture.
        int close_after_send = 0;
    } cases[] = {
        {5, 1, 0, 1, 0, 0, 0, 1, 0, 100, true},
        {5, 1, 0, 1, 0, 25, 0, 1, 0, 100, true},  // first picture at once
        {5, 1, 0, 1, 0, 25, 75, 1, 0, 100, true}, // 25 numbers later
        {5, 1, 0, 1, 0, 25, 76, 1, 0, 100, false},
        {5, 1, 0, 1, 0, 25, 125, 1, 0, 100, true}, // negative multiple
        {5, 1, 0, 1, 0, -4, 96, 1, 0, 100, true},
        {5, 1, 0, 1, 0, 3, 97, 1, 0, 100, true},
        {5, 1, 0, 1, 0, 3, 98, 1, 0, 100, false},
        {5, 1, 10, 1, 0, 0, 0, 1, 0, 100, false}, // still writing
        {5, 0, 0, 1, 0, 0, 0, 1, 0, 100, false},  // header not queued
        {0, 1, 0, 1, 0, 0, 0, 1, 0, 100, false},  // free slot
        {5, 1, 0, 2, 0, 0, 0, 1, 0, 100, false},  // other pin
        {5, 1, 0, 1, 1, 0, 0, 1, 0, 100, false},  // other scale
        {5, 1, 0, -1, 0, 0, 0, -1, 0, 100, true},
        {5, 1, 0, 1, 0, 0, 99, 1, 0, 100, false, 1}, // single picture written, closing
    };
    for (auto &k : cases) {
        web_client c{};
        c.fd = k.fd;
        c.ok_header_queued = k.ok;
        c.output_len = k.len;
        c.pin = k.pin;
        c.scale = k.scale;
        c.fps_div = k.fps_div;
        c.last = k.last;
        c.close_after_send = k.close_after_send;
        EXPECT_EQ(web_client_wants(&c, k.v, k.s, k.n), k.wants)
            << "fps_div " << k.fps_div << " last " << k.last << " n " << k.n;
    }
}

// An MP3 path needs only the letter and one number. The sign and the refusal of pin 0 follow the
// JPEG grammar, and here too a large pin number is accepted.
TEST(Mp3Web, GrammarSetsPin) {
    struct {
        const char *text;
        int ok, pin;
    } cases[] = {{"o2", 0, 2},  {"i4", 0, -4}, {"o99", 0, 99}, {"o0", -1, 0},
                 {"x1", -1, 0}, {"o", -1, 0},  {"", -1, 0}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.text);
        web_client c{};
        EXPECT_EQ(mp3_web_parse(&c, k.text), k.ok);
        EXPECT_EQ(c.pin, k.pin);
    }
}

// A loopback server with one output's configuration.
class OutputServer : public web_test::server_test {
  protected:
    // Takes the function that builds an output's configuration, so one fixture serves both JPEG
    // and MP3. The name passed here is the one in the Server line of kCommon.
    void start(web_server_conf (*make)(int32_t, const int32_t *, const char *)) {
        server_test::start(make(0, nullptr, "test 2.0"));
    }
    // Expects exactly `header` as the reply to a GET of path.
    void expect_reply(tcp_conn &c, const std::string &path, const std::string &header) {
        // Reading stops at the expected length, so a longer reply would go unnoticed without the
        // extra 100 ms of listening.
        std::string got = get(c, path, header.size());
        c.recv_for(got, 100); // and nothing more
        EXPECT_EQ(got, header) << path;
    }
    int wanting(int v, int s, int64_t n) { return web_count_wanting(srv_, v, s, n); }
    // Offers one picture to the server and returns the number of clients it was queued for.
    int served(int v, int s, int64_t n, const std::string &pic) {
        return web_queue_image(srv_, int(pic.size()),
                               reinterpret_cast<const unsigned char *>(pic.data()), v, s, n);
    }
};

// The first two bytes are the JPEG start marker and the rest is filler. n must be at least 2.
std::string fake_jpeg(size_t n, char seed) {
    std::string s(n, seed);
    s[0] = char(0xFF);
    s[1] = char(0xD8);
    return s;
}

// The lines in front of a multipart picture of len bytes.
std::string part_head(size_t len) {
    return "--VorlixIOJPEGOutput\r\nContent-type: image/jpg\r\nContent-Length: " +
           std::to_string(len) + "\r\nX-Timestamp: 0.000000\r\n\r\n";
}

TEST_F(OutputServer, JpegSinglePictureThenClose) {
    start(jpeg_web_conf);
    tcp_conn c(port_);
    expect_reply(c, "/o1-0-0.jpg", kCommon); // the picture's lines complete the header
    ASSERT_TRUE(vorlix_test::wait_until([&] { return wanting(1, 0, 7) == 1; }, 10s));
    // Pin and scale must both match: the client asked for pin 1 at scale 0, so neither scale 1 nor
    // pin 2 counts it.
    EXPECT_EQ(wanting(1, 1, 7), 0);
    EXPECT_EQ(wanting(2, 0, 7), 0);
    std::string pic = fake_jpeg(30000, 'p');
    EXPECT_EQ(served(1, 0, 7, pic), 1);
    std::string got;
    // The close must come after the last picture byte. The single picture has no boundary line and
    // no timestamp, unlike a multipart one.
    EXPECT_TRUE(c.recv_until_close(got, 10000));
    EXPECT_EQ(got, "Content-type: image/jpg\r\nContent-Length: 30000\r\n\r\n" + pic);
}

TEST_F(OutputServer, JpegMultipartEveryNthFrameNumber) {
    start(jpeg_web_conf);
    tcp_conn c(port_);
    expect_reply(
        c, "/o3-1-2.jpg",
        kCommon + "Content-Type: multipart/x-mixed-replace; boundary=VorlixIOJPEGOutput\r\n\r\n");
    ASSERT_TRUE(vorlix_test::wait_until([&] { return wanting(3, 1, 0) == 1; }, 10s));
    std::string body;
    int queued = 0;
    size_t queued_bytes = 0;
    for (int64_t n = 10; n < 20; n++) {
        // Size and filler both depend on n, for example 1,010 bytes of 'k' for n = 10, so a
        // picture sent under the wrong number is noticed.
        std::string pic = fake_jpeg(1000 + size_t(n), char('a' + n));
        // Wait for the previous part to drain, as the frame loop's selection does.
        ASSERT_TRUE(vorlix_test::wait_until(
            [&] { return web_client_output_len(&srv_->clients[0]) == 0; }, 10s));
        int got = served(3, 1, n, pic);
        // Picture 10 is taken and becomes `last`. 11 is one further and is refused, 12 is two
        // further and is taken, and so on to five parts.
        EXPECT_EQ(got, (n % 2 == 0) ? 1 : 0) << n; // last = 10, fps_div 2
        if (got) {
            queued++;
            queued_bytes += part_head(pic.size()).size() + pic.size();
        }
    }
    c.recv_for(body, 10000, queued_bytes);
    c.recv_for(body, 100);
    size_t used = 0;
    bool bad = false;
    auto parts = web_test::parse_multipart(body, "VorlixIOJPEGOutput", used, bad);
    EXPECT_FALSE(bad);
    EXPECT_EQ(used, body.size());
    ASSERT_EQ(int(parts.size()), queued);
    for (size_t i = 0; i < parts.size(); i++) {
        int64_t n = 10 + 2 * int64_t(i);
        // The parser returns a part's head without the boundary line, so the line is put back
        // before the comparison.
        EXPECT_EQ("--VorlixIOJPEGOutput\r\n" + parts[i].head, part_head(1000 + size_t(n)));
        EXPECT_EQ(parts[i].data, fake_jpeg(1000 + size_t(n), char('a' + n)));
    }
}

TEST_F(OutputServer, JpegTwoClientsShareOnePictureAndOversizeIsDropped) {
    start(jpeg_web_conf);
    tcp_conn a(port_), b(port_);
    get(a, "/i2-0-1.jpg");
    get(b, "/i2-0-1.jpg");
    ASSERT_TRUE(vorlix_test::wait_until([&] { return wanting(-2, 0, 1) == 2; }, 10s));
    // Fits the 1 MiB output alone but not with its part lines: nobody gets it,
    // and both still wait.
    std::string big = fake_jpeg(WEB_OUTPUT_SIZE - 20, 'b');
    EXPECT_EQ(served(-2, 0, 1, big), 0);
    // Clients with unsent output do not count as wanting, so 2 also shows that no piece of the
    // refused part was queued.
    EXPECT_EQ(wanting(-2, 0, 1), 2);
    for (auto &c : srv_->clients)
        EXPECT_LE(web_client_output_len(&c), WEB_OUTPUT_SIZE);
    std::string pic = fake_jpeg(5000, 'q');
    EXPECT_EQ(served(-2, 0, 1, pic), 2);
    const std::string part = part_head(pic.size()) + pic;
    std::string ga, gb;
    a.recv_for(ga, 10000, part.size());
    b.recv_for(gb, 10000, part.size());
    EXPECT_EQ(ga, part);
    EXPECT_EQ(gb, part);
}

TEST_F(OutputServer, JpegNotFoundAndUnservedRequests) {
    start(jpeg_web_conf);
    char not_found[2048];
    web_not_found_text("test 2.0", not_found, sizeof not_found);
    for (const char *path : {"/x1-0-0.jpg", "/o0-0-0.jpg", "/o1.jpg"}) {
        SCOPED_TRACE(path);
        tcp_conn c(port_);
        c.send_all(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        std::string got;
        EXPECT_TRUE(c.recv_until_close(got, 10000));
        EXPECT_EQ(got, not_found);
    }
    // Parsed, but never served: pin 64 and scale 6 get the header and nothing.
    tcp_conn c(port_);
    // The parser accepts these numbers, so the reply is the normal header and not a 404. It stays
    // incomplete because the lines that would finish it come with a picture.
    expect_reply(c, "/o64-6-0.jpg", kCommon);
}

TEST_F(OutputServer, Mp3HeaderAndChunksBehindUnsentBytes) {
    start(mp3_web_conf);
    tcp_conn c(port_);
    const std::string header =
        kCommon + "Access-Control-Allow-Origin: *\r\n"
                  "Access-Control-Allow-Headers: Origin, Accept, X-Requested-With, Content-Type\r\n"
                  "Access-Control-Allow-Methods: GET\r\nContent-type: audio/mpeg\r\nConnection: "
                  "Close\r\n\r\n";
    expect_reply(c, "/o1.mp3", header);
    tcp_conn jpg(port_);
    expect_reply(jpg, "/o1.jpg", header); // no ".mp3": pin 0
    ASSERT_TRUE(vorlix_test::wait_until([&] { return web_count_listeners(srv_, 1) == 1; }, 10s));
    EXPECT_EQ(web_count_listeners(srv_, 0), 1); // the .jpg client, which nobody serves
    std::string expect;
    for (int seq = 0; seq < 50; seq++) {
        // 384 bytes are one MP3 frame at 128 kbit/s: 1,152 samples last 24 ms, at 16,000 bytes per
        // second. The chunks are queued without waiting for the output to drain. Audio may join
        // unsent bytes, where a picture would be refused.
        std::string chunk(384, char(seq));
        expect += chunk;
        EXPECT_EQ(web_queue_audio(srv_, 384, reinterpret_cast<const unsigned char *>(chunk.data()),
                                  1, seq),
                  1);
    }
    std::string got;
    c.recv_for(got, 10000, expect.size());
    EXPECT_EQ(got, expect);
    // The server works on its clients at the same time, so their fields are read under its lock.
    web_lock(srv_);
    int64_t last = srv_->clients[0].last;
    web_unlock(srv_);
    // For audio `last` holds the sequence number of the latest chunk queued, here 49 of 0 to 49.
    EXPECT_EQ(last, 49);
    for (const char *path : {"/o0.mp3", "/x1.mp3"}) {
        tcp_conn n(port_);
        n.send_all(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
        std::string r;
        EXPECT_TRUE(n.recv_until_close(r, 10000));
        EXPECT_EQ(r.substr(0, 24), "HTTP/1.1 404 Not Found\r\n") << path;
    }
}

TEST_F(OutputServer, Mp3SlowListenerMissesChunksThatDoNotFit) {
    start(mp3_web_conf);
    // The slow client connects and is answered first, which puts it in slot 0. It never reads
    // after that, so its output fills up.
    tcp_conn slow(port_, 4096), fast(port_);
    get(slow, "/i3.mp3");
    get(fast, "/i3.mp3");
    ASSERT_TRUE(vorlix_test::wait_until([&] { return web_count_listeners(srv_, -3) == 2; }, 10s));
    std::string chunk(60000, 'm');
    std::string sink;
    int total = 0;
    // 300 chunks of 60,000 bytes are 18,000,000 bytes, many times the 1 MiB output, so the slow
    // client must run out of room.
    for (int seq = 0; seq < 300; seq++) {
        total += web_queue_audio(srv_, int(chunk.size()),
                                 reinterpret_cast<const unsigned char *>(chunk.data()), -3, seq);
        // The fast client reads everything sent so far before the next chunk is queued, so its own
        // output never fills.
        fast.recv_for(sink, 10000, size_t(seq + 1) * chunk.size());
        for (auto &c : srv_->clients)
            ASSERT_LE(web_client_output_len(&c), WEB_OUTPUT_SIZE);
    }
    // The slow listener (slot 0) missed chunks; the other one got every byte.
    web_lock(srv_);
    int dropped = srv_->clients[0].dropped;
    web_unlock(srv_);
    EXPECT_GT(dropped, 0);
    // 600 would be both clients taking all 300 chunks. A lower total shows that web_queue_audio
    // does not count a client whose chunk was dropped.
    EXPECT_LT(total, 600);
    EXPECT_EQ(sink.size(), 300 * chunk.size());
}

} // namespace
