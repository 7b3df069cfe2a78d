// Test side of the reaper: one socket to the helper, one line per change.
// The helper sees the end of the stream when this process has gone.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <mutex>
#include <string>

#include "tests/support/proc/test_support.h"

extern char **environ;

namespace vorlix_test {

namespace {

std::mutex g_mutex;
int g_fd = -1;
bool g_tried = false;

// Starts the helper, detached twice so that it is no child of the test (a
// killer of the test's process tree must not reach it); with g_mutex held.
void start_locked() {
    g_tried = true;
#ifdef VORLIX_TEST_REAPER
    std::string program = VORLIX_TEST_REAPER;
    if (::access(program.c_str(), X_OK) != 0)
        return;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return;
    std::string self = std::to_string(::getpid());
    char *argv[] = {program.data(), self.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return;
    }
    if (child == 0) {
        if (::fork() != 0)
            ::_exit(0);
        ::setsid();
        ::dup2(sv[1], STDIN_FILENO); // dup2 clears close-on-exec
        int nul = ::open("/dev/null", O_WRONLY);
        if (nul >= 0) {
            ::dup2(nul, STDOUT_FILENO);
            ::dup2(nul, STDERR_FILENO);
        }
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    ::close(sv[1]);
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    g_fd = sv[0];
#endif
}

void note(char op, const std::string &arg) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_tried)
        start_locked();
    if (g_fd < 0)
        return;
    const std::string line = std::string(1, op) + " " + arg + "\n";
    size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::send(g_fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(g_fd);
            g_fd = -1;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

} // namespace

void reaper_add_group(pid_t pgid) {
    note('G', std::to_string(pgid));
}
void reaper_drop_group(pid_t pgid) {
    note('g', std::to_string(pgid));
}
void reaper_add_dir(const std::string &path) {
    note('D', path);
}
void reaper_drop_dir(const std::string &path) {
    note('d', path);
}
void reaper_add_segment(const std::string &path, int proj) {
    note('S', std::to_string(proj) + " " + path);
}

} // namespace vorlix_test
