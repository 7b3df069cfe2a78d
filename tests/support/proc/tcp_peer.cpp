/*
 * Connects to a loopback port, sends text and detects the server's close. The constructor retries
 * until the server accepts or the time-out passes and leaves the outcome in ok_, which send()
 * checks before using the socket. One descriptor is kept for the object's life and closed by the
 * destructor.
 */
#include "tests/support/proc/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "tests/support/proc/test_support.h"

namespace vorlix_test {

tcp_peer::tcp_peer(int port, std::chrono::milliseconds timeout) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = wait_until(
        [&] {
            if (fd_ < 0)
                fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                return true;
            // A refused socket cannot be connected again.
            ::close(fd_);
            fd_ = -1;
            return false;
        },
        timeout);
    if (ok_) {
        // Turns off Nagle's algorithm, so short messages leave at once instead of waiting for
        // earlier data to be acknowledged.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
}

tcp_peer::~tcp_peer() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool tcp_peer::send(const std::string &s) const {
    size_t done = 0;
    // A send may take only part of the text; done marks where the next one continues.
    while (ok_ && done < s.size()) {
        const ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return ok_;
}

bool tcp_peer::closed_by_peer(std::chrono::milliseconds timeout) const {
    return wait_until(
        [&] {
            char c;
            // Does not block, and takes one waiting byte per poll, which is dropped.
            const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
            // Zero is an orderly close; errors such as a reset count as closed too, while "no data
            // yet" and an interrupt keep polling.
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        },
        timeout);
}

} // namespace vorlix_test
