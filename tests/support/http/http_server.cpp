/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, which reads a
 * single request, records it, calls the handler and writes the answer before closing. One mutex
 * guards the connection list, the recorded requests, the gate names and the stop flag. The
 * destructor sets the flag, shuts the open sockets so that blocked workers return, and wakes the
 * acceptor through a pipe. It joins the acceptor before the workers, because the acceptor is what
 * adds workers.
 */
#include "http_server.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "tests/support/proc/test_support.h"

namespace vorlix_test {

std::string http_request::header(const std::string &name) const {
    for (const auto &h : headers)
        if (!strcasecmp(h.first.c_str(), name.c_str()))
            return h.second;
    return "";
}

bool http_request::has_header(const std::string &name) const {
    for (const auto &h : headers)
        if (!strcasecmp(h.first.c_str(), name.c_str()))
            return true;
    return false;
}

namespace {

// send may accept only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a write to a closed connection into an error return instead of a SIGPIPE that could end
// the test process.
bool send_all(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Reads more bytes into buf; false at the end of the stream or on error.
bool read_more(int fd, std::string &buf) {
    char tmp[16384];
    ssize_t r = recv(fd, tmp, sizeof(tmp), 0);
    if (r <= 0)
        return false;
    buf.append(tmp, (size_t)r);
    return true;
}

// Asks without blocking or consuming: the zero poll timeout returns at once and MSG_PEEK leaves
// any bytes queued. A peer that has closed only its sending side counts as gone too.
bool peer_gone(int fd) {
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace

http_server::http_server(handler h) : handler_(std::move(h)) {
    // A port reported free may be taken before the listen, so a new one is tried up to 20 times.
    for (int tries = 0; tries < 20 && listen_fd_ < 0; tries++) {
        port_ = free_tcp_port();
        listen_fd_ = tcp_listen_loopback(port_, 64);
    }
    if (listen_fd_ < 0 || pipe(wake_) != 0)
        return;
    acceptor_ = std::thread([this] { accept_loop(); });
}

http_server::~http_server() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        stopping_ = true;
        for (int fd : conns_)
            shutdown(fd, SHUT_RDWR);
    }
    cond_.notify_all();
    if (wake_[1] >= 0 && write(wake_[1], "x", 1) < 0) {
    }
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto &t : workers_)
        t.join();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    for (int fd : wake_)
        if (fd >= 0)
            close(fd);
}

std::string http_server::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<http_request> http_server::requests() const {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

bool http_server::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mutex_);
    return cond_.wait_for(g, timeout, [&] { return requests_.size() >= n; });
}

bool http_server::wait_at_gate(const std::string &gate, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(mutex_);
    return cond_.wait_for(g, timeout, [&] {
        return std::find(waiting_.begin(), waiting_.end(), gate) != waiting_.end();
    });
}

void http_server::open_gate(const std::string &gate) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        open_.push_back(gate);
    }
    cond_.notify_all();
}

int http_server::gate_peers_gone() const {
    std::lock_guard<std::mutex> g(mutex_);
    return gone_;
}

void http_server::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents)
            return;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> g(mutex_);
        // A connection accepted after the destructor's shutdown loop has run is closed here, as
        // nothing would unblock its worker later.
        if (stopping_) {
            close(fd);
            return;
        }
        conns_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void http_server::serve(int fd) {
    std::string buf;
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!read_more(fd, buf))
            goto done;
    {
        http_request req;
        // Keeps the CRLF of the last header line, so the loop below finds an end for every line;
        // with no headers it has nothing to visit.
        std::string head = buf.substr(0, end + 2);
        buf.erase(0, end + 4);
        size_t eol = head.find("\r\n");
        std::string line = head.substr(0, eol);
        // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, so the target is the 4 characters
        // from index 4.
        size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        req.method = line.substr(0, sp1);
        req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        for (size_t pos = eol + 2; pos < head.size();) {
            size_t e = head.find("\r\n", pos);
            std::string h = head.substr(pos, e - pos);
            size_t colon = h.find(':');
            if (colon != std::string::npos) {
                size_t v = h.find_first_not_of(' ', colon + 1);
                req.headers.emplace_back(h.substr(0, colon),
                                         v == std::string::npos ? "" : h.substr(v));
            }
            pos = e + 2;
        }
        if (!strcasecmp(req.header("Expect").c_str(), "100-continue"))
            send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
        if (!strcasecmp(req.header("Transfer-Encoding").c_str(), "chunked")) {
            for (;;) {
                size_t e;
                while ((e = buf.find("\r\n")) == std::string::npos)
                    if (!read_more(fd, buf))
                        goto done;
                size_t n = strtoul(buf.substr(0, e).c_str(), nullptr, 16);
                // For "5\r\nhello\r\n", e is 1 and n is 5, so 10 bytes must be there: size line,
                // data and closing CRLF. A zero-size chunk ends the body.
                while (buf.size() < e + 2 + n + 2)
                    if (!read_more(fd, buf))
                        goto done;
                req.body += buf.substr(e + 2, n);
                buf.erase(0, e + 2 + n + 2);
                if (n == 0)
                    break;
            }
        } else if (req.has_header("Content-Length")) {
            size_t n = strtoul(req.header("Content-Length").c_str(), nullptr, 10);
            while (buf.size() < n)
                if (!read_more(fd, buf))
                    goto done;
            req.body = buf.substr(0, n);
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            requests_.push_back(req);
        }
        cond_.notify_all();

        // Runs without the mutex and possibly on several connections at once, so the handler must
        // guard its own shared state.
        http_response res = handler_(req);
        std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + res.reason + "\r\n";
        bool has_length = false;
        for (const auto &h : res.headers) {
            out += h.first + ": " + h.second + "\r\n";
            has_length |= !strcasecmp(h.first.c_str(), "Content-Length") ||
                          !strcasecmp(h.first.c_str(), "Transfer-Encoding");
        }
        // Counts body_head and the full body even when drop_after cuts it: 10 and 90 bytes
        // announce 100. Answers 204 and 304 carry no body, so they get no length.
        if (!has_length && res.status != 204 && res.status != 304)
            out += "Content-Length: " + std::to_string(res.body_head.size() + res.body.size()) +
                   "\r\n";
        out += "Connection: close\r\n\r\n";
        if (!send_all(fd, out.data(), out.size()) ||
            !send_all(fd, res.body_head.data(), res.body_head.size()))
            goto done;
        if (!res.gate.empty()) {
            std::unique_lock<std::mutex> g(mutex_);
            // Names stay in waiting_ and open_ for good, so a gate once opened lets later
            // responses through at once.
            waiting_.push_back(res.gate);
            cond_.notify_all();
            // stopping_ is tested first, so the destructor's own shutdown of the socket is not
            // counted in gone_.
            while (!stopping_ && std::find(open_.begin(), open_.end(), res.gate) == open_.end()) {
                if (peer_gone(fd)) {
                    gone_++;
                    cond_.notify_all();
                    goto done;
                }
                // A peer going away notifies nobody, hence the recheck every 20 ms.
                cond_.wait_for(g, std::chrono::milliseconds(20));
            }
        }
        size_t n = res.drop_after >= 0 ? std::min(res.body.size(), (size_t)res.drop_after)
                                       : res.body.size();
        send_all(fd, res.body.data(), n);
    }
done:
    shutdown(fd, SHUT_RDWR);
    std::lock_guard<std::mutex> g(mutex_);
    // Removed and closed under one lock, so the destructor cannot shut down a descriptor number
    // that has since been reused.
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
    close(fd);
}

} // namespace vorlix_test
