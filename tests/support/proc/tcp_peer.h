// A TCP client of a loopback port for tests that drive a program's TCP
// side (Oxtel peers, position feeds): connects (retrying while the server
// comes up), sends text, notices when the server closes the connection.
#pragma once

#include <chrono>
#include <string>

namespace vorlix_test {

class tcp_peer {
  public:
    // Tries to connect for up to `timeout`.
    explicit tcp_peer(int port, std::chrono::milliseconds timeout = std::chrono::seconds(15));
    ~tcp_peer();
    tcp_peer(const tcp_peer &) = delete;
    tcp_peer &operator=(const tcp_peer &) = delete;
    bool ok() const { return ok_; }
    // Sends all of s; false on failure.
    bool send(const std::string &s) const;
    // True once the other side has closed the connection.
    bool closed_by_peer(std::chrono::milliseconds timeout) const;

  private:
    int fd_ = -1;
    bool ok_ = false;
};

} // namespace vorlix_test
