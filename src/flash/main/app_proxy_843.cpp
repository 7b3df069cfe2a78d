// Socket-policy server on TCP port 843: every client gets the same policy
// document (every domain, every port) and the connection is closed; nothing
// is read from it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "flash/main/app_control.h"
#include "flash/main/app_parts.h"
#include "flash/main/log.h"

const char app_proxy_843_document[] =
    "<?xml version=\"1.0\"?><cross-domain-policy> <allow-access-from domain=\"*\" "
    "to-ports=\"*\"/></cross-domain-policy>";
const size_t app_proxy_843_document_len = sizeof app_proxy_843_document - 1;
static_assert(sizeof app_proxy_843_document - 1 == 109);

namespace {

constexpr int k_policy_port = 843;

bool exit_requested(const struct app *app) {
    return app->options && app->options->exit_counter && *app->options->exit_counter != 0;
}

// Accept failures that say nothing about the listening socket: the next
// accept may well succeed.
bool accept_error_transient(int err) {
    return err == ECONNABORTED || err == EINTR || err == EMFILE || err == ENFILE ||
           err == EPROTO;
}

void *app_proxy_843_proc(void *arg) {
    auto *app = static_cast<struct app *>(arg);
    while (!exit_requested(app)) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        const int fd = accept(app->policy_socket, reinterpret_cast<sockaddr *>(&peer), &peer_len);
        if (fd < 0) {
            const int err = errno;
            FLASH_LOG(0, "accept() failed %d (%s)", err, strerror(err));
            if (!accept_error_transient(err))
                break;
            // Out of descriptors: give the process a moment to free one
            // instead of spinning on a listening socket that stays ready.
            if (err == EMFILE || err == ENFILE)
                usleep(100 * 1000);
            continue;
        }
        if (fd == 0) {
            FLASH_LOG(0, "accept()==0");
            close(fd);
            break;
        }
        char addr[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
        FLASH_LOG(10, "connection made from %s:%d [%d]", addr, ntohs(peer.sin_port), fd);
        linger lg{};
        lg.l_onoff = 1;
        lg.l_linger = 1;
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        // A peer that has gone makes the write fail, never the process.
        if (send(fd, app_proxy_843_document, app_proxy_843_document_len, MSG_NOSIGNAL) < 0)
            FLASH_LOG(0, "write() failed %d (%s)", errno, strerror(errno));
        close(fd);
        FLASH_LOG(10, "finished connection");
    }
    return nullptr;
}

int fail_socket(struct app *app, int fd, const char *what) {
    const int err = errno;
    FLASH_LOG(0, "%s() failed %d (%s)", what, err, strerror(err));
    close(fd);
    app->policy_socket = 0;
    return -err;
}

} // namespace

int app_proxy_843_run(struct app *app) {
    if (!app)
        return -EINVAL;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        FLASH_LOG(0, "socket() failed %d (%s)", err, strerror(err));
        return -err;
    }
    FLASH_LOG(10, "socket()=%d", fd);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(k_policy_port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return fail_socket(app, fd, "bind");
    if (listen(fd, 128) != 0)
        return fail_socket(app, fd, "listen");
    app->policy_socket = fd;
    if (const int r = pthread_create(&app->policy_thread, nullptr, app_proxy_843_proc, app)) {
        errno = r;
        return fail_socket(app, fd, "pthread_create");
    }
    return 0;
}

int app_proxy_843_stop(struct app *app) {
    if (!app || app->policy_socket == 0)
        return -107;
    FLASH_LOG(10, "Shutting down server socket");
    // The blocked accept fails once the socket is shut down; it is closed
    // only after the thread has gone, so its number cannot be reused under
    // a running accept.
    shutdown(app->policy_socket, SHUT_RDWR);
    FLASH_LOG(10, "Waiting thread exit");
    pthread_join(app->policy_thread, nullptr);
    close(app->policy_socket);
    FLASH_LOG(10, "DONE");
    app->policy_socket = 0;
    return 0;
}
