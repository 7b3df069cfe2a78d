#include "io/shell/io_shell.h"

#include <sys/time.h>

#include "common/runtime/signals.h"

int64_t utils_now_us(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int io_shell_sighandler_install(void) {
    // Without a registered control server the runtime's handler is exactly the
    // shell's: log "sighandler: [%d] catched %d" and count.
    sighandler_set_ctl(nullptr);
    return sighandler_install();
}
