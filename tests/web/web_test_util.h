// Raw loopback TCP client and HTTP response helpers for the web tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io/web/web_server.h"

namespace web_test {

// The process's logger for tests that do not look at it: no file, no echo.
struct quiet_logger : ::testing::Environment {
    void SetUp() override;
    void TearDown() override;
};

// One client connection to 127.0.0.1:port; closed on destruction.
class tcp_conn {
  public:
    explicit tcp_conn(int port, int rcvbuf = 0);
    ~tcp_conn();
    tcp_conn(const tcp_conn &) = delete;
    tcp_conn &operator=(const tcp_conn &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send_all(const std::string &s);
    // Appends what arrives within timeout_ms to buf (stops early after `want`
    // bytes in buf when want > 0); returns false once the peer closed or reset.
    bool recv_for(std::string &buf, int timeout_ms, size_t want = 0);
    // Reads until the peer closes or the timeout passes; true when it closed.
    bool recv_until_close(std::string &buf, int timeout_ms);
    // Reads until done(buf) holds; false when the peer closed or the timeout
    // passed first.
    bool recv_until(std::string &buf, const std::function<bool(const std::string &)> &done,
                    int timeout_ms);
    void close_now();

  private:
    int fd_ = -1;
};

// A web_server on a free loopback port with the fixture's stop counter;
// stopped, joined and released after each test.
class server_test : public ::testing::Test {
  protected:
    // Starts the server with conf, whose port and stop counter are replaced.
    void start(web_server_conf conf);
    void TearDown() override;
    // Sends a GET of path on c and returns what arrived once `want` bytes
    // are there, or with want 0 once a header with its empty line is there
    // (at most 10 s).
    std::string get(tcp_conn &c, const std::string &path, size_t want = 0);

    int32_t stop_ = 0;
    int port_ = 0;
    web_server *srv_ = nullptr;
};

// Response header (up to and including the empty line) and the rest.
struct http_reply {
    std::string head;
    std::string body;
    bool complete = false; // an empty line was found
};
http_reply split_reply(const std::string &raw);

// Value of a header line "Name: value" in a block of CRLF lines; "" when absent.
std::string header_value(const std::string &head, const std::string &name);

// One part of a multipart/x-mixed-replace stream.
struct mjpeg_part {
    std::string head; // lines up to the empty line
    std::string data; // Content-Length bytes
};
// Parses complete parts from a stream body that starts with "--boundary";
// returns the parts, sets consumed to the bytes used. A part whose length line
// is missing or whose data does not follow the boundary rule sets bad.
std::vector<mjpeg_part> parse_multipart(const std::string &body, const std::string &boundary,
                                        size_t &consumed, bool &bad);

} // namespace web_test
