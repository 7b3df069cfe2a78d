/*
 * Runs the listening side of an endpoint: one thread accepts peers, reads their messages and
 * writes their queued output. Each pass builds a new poll array from the client table under the
 * mutex, waits, serves the connected slots, drains the wake pipe and then accepts at most one
 * connection. A slot is free while its fd is below 1; accepting fills it, and a failed read,
 * failed write or poll fault frees it. When the loop ends, the thread closes the remaining
 * connections and the listener itself.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client/oxtel/oxtel_net_priv.h"

using namespace oxtel_net;

namespace {

const char *const kFunc = "oxtel_net_srv_proc";

// Failures of accept that say nothing about the listening socket itself.
bool accept_error_is_transient(int e) {
    // ECONNABORTED means the peer left before it was accepted, and EMFILE and ENFILE pass once
    // descriptors are freed. An error outside this list ends the server thread.
    return e == ECONNABORTED || e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EMFILE ||
           e == ENFILE;
}

void free_slot(oxtel_endpoint *ep, oxtel_client *c) {
    pthread_mutex_lock(&ep->mutex);
    const int fd = c->fd;
    // Cleared under the mutex before the close, so no thread holding the mutex finds a slot naming
    // a closed descriptor, whose number the system may hand out again.
    c->fd = 0;
    pthread_mutex_unlock(&ep->mutex);
    close_socket(fd);
}

// The index is the position in the poll array, which differs from the slot number as soon as a
// lower slot is free.
void log_revents(int level, int index, short revents) {
    OXTEL_LOG(level, kFunc, "p_fd[%d].revents=%.8X (POLLERR=%.8X, POLLHUP=%.8X, POLLNVAL=%.8X)",
              index, static_cast<unsigned>(revents), static_cast<unsigned>(POLLERR),
              static_cast<unsigned>(POLLHUP), static_cast<unsigned>(POLLNVAL));
}

// Serves the events of one connected slot in the order output, input,
// error.
void serve_slot(oxtel_endpoint *ep, int slot, int index, pollfd *p) {
    oxtel_client *c = &ep->tcp.clients[slot];
    int err = 0;
    if (p->revents & OXTEL_POLL_OUT) {
        const io_result r = slot_write(ep, c, p->fd, kFunc, &err);
        if (r == io_result::failed) {
            // A peer that reset keeps its socket writable, so keeping the
            // slot would retry the same failed write on every pass.
            p->revents = 0;
            free_slot(ep, c);
            return;
        }
    }
    if (p->revents & POLLIN) {
        const io_result r = slot_read(ep, c, p->fd, slot, kFunc, &err);
        if (r == io_result::failed) {
            p->revents = 0;
            free_slot(ep, c);
            return;
        }
    }
    // Checked last, so input that arrived together with a hang-up has been read before the slot is
    // given up.
    if (p->revents & OXTEL_POLL_FAULT) {
        log_revents(OXTEL_LOG_ERROR, index, p->revents);
        free_slot(ep, c);
    }
}

// What the loop does next: served goes on, also after a transient error or a connection turned
// away; retry_later leaves the listener out of the next poll; fatal ends the thread.
enum class accept_outcome { served, retry_later, fatal };

accept_outcome accept_one(oxtel_endpoint *ep) {
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    // One connection is taken per call. Others still pending keep the listener readable, so the
    // next poll returns for them at once.
    const int fd = accept4(ep->socket, reinterpret_cast<sockaddr *>(&peer), &peer_len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        OXTEL_LOG(OXTEL_LOG_ERROR, kFunc, "accept() failed %d (%s)", e, strerror(e));
        if (!accept_error_is_transient(e))
            return accept_outcome::fatal;
        // Out of descriptors the listener stays readable: rest one poll
        // period instead of spinning on it.
        return (e == EMFILE || e == ENFILE) ? accept_outcome::retry_later : accept_outcome::served;
    }
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    const int port = ntohs(peer.sin_port);
    OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "connection made from %s:%d [%d]", host, port, fd);
    set_stream_options(fd, kFunc);

    bool placed = false;
    pthread_mutex_lock(&ep->mutex);
    for (oxtel_client &c : ep->tcp.clients) {
        if (c.fd <= 0) {
            c.fd = fd;
            // The slot may still hold the previous peer's leftovers: old input would prefix the
            // first command, old output would go to the wrong peer, and a set discard flag would
            // swallow the first message.
            c.read.size = 0;
            c.write.size = 0;
            c.discard = 0;
            placed = true;
            break;
        }
    }
    pthread_mutex_unlock(&ep->mutex);
    // With all 128 slots taken the connection is accepted and closed. Left pending, it would keep
    // the listener readable and the loop spinning.
    if (!placed) {
        OXTEL_LOG(OXTEL_LOG_ERROR, kFunc, "no free slot for %s:%d [%d], connection closed", host,
                  port, fd);
        close_socket(fd);
    }
    return accept_outcome::served;
}

} // namespace

void *oxtel_net_srv_proc(void *arg) {
    oxtel_endpoint *ep = static_cast<oxtel_endpoint *>(arg);
    OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "entering [%s]", ep->address);

    // Room for all slots plus the listener and the wake pipe.
    std::vector<pollfd> p_fd(OXTEL_MAX_CLIENTS + 2);
    std::vector<int> slot_of(OXTEL_MAX_CLIENTS);
    bool listener_resting = false;

    while (!exit_requested(ep)) {
        int n = 0;
        pthread_mutex_lock(&ep->mutex);
        for (int i = 0; i < OXTEL_MAX_CLIENTS; ++i) {
            const oxtel_client &c = ep->tcp.clients[i];
            if (c.fd <= 0)
                continue;
            short events = OXTEL_POLL_IN;
            if (c.write.size != 0)
                events |= OXTEL_POLL_OUT;
            p_fd[n] = pollfd{c.fd, events, 0};
            // Connected slots are packed together, so the way back is recorded: with slots 0 and 5
            // in use, slot_of starts with 0, 5, the listener has index 2 and the wake pipe index
            // 3.
            slot_of[n] = i;
            ++n;
        }
        pthread_mutex_unlock(&ep->mutex);
        const int slots = n;
        int listen_index = -1;
        if (!listener_resting) {
            listen_index = n;
            p_fd[n++] = pollfd{ep->socket, OXTEL_POLL_IN, 0};
        }
        // Reset as soon as the array is built, so the listener sits out a single poll, which ends
        // sooner than 300 ms when another descriptor has an event.
        listener_resting = false;
        const int wake_index = n;
        p_fd[n++] = pollfd{ep->wake[0], OXTEL_POLL_IN, 0};
        OXTEL_LOG(OXTEL_LOG_TRACE, kFunc, "poll(%d)", n);

        const int r = poll(p_fd.data(), static_cast<nfds_t>(n), OXTEL_POLL_MS);
        if (r == 0 || exit_requested(ep))
            continue;
        OXTEL_LOG(OXTEL_LOG_TRACE, kFunc, "poll=%d", r);
        if (r < 0) {
            const int e = errno;
            OXTEL_LOG(OXTEL_LOG_ERROR, kFunc, "poll() failed %d (%s)", e, strerror(e));
            if (e == EINTR)
                continue;
            break;
        }

        for (int i = 0; i < slots; ++i) {
            pollfd *p = &p_fd[i];
            if (p->revents == 0)
                continue;
            // The events belong to the descriptor that was polled. If the slot holds another one
            // by now, they are not applied to it.
            if (ep->tcp.clients[slot_of[i]].fd != p->fd) {
                OXTEL_LOG(OXTEL_LOG_ERROR, kFunc,
                          "Failed to find socket p_fd[%d].fd=%d in client list", i, p->fd);
                continue;
            }
            log_revents(OXTEL_LOG_TRACE, i, p->revents);
            serve_slot(ep, slot_of[i], i, p);
        }
        if (p_fd[wake_index].revents & POLLIN)
            drain_wake(ep);
        // Handled after the slots, so a slot freed in this pass can already take the new
        // connection, whose own events are first polled in the next pass.
        if (listen_index >= 0 && p_fd[listen_index].revents != 0) {
            const accept_outcome a = accept_one(ep);
            if (a == accept_outcome::fatal)
                break;
            listener_resting = a == accept_outcome::retry_later;
        }
    }

    pthread_mutex_lock(&ep->mutex);
    // Reached after a stop, a fatal accept error or a failed poll.
    for (oxtel_client &c : ep->tcp.clients) {
        if (c.fd > 0)
            close_socket(c.fd);
        c.fd = 0;
    }
    const int listener = ep->socket;
    ep->socket = 0;
    pthread_mutex_unlock(&ep->mutex);
    close_socket(listener);
    OXTEL_LOG(OXTEL_LOG_INFO, kFunc, "exiting [%s]", ep->address);
    return nullptr;
}
