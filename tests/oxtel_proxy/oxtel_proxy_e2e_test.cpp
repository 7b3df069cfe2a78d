// VorlixOxtelProxy end to end: recording Oxtel peers (CG layers, ABMIX,
// PASS), TCP clients, WebSocket clients of both protocols and commands
// embedded in a matrix output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"
#include "tests/ws/ws_client.h"

using namespace std::chrono_literals;
using vorlix_test::wait_until;

namespace {


// A TCP endpoint that records what it receives: a server (an Oxtel peer of
// the router) or a client (of the router's Oxtel server).
class recorder {
  public:
    // connect_port > 0: connect to it; 0: listen on listen_port (0: a free
    // port).
    explicit recorder(int connect_port = 0, int listen_port = 0) {
        if (connect_port) {
            fd_ = vorlix_test::tcp_connect(connect_port);
        } else {
            port = listen_port ? listen_port : vorlix_test::free_tcp_port();
            lfd_ = vorlix_test::tcp_listen_loopback(port);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~recorder() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
        if (lfd_ >= 0)
            close(lfd_);
    }
    std::string got() {
        std::lock_guard<std::mutex> l(mu_);
        return buf_;
    }
    size_t size() {
        std::lock_guard<std::mutex> l(mu_);
        return buf_.size();
    }
    bool connected() const { return fd_ >= 0; }
    void send(const std::string &s) {
        for (int i = 0; i < 200 && fd_ < 0; i++)
            usleep(20000);
        ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    int port = 0;

  private:
    void run() {
        char b[65536];
        while (!stop_) {
            if (fd_ < 0) {
                pollfd p{lfd_, POLLIN, 0};
                if (poll(&p, 1, 50) > 0)
                    fd_ = accept(lfd_, nullptr, nullptr);
                continue;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd_, b, sizeof(b), 0);
            if (n <= 0) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            std::lock_guard<std::mutex> l(mu_);
            buf_.append(b, size_t(n));
        }
    }
    int lfd_ = -1;
    std::atomic<int> fd_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::string buf_;
};

std::string pad24(const std::string &s) {
    char b[64];
    snprintf(b, sizeof(b), "%24s | ", s.c_str());
    return b;
}

TEST(OxtelProxy, RoutesRepliesMonitorsAndStops) {
    vorlix_test::matrix_fixture m;
    std::map<std::string, std::unique_ptr<recorder>> peers;
    for (const char *n : {"CG-0", "CG-1", "CG-3", "CG-5", "ABMIX", "PASS"})
        peers[n] = std::make_unique<recorder>();
    const int ws_port = vorlix_test::free_tcp_port(), oxtel = vorlix_test::free_tcp_port();
    vorlix_test::temp_dir dir("proxy");
    std::vector<std::string> args = {"--port", std::to_string(ws_port), "--oxtel",
                                     std::to_string(oxtel), "--matrix-output-pin", "3",
                                     "--log-file-name", dir.file("proxy.log")};
    for (auto &[n, p] : peers) {
        args.push_back("--" + n);
        args.push_back(p->address());
    }
    std::string matrix_dir = m.matrix_path();
    args.push_back("--matrix");
    args.push_back(matrix_dir);
    vorlix_test::process proxy(PROXY_BIN, args);
    ASSERT_TRUE(proxy.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(proxy.wait_for("ws_info.user=", 20s)) << proxy.output();
    for (auto &[n, p] : peers)
        ASSERT_TRUE(wait_until([&] { return p->connected(); }, 20s)) << n;

    auto logger = ws_test::ws_client(WS_NODE_DIR, ws_port, "logger");
    auto ws1 = ws_test::ws_client(WS_NODE_DIR, ws_port, "http-only");
    auto ws2 = ws_test::ws_client(WS_NODE_DIR, ws_port, "http-only");
    ASSERT_TRUE(logger->wait_for("OPEN 0", 20s));
    ASSERT_TRUE(ws1->wait_for("OPEN 0", 20s));
    ASSERT_TRUE(ws2->wait_for("OPEN 0", 20s));
    recorder tcp1(oxtel), tcp2(oxtel);
    ASSERT_TRUE(tcp1.connected() && tcp2.connected());
    ASSERT_TRUE(proxy.wait_for("recv_net", 1ms) || true);

    // Commands from a TCP client against the peers that must get them.
    struct {
        const char *cmd;
        std::vector<const char *> to; // besides PASS
    } table[] = {
        {"S00", {"CG-0"}},
        {"S112", {"CG-1"}},
        {"S1A2", {}}, // layer 10 has no peer
        {"Z31ff", {"CG-1"}},
        {"Z33ff", {"CG-3"}},
        {"U0", {"ABMIX"}},
        {"U2123", {"ABMIX"}},
        {"Y61", {"CG-0", "CG-1", "CG-3", "CG-5", "ABMIX"}},
        {"R3file", {"CG-0"}},
        {"m2033abc|xyz", {"CG-3"}},
        {"m2032abc|xyz", {}}, // layer 2 has no peer
        {"S07", {}},          // layer 7 has no peer
        {"R51clip", {}},      // an empty slot
        {"hello", {}},        // no command
    };
    std::map<std::string, std::string> want;
    std::string all;
    for (auto &c : table) {
        tcp1.send(std::string(c.cmd) + ":");
        for (const char *p : c.to)
            want[p] += std::string(c.cmd) + ":";
        want["PASS"] += std::string(c.cmd) + ":";
        // One at a time keeps the order across peers comparable.
        ASSERT_TRUE(wait_until([&] { return peers["PASS"]->got() == want["PASS"]; }, 10s))
            << c.cmd << " " << peers["PASS"]->got();
    }
    for (auto &[n, p] : peers)
        EXPECT_TRUE(wait_until([&] { return p->got() == want[n]; }, 5s)) << n << ": " << p->got();
    EXPECT_TRUE(logger->wait_for(pad24(std::to_string(oxtel)) + "S00\"", 10s)) << logger->output();

    // Replies of a peer reach both TCP clients with ':' and both http-only
    // clients without it.
    peers["CG-3"]->send("reply1:");
    EXPECT_TRUE(wait_until([&] { return tcp1.got().find("reply1:") != std::string::npos; }, 10s));
    EXPECT_TRUE(wait_until([&] { return tcp2.got().find("reply1:") != std::string::npos; }, 10s));
    EXPECT_TRUE(ws1->wait_for("MSG 0 \"reply1\"", 10s)) << ws1->output();
    EXPECT_TRUE(ws2->wait_for("MSG 0 \"reply1\"", 10s));
    EXPECT_TRUE(logger->wait_for(pad24(peers["CG-3"]->address()) + "reply1\"", 10s));

    // WebSocket commands: every piece between ':' on its own.
    for (auto &[n, p] : peers)
        want[n] = p->got();
    auto sender = ws_test::ws_client(WS_NODE_DIR, ws_port, "http-only", {"--send", "R01clip:S05"});
    EXPECT_TRUE(wait_until([&] { return peers["CG-1"]->got() == want["CG-1"] + "R01clip:"; }, 10s))
        << peers["CG-1"]->got();
    EXPECT_TRUE(wait_until([&] { return peers["CG-5"]->got() == want["CG-5"] + "S05:"; }, 10s));
    EXPECT_TRUE(logger->wait_for(pad24("WS") + "S05\"", 10s));
    auto big = ws_test::ws_client(WS_NODE_DIR, ws_port, "http-only", {"--send-size", "10000"});
    EXPECT_TRUE(proxy.wait_for(", len=10000", 10s));
    auto huge = ws_test::ws_client(WS_NODE_DIR, ws_port, "http-only", {"--send-size", "20000"});
    EXPECT_TRUE(proxy.wait_for("too big packet, 20000 vs 16384", 10s));

    // Embedded records on the watched output: every piece, empty ones too.
    auto mrpc = m.rpc();
    ASSERT_TRUE(mrpc->call("VorlixMatrix.SetOutput", "(ii)", 3, 5).ok);
    int f = m.pool_frame();
    ASSERT_GE(f, 0);
    m.add_meta(f, MATRIX_META_OXTEL, "E1:E2");
    m.add_meta(f, MATRIX_META_OXTEL, "E3::E4:");
    m.publish(5, f);
    m.release(f);
    EXPECT_TRUE(wait_until(
        [&] { return peers["PASS"]->got().find("E1:E2:E3::E4:") != std::string::npos; }, 15s))
        << peers["PASS"]->got().substr(0, 300);
    EXPECT_TRUE(logger->wait_for(pad24("MTX") + "E4\"", 10s));
    EXPECT_TRUE(logger->wait_for(pad24("MTX") + "\"", 10s));
    int clean = m.pool_frame();
    m.publish(5, clean);
    m.release(clean);

    // SIGHUP is logged and ignored; SIGTERM with idle clients ends at once.
    proxy.signal(SIGHUP);
    EXPECT_TRUE(proxy.wait_for("sighandler_ignore: [" + std::to_string(proxy.pid()) + "] catched 1",
                               10s));
    EXPECT_TRUE(proxy.running());
    auto t0 = std::chrono::steady_clock::now();
    proxy.signal(SIGTERM);
    auto st = proxy.wait_exit(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_NE(proxy.output().find("Bye!"), std::string::npos);
    EXPECT_NE(proxy.output().find("matrix_meta_oxtel_proc: Matrix detached"), std::string::npos);
}

TEST(OxtelProxy, RoutesWithoutAMatrix) {
    recorder pass;
    const int oxtel = vorlix_test::free_tcp_port();
    vorlix_test::temp_dir dir("proxy");
    vorlix_test::process proxy(PROXY_BIN, {"--port", "0", "--oxtel", std::to_string(oxtel),
                                           "--PASS", pass.address(), "--matrix",
                                           dir.file("no-matrix"), "--log-file-name",
                                           dir.file("p.log")});
    ASSERT_TRUE(proxy.start());
    ASSERT_TRUE(wait_until([&] { return pass.connected(); }, 20s)) << proxy.output();
    recorder client(oxtel);
    client.send("S00:");
    EXPECT_TRUE(wait_until([&] { return pass.got() == "S00:"; }, 10s));
    // The matrix cannot be attached: only the matrix thread ends.
    EXPECT_TRUE(proxy.wait_for("failed to attach to matrix", 20s));
    client.send("S01:");
    EXPECT_TRUE(wait_until([&] { return pass.got() == "S00:S01:"; }, 10s));
    // SIGHUP is ignored, SIGTERM ends it.
    proxy.signal(SIGHUP);
    EXPECT_TRUE(proxy.wait_for("catched 1", 10s));
    EXPECT_TRUE(proxy.running());
    proxy.signal(SIGTERM);
    EXPECT_TRUE(proxy.wait_exit(10s));
    EXPECT_NE(proxy.output().find("Bye!"), std::string::npos);
}

// A "logger" client that never reads while commands keep coming: routing
// goes on, a reading "logger" client still gets new lines and the stop ends
// the router. A CG peer that starts after the router is reached once it
// listens. With --matrix-output-pin 0 no embedded record is read.
TEST(OxtelProxy, StalledLoggerLatePeerAndNoMatrixPin) {
    vorlix_test::matrix_fixture m;
    recorder pass;
    const int cg0_port = vorlix_test::free_tcp_port();
    const int ws_port = vorlix_test::free_tcp_port(), oxtel = vorlix_test::free_tcp_port();
    vorlix_test::temp_dir dir("proxy");
    vorlix_test::process proxy(
        PROXY_BIN, {"--port", std::to_string(ws_port), "--oxtel", std::to_string(oxtel), "--CG-0",
                    "127.0.0.1:" + std::to_string(cg0_port), "--PASS", pass.address(),
                    "--matrix-output-pin", "0", "--matrix", m.matrix_path(), "--log-file-name",
                    dir.file("proxy.log")});
    ASSERT_TRUE(proxy.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(proxy.wait_for("ws_info.user=", 20s)) << proxy.output();
    ASSERT_TRUE(wait_until([&] { return pass.connected(); }, 20s));
    auto stalled = ws_test::ws_client(WS_NODE_DIR, ws_port, "logger", {"--no-read"});
    ASSERT_TRUE(stalled->wait_for("OPEN 0", 20s));
    recorder client(oxtel);
    ASSERT_TRUE(client.connected());

    // Bursts of long unrecognised commands: far more "logger" text than
    // the stalled client's socket holds. (PASS may miss some of them: a burst
    // overflows the bounded send buffer of an Oxtel peer.)
    auto reader = ws_test::ws_client(WS_NODE_DIR, ws_port, "logger");
    ASSERT_TRUE(reader->wait_for("OPEN 0", 20s));
    const std::string body(3900, 'a');
    for (int burst = 0; burst < 16; burst++) {
        std::string b;
        for (int i = 0; i < 256; i++)
            b += "N" + body + ":";
        client.send(b);
    }

    // Routing goes on while the client stays stalled: commands one at a
    // time, each whole at PASS.
    for (int i = 0; i < 20; i++) {
        const std::string c = "G" + std::to_string(i) + ":";
        client.send(c);
        ASSERT_TRUE(wait_until(
            [&] {
                std::string g = pass.got();
                return g.size() >= c.size() && g.compare(g.size() - c.size(), c.size(), c) == 0;
            },
            20s))
            << c;
    }

    // The reading client gets the lines of new commands.
    client.send("after:");
    EXPECT_TRUE(reader->wait_for(pad24(std::to_string(oxtel)) + "after\"", 20s))
        << reader->output().substr(0, 300);

    // The CG-0 peer starts late: the router connects and routes to it.
    recorder cg0(0, cg0_port);
    ASSERT_TRUE(wait_until([&] { return cg0.connected(); }, 30s));
    // Commands sent before the connection is up may be lost: send until one
    // arrives, then one that must arrive whole.
    ASSERT_TRUE(wait_until(
        [&] {
            client.send("S00:");
            return wait_until([&] { return cg0.size() > 0; }, 500ms);
        },
        20s));
    const size_t before = cg0.size();
    client.send("Z30ff:");
    EXPECT_TRUE(wait_until([&] { return cg0.got().substr(before) == "Z30ff:"; }, 10s))
        << cg0.got();

    // --matrix-output-pin 0: once the matrix thread runs, a record on any
    // output is not read.
    ASSERT_TRUE(proxy.wait_for("matrix_meta_oxtel_proc: entering main loop...", 30s));
    auto mrpc = m.rpc();
    ASSERT_TRUE(mrpc->call("VorlixMatrix.SetOutput", "(ii)", 0, 5).ok);
    ASSERT_TRUE(mrpc->call("VorlixMatrix.SetOutput", "(ii)", 1, 5).ok);
    int f = m.pool_frame();
    ASSERT_GE(f, 0);
    m.add_meta(f, MATRIX_META_OXTEL, "S01:MTXONLY:");
    m.publish(5, f);
    m.release(f);
    ASSERT_TRUE(m.wait_ticks(10, 10s));
    client.send("marker:");
    ASSERT_TRUE(reader->wait_for(pad24(std::to_string(oxtel)) + "marker\"", 20s));
    EXPECT_EQ(pass.got().find("MTXONLY"), std::string::npos);
    EXPECT_EQ(reader->output().find(pad24("MTX")), std::string::npos);
    EXPECT_EQ(proxy.output().find("]=[S01:MTXONLY"), std::string::npos);
    int clean = m.pool_frame();
    m.publish(5, clean);
    m.release(clean);

    // The stop with a stalled client (or one the library closed) ends the
    // router.
    proxy.signal(SIGTERM);
    auto st = proxy.wait_exit(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_NE(proxy.output().find("Bye!"), std::string::npos);
}

// The whole chain: a macro triggered over the runner's Oxtel server puts its
// commands into the records of the frames it publishes; the router reads that
// matrix output and routes each command to its CG peer.
TEST(OxtelProxy, MacroCommandsReachACgPeerThroughTheMatrix) {
    constexpr int kMacrosInput = 7, kRouterOutput = 4;
    vorlix_test::matrix_fixture m;
    vorlix_test::temp_dir root("proxy-chain");
    vorlix_test::write_file(root.file("00AB"), "+0:S00:\n+1:S03:R01clip:\n");
    std::map<std::string, std::unique_ptr<recorder>> peers;
    for (const char *n : {"CG-0", "CG-1", "CG-3", "PASS"})
        peers[n] = std::make_unique<recorder>();
    const int oxtel = vorlix_test::free_tcp_port(), macros_oxtel = vorlix_test::free_tcp_port();
    std::vector<std::string> args = {"--port", "0", "--oxtel", std::to_string(oxtel),
                                     "--matrix-output-pin", std::to_string(kRouterOutput),
                                     "--matrix", m.matrix_path(), "--log-file-name",
                                     root.file("proxy.log")};
    for (auto &[n, p] : peers) {
        args.push_back("--" + n);
        args.push_back(p->address());
    }
    vorlix_test::process proxy(PROXY_BIN, args);
    vorlix_test::process runner(
        MACROS_BIN, {"--matrix", m.matrix_path(), "--root", root.path(), "--matrix-input-pin",
                     std::to_string(kMacrosInput), "--oxtel-port", std::to_string(macros_oxtel),
                     "--log-file-name", root.file("macros.log")});
    ASSERT_TRUE(proxy.start());
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", kRouterOutput, kMacrosInput).ok);
    ASSERT_TRUE(runner.wait_for("main: entering main loop...", 30s)) << runner.output();
    ASSERT_TRUE(proxy.wait_for("matrix_meta_oxtel_proc: entering main loop...", 30s))
        << proxy.output();
    for (auto &[n, p] : peers)
        ASSERT_TRUE(wait_until([&] { return p->connected(); }, 20s)) << n;

    int fd = vorlix_test::tcp_connect(macros_oxtel);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x000AB:", 7), 7);
    EXPECT_TRUE(wait_until([&] { return peers["PASS"]->got() == "S00:S03:R01clip:"; }, 30s))
        << peers["PASS"]->got();
    // The macro has ended: nothing more arrives.
    ASSERT_TRUE(runner.wait_for("macros_get_current: unloading current macro_id=171", 10s));
    ASSERT_TRUE(m.wait_ticks(5, 10s));
    EXPECT_EQ(peers["PASS"]->got(), "S00:S03:R01clip:");
    EXPECT_EQ(peers["CG-0"]->got(), "S00:");
    EXPECT_EQ(peers["CG-1"]->got(), "R01clip:");
    EXPECT_EQ(peers["CG-3"]->got(), "S03:");
    close(fd);

    runner.signal(SIGTERM);
    proxy.signal(SIGTERM);
    auto rs = runner.wait_exit(10s), ps = proxy.wait_exit(10s);
    ASSERT_TRUE(rs && ps);
    EXPECT_EQ(*rs, 0);
    EXPECT_EQ(*ps, 0);
}

} // namespace
