#include "io/shell/io_shell.h"

#include <sys/time.h>
#include <unistd.h>

#include <csignal>

#include "common/runtime/logger.h"

namespace {
int32_t *g_stop;

void sighandler_ignore(int sig) {
  logger_printf(LOGGER_ERROR, "sighandler_ignore: [%d] catched %d", int(getpid()), sig);
}
}  // namespace

int64_t utils_now_us(void) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

namespace io_shell {

void sighandler(int sig) {
  logger_printf(LOGGER_ERROR, "sighandler: [%d] catched %d", int(getpid()), sig);
  if (g_stop) __atomic_add_fetch(g_stop, 1, __ATOMIC_ACQ_REL);
}

void sighandler_install(int32_t *stop) {
  g_stop = stop;
  signal(SIGINT, sighandler);
  signal(SIGTERM, sighandler);
  signal(SIGPIPE, sighandler_ignore);
  signal(SIGHUP, sighandler);
  signal(SIGALRM, sighandler);
}

}  // namespace io_shell
