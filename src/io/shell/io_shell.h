// Shared by the programs without a control server (DeckLink, JPEG, MP3 and
// NDI outputs): the stop-signal handler, which only logs and counts, and the
// wall-clock helper.
#pragma once

#include <cstdint>

// Wall-clock microseconds (gettimeofday).
int64_t utils_now_us(void);

namespace io_shell {

// Logs "sighandler: [%d] catched %d" and increments the stop counter given
// to sighandler_install.
void sighandler(int sig);

// Installs sighandler for SIGINT, SIGTERM, SIGHUP and SIGALRM and the
// runtime's logging ignore handler for SIGPIPE; stop is the process's stop
// counter.
void sighandler_install(int32_t *stop);

}  // namespace io_shell
