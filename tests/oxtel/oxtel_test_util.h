// Helpers of the Oxtel tests: log capture, endpoint ownership, raw loopback
// peers and listeners, waiting for a condition.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/oxtel/oxtel.h"
#include "common/runtime/logger.h"
#include "tests/support/proc/test_support.h"

namespace oxtel_test {

using namespace std::chrono_literals;

// Waits until cond holds or the limit passes; whether it held.
inline bool wait_until(const std::function<bool()> &cond,
                       std::chrono::milliseconds limit = 5000ms) {
    // The deadline uses the steady clock, so a change of the wall time cannot stretch or cut the
    // wait. cond is tested before the deadline, so it runs at least once even with a limit of
    // zero.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Sends the process log into a private file; text() stops the logger and
// returns everything written.
class log_capture {
  public:
    // The log is a fresh file in a private directory: the logger renames a
    // file that exists already, and the renamed copy would stay behind.
    explicit log_capture(int level = 20) : dir_("oxtel-log") {
        // path_ is a member, so the pointer given to logger_init stays valid until finish() has
        // run in the destructor.
        path_ = dir_.file("oxtel.log");
        logger_set_stderr(0);
        logger_set_level(level);
        logger_init(path_.c_str(), 86400);
    }
    ~log_capture() {
        // The logger must let go of its file before dir_ is destroyed, which happens after this
        // body. The logger calls take no handle, so the level and the stderr switch would
        // otherwise carry over into the next test.
        finish();
        logger_set_level(20);
        logger_set_stderr(1);
    }
    std::string text() {
        finish();
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Calls text(), so counting also ends the capture. The search resumes one byte after each hit,
    // so overlapping matches count: "aa" occurs twice in "aaa". An empty needle gives the log's
    // size plus one.
    size_t count(const std::string &needle) {
        const std::string all = text();
        size_t n = 0;
        for (size_t p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1))
            ++n;
        return n;
    }

  private:
    void finish() {
        // text(), count() and the destructor all come through here; done_ keeps logger_release to
        // a single call.
        if (!done_)
            logger_release();
        done_ = true;
    }
    vorlix_test::temp_dir dir_;
    std::string path_;
    bool done_ = false;
};

// Scoped lock for the endpoint's pthread mutex, which std::lock_guard cannot take because it has
// no lock() member. Copying is deleted because a copy would unlock the mutex a second time.
struct pthread_guard {
    explicit pthread_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~pthread_guard() { pthread_mutex_unlock(m_); }
    pthread_guard(const pthread_guard &) = delete;
    pthread_guard &operator=(const pthread_guard &) = delete;
    pthread_mutex_t *m_;
};

// One message handed to recv_cb.
struct received {
    int client;
    std::string text;
    int len;
    // Whether the byte just after the message was NUL. The copy in text always ends in one, so
    // this has to be noted while the callback's buffer is at hand.
    bool nul_terminated;
};

// An endpoint on the heap with its receive and connection records; stopped
// and released on destruction.
class endpoint {
  public:
    endpoint() : ep_(new oxtel_endpoint) {
        oxtel_net_init(ep_.get());
        // Set after oxtel_net_init, so nothing it writes can replace them, and before any run. The
        // static callbacks find their object through user.
        ep_->user = this;
        ep_->recv_cb = &endpoint::on_recv;
        ep_->conn_cb = &endpoint::on_conn;
    }
    ~endpoint() {
        // Stops the endpoint while m_, cv_ and the record vectors still exist, since the callbacks
        // write to them.
        oxtel_net_stop(ep_.get());
        oxtel_net_release(ep_.get());
    }
    oxtel_endpoint *get() { return ep_.get(); }
    oxtel_endpoint *operator->() { return ep_.get(); }

    // Runs a server on a free port; the port, or -1.
    int run_server() {
        ep_->type = OXTEL_TYPE_SERVER;
        snprintf(ep_->address, sizeof ep_->address, "0");
        if (oxtel_net_run(ep_.get()) != 0)
            return -1;
        sockaddr_in a{};
        socklen_t l = sizeof a;
        // The port was left to the system, so it is known only from the bound socket.
        getsockname(ep_->socket, reinterpret_cast<sockaddr *>(&a), &l);
        return ntohs(a.sin_port);
    }
    int run_client(const std::string &address) {
        ep_->type = OXTEL_TYPE_CLIENT;
        snprintf(ep_->address, sizeof ep_->address, "%s", address.c_str());
        return oxtel_net_run(ep_.get());
    }

    // Counts the slots whose fd is above zero; fds of 0, 7 and 9 give 2. The endpoint's own mutex
    // is held because its thread may change the slots meanwhile.
    int connected_slots() {
        pthread_guard g(&ep_->mutex);
        int n = 0;
        for (const oxtel_client &c : ep_->tcp.clients)
            n += c.fd > 0;
        return n;
    }
    bool client_connected() {
        pthread_guard g(&ep_->mutex);
        return ep_->socket != 0;
    }

    // Returns a copy, so a test can walk through it while the endpoint thread goes on adding
    // messages.
    std::vector<received> messages() {
        std::lock_guard<std::mutex> g(m_);
        return msgs_;
    }
    size_t message_count() {
        std::lock_guard<std::mutex> g(m_);
        return msgs_.size();
    }
    // n is the total since construction, not the number of new messages: with 2 recorded, waiting
    // for 3 needs one more. Messages that came before the call count, because the predicate is
    // tested first.
    bool wait_messages(size_t n, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return msgs_.size() >= n; });
    }
    std::vector<int> conn_events() {
        std::lock_guard<std::mutex> g(m_);
        return conns_;
    }
    // Counts events whatever their connected value; use conn_events() to tell them apart.
    bool wait_conn_events(size_t n, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, limit, [&] { return conns_.size() >= n; });
    }
    // Runs on the endpoint thread for every message before it is recorded.
    std::function<void(oxtel_endpoint *, int, const std::string &)> on_message;

  private:
    static int on_recv(oxtel_endpoint *ep, int client, void *user, char *text, int len) {
        auto *self = static_cast<endpoint *>(user);
        // Copies by length, so NUL bytes inside a message survive. Reading text[len] requires the
        // buffer to hold at least len + 1 bytes.
        received r{client, std::string(text, static_cast<size_t>(len)), len, text[len] == '\0'};
        // Runs without m_ held, so the hook may call messages() or message_count() without a
        // deadlock. Set the hook before the endpoint runs, as it is read here without a lock.
        if (self->on_message)
            self->on_message(ep, client, r.text);
        std::lock_guard<std::mutex> g(self->m_);
        self->msgs_.push_back(r);
        self->cv_.notify_all();
        return 0;
    }
    static void on_conn(oxtel_endpoint *, int connected, void *user) {
        auto *self = static_cast<endpoint *>(user);
        std::lock_guard<std::mutex> g(self->m_);
        self->conns_.push_back(connected);
        self->cv_.notify_all();
    }

    std::unique_ptr<oxtel_endpoint> ep_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<received> msgs_;
    std::vector<int> conns_;
};

// Sole owner of a descriptor, with -1 for none. Declaring the move operations removes the copies,
// so no two holders close the same descriptor.
class fd_holder {
  public:
    explicit fd_holder(int fd = -1) : fd_(fd) {}
    ~fd_holder() { reset(); }
    fd_holder(fd_holder &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    fd_holder &operator=(fd_holder &&o) noexcept {
        // Without this test a self-move would close the descriptor and leave -1.
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    void reset(int fd = -1) {
        // Descriptor 0 is valid and gets closed too. The old one is closed before the new one is
        // stored, so fd must not be the one already held.
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Address and port are put in network byte order. Port 0 makes bind choose a free port. The cast
// keeps 16 bits, so port must lie within 0 to 65535.
inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A plain TCP peer on loopback.
class raw_peer {
  public:
    raw_peer() = default;
    explicit raw_peer(int port) { connect_to(port); }
    // Takes ownership of an open descriptor; the unused bool only sets this apart from the
    // constructor that takes a port.
    explicit raw_peer(int fd, bool) : fd_(fd) {}
    bool connect_to(int port) {
        // Drops an earlier connection first, so a peer can connect again. After a failed connect
        // the socket stays open, so go by the result and not by fd().
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in a = loopback(port);
        return connect(fd_.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    }
    bool send_text(const std::string &s) {
        size_t off = 0;
        while (off < s.size()) {
            // A send may take only part of the text: if 6 of 10 bytes go out, the next round sends
            // the other 4. MSG_NOSIGNAL turns a closed connection into an error instead of a
            // SIGPIPE that would end the test program.
            const ssize_t n = ::send(fd_.get(), s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until want bytes arrived, the stream ended or the limit passed.
    std::string recv_bytes(size_t want, std::chrono::milliseconds limit = 5000ms) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (out.size() < want) {
            // Worked out anew each round, so the limit covers the whole call and not each read.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[8192];
            // Never takes more than is still wanted, so later bytes stay in the socket for the
            // next call. For 10000 bytes the first read takes at most 8192.
            const ssize_t n = ::recv(fd_.get(), buf, std::min(sizeof buf, want - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Whether the other side closed the stream within the limit.
    bool sees_eof(std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_.get(), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
            // Data before the end is read and dropped. A receive error, such as a reset
            // connection, counts as closed as well.
            if (n <= 0)
                return true;
        }
    }
    // Whether nothing arrives within the period.
    bool quiet_for(std::chrono::milliseconds period) {
        pollfd p{fd_.get(), POLLIN, 0};
        // A closed stream also makes the socket readable, so it is not quiet; neither is one with
        // unread bytes from earlier.
        return poll(&p, 1, static_cast<int>(period.count())) == 0;
    }
    void close_now() { fd_.reset(); }
    // Closes with a reset instead of an orderly end.
    void reset_now() {
        // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
        // It has to be set before the descriptor is closed.
        linger l{1, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        fd_.reset();
    }
    int fd() const { return fd_.get(); }

  private:
    fd_holder fd_;
};

// A plain TCP listener on a free loopback port.
class raw_listener {
  public:
    // With listen_now false the port is bound but connections are refused until start(), so a test
    // can hand out the address of a server that comes up later.
    explicit raw_listener(int backlog = 16, bool listen_now = true) : backlog_(backlog) {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = loopback(0);
        bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
        if (listen_now)
            start();
    }
    void start() { listen(fd_.get(), backlog_); }
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Accepts one connection within the limit; an empty peer on time-out.
    raw_peer accept_peer(std::chrono::milliseconds limit = 5000ms) {
        // Polling first keeps accept4 from blocking without end when nobody connects.
        pollfd p{fd_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
            return raw_peer();
        return raw_peer(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC), true);
    }

  private:
    fd_holder fd_;
    int backlog_;
    int port_ = 0;
};

} // namespace oxtel_test
