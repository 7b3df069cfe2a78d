/*
 * Runs a poll loop that takes connections into a fixed table of client slots, gathers each request
 * up to its blank line, queues a response header and sends whatever the slot's output buffer
 * holds. A caller goes through web_init, web_start, web_join and web_release in that order. The
 * server thread opens and closes slots, while a producer appends output under the spinlock and
 * wakes the loop through a pipe; fd, output_len and close_after_send are accessed atomically so
 * that the thread can test them without the lock. Path grammar and success header come from
 * callbacks in the configuration.
 */
#include "io/web/web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/runtime/logger.h"

namespace {

// poll reports the three error conditions whether asked for or not; POLLIN is the one that decides
// what is waited for.
constexpr short kBaseEvents = POLLIN | POLLERR | POLLHUP | POLLNVAL;
// Neither a change of the stop counter nor an expired header writes to the wake pipe, so this
// bounds how long an idle loop takes to notice them.
constexpr int kPollTimeoutMs = 30;
// After running out of descriptors the listening socket stays readable; it
// is left out of the poll set for a while so that the thread does not spin.
constexpr int64_t kAcceptPauseNs = 100 * 1000 * 1000;

// Holds the spinlock for one scope. The lock is not recursive, so a scope with a guard must not
// call a function that takes it again; copying is deleted because a copy would unlock twice.
class spin_guard {
  public:
    explicit spin_guard(web_server *srv) : srv_(srv) { pthread_spin_lock(&srv_->lock); }
    ~spin_guard() { pthread_spin_unlock(&srv_->lock); }
    spin_guard(const spin_guard &) = delete;
    spin_guard &operator=(const spin_guard &) = delete;

  private:
    web_server *srv_;
};

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Two independent reasons to end: the process-wide counter behind conf.stop, which the server only
// reads, and the server's own quit flag, raised by web_join.
bool stop_requested(const web_server *srv) {
    return __atomic_load_n(srv->conf.stop, __ATOMIC_ACQUIRE) != 0 ||
           __atomic_load_n(&srv->quit, __ATOMIC_ACQUIRE) != 0;
}

void set_int_opt(int fd, int level, int name) {
    int one = 1;
    setsockopt(fd, level, name, &one, sizeof one);
}

void set_nonblocking_cloexec(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Every field back to 0; the buffers' old bytes are dead once their lengths are 0.
void zero_slot(web_client *c) {
    // Runs with the spinlock held by the caller, so the producer, which works under the same lock,
    // does not meet a half-cleared slot.
    __atomic_store_n(&c->fd, 0, __ATOMIC_RELEASE);
    c->last = 0;
    c->pin = 0;
    c->scale = 0;
    c->fps_div = 0;
    c->ok_header_queued = 0;
    c->not_found = 0;
    __atomic_store_n(&c->close_after_send, 0, __ATOMIC_RELEASE);
    c->header_done = 0;
    c->dropped = 0;
    c->accepted_ns = 0;
    c->request_len = 0;
    __atomic_store_n(&c->output_len, 0, __ATOMIC_RELEASE);
}

// Takes the spinlock itself for the clearing, so it must be called without it. A slot whose fd is
// already 0 has nothing to close and is just zeroed again.
void close_client(web_server *srv, int slot) {
    web_client *c = &srv->clients[slot];
    int fd = web_client_fd(c);
    if (fd > 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    spin_guard g(srv);
    zero_slot(c);
}

// Errors after which accept works again later; anything else is fatal for the
// listening socket.
bool accept_error_transient(int e) {
    switch (e) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM: // refused by a firewall rule
    // Network errors of the new connection that Linux passes on to accept.
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Puts fd into a free slot, or else into the slot of the oldest client that
// has not sent its request header yet (closed and logged); -1 when every
// client is past its header.
int take_slot(web_server *srv, int fd) {
    static const char *fn = "web_thread";
    const int64_t now = monotonic_ns();
    int oldest = -1;
    // The first pass looks for a free slot and notes the oldest client still without a header. The
    // second runs only when the table was full: it closes that client and scans again. The guard
    // is scoped to one pass because close_client needs the lock in between.
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            if (oldest < 0)
                return -1;
            logger_printf(
                LOGGER_ERROR,
                "%s: all client slots taken, closing client %d [%d]: no request header yet", fn,
                oldest, web_client_fd(&srv->clients[oldest]));
            close_client(srv, oldest);
        }
        spin_guard g(srv);
        for (int i = 0; i < WEB_MAX_CLIENTS; i++) {
            web_client *c = &srv->clients[i];
            if (web_client_fd(c) < 1) {
                zero_slot(c);
                c->accepted_ns = now;
                // Stored last: a nonzero fd is what marks the slot as taken, so the cleared fields
                // and the accept time must be in place before it appears.
                __atomic_store_n(&c->fd, fd, __ATOMIC_RELEASE);
                return i;
            }
            if (!c->header_done &&
                (oldest < 0 || c->accepted_ns < srv->clients[oldest].accepted_ns))
                oldest = i;
        }
    }
    return -1;
}

// Closes every client whose request header did not come in time; streaming
// clients (header received) are never cut here.
void close_stale_headers(web_server *srv) {
    static const char *fn = "web_thread";
    // A client accepted at 1000 ms has its deadline reached when the clock shows 4000 ms: 4000 -
    // 3000 = 1000, which is no longer less than the accept time, so it is closed.
    const int64_t deadline = monotonic_ns() - int64_t(WEB_HEADER_TIMEOUT_MS) * 1000000;
    for (int i = 0; i < WEB_MAX_CLIENTS; i++) {
        web_client *c = &srv->clients[i];
        int fd = web_client_fd(c);
        if (fd <= 0 || c->header_done || c->accepted_ns > deadline)
            continue;
        logger_printf(LOGGER_ERROR,
                      "%s: closing client %d [%d]: no complete request header within %d ms", fn, i,
                      fd, WEB_HEADER_TIMEOUT_MS);
        close_client(srv, i);
    }
}

// false when the thread must end.
bool accept_client(web_server *srv) {
    static const char *fn = "web_thread";
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    // Takes one connection per call; others still waiting keep the listening socket readable, so
    // the next poll returns at once for them. The flags make the new descriptor non-blocking from
    // the start.
    int fd = accept4(srv->sock, reinterpret_cast<sockaddr *>(&peer), &plen,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EWOULDBLOCK)
            return true; // the peer went before we took it
        logger_printf(LOGGER_ERROR, "%s: accept() failed %d (%s)", fn, e, strerror(e));
        if (!accept_error_transient(e))
            return false;
        // Only shortages of descriptors or memory start the pause, since the waiting connection
        // stays in the queue and would fail again immediately. Other transient errors are simply
        // retried on the next pass.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
            srv->accept_pause_until_ns = monotonic_ns() + kAcceptPauseNs;
        return true;
    }
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    int port = ntohs(peer.sin_port);
    logger_printf(LOGGER_ERROR, "%s: connection made from %s:%d [%d]", fn, addr, port, fd);
    set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE);
    set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY);
    int slot = take_slot(srv, fd);
    if (slot < 0) {
        // All slots taken: the connection is refused rather than left open.
        logger_printf(LOGGER_ERROR, "%s: no free client slot for %s:%d [%d], connection closed", fn,
                      addr, port, fd);
        close(fd);
    }
    return true;
}

} // namespace

int web_response(char *buf, int size, const char *status, const char *version, const char *rest_fmt,
                 ...) {
    int n = snprintf(buf, size,
                     "%s\r\n"
                     "Server: %s\r\n"
                     "Connection: close\r\n"
                     "Max-Age: 0\r\n"
                     "Expires: 0\r\n"
                     "Cache-Control: no-cache, private, max-age=0\r\n"
                     "Pragma: no-cache\r\n",
                     status, version);
    // snprintf returns the length it wanted, not what it stored. When the fixed lines alone fill
    // the buffer, the rest is skipped, as size - n would no longer be a positive space.
    if (n >= 0 && n < size) {
        va_list ap;
        va_start(ap, rest_fmt);
        int r = vsnprintf(buf + n, size - n, rest_fmt, ap);
        va_end(ap);
        n = r < 0 ? -1 : n + r;
    }
    if (n < 0)
        return 0;
    // The result counts bytes really in the buffer without the terminator: with size 100 and a
    // wanted length of 150 it is 99. A formatting error gives 0.
    return n < size ? n : size - 1;
}

int web_not_found_text(const char *version, char *buf, int size) {
    // The page goes in as an argument of \"%s\" rather than as the format, so a percent sign added
    // to it later needs no escaping.
    return web_response(buf, size, "HTTP/1.1 404 Not Found", version, "%s",
                        "Content-Type: text/html; charset=iso-8859-1\r\n"
                        "\r\n"
                        "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n"
                        "<html><head>\n"
                        "<title>404 Not Found</title>\n"
                        "</head><body>\n"
                        "<h1>Not Found</h1>\n"
                        "<p>not found on this server.</p>\n"
                        "</body></html>\n");
}

int web_init(web_server **out, const web_server_conf *conf) {
    if (!out || !conf || !conf->stop || !conf->ext || !conf->parse || !conf->ok_header)
        return -EINVAL;
    // The request and output buffers of 32 clients alone come to 64 MiB, so the record belongs on
    // the heap. Zeroed memory also makes every slot free, since fd 0 means unused.
    auto *srv = static_cast<web_server *>(calloc(1, sizeof(web_server)));
    if (!srv)
        return -ENOMEM;
    // Copies the pointers, not what they point to: the stop counter and the strings must outlive
    // the server.
    srv->conf = *conf;
    if (!srv->conf.version)
        srv->conf.version = "";
    srv->port = conf->port;
    if (pipe2(srv->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "%s: pipe() failed %d (%s)", "web_init", e, strerror(e));
        free(srv);
        return -e;
    }
    pthread_spin_init(&srv->lock, PTHREAD_PROCESS_PRIVATE);
    *out = srv;
    return 0;
}

int web_start(web_server *srv) {
    static const char *fn = "web_start";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "%s: socket() failed %d (%s)", fn, e, strerror(e));
        return -e;
    }
    logger_printf(LOGGER_INFO, "%s: socket()=%d", fn, fd);
    set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR);
    set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE);
    set_int_opt(fd, IPPROTO_TCP, TCP_NODELAY);
    // Non-blocking so that a connection reset between poll and accept cannot
    // stall the thread.
    set_nonblocking_cloexec(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(srv->port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // errno is saved before logging and closing, since either call may change it.
        int e = errno;
        logger_printf(LOGGER_ERROR, "%s: bind() failed %d (%s)", fn, e, strerror(e));
        close(fd);
        return -e;
    }
    if (listen(fd, 128) != 0) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "%s: listen() failed %d (%s)", fn, e, strerror(e));
        close(fd);
        return -e;
    }
    // Set before the thread exists, because web_thread polls and accepts on it from its first
    // pass.
    srv->sock = fd;
    int e = pthread_create(&srv->thread, nullptr, web_thread, srv);
    if (e != 0) {
        logger_printf(LOGGER_ERROR, "%s: pthread_create() failed %d (%s)", fn, e, strerror(e));
        close(fd);
        // Back to 0 so that a later web_join does not join a thread that was never created.
        srv->sock = 0;
        return -e;
    }
    return 0;
}

int web_join(web_server *srv) {
    // A nonzero sock stands for a thread that has not been joined yet, so calling this before
    // web_start or a second time does nothing. The descriptor itself is closed by the thread on
    // its way out.
    if (srv && srv->sock) {
        // A program that gives up during its set-up joins without a stop
        // signal: the thread must end all the same.
        __atomic_store_n(&srv->quit, 1, __ATOMIC_RELEASE);
        web_wake(srv);
        pthread_join(srv->thread, nullptr);
        srv->sock = 0;
    }
    return 0;
}

// Does not stop the thread, which uses the lock, the pipe and the record until it ends; web_join
// has to come first.
int web_release(web_server **psrv) {
    if (!psrv || !*psrv)
        return 0;
    web_server *srv = *psrv;
    *psrv = nullptr;
    pthread_spin_destroy(&srv->lock);
    close(srv->wake[0]);
    close(srv->wake[1]);
    free(srv);
    return 0;
}

void web_lock(web_server *srv) {
    pthread_spin_lock(&srv->lock);
}
void web_unlock(web_server *srv) {
    pthread_spin_unlock(&srv->lock);
}

void web_wake(web_server *srv) {
    // A full pipe already wakes the thread; nothing to do then.
    ssize_t r = write(srv->wake[1], ":", 1);
    (void)r;
}

bool web_client_queue(web_client *c, const void *head, int head_len, const void *body,
                      int body_len) {
    int cur = c->output_len;
    // Summed in 64 bits so that large lengths cannot wrap. With 1000000 bytes unsent and a head of
    // 100, a body of 48476 fills the buffer exactly and is accepted; 48477 is refused.
    if (head_len < 0 || body_len < 0 || int64_t(cur) + head_len + body_len > WEB_OUTPUT_SIZE)
        return false;
    if (head_len)
        memcpy(c->output + cur, head, head_len);
    if (body_len)
        memcpy(c->output + cur + head_len, body, body_len);
    // Published after the copies, so a thread that reads the new length also sees the bytes it
    // covers.
    __atomic_store_n(&c->output_len, cur + head_len + body_len, __ATOMIC_RELEASE);
    return true;
}

// Makes one send attempt. Returns the bytes sent, 0 when there is nothing to do or the socket is
// busy, and a negative value when the client was closed and its slot must not be used further.
int web_client_write(web_server *srv, int slot) {
    static const char *fn = "web_client_write";
    web_client *c = &srv->clients[slot];
    int len = web_client_output_len(c);
    if (len == 0) {
        // An empty buffer with this flag set means the final response has gone out completely, so
        // now the connection can end.
        if (__atomic_load_n(&c->close_after_send, __ATOMIC_ACQUIRE)) {
            logger_printf(LOGGER_INFO, "%s: closing client %d", fn, slot);
            close_client(srv, slot);
            return -2;
        }
        return 0;
    }
    // The producer only appends behind output_len, so these bytes stay put
    // while they are written without the lock.
    errno = 0;
    // Without MSG_NOSIGNAL a peer that has closed its end would raise SIGPIPE, which by default
    // ends the process.
    ssize_t w = send(c->fd, c->output, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
        spin_guard g(srv);
        // The length is read again under the lock because the producer may have appended during
        // the send. With 1000 bytes offered, 600 sent and 200 added meanwhile, cur is 1200 and the
        // last 600 move to the front.
        int cur = c->output_len;
        memmove(c->output, c->output + w, cur - w);
        __atomic_store_n(&c->output_len, cur - int(w), __ATOMIC_RELEASE);
        return int(w);
    }
    int e = errno;
    if (w < 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR))
        return 0;
    logger_printf(LOGGER_ERROR, "%s: write() failed %d (%s)", fn, e, strerror(e));
    close_client(srv, slot);
    return e ? -e : -1;
}

int web_client_read(web_server *srv, int slot) {
    static const char *fn = "web_client_read";
    web_client *c = &srv->clients[slot];
    // A full header buffer without a complete line reads 0 bytes: the
    // connection is closed as a read failure.
    int space = WEB_REQUEST_MAX - c->request_len;
    errno = 0;
    ssize_t r = read(c->fd, c->request + c->request_len, space);
    if (r > 0) {
        {
            // Released before the header is parsed, as web_client_read_header takes the same lock.
            spin_guard g(srv);
            c->request_len += int(r);
        }
        web_client_read_header(srv, slot);
        return int(r);
    }
    int e = errno;
    if (r < 0 && space > 0 && (e == EAGAIN || e == EWOULDBLOCK || e == EINTR))
        return 0;
    // Also reached when the peer ends its stream: read gives 0, errno is still the 0 set above,
    // and the result is -1.
    logger_printf(LOGGER_ERROR, "%s: read() failed %d (%s)", fn, e, strerror(e));
    close_client(srv, slot);
    return e ? -e : -1;
}

int web_client_read_header(web_server *srv, int slot) {
    static const char *fn = "web_client_read_header";
    web_client *c = &srv->clients[slot];
    // Held across the whole loop, callbacks included, so conf.parse and conf.ok_header must not
    // call web_lock or anything else that takes it.
    spin_guard g(srv);
    // Handles one complete line per round and leaves an unfinished tail for the next read. \"GET
    // /a5.jpg HTTP/1.1\" with ext \".jpg\" ends at pos 20, hands \"a5\" to parse, and then 22
    // bytes including the line end are removed.
    for (;;) {
        int pos = -1;
        for (int i = 0; i + 1 < c->request_len; i++) {
            if (c->request[i] == '\r' && c->request[i + 1] == '\n') {
                pos = i;
                break;
            }
        }
        if (pos < 0)
            break;
        c->request[pos] = 0;
        char *line = c->request;
        logger_printf(LOGGER_INFO, "%s: [%d] [%s]", fn, slot, line);
        if (strncmp(line, "GET /", 5) == 0) {
            char *text = line + 5;
            char *ext = strstr(text, srv->conf.ext);
            if (ext) {
                *ext = 0;
                if (srv->conf.parse(c, text) != 0)
                    c->not_found = 1;
            }
        }
        // An empty line ends the header. The response is written from the start of the output and
        // sets the length instead of adding to it, so nothing may be queued earlier; header_done
        // keeps a later empty line from writing a second one.
        if (pos == 0 && !c->header_done) {
            c->header_done = 1;
            int n;
            if (c->not_found) {
                n = web_not_found_text(srv->conf.version, c->output, WEB_OUTPUT_SIZE);
                __atomic_store_n(&c->close_after_send, 1, __ATOMIC_RELEASE);
            } else {
                n = srv->conf.ok_header(c, srv->conf.version, c->output, WEB_OUTPUT_SIZE);
                c->ok_header_queued = 1;
            }
            __atomic_store_n(&c->output_len, n, __ATOMIC_RELEASE);
        }
        memmove(c->request, c->request + pos + 2, c->request_len - pos - 2);
        c->request_len -= pos + 2;
    }
    return 0;
}

void *web_thread(void *arg) {
    static const char *fn = "web_thread";
    auto *srv = static_cast<web_server *>(arg);
    // The slot of each client entry of the poll set, so that an event does
    // not search the slots for its descriptor.
    int slot_of[WEB_MAX_CLIENTS];
    while (!stop_requested(srv)) {
        int n = 0;
        for (int i = 0; i < WEB_MAX_CLIENTS; i++) {
            web_client *c = &srv->clients[i];
            int fd = web_client_fd(c);
            if (fd <= 0)
                continue;
            short ev = kBaseEvents;
            // A socket with room is writable nearly all the time, so POLLOUT is requested only
            // when there is work. A client waiting to be closed counts too, as web_client_write
            // closes it once its output is empty.
            if (web_client_output_len(c) != 0 ||
                __atomic_load_n(&c->close_after_send, __ATOMIC_ACQUIRE))
                ev |= POLLOUT | POLLWRBAND;
            slot_of[n] = i;
            srv->pfd[n++] = {fd, ev, 0};
        }
        // Clients fill the front of the set, so indices below nclients match slot_of; the
        // listening socket, if included, and the pipe follow, at most 34 entries.
        const int nclients = n;
        int listen_idx = -1;
        if (srv->accept_pause_until_ns == 0 || monotonic_ns() >= srv->accept_pause_until_ns) {
            srv->accept_pause_until_ns = 0;
            listen_idx = n;
            srv->pfd[n++] = {srv->sock, kBaseEvents, 0};
        }
        const int wake_idx = n;
        srv->pfd[n++] = {srv->wake[0], kBaseEvents, 0};

        if (poll(srv->pfd, n, kPollTimeoutMs) < 0) {
            int e = errno;
            logger_printf(LOGGER_ERROR, "%s: poll() failed %d (%s)", fn, e, strerror(e));
            if (e == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < nclients; i++) {
            short rev = srv->pfd[i].revents;
            if (!rev)
                continue;
            const int slot = slot_of[i];
            if (web_client_fd(&srv->clients[slot]) != srv->pfd[i].fd) {
                logger_printf(LOGGER_ERROR,
                              "%s: Failed to find socket p_fd[%d].fd=%d in client list", fn, i,
                              srv->pfd[i].fd);
                continue;
            }
            // A negative result means the slot was closed and its fd is 0 again; going on would
            // read from descriptor 0.
            if ((rev & (POLLOUT | POLLWRBAND)) && web_client_write(srv, slot) < 0)
                continue;
            if ((rev & POLLIN) && web_client_read(srv, slot) < 0)
                continue;
            if (rev & (POLLERR | POLLHUP | POLLNVAL)) {
                logger_printf(
                    LOGGER_ERROR,
                    "%s: p_fd[%d].revents=%.8X (POLLERR=%.8X, POLLHUP=%.8X, POLLNVAL=%.8X)", fn, i,
                    unsigned(rev), unsigned(POLLERR), unsigned(POLLHUP), unsigned(POLLNVAL));
                close_client(srv, slot);
            }
        }
        // Drained so that the next poll does not return at once. The bytes carry no message: many
        // wakes merge into one pass, and the new output is found through output_len.
        if (srv->pfd[wake_idx].revents & POLLIN) {
            char junk[4096];
            ssize_t r = read(srv->wake[0], junk, sizeof junk);
            (void)r;
        }
        // Runs after the client events, so a slot is not refilled while entries of this poll set
        // still refer to it.
        if (listen_idx >= 0 && srv->pfd[listen_idx].revents) {
            if (!accept_client(srv))
                break;
        }
        // Comes after the reads, so a header completed in this pass is not cut off as late.
        close_stale_headers(srv);
    }
    // Every way out of the loop ends here, a fatal accept or poll error included. sock keeps its
    // value, so web_join still knows there is a thread to join.
    for (int i = 0; i < WEB_MAX_CLIENTS; i++)
        if (web_client_fd(&srv->clients[i]) > 0)
            close_client(srv, i);
    shutdown(srv->sock, SHUT_RDWR);
    close(srv->sock);
    return nullptr;
}
