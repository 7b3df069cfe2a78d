/*
 * Gives the web tests a blocking loopback client, a fixture that runs one server per test, and
 * parsers for what comes back. Every read goes through recv_for, which appends to the caller's
 * buffer until a deadline; recv_until and recv_until_close repeat it with their own end
 * conditions, and get builds on recv_until. The fixture's stop counter is shared with the server's
 * thread, so the thread must be joined before the fixture goes away. The parsers work on plain
 * strings and need no connection.
 */
#include "tests/web/web_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/runtime/logger.h"
#include "tests/support/proc/test_support.h"

namespace web_test {

// The echo is switched off before the logger starts, so not even its first line reaches standard
// error.
void quiet_logger::SetUp() {
    logger_set_stderr(0);
    logger_init("", 86400);
}
void quiet_logger::TearDown() {
    logger_release();
}

// Errors are not reported here: a failed socket or connect leaves fd_ at -1, which ok() shows.
tcp_conn::tcp_conn(int port, int rcvbuf) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    // Set before connect, because TCP settles the scaling of its receive window during the
    // handshake.
    if (rcvbuf > 0)
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        close_now();
}

tcp_conn::~tcp_conn() {
    close_now();
}

// May be called repeatedly. Resetting fd_ keeps the destructor from closing a number that
// meanwhile belongs to another file.
void tcp_conn::close_now() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool tcp_conn::send_all(const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return where SIGPIPE would end the test program.
        ssize_t w = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        off += size_t(w);
    }
    return true;
}

// want counts all bytes in buf, including those from earlier calls. True only means that the peer
// has not closed, so it is returned on a timeout as well, and callers check buf to see whether
// enough arrived.
bool tcp_conn::recv_for(std::string &buf, int timeout_ms, size_t want) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char tmp[65536];
    for (;;) {
        if (want && buf.size() >= want)
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return true;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        // A timeout or an interrupted poll goes back to the top, where the clock decides whether
        // to go on.
        if (r <= 0)
            continue;
        ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            // A reset counts as closed, as when the server drops a connection with unread input.
            return false;
        }
        buf.append(tmp, size_t(n));
    }
}

bool tcp_conn::recv_until_close(std::string &buf, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        // Without want, recv_for returns false only when the connection has ended, so its result
        // is inverted here. The wait is at least 1 ms because with 0 it would return without
        // reading.
        if (!recv_for(buf, int(left > 0 ? left : 1)))
            return true;
    }
    return false;
}

// Must run before get or any use of srv_. The thread keeps a pointer to stop_, which is why
// TearDown joins it while the fixture still exists.
void server_test::start(web_server_conf conf) {
    port_ = vorlix_test::free_tcp_port();
    conf.port = port_;
    conf.stop = &stop_;
    ASSERT_EQ(web_init(&srv_, &conf), 0);
    ASSERT_EQ(web_start(srv_), 0);
}

void server_test::TearDown() {
    // The signal comes before the join so that the thread ends through its stop counter, and the
    // release comes last because the thread uses the server until it is joined. srv_ is null when
    // a test never got as far as web_init.
    __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
    if (srv_) {
        web_join(srv_);
        web_release(&srv_);
    }
}

// want includes the header's bytes. On a timeout or a close the text received so far is returned,
// and the caller's comparison shows what is missing.
std::string server_test::get(tcp_conn &c, const std::string &path, size_t want) {
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c.send_all("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::string buf;
    c.recv_until(
        buf,
        [want](const std::string &b) {
            return want ? b.size() >= want : b.find("\r\n\r\n") != std::string::npos;
        },
        10000);
    return buf;
}

bool tcp_conn::recv_until(std::string &buf, const std::function<bool(const std::string &)> &done,
                          int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(buf)) {
        // Reads in slices of 50 ms so that done is asked often. It is asked once more after a
        // close, since the last bytes may have satisfied it. buf can hold more than done required.
        if (std::chrono::steady_clock::now() >= end || !recv_for(buf, 50))
            return done(buf);
    }
    return true;
}

// For "A\r\n\r\nB" the empty line is found at 1, head becomes the first 5 characters and body is
// "B". Without an empty line everything stays in head.
http_reply split_reply(const std::string &raw) {
    http_reply r;
    size_t p = raw.find("\r\n\r\n");
    if (p == std::string::npos) {
        r.head = raw;
        return r;
    }
    r.head = raw.substr(0, p + 4);
    r.body = raw.substr(p + 4);
    r.complete = true;
    return r;
}

std::string header_value(const std::string &head, const std::string &name) {
    size_t pos = 0;
    while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos)
            e = head.size();
        std::string line = head.substr(pos, e - pos);
        // The name is compared with its case, and the colon must follow at once, so "Content" does
        // not match "Content-Length: 3". A line that ends at its colon is passed over. The first
        // match wins.
        if (line.size() > name.size() + 1 && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ')
                v++;
            return line.substr(v);
        }
        pos = e + 2;
    }
    return "";
}

// Meant for a growing stream: a part that has not fully arrived ends the loop without setting bad,
// and consumed stops after the last complete part, so a caller can drop that many bytes and
// continue with the rest.
std::vector<mjpeg_part> parse_multipart(const std::string &body, const std::string &boundary,
                                        size_t &consumed, bool &bad) {
    std::vector<mjpeg_part> parts;
    consumed = 0;
    bad = false;
    const std::string divider = "--" + boundary + "\r\n";
    size_t pos = 0;
    for (;;) {
        // pos never exceeds the body's size, because it only moves past data found to be complete,
        // so this subtraction cannot wrap.
        if (body.size() - pos < divider.size())
            break;
        if (body.compare(pos, divider.size(), divider) != 0) {
            bad = true;
            break;
        }
        size_t he = body.find("\r\n\r\n", pos);
        if (he == std::string::npos)
            break;
        mjpeg_part part;
        part.head = body.substr(pos + divider.size(), he + 4 - pos - divider.size());
        std::string cl = header_value(part.head, "Content-Length");
        if (cl.empty()) {
            bad = true;
            break;
        }
        // With boundary "b" and the single line "Content-Length: 3", the divider takes 5 bytes and
        // the empty line is found at 22. The data then starts at 26, and consumed becomes 29.
        size_t len = size_t(strtoul(cl.c_str(), nullptr, 10));
        size_t ds = he + 4;
        if (body.size() < ds + len)
            break;
        part.data = body.substr(ds, len);
        parts.push_back(std::move(part));
        // The next divider has to start right behind the data; even a CRLF between the two sets
        // bad on the next round.
        pos = ds + len;
        consumed = pos;
    }
    return parts;
}

} // namespace web_test
