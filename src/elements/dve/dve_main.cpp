// VorlixDVE: options, XML-RPC methods, the one-file state and its saver,
// and the set-up and teardown around the frame loop.
#include <cstdio>
#include <cstring>

#include "common/runtime/logger.h"
#include "common/state_file/state_file.h"
#include "elements/dve/dve.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

const char *const kMain = "main";

// Builds the reply for both methods. The state is copied under the lock and the XML-RPC value is
// made after releasing it, so the frame loop is not held up.
xmlrpc_value *stat_value(xmlrpc_env *env, instance *inst) {
    pthread_mutex_lock(&inst->base.lock);
    const dve_state s = inst->state;
    pthread_mutex_unlock(&inst->base.lock);
    matrix_segment *seg = inst->base.segment;
    // The names and values must stay in step with the twelve pairs of the format string. amend is
    // cut to its low 32 bits, so 4294967297 is reported as 1. The mode size is 0 while no segment
    // is attached.
    return xmlrpc_build_value(
        env, "{s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i}", "amend",
        int32_t(uint32_t(uint64_t(s.amend))), "src_x", s.src_x, "src_y", s.src_y, "src_width",
        s.src_width, "src_height", s.src_height, "dst_x", s.dst_x, "dst_y", s.dst_y, "dst_width",
        s.dst_width, "dst_height", s.dst_height, "mode_width", seg ? seg->width : 0,
        "mode_height", seg ? seg->height : 0, "force_progressive", s.force_progressive);
}

xmlrpc_value *ctl_method_GetStat(xmlrpc_env *env, xmlrpc_value *, void *server_info, void *) {
    return stat_value(env, static_cast<instance *>(server_info));
}

// Replaces all nine settings at once. The rectangles are not checked here; put_it_on adjusts or
// rejects them on each frame. The reply is read after the lock was released, so it may already
// contain another caller's change.
xmlrpc_value *ctl_method_SetStat(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                 void *) {
    auto *inst = static_cast<instance *>(server_info);
    int32_t v[9];
    // Decoded into a local array first, so a malformed call leaves the state untouched.
    if (!CTL_DECOMPOSE(env, params, "(iiiiiiiii)", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                       &v[7], &v[8]))
        return nullptr;
    // One change under the instance mutex, amend raised last: neither a
    // frame nor the state file sees half of it.
    pthread_mutex_lock(&inst->base.lock);
    dve_state &s = inst->state;
    s.src_x = v[0];
    s.src_y = v[1];
    s.src_width = v[2];
    s.src_height = v[3];
    s.dst_x = v[4];
    s.dst_y = v[5];
    s.dst_width = v[6];
    s.dst_height = v[7];
    s.force_progressive = v[8];
    s.reserved = 0;
    s.amend++;
    pthread_mutex_unlock(&inst->base.lock);
    return stat_value(env, inst);
}

const ctl_method dve_methods[] = {
    {"VorlixDVE.GetStat", ctl_method_GetStat},
    {"VorlixDVE.SetStat", ctl_method_SetStat},
    {nullptr, nullptr},
};

const opts_entry dve_options[] = {
    OPTS_STRING("state-save", 151, instance, state_save, "<FILE>", "state file"),
    OPTS_INT("matrix-input", 152, instance, matrix_input, "<N>",
             "matrix input that receives the result"),
    OPTS_INT("matrix-output", 153, instance, matrix_output, "<N>",
             "matrix output whose picture is positioned"),
    OPTS_INT("flash-remote", 154, instance, flash_port, "<PORT>",
             "TCP port of the position feed (0: off)"),
    OPTS_STRING("root", 155, instance, root, "<DIR>", "directory of relative keyframe files"),
    OPTS_INT("oxtel-layer", 156, instance, oxtel_layer, "<N>", "Oxtel layer of this DVE"),
    OPTS_INT("oxtel-port", 157, instance, oxtel_port, "<PORT>",
             "Oxtel server port (0: no Oxtel, no keyframes)"),
    OPTS_INT("matrix-output-oxt", 158, instance, matrix_output_oxt, "<N>",
             "matrix output carrying embedded Oxtel commands (0: none)"),
    OPTS_END,
};

// Starts from a zeroed table, so callbacks that oxtel_layer_fill does not set stay null.
oxtel_cmd_callbacks dve_callbacks() {
    oxtel_cmd_callbacks t{};
    oxtel_layer_fill(&t, true);
    return t;
}
// Built during static initialization and kept for the life of the process, since the receiver
// holds a pointer to it.
const oxtel_cmd_callbacks dve_oxtel_table = dve_callbacks();

int dve_install_signals(void *) {
    return sighandler_install_quiet();
}

// Has to run before dve_setup starts the state thread, because the load writes the state without
// taking the lock.
int dve_early_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    // Set before anything can fail: 0 is a valid descriptor, and flash_remote_stop would take it
    // for a running feed.
    inst->flash_socket = -1;
    // A missing or short file is only logged: the rectangles stay zero.
    state_load(inst->state_save, &inst->state, sizeof inst->state);
    return 0;
}

// Only the loop resources and the sequencer are essential. The feed, the state thread and the
// Oxtel server may each fail and the program carries on without them.
int dve_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    if (int r = dve_loop_setup(inst))
        return r;
    flash_remote_run(inst); // the feed is simply off when it fails
    // Filled in before the thread starts. It points into the instance, which therefore has to
    // outlive the thread; dve_teardown joins it for that reason.
    inst->saver = state_file_saver{inst->state_save, &inst->state, sizeof inst->state,
                                   &inst->base.lock, inst->base.segment, inst->base.opts.stop};
    if (pthread_create(&inst->state_thread, nullptr, state_file_thread, &inst->saver) == 0)
        inst->state_thread_started = 1;
    if (int r = sequencer_create(&inst->loader)) {
        logger_printf(LOGGER_ERROR, "%s: sequencer_create failed, r=%d", kMain, r);
        return r;
    }
    // Needs the loader, so it follows sequencer_create. It is filled even when the Oxtel port is
    // 0, because the embedded commands run by dve_loop_frame use it too.
    inst->oxtel_rx = oxtel_receiver{&dve_oxtel_table, inst,
                                    inst->oxtel_layer, inst->root,
                                    &sequencer_layer_ops, inst->loader};
    if (inst->oxtel_port != 0) {
        // Without the server the program runs on.
        inst->oxtel_running =
            oxtel_receiver_serve(&inst->oxtel, inst->oxtel_port, &inst->oxtel_rx) == 0;
    }
    return 0;
}

int dve_frame(void *p) {
    return dve_loop_frame(static_cast<instance *>(p));
}

// Undoes dve_setup, also when that stopped partway: each part is released only if it was started,
// either by a test here or by one inside the function called.
void dve_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    // The endpoint goes before the sequencer its commands act on.
    if (inst->oxtel_running) {
        oxtel_net_stop(&inst->oxtel);
        oxtel_net_release(&inst->oxtel);
        inst->oxtel_running = 0;
    }
    if (inst->loader)
        sequencer_destroy(&inst->loader);
    if (inst->state_thread_started) {
        logger_printf(LOGGER_INFO, "%s: waiting statesave thread...", kMain);
        // The saver was given the stop flag at set-up; the join waits until the thread has left
        // the state and the lock alone.
        pthread_join(inst->state_thread, nullptr);
        inst->state_thread_started = 0;
    }
    logger_printf(LOGGER_INFO, "%s: stopping remote flash control", kMain);
    // Returns an error when the feed was off, which is of no interest here. It comes before the
    // loop teardown and ends the last thread that writes the sample history.
    flash_remote_stop(inst);
    dve_loop_teardown(inst);
    logger_printf(LOGGER_INFO, "%s: unmapping frames", kMain);
}

// The entries are positional, so their order must match element_desc. The set-up, frame and
// teardown functions receive the instance as a void pointer and cast it back.
const element_desc dve_desc = {
    "VorlixDVE",
    "VorlixDVE 1.0",
    35001,
    ELEMENT_XMLRPC | ELEMENT_MUTEX | ELEMENT_CTL_IN_THREAD,
    sizeof(instance),
    dve_options,
    nullptr,
    dve_methods,
    0,
    0,
    0,
    0,
    nullptr,
    dve_install_signals,
    dve_early_setup,
    dve_setup,
    dve_frame,
    nullptr,
    dve_teardown,
    nullptr,
};

} // namespace

int main(int argc, char **argv) {
    return element_main(&dve_desc, argc, argv);
}
