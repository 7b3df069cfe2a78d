// What the JPEG and MP3 outputs share as programs: --port is their HTTP port
// (the shell's own --port is described as a control port, so they switch it
// off and bring their own, stored in the same field), the usage lines of the
// options that are accepted and change nothing, and the stop-signal handling
// of the programs without a control server.
#pragma once

#include "common/element/element.h"
#include "io/web/web_server.h"

#define WEB_PROGRAM_FLAGS ELEMENT_NO_PORT
#define WEB_OPT_PORT 152

// --port=<N> into element_base.opts.port; ends with OPTS_END.
extern const opts_entry web_program_options[];
// Printed after the option list.
extern const char web_program_usage_extra[];
// install_signals hook: the counting handlers with no control server.
int web_program_install_signals(void *inst);
// web_init and web_start of the program's HTTP server: 0, -12 when it cannot
// be made, minus errno when it cannot listen on its port (logged with the
// port: the program ends then rather than run without serving).
int web_program_serve(web_server **srv, const web_server_conf *conf);

// The description of an HTTP output for the element shell: these options and
// signals, no control server, no state files, and the program's own set-up,
// frame work and teardown.
inline element_desc web_program_desc(const char *name, const char *version, int32_t default_port,
                                     size_t instance_size, int (*setup)(void *),
                                     int (*frame)(void *), void (*teardown)(void *)) {
    element_desc d{};
    d.name = name;
    d.version = version;
    d.default_port = default_port;
    d.flags = WEB_PROGRAM_FLAGS;
    d.instance_size = instance_size;
    d.options = web_program_options;
    d.usage_extra = web_program_usage_extra;
    d.install_signals = web_program_install_signals;
    d.setup = setup;
    d.frame = frame;
    d.teardown = teardown;
    return d;
}
