// The mixer as an element of the shell: its options, methods, records and hooks.
#include "elements/mixer/mixer.h"

namespace {

// Describes the mixer to the element shell in one record that ties together the help text, the
// control methods, the places of the connections and state records inside the instance, and the
// hooks for setup, frames and teardown.
const char mixer_usage[] = "Usage:\n"
                           "    VorlixMixer [args]\n"
                           "Where args:\n"
                           "    --port=<N>                             xmlrpc control port\n"
                           "    --matrix=<PATH>                        path of shared mem key\n"
                           "    --demonize                         Become daemon on executing\n"
                           "\n"
                           "                                       Log file operation\n"
                           "    --log-file-name=<STR>\n"
                           "    --log-rotate-interval=<INT>\n"
                           "\n"
                           "    -h, --help                         Show this help and usage\n"
                           "\n";

// Reports success in every case, since repairing the loaded records has no way to fail.
int mixer_early_setup(void *p) {
    mixer_fix_loaded(static_cast<instance *>(p));
    return 0;
}

} // namespace

// The entries are matched by position, so an unused one holds nullptr and cannot be dropped
// without shifting those after it.
const element_desc mixer_element = {
    "VorlixMixer",
    "VorlixMixer 1.0 (vision and audio mixer)",
    36001,
    ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX | ELEMENT_EXACT_CONNECTIONS | ELEMENT_OWN_USAGE,
    sizeof(instance),
    nullptr,
    mixer_usage,
    mixer_methods,
    ELEMENT_RECORD_OFFSET(instance, connections),
    ELEMENT_RECORD_OFFSET(instance, state),
    nullptr,
    nullptr,
    mixer_early_setup,
    mixer_setup,
    mixer_frame,
    nullptr,
    mixer_teardown,
    nullptr,
};
