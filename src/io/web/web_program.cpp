/*
 * Supplies the options, usage text, signal hook and server start that the HTTP outputs share
 * through web_program_desc.
 */
#include "io/web/web_program.h"

#include <cstring>

#include "common/runtime/logger.h"
#include "io/shell/io_shell.h"

const opts_entry web_program_options[] = {
    OPTS_INT_RANGE("port", WEB_OPT_PORT, element_base, opts.port, "<N>", "HTTP port",
                   OPTS_PORT_MIN, OPTS_PORT_MAX),
    OPTS_END,
};

const char web_program_usage_extra[] =
    "    --realtime-io                          accepted, changes nothing\n"
    "    --cpu-affinity=<N>                     accepted, changes nothing\n"
    "    --realtime-cpu=<N>                     accepted, changes nothing\n";

int web_program_install_signals(void *) {
    return io_shell_sighandler_install();
}

// A failed start leaves the server in *srv for the caller's release to give up. The result is
// minus errno, so it is negated again for strerror.
int web_program_serve(web_server **srv, const web_server_conf *conf) {
    if (web_init(srv, conf) != 0)
        return -12;
    const int r = web_start(*srv);
    if (r != 0)
        logger_printf(LOGGER_ERROR, "%s: cannot serve HTTP on --port=%d: %s", "main", conf->port,
                      strerror(-r));
    return r;
}
