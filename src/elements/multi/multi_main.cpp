// VorlixMulti on the element shell: options, the one-file state with its
// saver, the playout-server client and pollers, and the compositor's hooks.
#include <cstring>

#include "common/runtime/logger.h"
#include "elements/multi/multi.h"

namespace {

const char kVersion[] = "VorlixMulti 1.0 (multiviewer)";

// This text is written by hand, so an option added to multi_options shows up here only if a line
// is added as well.
const char multi_usage[] = "Usage:\n"
                           "    VorlixMulti [args]\n"
                           "Where args:\n"
                           "    --port=<N>                             xmlrpc control port\n"
                           "    --matrix=<PATH>                        path of shared mem key\n"
                           "    --PRV=<N>                              matrix input of the mosaic\n"
                           "    --demonize                         Become daemon on executing\n"
                           "\n"
                           "                                       Log file operation\n"
                           "    --log-file-name=<STR>\n"
                           "    --log-rotate-interval=<INT>\n"
                           "\n"
                           "    -h, --help                         Show this help and usage\n"
                           "\n";

const opts_entry multi_options[] = {
    OPTS_STRING("state-save", 151, instance, state_save, "<FILE>", "state file"),
    OPTS_STRING("umd-font", 152, instance, umd_font, "<FONT>", "label font (stored only)"),
    OPTS_INT("PRV", 160, instance, prv, "<N>", "matrix input of the mosaic"),
    OPTS_END,
};

int multi_install_signals(void *) {
    return sighandler_install_quiet();
}

// Runs the steps that need neither the matrix nor the renderer. Its counterpart is
// multi_late_teardown.
int multi_early_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    // A missing or short file is only logged: the presets stay zero.
    state_load(inst->state_save, &inst->state, sizeof inst->state);
    // Runs whether or not the file could be read, and before multi_loop_frame uses the state to
    // pick a preset.
    mv_state_correct(&inst->state);
    // Once, before the pollers that call through it.
    korvane_init("VorlixMulti", kVersion);
    status_pollers_start();
    return 0;
}

void multi_late_teardown(void *) {
    // The pollers call korvane_getstatus, so they must have been joined before the client library
    // is cleaned up.
    status_pollers_stop();
    korvane_cleanup();
}

// A failed renderer is only logged; the result is that of multi_loop_setup alone.
int multi_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    text_renderer_init();
    if (text_renderer_create(&inst->renderer) != 0)
        logger_printf(LOGGER_ERROR, "%s: text_renderer_create failed", "main");
    // The saver keeps pointers into the instance, to its state, lock and path, so it must be
    // filled before the thread starts, and the instance must outlive that thread.
    inst->saver = state_file_saver{inst->state_save, &inst->state, sizeof inst->state,
                                   &inst->base.lock, inst->base.segment, inst->base.opts.stop};
    // The flag tells multi_teardown whether there is a thread to join.
    if (pthread_create(&inst->state_thread, nullptr, state_file_thread, &inst->saver) == 0)
        inst->state_thread_started = 1;
    return multi_loop_setup(inst);
}

int multi_frame(void *p) {
    return multi_loop_frame(static_cast<instance *>(p));
}

void multi_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    if (inst->state_thread_started) {
        // Joined first, because the thread works with the state, the lock and the segment. The
        // join waits until the thread returns by itself; the saver was handed opts.stop for that.
        pthread_join(inst->state_thread, nullptr);
        inst->state_thread_started = 0;
    }
    multi_loop_teardown(inst);
    // Destroyed after the compositor is down, when no more text is drawn.
    if (inst->renderer)
        text_renderer_destroy(&inst->renderer);
}

// Filled by position, so moving an entry changes its role. The hooks come in pairs: multi_teardown
// undoes multi_setup, and multi_late_teardown undoes multi_early_setup.
const element_desc multi_desc = {
    "VorlixMulti",
    kVersion,
    34001,
    ELEMENT_XMLRPC | ELEMENT_MUTEX | ELEMENT_CTL_IN_THREAD | ELEMENT_OWN_USAGE,
    sizeof(instance),
    multi_options,
    multi_usage,
    multi_methods,
    0,
    0,
    0,
    0,
    nullptr,
    multi_install_signals,
    multi_early_setup,
    multi_setup,
    multi_frame,
    nullptr,
    multi_teardown,
    multi_late_teardown,
};

} // namespace

int main(int argc, char **argv) {
    return element_main(&multi_desc, argc, argv);
}
