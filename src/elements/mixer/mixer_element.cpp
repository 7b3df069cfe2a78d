// The mixer as an element of the shell: its options, methods, records and hooks.
#include "elements/mixer/mixer.h"

namespace {

int mixer_early_setup(void *p) {
    mixer_fix_loaded(static_cast<instance *>(p));
    return 0;
}

} // namespace

const element_desc mixer_element = {
    "VorlixMixer",
    "VorlixMixer 1.0 (vision and audio mixer)",
    36001,
    ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX,
    sizeof(instance),
    nullptr,
    nullptr,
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
