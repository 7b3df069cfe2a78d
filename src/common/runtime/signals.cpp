#include "common/runtime/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/runtime/ctl.h"
#include "common/runtime/logger.h"

namespace {

int32_t g_stop = 0;

// Message from a handler to the watcher.
struct sig_msg {
    int32_t sig;
    int32_t kind; // 0 stop, 1 ignored, 2 end of the watcher, 3 quiet stop, 4 a handler's note
    int32_t count;
    int32_t value = 0;                // kind 4: logged after value_name
    const char *name = nullptr;       // kind 4: the handler's name (static text)
    const char *value_name = nullptr; // kind 4: null for no value
};

int g_pipe[2] = {-1, -1};
std::thread g_watcher;
std::mutex g_ctl_mutex; // guards g_ctl against ctl_release
void *g_ctl = nullptr;
bool g_terminated = false;

// false when the message could not be handed over (no watcher, full pipe).
bool post(const sig_msg &m) {
    const int saved = errno;
    ssize_t n = -1;
    if (g_pipe[1] >= 0) {
        do
            n = ::write(g_pipe[1], &m, sizeof m);
        while (n < 0 && errno == EINTR);
    }
    errno = saved;
    return n == static_cast<ssize_t>(sizeof m);
}

void terminate_ctl_locked() {
    if (g_ctl && !g_terminated) {
        ctl_terminate(g_ctl);
        g_terminated = true;
    }
}

void watcher(int fd) {
    const int pid = static_cast<int>(::getpid());
    for (;;) {
        sig_msg m;
        ssize_t n = ::read(fd, &m, sizeof m);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof m))
            break;
        if (m.kind == 2)
            break;
        if (m.kind == 3) {
            // Quiet: the control server is stopped, nothing is logged.
            if (m.count == 1) {
                std::lock_guard<std::mutex> lock(g_ctl_mutex);
                terminate_ctl_locked();
            }
            continue;
        }
        if (m.kind == 4) {
            if (m.value_name)
                logger_printf(LOGGER_ERROR, "%s: [%d] catched %d: %s=%d", m.name, pid, m.sig,
                              m.value_name, m.value);
            else
                logger_printf(LOGGER_ERROR, "%s: [%d] catched %d", m.name, pid, m.sig);
            continue;
        }
        if (m.kind == 1) {
            logger_printf(LOGGER_ERROR, "sighandler_ignore: [%d] catched %d", pid, m.sig);
            continue;
        }
        // The line is queued before the counter rises, so it comes before
        // anything the program logs on seeing the stop.
        logger_printf(LOGGER_ERROR, "sighandler: [%d] catched %d", pid, m.sig);
        if (__atomic_add_fetch(&g_stop, 1, __ATOMIC_ACQ_REL) == 1) {
            std::lock_guard<std::mutex> lock(g_ctl_mutex);
            terminate_ctl_locked();
        }
    }
}

// Once the watcher has ended: a late stop signal is only counted, so it
// cannot kill the program in the last steps of its teardown.
void sighandler_count(int) {
    __atomic_add_fetch(&g_stop, 1, __ATOMIC_ACQ_REL);
}

} // namespace

int sighandler_set(int sig, void (*fn)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : -errno;
}

int32_t *stop_counter(void) {
    return &g_stop;
}

void sighandler(int sig) {
    // The watcher counts the signal after logging it; a signal it cannot be
    // told of is counted here, so that no stop is ever lost.
    if (!post({sig, 0, 0}))
        __atomic_add_fetch(&g_stop, 1, __ATOMIC_ACQ_REL);
}

void sighandler_ignore(int sig) {
    post({sig, 1, 0});
}

void sighandler_post_note(const char *name, int sig, const char *value_name, int value) {
    post({sig, 4, 0, value, name, value_name});
}

void sighandler_ctl_quiet(int sig) {
    int32_t count = __atomic_add_fetch(&g_stop, 1, __ATOMIC_ACQ_REL);
    if (count == 1)
        post({sig, 3, count});
}

void sighandler_ignore_quiet(int) {}

void sighandler_quiet(int) {
    __atomic_add_fetch(&g_stop, 1, __ATOMIC_ACQ_REL);
}

namespace {

int watcher_start() {
    if (g_pipe[0] < 0) {
        if (::pipe2(g_pipe, O_CLOEXEC) != 0)
            return -errno;
        // A handler must never block on a full pipe.
        ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
        g_watcher = std::thread(watcher, g_pipe[0]);
    }
    return 0;
}

// The handlers installed last, for sighandler_reinstall.
void (*g_stop_fn)(int) = sighandler;
void (*g_pipe_fn)(int) = sighandler_ignore;

int install_table(void (*stop)(int), void (*pipe)(int)) {
    if (int e = watcher_start())
        return e;
    g_stop_fn = stop;
    g_pipe_fn = pipe;
    int r = 0;
    using handler = void (*)(int);
    const std::pair<int, handler> table[] = {
        {SIGINT, stop}, {SIGTERM, stop}, {SIGPIPE, pipe}, {SIGHUP, stop}, {SIGALRM, stop}};
    for (auto [sig, fn] : table)
        if (int e = sighandler_set(sig, fn))
            r = e;
    return r;
}

} // namespace

int sighandler_install(void) {
    return install_table(sighandler, sighandler_ignore);
}

int sighandler_install_quiet(void) {
    return install_table(sighandler_ctl_quiet, sighandler_ignore_quiet);
}

int sighandler_reinstall(void) {
    if (!sighandler_installed())
        return 0;
    return install_table(g_stop_fn, g_pipe_fn);
}

bool sighandler_installed(void) {
    return g_pipe[0] >= 0;
}

int sighandler_uninstall(void) {
    // Swapped before the pipe closes, so no handler writes to a closed pipe.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGALRM})
        sighandler_set(sig, sighandler_count);
    sighandler_set(SIGPIPE, SIG_IGN);
    if (g_pipe[0] >= 0) {
        // Blocking write: the end mark must not be lost behind a full pipe.
        ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) & ~O_NONBLOCK);
        post({0, 2, 0});
        if (g_watcher.joinable())
            g_watcher.join();
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
    }
    return 0;
}

void sighandler_set_ctl(void *inst) {
    std::lock_guard<std::mutex> lock(g_ctl_mutex);
    g_ctl = inst;
    g_terminated = false;
    if (inst && stop_count(&g_stop) > 0)
        terminate_ctl_locked();
}

void sighandler_clear_ctl(void *inst) {
    std::lock_guard<std::mutex> lock(g_ctl_mutex);
    if (g_ctl == inst) {
        g_ctl = nullptr;
        g_terminated = false;
    }
}

void sighandler_terminate_ctl(void) {
    std::lock_guard<std::mutex> lock(g_ctl_mutex);
    // Unconditionally: a request made before the server ran must not be the
    // only one the teardown relies on.
    if (g_ctl) {
        ctl_terminate(g_ctl);
        g_terminated = true;
    }
}
