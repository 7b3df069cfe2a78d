// Commands per second through the real VorlixOxtelProxy: one TCP client
// sends "S00:" commands to the router's Oxtel server, which routes each to a
// CG-0 peer and to PASS; at most 256 commands are in flight (sent and not yet
// received by both peers), which stays inside the router's send buffers, so
// nothing may be lost. Measured without and with a "logger" WebSocket client,
// against a plain loopback echo (a server answering every message with its
// own send) driven by the same client, window and messages.
// Usage: oxtel_proxy_bench [COMMANDS]   (default 100000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/proc/test_support.h"
#include "tests/ws/ws_client.h"

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kWindow = 256;
const std::string kCommand = "S00:";

// Commands seen by the readers; the sender waits on it when the window is full.
struct progress {
    std::mutex mu;
    std::condition_variable cv;
    void notify() {
        std::lock_guard<std::mutex> l(mu);
        cv.notify_all();
    }
};

// Counts the ':'-terminated messages arriving on fd until stop; with echo
// set, sends each whole message straight back (the echo server).
void read_loop(int fd, std::atomic<uint64_t> *count, std::atomic<bool> *stop, progress *p,
               bool echo) {
    char buf[65536];
    while (!*stop) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 50) <= 0)
            continue;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        uint64_t k = 0;
        for (ssize_t i = 0; i < n; i++)
            k += buf[i] == ':';
        if (echo) {
            // Every whole message with its own send; a partial one waits for
            // the next read.
            static thread_local std::string rest;
            rest.append(buf, size_t(n));
            size_t a = 0;
            for (size_t c; (c = rest.find(':', a)) != std::string::npos; a = c + 1)
                ::send(fd, rest.data() + a, c + 1 - a, MSG_NOSIGNAL);
            rest.erase(0, a);
        }
        if (k) {
            *count += k;
            p->notify();
        }
    }
}

int listen_on(int port) {
    int fd = vorlix_test::tcp_listen_loopback(port);
    if (fd < 0) {
        perror("listen");
        exit(1);
    }
    return fd;
}

int accept_within(int lfd, std::chrono::milliseconds timeout) {
    pollfd pf{lfd, POLLIN, 0};
    if (poll(&pf, 1, int(timeout.count())) <= 0)
        return -1;
    int fd = accept(lfd, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Sends n commands on fd with at most kWindow unacknowledged; acked()
// returns the commands received at the far end(s). The commands per second.
double drive(int fd, uint64_t n, const std::function<uint64_t()> &acked, progress *p) {
    const uint64_t base = acked();
    uint64_t sent = 0;
    std::string batch;
    const auto t0 = std::chrono::steady_clock::now();
    while (acked() - base < n) {
        uint64_t room = kWindow - (sent - (acked() - base));
        if (room > n - sent)
            room = n - sent;
        if (room > 0) {
            batch.clear();
            for (uint64_t i = 0; i < room; i++)
                batch += kCommand;
            if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != ssize_t(batch.size())) {
                fprintf(stderr, "send failed\n");
                exit(1);
            }
            sent += room;
            continue;
        }
        std::unique_lock<std::mutex> l(p->mu);
        p->cv.wait_for(l, 100ms, [&] { return sent - (acked() - base) < kWindow; });
        if (std::chrono::steady_clock::now() - t0 > 20s) {
            fprintf(stderr, "stalled: %llu of %llu received (%llu sent)\n",
                    (unsigned long long)(acked() - base), (unsigned long long)n,
                    (unsigned long long)sent);
            exit(1);
        }
    }
    return double(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main(int argc, char **argv) {
    const uint64_t n = argc > 1 ? strtoull(argv[1], nullptr, 10) : 100000;
    progress prog;

    // The echo reference.
    double echo_rate = 0;
    {
        const int port = vorlix_test::free_tcp_port();
        int lfd = listen_on(port);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> served{0}, back{0};
        std::thread server([&] {
            int fd = accept_within(lfd, 10s);
            if (fd >= 0) {
                read_loop(fd, &served, &stop, &prog, true);
                close(fd);
            }
        });
        int fd = vorlix_test::tcp_connect(port);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        std::thread reader([&] { read_loop(fd, &back, &stop, &prog, false); });
        echo_rate = drive(fd, n, [&] { return back.load(); }, &prog);
        stop = true;
        reader.join();
        server.join();
        close(fd);
        close(lfd);
    }

    // The router between the client and its two peers.
    const int cg0_port = vorlix_test::free_tcp_port(), pass_port = vorlix_test::free_tcp_port();
    const int oxtel = vorlix_test::free_tcp_port(), ws_port = vorlix_test::free_tcp_port();
    int cg0_l = listen_on(cg0_port), pass_l = listen_on(pass_port);
    vorlix_test::temp_dir dir("oxtel-bench");
    vorlix_test::process proxy(
        PROXY_BIN, {"--port", std::to_string(ws_port), "--oxtel", std::to_string(oxtel), "--CG-0",
                    "127.0.0.1:" + std::to_string(cg0_port), "--PASS",
                    "127.0.0.1:" + std::to_string(pass_port), "--matrix", dir.file("no-matrix"),
                    "--log-file-name", dir.file("proxy.log")});
    if (!proxy.start()) {
        fprintf(stderr, "cannot start %s\n", PROXY_BIN);
        return 1;
    }
    int cg0 = accept_within(cg0_l, 30s), pass = accept_within(pass_l, 30s);
    int fd = vorlix_test::tcp_connect(oxtel, 30s);
    if (cg0 < 0 || pass < 0 || fd < 0) {
        fprintf(stderr, "the router did not connect:\n%s\n", proxy.output().c_str());
        return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> at_cg0{0}, at_pass{0};
    std::thread r1([&] { read_loop(cg0, &at_cg0, &stop, &prog, false); });
    std::thread r2([&] { read_loop(pass, &at_pass, &stop, &prog, false); });
    auto both = [&] { return std::min(at_cg0.load(), at_pass.load()); };

    const double plain = drive(fd, n, both, &prog);
    const uint64_t after_plain = both();
    auto logger = ws_test::ws_client(WS_NODE_DIR, ws_port, "logger");
    if (!logger->wait_for("OPEN 0", 30s)) {
        fprintf(stderr, "the logger client did not connect:\n%s\n", logger->output().c_str());
        return 1;
    }
    const double logged = drive(fd, n, both, &prog);
    const bool whole = at_cg0 == 2 * n && at_pass == 2 * n && after_plain == n;
    stop = true;
    r1.join();
    r2.join();
    logger->stop();
    proxy.signal(SIGTERM);
    proxy.wait_exit(10s);
    for (int f : {fd, cg0, pass, cg0_l, pass_l})
        close(f);

    printf("commands: %llu per run, window %llu, message \"%s\"\n", (unsigned long long)n,
           (unsigned long long)kWindow, kCommand.c_str());
    printf("loopback echo:                    %10.0f commands/s\n", echo_rate);
    printf("router to CG-0 and PASS:          %10.0f commands/s = %.2f x the echo\n", plain,
           plain / echo_rate);
    printf("router with a \"logger\" client:    %10.0f commands/s = %.2f x the echo\n", logged,
           logged / echo_rate);
    printf("received: CG-0 %llu, PASS %llu of %llu sent: %s\n", (unsigned long long)at_cg0.load(),
           (unsigned long long)at_pass.load(), (unsigned long long)(2 * n),
           whole ? "nothing lost" : "LOST COMMANDS");
    printf("target: at least 0.25 x the echo: %s\n",
           whole && plain >= echo_rate / 4 && logged >= echo_rate / 4 ? "met" : "NOT met");
    return whole ? 0 : 1;
}
