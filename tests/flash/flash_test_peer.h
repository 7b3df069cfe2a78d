// A loopback TCP peer for the socket tests: it accepts one connection and
// handles it one way (echo what comes, read then close, read then reset,
// or stay silent until the other side closes).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "tests/support/proc/test_support.h"

namespace flash_test {

enum class peer { echo, close, reset, silent };

class listener {
  public:
    explicit listener(peer how, bool read_first = false) : port_(vorlix_test::free_tcp_port()) {
        fd_ = vorlix_test::tcp_listen_loopback(port_);
        thread_ = std::thread([this, how, read_first] {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[256];
            if (how == peer::echo) {
                const ssize_t n = read(c, buf, sizeof(buf));
                if (n > 0)
                    (void)!write(c, buf, size_t(n));
            } else if (how == peer::silent) {
                (void)!read(c, buf, sizeof(buf)); // until the other side closes
            } else if (read_first) {
                (void)!read(c, buf, sizeof(buf));
            }
            if (how == peer::reset) {
                struct linger lg = {1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            }
            close(c);
        });
    }
    ~listener() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;
    int port() const { return port_; }

  private:
    int port_;
    int fd_;
    std::thread thread_;
};

} // namespace flash_test
