#include "io/shell/io_shell.h"

#include "common/runtime/signals.h"

int io_shell_sighandler_install(void) {
    // Without a registered control server the runtime's handler is exactly the
    // shell's: log "sighandler: [%d] catched %d" and count.
    sighandler_set_ctl(nullptr);
    return sighandler_install();
}
