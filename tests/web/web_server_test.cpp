// The HTTP streaming server on loopback with a small test grammar
// ("/<letter><number>.tst"): request parsing, the 200/404 replies, producer
// queuing, slot limits, slow clients and shutdown.
#include "io/web/web_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "common/runtime/logger.h"
#include "common/runtime/logger_seam.h"
#include "tests/support/proc/test_support.h"
#include "tests/web/web_test_util.h"

using namespace std::chrono_literals;
using web_test::tcp_conn;

namespace {

// A pointer, so that the directory is created and removed by the environment below and not during
// static construction and destruction.
vorlix_test::temp_dir *g_dir;
std::string g_log, g_err;
int g_saved_err = -1;

// The log file, and the logger's echo on standard error, which goes to a
// file as well: the logger opens its file per line, which fails while a test
// has used up every descriptor.
class log_env : public ::testing::Environment {
  public:
    // Standard error is flushed before descriptor 2 is replaced, so text buffered earlier still
    // reaches the original target. The redirection comes before logger_init, which puts the
    // logger's echo in the capture from its first line on.
    void SetUp() override {
        g_dir = new vorlix_test::temp_dir("web-server");
        g_log = g_dir->file("web.log");
        g_err = g_dir->file("stderr.txt");
        fflush(stderr);
        g_saved_err = dup(2);
        int fd = open(g_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // If the capture cannot be opened, standard error simply stays where it was.
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
        logger_init(g_log.c_str(), 86400);
    }
    // The reverse order of SetUp: the logger stops first, then descriptor 2 returns to its saved
    // target, and the directory goes last because the log and the capture live in it.
    void TearDown() override {
        logger_release();
        fflush(stderr);
        if (g_saved_err >= 0) {
            dup2(g_saved_err, 2);
            close(g_saved_err);
        }
        delete g_dir;
    }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment and deletes it.
const auto *g_env = ::testing::AddGlobalTestEnvironment(new log_env);

// Polls for up to 10 s, since the server's thread may log a line after the client has seen its
// effect. The search covers the whole file, lines from earlier tests included.
bool log_has(const std::string &text) {
    return vorlix_test::wait_until(
        [&] { return vorlix_test::read_file(g_log).find(text) != std::string::npos; }, 10s);
}

// Turns "i7" into pin -7 and "o3" into pin 3, and ignores whatever follows the number. Zero is
// refused, so a reply with X-Pin: 0 tells that no pin was ever parsed for that client.
int test_parse(web_client *c, const char *text) {
    char l = 0;
    int p = 0;
    if (sscanf(text, "%c%d", &l, &p) != 2 || (l != 'i' && l != 'o') || p == 0)
        return -1;
    c->pin = l == 'i' ? -p : p;
    return 0;
}

// Puts the pin into the reply so that a test can see which request the server understood. The
// result is snprintf's: the full length, even when the buffer was too small to hold it.
int test_ok_header(const web_client *c, const char *version, char *buf, int size) {
    return snprintf(buf, size, "HTTP/1.0 200 OK\r\nServer: %s\r\nX-Pin: %d\r\n\r\n", version,
                    c->pin);
}

const std::string kOk = "HTTP/1.0 200 OK\r\nServer: test 1.0\r\n";

class WebServer : public web_test::server_test {
  protected:
    // The port 0 and the null stop pointer are placeholders that start() overwrites.
    void SetUp() override { start({0, nullptr, "test 1.0", ".tst", test_parse, test_ok_header}); }

    // Takes no lock and reads each descriptor through web_client_fd, so the count may change while
    // it is made. Tests that expect a change poll it with wait_until.
    int used_slots() {
        int n = 0;
        for (auto &c : srv_->clients)
            n += web_client_fd(&c) > 0;
        return n;
    }
    // Slot of the client that asked for pin, -1 when none.
    int slot_of_pin(int pin) {
        // The lock keeps descriptor, header flag and pin consistent with each other during the
        // scan. Requiring ok_header_queued skips clients whose request has not been answered yet.
        web_lock(srv_);
        int s = -1;
        for (int i = 0; i < WEB_MAX_CLIENTS; i++)
            if (srv_->clients[i].fd > 0 && srv_->clients[i].ok_header_queued &&
                srv_->clients[i].pin == pin)
                s = i;
        web_unlock(srv_);
        return s;
    }
    // Acts as a producer: it adds the data under the lock, then wakes the server's thread after
    // unlocking so that the thread does not wake up just to wait for the lock. All data goes in as
    // the head with an empty body. False means the client's buffer had no room.
    bool queue(int slot, const std::string &data) {
        web_lock(srv_);
        bool ok = web_client_queue(&srv_->clients[slot], data.data(), int(data.size()), nullptr, 0);
        web_unlock(srv_);
        web_wake(srv_);
        return ok;
    }
    std::string request(tcp_conn &c, const std::string &path) { return get(c, path); }
};

TEST_F(WebServer, NotFoundRepliesWith404AndCloses) {
    char expected[2048];
    // The expected text comes from the server's own function, so its start and the beginning of
    // its body are checked against literals first. The status line with its CRLF is exactly 24
    // characters.
    web_not_found_text("test 1.0", expected, sizeof expected);
    EXPECT_EQ(std::string(expected).substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
    EXPECT_NE(std::string(expected).find(
                  "\r\n\r\n<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"),
              std::string::npos);
    // One path for each way test_parse can refuse: a wrong letter, the number zero, a missing
    // number and nothing before the extension.
    for (const char *path : {"/x1.tst", "/o0.tst", "/o.tst", "/.tst"}) {
        SCOPED_TRACE(path);
        tcp_conn c(port_);
        ASSERT_TRUE(c.send_all(std::string("GET ") + path + " HTTP/1.1\r\n\r\n"));
        std::string got;
        EXPECT_TRUE(c.recv_until_close(got, 10000));
        EXPECT_EQ(got, expected);
    }
    EXPECT_TRUE(log_has("web_client_write: closing client"));
}

TEST_F(WebServer, PathWithoutExtensionGetsHeaderAndNothingElse) {
    // A path without the extension, a bare empty line and a method other than GET all bypass
    // test_parse, which is why even the POST for /o1.tst reports pin 0.
    for (const char *req :
         {"GET /favicon.ico HTTP/1.1\r\n\r\n", "\r\n", "POST /o1.tst HTTP/1.1\r\n\r\n"}) {
        SCOPED_TRACE(req);
        tcp_conn c(port_);
        ASSERT_TRUE(c.send_all(req));
        const std::string header = kOk + "X-Pin: 0\r\n\r\n";
        std::string got;
        EXPECT_TRUE(c.recv_for(got, 10000, header.size()));
        EXPECT_TRUE(c.recv_for(got, 100)); // nothing more, and still open
        EXPECT_EQ(got, header);
    }
}

// The cuts fall inside the method, inside the path, and between CR and LF, including the last
// pair. The 40 ms wait after each piece gives the server time to answer too early if it were going
// to.
TEST_F(WebServer, HeaderSplitOverSegmentsIsParsedWhenComplete) {
    tcp_conn c(port_);
    std::string got;
    // Nothing is answered before the empty line is complete.
    for (const char *piece :
         {"GE", "T /i7.t", "st HTTP/1.1\r", "\nHost: x\r\nAccept: */*\r\n", "\r"}) {
        ASSERT_TRUE(c.send_all(piece));
        c.recv_for(got, 40);
        EXPECT_EQ(got, "") << piece;
    }
    ASSERT_TRUE(c.send_all("\n"));
    const std::string header = kOk + "X-Pin: -7\r\n\r\n";
    c.recv_for(got, 10000, header.size());
    EXPECT_EQ(got, header);
    EXPECT_GE(slot_of_pin(-7), 0);
    EXPECT_TRUE(log_has("web_client_read_header: [0] [GET /i7.tst HTTP/1.1]"));
}

// Chunks grow from 1000 to 96000 bytes and each has its own letter, so lost, repeated or mixed
// data shows in the comparison. Each chunk is read in full before the next is queued, which keeps
// the buffer from filling.
TEST_F(WebServer, QueuedBytesAreStreamedAndCloseAfterSendCloses) {
    tcp_conn c(port_);
    EXPECT_EQ(request(c, "/o3.tst"), kOk + "X-Pin: 3\r\n\r\n");
    int s = slot_of_pin(3);
    ASSERT_GE(s, 0);
    std::string expect;
    for (int i = 0; i < 20; i++) {
        std::string chunk(1000 + i * 5000, char('a' + i));
        expect += chunk;
        ASSERT_TRUE(queue(s, chunk));
        std::string got;
        c.recv_for(got, 10000, chunk.size());
        EXPECT_EQ(got, chunk);
    }
    web_lock(srv_);
    // By now everything queued has been received, so the close must come without a further byte.
    // The wake is needed because no new data would otherwise draw the thread's attention to the
    // flag.
    __atomic_store_n(&srv_->clients[s].close_after_send, 1, __ATOMIC_RELEASE);
    web_unlock(srv_);
    web_wake(srv_);
    std::string rest;
    EXPECT_TRUE(c.recv_until_close(rest, 10000));
    EXPECT_EQ(rest, "");
    EXPECT_TRUE(vorlix_test::wait_until([&] { return used_slots() == 0; }, 10s));
}

// Works on a bare zeroed web_client without server or socket, because queuing only touches the
// client's own buffer and length. The client is on the heap since it contains the whole output
// buffer.
TEST(WebClientQueue, NeverWritesPastTheBuffer) {
    auto c = std::make_unique<web_client>();
    memset(c.get(), 0, sizeof(web_client));
    std::string head = "part\r\n";
    // With the 6 bytes of head this body fills the buffer to its last byte, which puts the next
    // two cases exactly one byte over the limit.
    std::string body(WEB_OUTPUT_SIZE - head.size(), 'x');
    struct {
        int start_len, head_len, body_len;
        bool fits;
    } cases[] = {
        {0, int(head.size()), int(body.size()), true},      // exactly full
        {0, int(head.size()), int(body.size()) + 1, false}, // one byte over
        {1, int(head.size()), int(body.size()), false},     // behind one unsent byte
        {WEB_OUTPUT_SIZE, 0, 0, true},                      // nothing to add
        {WEB_OUTPUT_SIZE, 1, 0, false},
        {100, -1, 0, false},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.start_len << "+" << k.head_len << "+" << k.body_len);
        c->output_len = k.start_len;
        // A marker in the last byte of the buffer. A refused call must leave it alone, while a
        // call that fits exactly overwrites it, so it is checked only after a refusal.
        c->output[WEB_OUTPUT_SIZE - 1] = 'z';
        EXPECT_EQ(web_client_queue(c.get(), head.data(), k.head_len, body.data(), k.body_len),
                  k.fits);
        if (k.fits) {
            EXPECT_EQ(c->output_len, k.start_len + k.head_len + k.body_len);
        } else {
            EXPECT_EQ(c->output_len, k.start_len);
            EXPECT_EQ(c->output[WEB_OUTPUT_SIZE - 1], 'z');
        }
    }
}

TEST_F(WebServer, SlowClientFillsItsBufferWithoutLossAndOthersGoOn) {
    // The small receive buffer limits what the kernel takes in for this client, so the data backs
    // up into the server's own buffer sooner.
    tcp_conn slow(port_, 4096);
    EXPECT_EQ(request(slow, "/o1.tst"), kOk + "X-Pin: 1\r\n\r\n");
    tcp_conn fast(port_);
    EXPECT_EQ(request(fast, "/o2.tst"), kOk + "X-Pin: 2\r\n\r\n");
    int s1 = slot_of_pin(1), s2 = slot_of_pin(2);
    ASSERT_GE(s1, 0);
    ASSERT_GE(s2, 0);
    // Numbered 64 KiB chunks until the slow client's buffer refuses one.
    std::string sent;
    int refused = 0;
    // The loop goes on until three refusals, so it also covers queuing after a first one. Only
    // accepted chunks are added to sent; a refused chunk must leave no trace in the stream, not
    // even a part.
    for (int i = 0; i < 1000 && refused < 3; i++) {
        std::string chunk(65536, char('A' + i % 26));
        snprintf(chunk.data(), 16, "%08d", i);
        if (queue(s1, chunk))
            sent += chunk;
        else
            refused++;
        EXPECT_LE(web_client_output_len(&srv_->clients[s1]), WEB_OUTPUT_SIZE);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(refused, 3);
    // Guards against a server that refuses long before its buffer is full.
    EXPECT_GT(sent.size(), size_t(WEB_OUTPUT_SIZE) / 2);
    // The other client is served meanwhile.
    ASSERT_TRUE(queue(s2, "hello"));
    std::string got2;
    fast.recv_for(got2, 10000, 5);
    EXPECT_EQ(got2, "hello");
    // The slow client finally reads every byte that was accepted, in order.
    std::string got1;
    slow.recv_for(got1, 10000, sent.size());
    EXPECT_EQ(got1.size(), sent.size());
    // Compared as a bool so that a failure does not print both strings, which can be megabytes
    // long.
    EXPECT_TRUE(got1 == sent);
}

TEST_F(WebServer, ThirtyThirdConnectionIsClosedAndSlotsAreReused) {
    std::vector<std::unique_ptr<tcp_conn>> conns;
    // Pins start at 1 because test_parse refuses 0.
    for (int i = 1; i <= WEB_MAX_CLIENTS; i++) {
        conns.push_back(std::make_unique<tcp_conn>(port_));
        EXPECT_EQ(request(*conns.back(), "/o" + std::to_string(i) + ".tst"),
                  kOk + "X-Pin: " + std::to_string(i) + "\r\n\r\n");
    }
    EXPECT_EQ(used_slots(), WEB_MAX_CLIENTS);
    tcp_conn extra(port_);
    // The connection itself succeeds, since the kernel completes it before the server accepts. The
    // refusal is seen only as a close without any reply, and the result of the send is ignored
    // because that close may come first.
    ASSERT_TRUE(extra.ok());
    extra.send_all("GET /o40.tst HTTP/1.1\r\n\r\n");
    std::string got;
    EXPECT_TRUE(extra.recv_until_close(got, 10000));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(log_has("no free client slot for 127.0.0.1:"));
    EXPECT_EQ(used_slots(), WEB_MAX_CLIENTS);
    // A client that leaves frees its slot for the next one.
    conns[5]->close_now();
    EXPECT_TRUE(log_has("web_client_read: read() failed"));
    // The slot is freed by the server's thread some time after the client closes, and the next
    // connection must not arrive before that.
    EXPECT_TRUE(vorlix_test::wait_until([&] { return used_slots() == WEB_MAX_CLIENTS - 1; }, 10s));
    tcp_conn again(port_);
    EXPECT_EQ(request(again, "/o41.tst"), kOk + "X-Pin: 41\r\n\r\n");
}

TEST_F(WebServer, RequestLineLongerThanTheBufferClosesTheConnection) {
    tcp_conn c(port_);
    // No line end is ever sent. The send result is not checked, as the server may close while
    // bytes are still on their way.
    c.send_all("GET /" + std::string(5000, 'a'));
    std::string got;
    EXPECT_TRUE(c.recv_until_close(got, 10000));
    EXPECT_EQ(got, "");
    EXPECT_TRUE(vorlix_test::wait_until([&] { return used_slots() == 0; }, 10s));
}

TEST_F(WebServer, RunningOutOfDescriptorsDoesNotEndTheServer) {
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // The capture is read through a descriptor opened beforehand: none is
    // left for opening it while the limit is low.
    int err = open(g_err.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(err, 0);
    // Reads the whole capture from offset 0 on each call. pread leaves the file position alone, so
    // the same descriptor serves every poll.
    auto capture_has = [err](const char *text) {
        std::string all;
        char buf[4096];
        ssize_t n;
        for (off_t off = 0; (n = pread(err, buf, sizeof buf, off)) > 0; off += n)
            all.append(buf, size_t(n));
        return all.find(text) != std::string::npos;
    };
    // Leave exactly one descriptor: the client's socket takes it, so the
    // server's accept fails with EMFILE. The logger opens its file for each
    // line: it is held meanwhile, or the descriptor it holds for a moment
    // would shift the count.
    logger_seam_hold_writer(true);
    // dup returns the lowest free number, so every lower one is taken. With probe 12, for example,
    // the limit becomes 13 and 12 is the only number left to hand out.
    int probe = dup(0);
    if (probe >= 0)
        close(probe);
    rlimit low = old;
    low.rlim_cur = rlim_t(probe + 1);
    const bool lowered = probe >= 0 && setrlimit(RLIMIT_NOFILE, &low) == 0;
    auto c = lowered ? std::make_unique<tcp_conn>(port_) : nullptr;
    // Released before any assertion can leave the test, and before the wait below, which needs the
    // logger to write the error line.
    logger_seam_hold_writer(false);
    ASSERT_TRUE(lowered);
    bool connected = c->ok();
    // 24 is EMFILE on Linux. The text is looked for in the standard error capture because the log
    // file cannot be opened while no descriptor is free.
    bool failed =
        vorlix_test::wait_until([&] { return capture_has("web_thread: accept() failed 24"); }, 20s);
    // The limit is restored before the results are checked, so that a failed check does not leave
    // the remaining tests short of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    close(err);
    EXPECT_TRUE(connected);
    EXPECT_TRUE(failed);
    // The connection that could not be accepted stayed in the listen queue, so the same client is
    // served once descriptors are available again.
    if (connected) {
        EXPECT_EQ(request(*c, "/o9.tst"), kOk + "X-Pin: 9\r\n\r\n");
    }
    tcp_conn next(port_);
    EXPECT_EQ(request(next, "/o10.tst"), kOk + "X-Pin: 10\r\n\r\n");
}

// One client has a parsed pin and the other only got the bare header; both must be closed. The
// join comes before the late connection so that the listening socket is gone by then. TearDown
// joins a second time and then releases the server.
TEST_F(WebServer, StopClosesEveryClientAndTheListeningSocket) {
    tcp_conn a(port_), b(port_);
    request(a, "/o1.tst");
    request(b, "/favicon.ico");
    __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
    std::string got;
    EXPECT_TRUE(a.recv_until_close(got, 10000));
    EXPECT_TRUE(b.recv_until_close(got, 10000));
    web_join(srv_);
    tcp_conn late(port_);
    EXPECT_FALSE(late.ok());
}

// The stop counter stays 0 throughout, so it is web_join itself that has to end the thread and
// close the client.
TEST(WebServerStart, JoinWithoutStopSignalEndsTheThread) {
    int32_t stop = 0;
    int port = vorlix_test::free_tcp_port();
    web_server_conf conf{port, &stop, "t", ".tst", test_parse, test_ok_header};
    web_server *srv = nullptr;
    ASSERT_EQ(web_init(&srv, &conf), 0);
    ASSERT_EQ(web_start(srv), 0);
    tcp_conn c(port);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(web_join(srv), 0);
    std::string got;
    EXPECT_TRUE(c.recv_until_close(got, 10000));
    web_release(&srv);
}

// Both servers initialize with the same port because the port is bound only in web_start. The
// second start reports the negated errno, 98 on Linux, and leaves no thread behind, so its join
// returns 0 at once.
TEST(WebServerStart, PortInUseFailsWithErrno) {
    int32_t stop = 0;
    int port = vorlix_test::free_tcp_port();
    web_server_conf conf{port, &stop, "t", ".tst", test_parse, test_ok_header};
    web_server *a = nullptr, *b = nullptr;
    ASSERT_EQ(web_init(&a, &conf), 0);
    ASSERT_EQ(web_init(&b, &conf), 0);
    EXPECT_EQ(web_start(a), 0);
    EXPECT_EQ(web_start(b), -EADDRINUSE);
    EXPECT_TRUE(log_has("web_start: bind() failed 98 (Address already in use)"));
    __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(web_join(b), 0); // nothing to join
    web_join(a);
    web_release(&a);
    web_release(&b);
}

} // namespace
