/*
 * Carries terminator-separated texts between a socket and an endpoint's callback. The caller
 * initialises the endpoint, sets its type, address and callback, then runs it; a network thread
 * moves the bytes through slot_read and slot_write, while oxtel_net_send only queues text and
 * wakes that thread through a pipe. The endpoint's mutex guards the client buffers' sizes and the
 * moving of queued bytes, but is not held during socket calls or the callback. Stop joins the
 * thread and must come before release, which destroys the mutex and the pipe both sides use.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "client/oxtel/oxtel_net_priv.h"
#include "client/oxtel/oxtel_text.h"

namespace oxtel_net {

namespace {

// Holds the mutex for a scope, so early returns unlock it too. Copying is deleted because a second
// guard on the same mutex would unlock it twice.
class mutex_guard {
  public:
    explicit mutex_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_guard() { pthread_mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    pthread_mutex_t *m_;
};

void wake_thread(oxtel_endpoint *ep) {
    // After release the descriptor is -1, so no write is tried.
    if (ep->wake[1] <= 0)
        return;
    const char byte = 0;
    // A full pipe already holds a wake-up, so a failed write loses nothing.
    ssize_t r = ::write(ep->wake[1], &byte, 1);
    (void)r;
}

// Removes the first n bytes of a buffer holding size bytes.
void consume(char *buf, int *size, int n) {
    // The ranges may overlap, hence memmove. The caller holds the mutex and n must not exceed the
    // size: with 10 bytes and n=4, the last 6 move to the front.
    memmove(buf, buf + n, static_cast<size_t>(*size - n));
    *size -= n;
}

// Errors that say "try again later" and leave the connection usable.
bool is_transient(int e) {
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

} // namespace

// Failures are only logged, as a connection works without either option. TCP_NODELAY keeps short
// commands from being held back to be merged with later ones. errno is saved first because logging
// may change it.
void set_stream_options(int fd, const char *func) {
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0) {
        const int e = errno;
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "setsockopt(SO_KEEPALIVE) failed %d (%s)", e, strerror(e));
    }
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        const int e = errno;
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "setsockopt(TCP_NODELAY) failed %d (%s)", e, strerror(e));
    }
}

void drain_wake(oxtel_endpoint *ep) {
    char scratch[4096];
    // A short read means the pipe is empty: 5000 waiting bytes come as 4096 and then 904, which
    // ends the loop. After exactly 4096 the next read fails at once, because the pipe is
    // non-blocking.
    while (::read(ep->wake[0], scratch, sizeof scratch) == static_cast<ssize_t>(sizeof scratch)) {
    }
}

void wait_or_exit(oxtel_endpoint *ep, int ms) {
    // Wake bytes of senders end a poll early; the deadline keeps the wait whole.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!exit_requested(ep)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        // The poll is capped at OXTEL_POLL_MS so the exit flag is looked at regularly. Pending
        // bytes must be drained, or each later poll would return immediately and the loop would
        // spin until the deadline.
        pollfd p{ep->wake[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left, OXTEL_POLL_MS))) > 0)
            drain_wake(ep);
    }
}

io_result slot_write(oxtel_endpoint *ep, oxtel_client *c, int fd, const char *func, int *err) {
    int size;
    {
        mutex_guard lock(&ep->mutex);
        size = c->write.size;
    }
    if (size <= 0)
        return io_result::done;
    // Only this thread removes queued bytes, so the first size bytes stay
    // put while senders append behind them.
    errno = 0;
    // Sent without the mutex, so senders are not held up by the socket. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that could end the process.
    const ssize_t n =
        ::send(fd, c->write.buf, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    *err = errno;
    OXTEL_LOG(OXTEL_LOG_TRACE, func, "written %d", static_cast<int>(n));
    if (n < 0 && is_transient(*err))
        return io_result::transient;
    if (n <= 0) {
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "write() failed %d (%s)", *err, strerror(*err));
        return io_result::failed;
    }
    mutex_guard lock(&ep->mutex);
    // Only the bytes the socket took are removed. If 100 were queued, 60 went out and a sender
    // added 30 meanwhile, 70 remain for the next call.
    consume(c->write.buf, &c->write.size, static_cast<int>(n));
    return io_result::done;
}

void receive(oxtel_endpoint *ep, oxtel_client *c, int n, int cb_client, const char *func) {
    {
        mutex_guard lock(&ep->mutex);
        c->read.size += n;
    }
    // The rest of an overlong text is still arriving. Everything up to and including the next
    // terminator is thrown away, so its tail is not taken for a command; -2 means no terminator
    // has come yet.
    if (c->discard) {
        const int i = oxtel_find_terminator(c->read.buf, c->read.size);
        mutex_guard lock(&ep->mutex);
        if (i == -2) {
            c->read.size = 0;
            return;
        }
        consume(c->read.buf, &c->read.size, i + 1);
        c->discard = 0;
    }
    // One read may hold several texts or part of one: "A:BC:D" gives two callbacks, "A" with
    // length 1 and "BC" with length 2, and "D" waits for more bytes.
    for (;;) {
        const int i = oxtel_find_terminator(c->read.buf, c->read.size);
        if (i == -2)
            break;
        c->read.buf[i] = '\0';
        // The mutex is free here, so the callback may call oxtel_net_send, which locks it. The
        // text is valid only during the call, because the buffer is shifted right afterwards.
        if (ep->recv_cb)
            ep->recv_cb(ep, cb_client, ep->user, c->read.buf, i);
        mutex_guard lock(&ep->mutex);
        consume(c->read.buf, &c->read.size, i + 1);
    }
    // A full buffer without a terminator cannot grow. Left as it is, the next slot_read would ask
    // for 0 bytes and take the resulting 0 for a closed connection.
    if (c->read.size > OXTEL_MSG_MAX - 1) {
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "buffer uverrun");
        mutex_guard lock(&ep->mutex);
        c->read.size = 0;
        c->discard = 1;
    }
}

io_result slot_read(oxtel_endpoint *ep, oxtel_client *c, int fd, int cb_client, const char *func,
                    int *err) {
    errno = 0;
    const ssize_t n =
        ::read(fd, c->read.buf + c->read.size, static_cast<size_t>(OXTEL_MSG_MAX - c->read.size));
    *err = errno;
    OXTEL_LOG(OXTEL_LOG_TRACE, func, "read %d", static_cast<int>(n));
    if (n < 0 && is_transient(*err))
        return io_result::transient;
    if (n <= 0) {
        // A result of 0 means the peer has closed; it counts as failed, with error 0 to tell it
        // from a real socket error.
        if (n == 0)
            *err = 0;
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "read() failed %d (%s)", *err, strerror(*err));
        return io_result::failed;
    }
    receive(ep, c, static_cast<int>(n), cb_client, func);
    return io_result::done;
}

// Zero or less stands for "no socket", matching the zeroed endpoint.
void close_socket(int fd) {
    if (fd <= 0)
        return;
    shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace oxtel_net

using namespace oxtel_net;

int oxtel_net_init(oxtel_endpoint *endpoint) {
    if (endpoint == nullptr)
        return -EINVAL;
    memset(endpoint, 0, sizeof *endpoint);
    // pthread calls return their error code rather than setting errno, so the code itself is
    // negated.
    const int r = pthread_mutex_init(&endpoint->mutex, nullptr);
    if (r != 0)
        return -r;
    // Both ends are non-blocking: a sender must not hang on a full pipe, nor the draining thread
    // on an empty one.
    if (pipe2(endpoint->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        const int e = errno;
        pthread_mutex_destroy(&endpoint->mutex);
        endpoint->wake[0] = endpoint->wake[1] = -1;
        return -e;
    }
    return 0;
}

namespace {

// Opens, configures, binds and listens; the socket or -errno.
int open_listener(oxtel_endpoint *ep) {
    static const char *const func = "oxtel_net_run";
    char *end = nullptr;
    errno = 0;
    const long port = strtol(ep->address, &end, 10);
    // The whole text must be a number: "", "80x" and "70000" are refused, while "0" passes and
    // lets the system choose a free port.
    if (errno != 0 || end == ep->address || *end != '\0' || port < 0 || port > 65535) {
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "invalid port [%s]", ep->address);
        return -EINVAL;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int e = errno;
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "socket() failed %d (%s)", e, strerror(e));
        return -e;
    }
    OXTEL_LOG(OXTEL_LOG_INFO, func, "socket()=%d", fd);
    const int one = 1;
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    set_stream_options(fd, func);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int e = errno;
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "bind() failed %d (%s)", e, strerror(e));
        ::close(fd);
        return -e;
    }
    if (listen(fd, 128) != 0) {
        const int e = errno;
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "listen() failed %d (%s)", e, strerror(e));
        ::close(fd);
        return -e;
    }
    // A connection that vanishes between poll and accept must not block the
    // thread in accept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

} // namespace

int oxtel_net_run(oxtel_endpoint *endpoint) {
    if (endpoint == nullptr)
        return -EINVAL;
    static const char *const func = "oxtel_net_run";
    std::atomic_ref<int>(endpoint->f_exit).store(0, std::memory_order_release);
    OXTEL_LOG(OXTEL_LOG_INFO, func, "entering: ctx->type=%d", endpoint->type);
    if (endpoint->thread_started) {
        OXTEL_LOG(OXTEL_LOG_ERROR, func, "already running");
        return -EBUSY;
    }
    void *(*proc)(void *) = nullptr;
    if (endpoint->type == OXTEL_TYPE_SERVER) {
        // The listener is opened on the caller's thread, so a bad or occupied port comes back as
        // this function's result.
        const int fd = open_listener(endpoint);
        if (fd < 0)
            return fd;
        endpoint->socket = fd;
        proc = oxtel_net_srv_proc;
    } else if (endpoint->type == OXTEL_TYPE_CLIENT) {
        proc = oxtel_net_client_proc;
    }
    if (proc != nullptr) {
        const int r = pthread_create(&endpoint->thread, nullptr, proc, endpoint);
        if (r != 0) {
            OXTEL_LOG(OXTEL_LOG_ERROR, func, "pthread_create() failed %d (%s)", r, strerror(r));
            // Undoes the listener, since no thread exists to own it. thread_started is still 0, so
            // a later run is not refused as busy.
            if (endpoint->type == OXTEL_TYPE_SERVER) {
                ::close(endpoint->socket);
                endpoint->socket = 0;
            }
            return -r;
        }
        endpoint->thread_started = 1;
    }
    OXTEL_LOG(OXTEL_LOG_INFO, func, "exiting...");
    return 0;
}

int oxtel_net_stop(oxtel_endpoint *endpoint) {
    if (endpoint == nullptr)
        return -EINVAL;
    static const char *const func = "oxtel_net_stop";
    OXTEL_LOG(OXTEL_LOG_INFO, func, "entering...");
    // The flag goes up before the wake byte, so a thread woken by the byte
    // always sees it.
    std::atomic_ref<int>(endpoint->f_exit).store(1, std::memory_order_release);
    wake_thread(endpoint);
    // Must be called from another thread than the endpoint's own, as it waits for that one to end.
    // Clearing thread_started lets a repeated stop skip the join and a later run start again.
    if (endpoint->thread_started) {
        pthread_join(endpoint->thread, nullptr);
        endpoint->thread_started = 0;
    }
    OXTEL_LOG(OXTEL_LOG_INFO, func, "exiting...");
    return 0;
}

// Frees what oxtel_net_init made, and does not close the sockets.
int oxtel_net_release(oxtel_endpoint *endpoint) {
    if (endpoint == nullptr)
        return -EINVAL;
    pthread_mutex_destroy(&endpoint->mutex);
    for (int &fd : endpoint->wake) {
        if (fd > 0)
            ::close(fd);
        fd = -1;
    }
    return 0;
}

int oxtel_net_send(oxtel_endpoint *endpoint, int client, const char *text, int len) {
    if (endpoint == nullptr)
        return -EINVAL;
    if (endpoint->type == 0)
        return -14;
    // A null text with length 0 is allowed and queues a bare terminator.
    if (len < 0 || (text == nullptr && len > 0))
        return -EINVAL;
    {
        mutex_guard lock(&endpoint->mutex);
        // A text is queued whole or not at all, so a full buffer never leaves half a command on
        // the wire. The sum is taken in long long because a large len could overflow an int.
        auto append = [&](oxtel_client *c, long long limit) {
            if (static_cast<long long>(c->write.size) + len > limit)
                return;
            if (len > 0)
                memcpy(c->write.buf + c->write.size, text, static_cast<size_t>(len));
            c->write.buf[c->write.size + len] = OXTEL_TERMINATOR;
            c->write.size += len + 1;
        };
        if (endpoint->type == OXTEL_TYPE_SERVER) {
            for (int i = 0; i < OXTEL_MAX_CLIENTS; ++i) {
                oxtel_client *c = &endpoint->tcp.clients[i];
                // A client of -1 reaches every connected slot, any other number just the slot with
                // that index. An endpoint of client type ignores the argument and uses slot 0.
                if (c->fd > 0 && (client == -1 || client == i))
                    append(c, OXTEL_MSG_MAX);
            }
        } else if (endpoint->type == OXTEL_TYPE_CLIENT) {
            if (endpoint->socket != 0)
                append(&endpoint->tcp.clients[0], OXTEL_MSG_MAX - 1);
        }
    }
    // Woken after the mutex is released, so the thread need not wait for it. The result is len
    // even if no buffer had room or nobody was connected.
    wake_thread(endpoint);
    return len;
}
