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
    int32_t kind; // 0 stop, 1 ignored, 2 end of the watcher, 3 a handler's note
    int32_t count;
    int32_t value;         // kind 3: logged after value_name
    const char *name;      // kind 3: the handler's name (static text)
    const char *value_name; // kind 3: null for no value
};

int g_pipe[2] = {-1, -1};
std::thread g_watcher;
std::mutex g_ctl_mutex; // guards g_ctl against ctl_release
void *g_ctl = nullptr;
bool g_terminated = false;

void post(const sig_msg &m) {
    const int saved = errno;
    if (g_pipe[1] >= 0) {
        ssize_t n;
        do
            n = ::write(g_pipe[1], &m, sizeof m);
        while (n < 0 && errno == EINTR);
    }
    errno = saved;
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
        logger_printf(LOGGER_ERROR, "sighandler: [%d] catched %d", pid, m.sig);
        if (m.count == 1) {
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
    int32_t count = __atomic_add_fetch(&g_stop, 1, __ATOMIC_ACQ_REL);
    post({sig, 0, count, 0, nullptr, nullptr});
}

void sighandler_ignore(int sig) {
    post({sig, 1, 0, 0, nullptr, nullptr});
}

void sighandler_post_note(const char *name, int sig, const char *value_name, int value) {
    post({sig, 3, 0, value, name, value_name});
}

int sighandler_install(void) {
    if (g_pipe[0] < 0) {
        if (::pipe2(g_pipe, O_CLOEXEC) != 0)
            return -errno;
        // A handler must never block on a full pipe.
        ::fcntl(g_pipe[1], F_SETFL, ::fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
        g_watcher = std::thread(watcher, g_pipe[0]);
    }
    int r = 0;
    using handler = void (*)(int);
    const std::pair<int, handler> table[] = {{SIGINT, sighandler},
                                             {SIGTERM, sighandler},
                                             {SIGPIPE, sighandler_ignore},
                                             {SIGHUP, sighandler},
                                             {SIGALRM, sighandler}};
    for (auto [sig, fn] : table)
        if (int e = sighandler_set(sig, fn))
            r = e;
    return r;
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
        post({0, 2, 0, 0, nullptr, nullptr});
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
