// A small element on the shell for the shell's tests: XML-RPC setters and
// getters over a connections record and a state word, a frame callback that
// can be slowed down to provoke overruns.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/element/element.h"
#include "common/runtime/logger.h"
#include "element_probe.h"

namespace {

// A test element that stores settings received over XML-RPC and logs its set-up, early frames and
// teardown. The descriptor at the end hands the shell the size of this struct, the option and
// method tables, the callbacks and the offsets of the connections record and state word. Option
// values, XML-RPC handlers and callbacks all meet in one instance, reached through an untyped
// pointer. The connections fields set over XML-RPC are guarded by the mutex in base, while the
// state word is stored atomically.
struct instance {
    element_base base;
    probe_connections connections;
    int32_t state;
    int32_t frame_sleep_ms;
    int32_t fail_setup;
    int64_t frames;
};

xmlrpc_value *ctl_method_SetConnections(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                        void *) {
    auto *inst = static_cast<instance *>(server_info);
    int input = 0, output = 0;
    ctl_str name;
    // Arguments of the wrong types end the call here, before the record is touched, so a rejected
    // call leaves the old settings whole.
    if (!CTL_DECOMPOSE(env, params, "(iis)", &input, &output, name.out()))
        return nullptr;
    pthread_mutex_lock(&inst->base.lock);
    inst->connections.input = input;
    inst->connections.output = output;
    // The name is cut to 15 characters plus the terminator, so a 20-character name keeps its first
    // 15.
    snprintf(inst->connections.name, sizeof inst->connections.name, "%s", name.get());
    pthread_mutex_unlock(&inst->base.lock);
    return ctl_amend_ok(env, &inst->connections.amend);
}

xmlrpc_value *ctl_method_GetConnections(xmlrpc_env *env, xmlrpc_value *, void *server_info,
                                        void *) {
    auto *inst = static_cast<instance *>(server_info);
    pthread_mutex_lock(&inst->base.lock);
    // Copying under the lock keeps input, output and name from one update together, and the reply
    // is then built without holding up other callers.
    probe_connections c = inst->connections;
    pthread_mutex_unlock(&inst->base.lock);
    xmlrpc_value *name = ctl_string_new(env, c.name, strnlen(c.name, sizeof c.name));
    if (!name)
        return nullptr;
    xmlrpc_value *r =
        xmlrpc_build_value(env, "{s:i,s:i,s:i,s:V,s:i}", "amend", c.amend, "input", c.input,
                           "output", c.output, "name", name, "state", inst->state);
    // The struct holds its own reference to the name, so this one is dropped whether or not the
    // build succeeded.
    xmlrpc_DECREF(name);
    return r;
}

xmlrpc_value *ctl_method_SetState(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                  void *) {
    auto *inst = static_cast<instance *>(server_info);
    int state = 0;
    if (!CTL_DECOMPOSE(env, params, "(i)", &state))
        return nullptr;
    // A single word needs no mutex. Unlike SetConnections, this leaves the amend counter alone.
    __atomic_store_n(&inst->state, state, __ATOMIC_RELEASE);
    return xmlrpc_build_value(env, "i", 0);
}

const ctl_method probe_methods[] = {
    {"VorlixElementProbe.SetConnections", ctl_method_SetConnections},
    {"VorlixElementProbe.GetConnections", ctl_method_GetConnections},
    {"VorlixElementProbe.SetState", ctl_method_SetState},
    {"VorlixElementProbe.GetLabels", ctl_method_GetLabels},
    {nullptr, nullptr},
};

const opts_entry probe_options[] = {
    OPTS_INT("input", 152, instance, connections.input, "<N>", "matrix source"),
    OPTS_INT("output", 153, instance, connections.output, "<N>", "matrix input to publish on"),
    OPTS_INT("frame-sleep-ms", 154, instance, frame_sleep_ms, "<MS>", "work time per frame"),
    OPTS_FLAG("fail-setup", 155, instance, fail_setup, "fail the GPU set-up"),
    OPTS_END,
};

// Values given as options replace these: --input=2 makes set-up log input 2, and without it the
// input is 1.
void probe_defaults(void *p) {
    auto *inst = static_cast<instance *>(p);
    inst->connections.input = 1;
    inst->connections.output = -1;
}

int probe_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    logger_printf(LOGGER_INFO, "probe: setup, input %d output %d", inst->connections.input,
                  inst->connections.output);
    // A failed set-up becomes the exit status, -5 showing as 256 - 5 = 251, and teardown still
    // runs, reporting 0 frames.
    return inst->fail_setup ? -5 : 0;
}

int probe_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    if (++inst->frames == 1)
        logger_printf(LOGGER_INFO, "probe: first frame, tick %ld",
                      static_cast<long>(inst->base.tick_count));
    // Frame 1 logs both lines, and frames 1 to 8 each log one tick line, which lets a test tell a
    // loop on every field from one on even ticks only.
    if (inst->frames <= 8)
        logger_printf(LOGGER_INFO, "probe: tick %ld", static_cast<long>(inst->base.tick_count));
    if (inst->frame_sleep_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(inst->frame_sleep_ms));
    return 0;
}

void probe_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    logger_printf(LOGGER_INFO, "probe: teardown after %ld frames", static_cast<long>(inst->frames));
}

// The initialisers are positional, so their order must follow element_desc, with nullptr holding
// the place of each unused entry.
const element_desc probe_element = {
    "VorlixElementProbe",
    "VorlixElementProbe 1.0 (shell test)",
    39990,
    ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX,
    sizeof(instance),
    probe_options,
    nullptr,
    probe_methods,
    ELEMENT_RECORD_OFFSET(instance, connections),
    ELEMENT_RECORD_OFFSET(instance, state),
    probe_defaults,
    nullptr,
    nullptr,
    probe_setup,
    probe_frame,
    nullptr,
    probe_teardown,
    nullptr,
};

} // namespace

// ELEMENT_PROBE_VARIANT=late_ctl: XML-RPC set up in the control thread after
// attaching, a loop on every field, no overrun line, no state files.
int main(int argc, char **argv) {
    const char *variant = getenv("ELEMENT_PROBE_VARIANT");
    if (variant && !strcmp(variant, "late_ctl")) {
        // The copy keeps the shared descriptor unchanged and lives until element_main returns. Its
        // flags are replaced, not extended, so ELEMENT_STATE is gone and the record offsets lead
        // to no state files.
        element_desc late = probe_element;
        late.flags = ELEMENT_XMLRPC | ELEMENT_CTL_IN_THREAD | ELEMENT_PER_FIELD |
                     ELEMENT_NO_OVERRUN | ELEMENT_MUTEX;
        return element_main(&late, argc, argv);
    }
    return element_main(&probe_element, argc, argv);
}
