// The WebSocket broadcast server in this process with real clients (node's
// ws in child processes): drops without clients, late joiners, slow, fast
// and never-reading clients, whole received messages and 32 clients.
#include "common/ws/ws_server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/logger.h"
#include "tests/support/proc/test_support.h"
#include "tests/ws/ws_client.h"

using namespace std::chrono_literals;
using vorlix_test::wait_until;

namespace {

// Runs the broadcast server on its own thread inside the test process and drives it with Node
// clients over loopback. The test thread pushes messages and polls the server's counters under the
// shared lock, then compares what each client printed with the sequence pushed. Clients connect
// asynchronously and a queue without clients drops what it is given, so a test waits for the
// expected client count before it pushes. Log lines go to a file in a temporary directory, which
// some tests search for the server's messages.
struct server {
    // ws is given pointers to lock, stop and this object, so a server must stay at one address for
    // its whole life.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int32_t stop = 0;
    ws_server ws{};
    int port = vorlix_test::free_tcp_port();
    std::thread thread;
    std::mutex rx_mutex;
    std::vector<std::string> received;

    // The text is copied by length. rx_mutex is separate from lock and guards received, which the
    // test thread reads while the server may be appending.
    static int recv(void *inst, ws_conn *, struct lws *, char *text, int len) {
        auto *s = static_cast<server *>(inst);
        std::lock_guard<std::mutex> l(s->rx_mutex);
        s->received.emplace_back(text, size_t(len));
        return 0;
    }

    // The order of registration gives the queue index the tests use: 0 is http-only, 1 is logger.
    // The thread starts last, once ws is fully set up.
    server() {
        ws.instance = this;
        ws.lock = &lock;
        ws.stop = &stop;
        ws.recv = recv;
        ws_server_protocol(&ws, "http-only", ws_cb_main);
        ws_server_protocol(&ws, "logger", ws_cb_logger);
        EXPECT_EQ(ws_server_create(&ws, port, "test"), 0);
        thread = std::thread([this] { ws_service_proc(&ws); });
    }
    // The order matters: the flag is set before the wake so that the woken service loop sees it,
    // and ws is destroyed only after the join, when the thread no longer uses it.
    ~server() {
        __atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
        ws_server_wake(&ws);
        thread.join();
        ws_server_destroy(&ws);
    }
    int clients(int p) {
        pthread_mutex_lock(&lock);
        int n = ws.queues[p].clients;
        pthread_mutex_unlock(&lock);
        return n;
    }
    int retained(int p) {
        pthread_mutex_lock(&lock);
        int n = ws.queues[p].count;
        pthread_mutex_unlock(&lock);
        return n;
    }
    void push(int p, const std::string &s) { ws_server_push(&ws, p, s.data(), int(s.size())); }
    size_t rx_count() {
        std::lock_guard<std::mutex> l(rx_mutex);
        return received.size();
    }
};

// The range is half open: numbered(0, 3) gives m0, m1, m2.
std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; i++)
        v.push_back("m" + std::to_string(i));
    return v;
}

// Each test makes its server as a local of the test body, so the service thread is joined before
// TearDown releases the logger.
class WsServer : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_set_stderr(0);
        logger_init(dir.file("ws.log").c_str(), 86400);
    }
    void TearDown() override { logger_release(); }
    std::string log() { return vorlix_test::read_file(dir.file("ws.log")); }
    vorlix_test::temp_dir dir{"ws-server"};
    const std::string node = WS_NODE_DIR;
};

TEST_F(WsServer, DropsWithoutClientsAndLateJoinerGetsLaterMessages) {
    server s;
    s.push(0, "before");
    EXPECT_EQ(s.retained(0), 0);
    auto a = ws_test::ws_client(node, s.port, "http-only");
    // Pushing before the server has counted the client would drop the first messages.
    ASSERT_TRUE(wait_until([&] { return s.clients(0) == 1; }, 20s)) << a->output();
    for (auto &m : numbered(0, 50))
        s.push(0, m);
    ASSERT_TRUE(wait_until([&] { return ws_test::messages(*a).size() == 50; }, 20s)) << a->output();
    // Exact equality also shows that "before" was not kept for the late joiner.
    EXPECT_EQ(ws_test::messages(*a), numbered(0, 50));
    // The logger protocol has its own queue: nothing of http-only reaches it.
    auto l = ws_test::ws_client(node, s.port, "logger");
    ASSERT_TRUE(wait_until([&] { return s.clients(1) == 1; }, 20s));
    s.push(1, "log line");
    ASSERT_TRUE(l->wait_for("MSG 0 \"log line\"", 20s));
    EXPECT_EQ(ws_test::messages(*l).size(), 1u);
}

TEST_F(WsServer, SlowAndFastClientsThenTheFastOneLeaves) {
    server s;
    auto fast = ws_test::ws_client(node, s.port, "http-only", {"--close-after", "100"});
    auto slow = ws_test::ws_client(node, s.port, "http-only", {"--delay-ms", "5"});
    ASSERT_TRUE(wait_until([&] { return s.clients(0) == 2; }, 20s));
    for (auto &m : numbered(0, 300))
        s.push(0, m);
    ASSERT_TRUE(fast->wait_for("CLOSE 0", 30s)) << fast->output();
    // The client printing CLOSE and the server dropping it from the queue are separate events, so
    // the count is polled as well.
    ASSERT_TRUE(wait_until([&] { return s.clients(0) == 1; }, 20s));
    ASSERT_TRUE(wait_until([&] { return ws_test::messages(*slow).size() == 300; }, 60s))
        << ws_test::messages(*slow).size();
    EXPECT_EQ(ws_test::messages(*slow), numbered(0, 300));
    EXPECT_EQ(ws_test::messages(*fast), numbered(0, 100));
}

TEST_F(WsServer, AClientThatNeverReadsHoldsABoundedBacklog) {
    server s;
    auto stuck = ws_test::ws_client(node, s.port, "http-only", {"--no-read"});
    auto reader = ws_test::ws_client(node, s.port, "http-only");
    ASSERT_TRUE(wait_until([&] { return s.clients(0) == 2; }, 20s));
    // The padding makes each message over 2000 bytes, so the stuck client's socket fills sooner
    // and its backlog builds up in the queue.
    const std::string pad(2000, 'x');
    const int n = WS_QUEUE_MAX + 2000;
    for (int i = 0; i < n; i++)
        s.push(0, std::to_string(i) + pad);
    // The reader gets the newest message and never one out of order (it may
    // lose old ones that it had not taken when the bound was reached).
    const std::string last = std::to_string(n - 1) + pad;
    ASSERT_TRUE(wait_until(
        [&] {
            auto m = ws_test::messages(*reader);
            return !m.empty() && m.back() == last;
        },
        60s))
        << ws_test::messages(*reader).size();
    long prev = -1;
    for (auto &m : ws_test::messages(*reader)) {
        // stol stops at the first x, so "17xxx..." reads as 17. Gaps are accepted, repeats and
        // steps back are not.
        long v = std::stol(m);
        EXPECT_GT(v, prev);
        prev = v;
    }
    EXPECT_LE(s.retained(0), WS_QUEUE_MAX);
    EXPECT_TRUE(wait_until([&] { return log().find("dropping the oldest") != std::string::npos; }, 40s));
    // The reader was served to the end (the library may close the stuck one
    // once its socket stays full).
}

TEST_F(WsServer, ReceivedMessagesAreJoinedWholeOrDropped) {
    server s;
    std::string big(10000, 'a');
    // 10000 bytes is under the 16384 limit that the log line below names, so it must arrive as one
    // call of recv.
    auto a = ws_test::ws_client(node, s.port, "http-only", {"--send-size", "10000"});
    ASSERT_TRUE(wait_until([&] { return s.rx_count() == 1; }, 20s)) << a->output();
    auto b = ws_test::ws_client(node, s.port, "http-only", {"--send-size", "20000"});
    ASSERT_TRUE(wait_until(
        [&] { return log().find("too big packet, 20000 vs 16384") != std::string::npos; }, 20s))
        << log();
    auto c = ws_test::ws_client(node, s.port, "http-only", {"--send", "S00"});
    // The count reaches 2 with S00, so the 20000 byte message added nothing to received.
    ASSERT_TRUE(wait_until([&] { return s.rx_count() == 2; }, 20s));
    // The logger protocol ignores what its clients send.
    auto d = ws_test::ws_client(node, s.port, "logger", {"--send", "ignored"});
    ASSERT_TRUE(wait_until([&] { return s.clients(1) == 1; }, 20s));
    // An ignored message leaves nothing to poll for, so the test allows it some time to arrive
    // before checking that the count is still 2.
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> l(s.rx_mutex);
    ASSERT_EQ(s.received.size(), 2u);
    EXPECT_EQ(s.received[0], big);
    EXPECT_EQ(s.received[1], "S00");
}

TEST_F(WsServer, ThirtyTwoClients) {
    server s;
    // One process opens all 32 connections; messages tells them apart by the number after MSG.
    auto all = ws_test::ws_client(node, s.port, "http-only", {"--clients", "32"});
    ASSERT_TRUE(wait_until([&] { return s.clients(0) == 32; }, 30s)) << all->output();
    for (auto &m : numbered(0, 20))
        s.push(0, m);
    for (int c = 0; c < 32; c++)
        ASSERT_TRUE(wait_until([&] { return ws_test::messages(*all, c).size() == 20; }, 30s)) << c;
    for (int c = 0; c < 32; c++)
        EXPECT_EQ(ws_test::messages(*all, c), numbered(0, 20)) << c;
    // Ending the process closes all its connections at once; with no client left the queue must
    // retain nothing.
    all->signal(SIGTERM);
    EXPECT_TRUE(wait_until([&] { return s.clients(0) == 0; }, 20s));
    EXPECT_EQ(s.retained(0), 0);
}

} // namespace
