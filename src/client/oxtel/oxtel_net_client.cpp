/*
 * Runs the connecting side of an endpoint on its own thread: it parses host and port, resolves the
 * name once, then loops over connect, serve and reconnect until a stop is asked for. Input and
 * output pass through the buffers of client slot 0, while the live descriptor is kept in
 * ep->socket. The endpoint mutex guards these fields, and each poll also watches the wake pipe, so
 * a byte there ends the wait early. The connection callback runs on this thread, with 1 before a
 * connection is served and 0 before its socket is closed.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/oxtel/oxtel_net_priv.h"

using namespace oxtel_net;

namespace {

const char *const kFunc = "oxtel_net_client_proc";
// Attempts to connect, and reconnects after a connection that ended early,
// at most once per this period.
constexpr int kRetryMs = 1000;

// Connects the non-blocking socket fd, watching the stop flag once per poll
// period; 0, the connect errno, or -1 when a stop was asked for.
int connect_or_exit(oxtel_endpoint *ep, int fd, const sockaddr_in &addr) {
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return 0;
    // A non-blocking connect normally reports EINPROGRESS, and after EINTR the attempt carries on
    // in the background too, so both are finished by the poll below.
    if (errno != EINPROGRESS && errno != EINTR)
        return errno;
    while (!exit_requested(ep)) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {ep->wake[0], POLLIN, 0}};
        const int r = poll(p, 2, OXTEL_POLL_MS);
        if (r < 0 && errno != EINTR)
            return errno;
        if (r <= 0)
            continue;
        if (p[1].revents & POLLIN)
            drain_wake(ep);
        // Success shows as POLLOUT and failure as POLLERR or POLLHUP, so the event alone decides
        // nothing. SO_ERROR does: 0 means connected, ECONNREFUSED that the peer turned the
        // connection down.
        if (p[0].revents != 0) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                return errno;
            return err;
        }
    }
    // Errno values are positive, so -1 cannot be mistaken for a connect error.
    return -1;
}

// Serves one connection until it fails or a stop is asked for.
void serve_connection(oxtel_endpoint *ep, int fd, const char *host, int port) {
    // Slot 0 lends only its buffers and discard flag here; the descriptor comes in as fd.
    oxtel_client *c = &ep->tcp.clients[0];
    while (!exit_requested(ep)) {
        pthread_mutex_lock(&ep->mutex);
        const int queued = c->write.size;
        pthread_mutex_unlock(&ep->mutex);
        OXTEL_LOG(OXTEL_LOG_TRACE, kFunc, "%s:%d ctx->tcp.clients[0].write.size=%d", host, port,
                  queued);
        // Writability is asked for only while output is queued. An idle socket is nearly always
        // writable, so asking for it every time would make poll return at once and spin.
        pollfd p[2] = {{fd, static_cast<short>(OXTEL_POLL_IN | (queued ? OXTEL_POLL_OUT : 0)), 0},
                       {ep->wake[0], OXTEL_POLL_IN, 0}};
        const int r = poll(p, 2, OXTEL_POLL_MS);
        // After a timeout the next pass reads write.size again, so output queued without a wake-up
        // waits at most one poll period.
        if (r == 0 || exit_requested(ep))
            continue;
        OXTEL_LOG(OXTEL_LOG_TRACE, kFunc, "%s:%d poll=%d", host, port, r);
        if (r < 0) {
            // Saved first, because logging may change errno before it is compared with EINTR.
            const int e = errno;
            OXTEL_LOG(OXTEL_LOG_ERROR, kFunc, "poll() failed %d (%s)", e, strerror(e));
            if (e == EINTR)
                continue;
            return;
        }
        if (p[1].revents & POLLIN)
            drain_wake(ep);
        int err = 0;
        if ((p[0].revents & OXTEL_POLL_OUT) &&
            slot_write(ep, c, fd, kFunc, &err) == io_result::failed)
            return;
        // Input is read before the fault check below, so bytes that arrive together with a hang-up
        // are still handled.
        if ((p[0].revents & POLLIN) && slot_read(ep, c, fd, 0, kFunc, &err) == io_result::failed)
            return;
        if (p[0].revents & OXTEL_POLL_FAULT) {
            OXTEL_LOG(OXTEL_LOG_ERROR, kFunc,
                      "p_fd[%d].revents=%.8X (POLLERR=%.8X, POLLHUP=%.8X, POLLNVAL=%.8X)", 0,
                      static_cast<unsigned>(p[0].revents), static_cast<unsigned>(POLLERR),
                      static_cast<unsigned>(POLLHUP), static_cast<unsigned>(POLLNVAL));
            return;
        }
    }
}

} // namespace

void *oxtel_net_client_proc(void *arg) {
    oxtel_endpoint *ep = static_cast<oxtel_endpoint *>(arg);
    OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "entering [%s]", ep->address);

    const std::string address(ep->address);
    const size_t colon = address.find(':');
    long port = 0;
    if (colon != std::string::npos) {
        const char *digits = address.c_str() + colon + 1;
        char *end = nullptr;
        // The whole rest after the first colon must be a number from 1 to 65535: "host:5000" gives
        // 5000, while "host:", "host:80x" and "host:70000" give 0 and end the thread.
        port = strtol(digits, &end, 10);
        if (end == digits || *end != '\0' || port > 65535)
            port = 0;
    }
    if (port <= 0) {
        OXTEL_LOG(OXTEL_LOG_ERROR, kFunc, "Failed to parse port number from [%s]", ep->address);
        OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "exiting [%s]", ep->address);
        return nullptr;
    }
    const std::string host = address.substr(0, colon);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Resolved once, before the loop: a failed lookup ends the thread instead of being retried,
    // and each reconnect uses the address found here.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        OXTEL_LOG(OXTEL_LOG_ERROR, kFunc, "Failed to resolve [%s]", host.c_str());
        OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "exiting [%s]", ep->address);
        return nullptr;
    }
    // AF_INET in the hints makes this cast valid. The address is copied because freeaddrinfo
    // releases the list it came from.
    sockaddr_in addr = *reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    freeaddrinfo(found);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    const int iport = static_cast<int>(port);

    while (!exit_requested(ep)) {
        // Each attempt gets a fresh socket. It must be non-blocking, or connect could block far
        // beyond a poll period without looking at the stop flag.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            const int e = errno;
            OXTEL_LOG(OXTEL_LOG_ERROR, kFunc, "socket() failed %d (%s)", e, strerror(e));
            wait_or_exit(ep, kRetryMs);
            continue;
        }
        OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "Connecting %s:%d...", ip, iport);
        const int err = connect_or_exit(ep, fd, addr);
        // A stop came during the connect: ep->socket is not set yet and the callback has not run,
        // so closing fd is the whole clean-up.
        if (err == -1) {
            ::close(fd);
            break;
        }
        if (err != 0) {
            wait_or_exit(ep, kRetryMs);
            OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "Failed to connect %s:%d : %s", ip, iport,
                      strerror(err));
            ::close(fd);
            continue;
        }
        OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "Connected to %s:%d", ip, iport);
        set_stream_options(fd, kFunc);
        const auto connected_at = std::chrono::steady_clock::now();
        pthread_mutex_lock(&ep->mutex);
        ep->socket = fd;
        // Bytes of a message cut short by the previous connection would
        // prefix the first command of this one.
        ep->tcp.clients[0].read.size = 0;
        ep->tcp.clients[0].discard = 0;
        pthread_mutex_unlock(&ep->mutex);
        if (ep->conn_cb)
            ep->conn_cb(ep, 1, ep->user);

        serve_connection(ep, fd, ip, iport);

        pthread_mutex_lock(&ep->mutex);
        // The field is cleared under the mutex before the socket is closed, so a thread that takes
        // the mutex later does not pick up a number the system may already have given to something
        // else.
        const int s = ep->socket;
        ep->socket = 0;
        pthread_mutex_unlock(&ep->mutex);
        if (ep->conn_cb)
            ep->conn_cb(ep, 0, ep->user);
        close_socket(s);

        // A peer that accepts and closes at once must not make this a busy
        // loop; a connection that lasted reconnects at once.
        const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - connected_at)
                                .count();
        // A connection that lasted 250 ms waits another 750 ms; one that lasted 1000 ms or more
        // waits not at all.
        if (lasted < kRetryMs)
            wait_or_exit(ep, kRetryMs - static_cast<int>(lasted));
    }

    OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "exiting [%s]", ep->address);
    return nullptr;
}
