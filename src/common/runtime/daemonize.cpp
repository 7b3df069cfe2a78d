#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/runtime/utils.h"

int utils_daemonize(void) {
    fflush(stdout);
    fflush(stderr);
    // The parent stays until the child has left its session and process
    // group, so whoever kills the starter's group when it exits (a shell, a
    // supervisor) cannot take the daemon with it.
    int ready[2] = {-1, -1};
    const bool have_pipe = ::pipe2(ready, O_CLOEXEC) == 0;
    pid_t pid = ::fork();
    if (pid < 0) {
        fprintf(stderr, "ERROR: 'fork' failed with code %d\n", errno);
        if (have_pipe) {
            ::close(ready[0]);
            ::close(ready[1]);
        }
        return 1;
    }
    if (pid > 0) {
        if (have_pipe) {
            ::close(ready[1]);
            char c;
            while (::read(ready[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        ::_exit(0);
    }

    if (have_pipe)
        ::close(ready[0]);
    ::umask(0);
    const int sid = ::setsid();
    const int sid_errno = errno;
    if (have_pipe)
        ::close(ready[1]); // wakes the parent, also when setsid failed
    if (sid < 0) {
        fprintf(stderr, "ERROR: 'setid' failed with code %d\n", sid_errno);
        return 1;
    }
    if (::chdir("/") < 0) {
        fprintf(stderr, "ERROR: Unable to change root directory. 'chdir' failed with code %d\n",
                errno);
        return 1;
    }
    int fd = ::open("/dev/null", O_RDWR);
    if (fd >= 0) {
        ::dup2(fd, STDIN_FILENO);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        if (fd > STDERR_FILENO)
            ::close(fd);
    }
    return 0;
}
