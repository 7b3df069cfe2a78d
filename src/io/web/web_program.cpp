#include "io/web/web_program.h"

#include "io/shell/io_shell.h"

const opts_entry web_program_options[] = {
    OPTS_INT("port", WEB_OPT_PORT, element_base, opts.port, "<N>", "HTTP port"),
    OPTS_END,
};

const char web_program_usage_extra[] =
    "    --realtime-io                          accepted, changes nothing\n"
    "    --cpu-affinity=<N>                     accepted, changes nothing\n"
    "    --realtime-cpu=<N>                     accepted, changes nothing\n";

int web_program_install_signals(void *) {
    return io_shell_sighandler_install();
}
