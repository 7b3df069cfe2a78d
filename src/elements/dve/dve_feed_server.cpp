// The position feed's TCP server: one peer at a time (the newest replaces
// it), messages cut at ':' and parsed into the sample history.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/runtime/logger.h"
#include "elements/dve/dve.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// The result is ignored: an option that cannot be set does not stop the feed.
void set_opt(int fd, int level, int name) {
    const int one = 1;
    setsockopt(fd, level, name, &one, sizeof one);
}

// Leaves -1 behind, so a second call does nothing and the poll loop sees that there is no peer.
void close_conn(int *fd) {
    if (*fd >= 0) {
        shutdown(*fd, SHUT_RDWR);
        close(*fd);
        *fd = -1;
    }
}

// accept() failures that say nothing about the listening socket.
bool transient_accept_error(int e) {
    return e == ECONNABORTED || e == EMFILE || e == ENFILE || e == EINTR || e == EAGAIN ||
           e == EWOULDBLOCK || e == EPROTO || e == ENOBUFS || e == ENOMEM;
}

// Runs on the feed thread, once for each piece flash_remote_cut finds. A piece that fails to parse
// is logged and takes no index, and the history keeps its last good sample.
void on_message(void *user, const char *msg) {
    auto *inst = static_cast<instance *>(user);
    const char *func = "flash_remote_proc";
    if (inst->base.opts.debug)
        logger_printf(LOGGER_TRACE, "%s: found [%s]", func, msg);
    // Zeroed because the parser fills only the mode and field 1; field 2 stays zero in feed
    // samples.
    flash_remote_sample s{};
    if (flash_remote_parse(msg, &s) != 0) {
        logger_printf(LOGGER_ERROR, "%s: FAILED TO PARSE [%s]", func, msg);
        return;
    }
    s.time_ns = vorlix_matrix_now();
    // Needs no lock, as only the feed thread touches the counter.
    s.idx = inst->flash_idx++;
    if (inst->base.opts.debug)
        logger_printf(LOGGER_TRACE,
                      "%s: parsed [%d] [%.2f, %.2f, %.2f, %.2f, %.2f], [%.2f, %.2f, %.2f, %.2f, "
                      "%.2f]",
                      func, s.mode, s.field1.x, s.field1.y, s.field1.w, s.field1.h, s.field1.alpha,
                      s.field2.x, s.field2.y, s.field2.w, s.field2.h, s.field2.alpha);
    pthread_mutex_lock(&inst->base.lock);
    // The oldest sample falls off the front and the newest goes into the last slot, the one
    // render_slices reads. Of the 17 entries, 16 move down by one.
    memmove(&inst->flash_history[0], &inst->flash_history[1],
            sizeof(flash_remote_sample) * (DVE_FEED_HISTORY - 1));
    inst->flash_history[DVE_FEED_HISTORY - 1] = s;
    pthread_mutex_unlock(&inst->base.lock);
}

} // namespace

// Returns 0 or a negative error. flash_socket is -1 after every failure, which is how
// flash_remote_stop knows there is no thread to join.
int flash_remote_run(instance *inst) {
    const char *func = "flash_remote_run";
    inst->flash_socket = -1;
    if (inst->flash_port == 0) {
        logger_printf(LOGGER_ERROR, "%s: not activated", func);
        return -19;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: socket() failed %d (%s)", func, r, strerror(-r));
        return r;
    }
    logger_printf(LOGGER_INFO, "%s: socket()=%d", func, fd);
    // Lets a restarted program bind the port while connections of the previous run are still in
    // TIME_WAIT.
    set_opt(fd, SOL_SOCKET, SO_REUSEADDR);
    set_opt(fd, SOL_SOCKET, SO_KEEPALIVE);
    set_opt(fd, IPPROTO_TCP, TCP_NODELAY);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(uint16_t(inst->flash_port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        const int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: bind() failed %d (%s)", func, r, strerror(-r));
        close(fd);
        return r;
    }
    if (listen(fd, 128) != 0) {
        const int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: listen() failed %d (%s)", func, r, strerror(-r));
        close(fd);
        return r;
    }
    // Stored before the thread is created, because the thread polls this field from its first
    // pass.
    inst->flash_socket = fd;
    if (int e = pthread_create(&inst->flash_thread, nullptr, flash_remote_proc, inst)) {
        logger_printf(LOGGER_ERROR, "%s: pthread_create() failed %d (%s)", func, -e, strerror(e));
        inst->flash_socket = -1;
        close(fd);
        return -e;
    }
    return 0;
}

// Does nothing but return an error when the feed is not running. A thread that has already left
// after a poll or accept error still has to be joined here, and its listening socket closed.
int flash_remote_stop(instance *inst) {
    const char *func = "flash_remote_stop";
    if (inst->flash_socket < 0)
        return -19;
    logger_printf(LOGGER_INFO, "%s: Shutting down server socket", func);
    // Shutting the listening socket down wakes the thread's poll; the
    // descriptor is closed only once the thread no longer polls it.
    shutdown(inst->flash_socket, SHUT_RDWR);
    logger_printf(LOGGER_INFO, "%s: Waiting thread exit...", func);
    pthread_join(inst->flash_thread, nullptr);
    close(inst->flash_socket);
    logger_printf(LOGGER_INFO, "%s: DONE", func);
    inst->flash_socket = -1;
    return 0;
}

// Serves the listening socket and the current peer from one poll loop. A peer that fails is only
// dropped and the loop waits for the next one; a failing poll or listening socket ends the thread.
void *flash_remote_proc(void *arg) {
    auto *inst = static_cast<instance *>(arg);
    const char *func = "flash_remote_proc";
    logger_printf(LOGGER_INFO, "%s entering...", func);
    int conn = -1;
    while (!element_stopping(inst)) {
        // Rebuilt on each pass because conn changes; without a peer only the first entry is
        // polled.
        pollfd p[2] = {{inst->flash_socket, POLLIN | POLLERR | POLLHUP | POLLNVAL, 0},
                       {conn, POLLIN | POLLERR | POLLHUP | POLLNVAL, 0}};
        const int n = poll(p, conn >= 0 ? 2 : 1, 30000);
        // On a timeout or a stop request, continue leads back to the loop condition, which decides
        // whether to leave. The 30 second limit bounds the wait when nothing wakes the poll.
        if (n == 0 || element_stopping(inst))
            continue;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            logger_printf(LOGGER_ERROR, "%s: poll() failed %d (%s)", func, -errno,
                          strerror(errno));
            break;
        }
        if (p[0].revents) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int fd =
                accept4(inst->flash_socket, reinterpret_cast<sockaddr *>(&peer), &len,
                        SOCK_CLOEXEC);
            if (fd < 0) {
                const int e = errno;
                // Error flags on the listening socket outweigh the transient list, so a socket
                // shut down by flash_remote_stop ends the loop instead of being retried forever.
                if (transient_accept_error(e) && !(p[0].revents & (POLLHUP | POLLERR | POLLNVAL)))
                    continue;
                logger_printf(LOGGER_ERROR, "%s: accept() failed %d (%s)", func, -e, strerror(e));
                break;
            }
            char host[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
            logger_printf(LOGGER_INFO, "%s: connection made from %s:%d [%d]", func, host,
                          int(ntohs(peer.sin_port)), fd);
            set_opt(fd, SOL_SOCKET, SO_KEEPALIVE);
            set_opt(fd, IPPROTO_TCP, TCP_NODELAY);
            close_conn(&conn);
            conn = fd;
            // Polls again before reading: p[1] still describes the peer that was just replaced,
            // not the new descriptor.
            continue;
        }
        if (conn < 0 || !p[1].revents)
            continue;
        bool failed = false;
        if (p[1].revents & POLLIN) {
            // After cutting, the pending bytes hold no ':'. Once 4096 of them have piled up there
            // is no room left, and a read of length 0 would return 0 and pass for an end of
            // stream, so the partial message is dropped.
            if (inst->flash_pending >= DVE_FEED_MSG_SIZE) {
                logger_printf(LOGGER_ERROR, "%s: buffer overflow...", func);
                inst->flash_pending = 0;
            }
            // Filling only up to DVE_FEED_MSG_SIZE means a piece always fits flash_msg: with ':'
            // as byte 4096, its 4095 characters and the NUL fill it exactly.
            const ssize_t r = read(conn, inst->flash_in + inst->flash_pending,
                                   size_t(DVE_FEED_MSG_SIZE - inst->flash_pending));
            // A result of 0 is the peer closing its side. errno means nothing then, so 0 is logged
            // instead.
            if (r <= 0) {
                logger_printf(LOGGER_ERROR, "%s: read() failed %d (%s)", func,
                              r < 0 ? -errno : 0, r < 0 ? strerror(errno) : "end of stream");
                failed = true;
            } else {
                inst->flash_pending += int32_t(r);
                // An unfinished message stays at the front of flash_in for the next read:
                // "A1,0,0,19" followed by "20,1080,1:" gives one message.
                flash_remote_cut(inst->flash_in, &inst->flash_pending, inst->flash_msg,
                                 DVE_FEED_MSG_SIZE, on_message, inst);
            }
        }
        // Comes after the read, so bytes that arrived together with a hangup are still parsed
        // before the close.
        if (failed || (p[1].revents & (POLLERR | POLLHUP | POLLNVAL))) {
            logger_printf(LOGGER_ERROR,
                          "%s: Closing socket, p_fd[SOCKET_CLIENT].revents=%.8X (POLLERR=%.8X, "
                          "POLLHUP=%.8X, POLLNVAL=%.8X)",
                          func, unsigned(p[1].revents), unsigned(POLLERR), unsigned(POLLHUP),
                          unsigned(POLLNVAL));
            close_conn(&conn);
        }
    }
    // Only the peer is closed here; the listening socket belongs to flash_remote_stop.
    close_conn(&conn);
    logger_printf(LOGGER_INFO, "%s exiting...", func);
    return nullptr;
}
