// Shared by the programs without a control server (DeckLink, JPEG, MP3 and
// NDI outputs): the stop-signal handling of the DeckLink program shell,
// which only logs and counts stop signals. The wall-clock helper utils_now_us
// is the runtime's (common/runtime/utils.h).
#pragma once

#include <cstdint>

#include "common/runtime/utils.h"

// Installs the runtime's counting handlers (SIGINT, SIGTERM, SIGHUP and
// SIGALRM stop, SIGPIPE is logged and ignored) with no control server to
// terminate; the counter is the runtime's stop_counter(). 0 or minus errno.
int io_shell_sighandler_install(void);
