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
    pid_t pid = ::fork();
    if (pid < 0) {
        fprintf(stderr, "ERROR: 'fork' failed with code %d\n", errno);
        return 1;
    }
    if (pid > 0)
        ::_exit(0);

    ::umask(0);
    if (::setsid() < 0) {
        fprintf(stderr, "ERROR: 'setid' failed with code %d\n", errno);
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
