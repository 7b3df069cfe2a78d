// VorlixSubsBurn: its XML-RPC methods, set-up, frame and teardown.
#include <libzvbi.h>

#include <cstring>

#include "common/frame_pass/frame_pass.h"
#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"
#include "subsburn.h"

namespace {

using instance = subsburn_instance;

// Makes each single read whole while a control method may be storing. Relaxed order promises
// nothing about how two fields relate to each other.
int32_t load(const int32_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Shared body of the three switch methods; the member pointer selects the field. The integer is
// stored as given, and the frame code treats any nonzero value as on.
xmlrpc_value *set_switch(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                         const char *name, int32_t subsburn_connections::*field) {
    auto *inst = static_cast<instance *>(server_info);
    int v = 0;
    // Parameters that do not parse leave the connections and the amend count untouched.
    if (!ctl_decompose(env, params, name, 18, "(i)", &v))
        return nullptr;
    __atomic_store_n(&(inst->connections.*field), v, __ATOMIC_RELAXED);
    // The amend field is handled after the store, so the new value is already in place when the
    // change is signalled.
    return ctl_amend_ok(env, &inst->connections.amend);
}

// The two values are stored one after the other, so a frame that starts in between may use the new
// input with the old output once.
xmlrpc_value *ctl_method_SetConnections(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                        void *) {
    auto *inst = static_cast<instance *>(server_info);
    int inp = 0, out = 0;
    if (!ctl_decompose(env, params, "ctl_method_SetConnections", 18, "(ii)", &inp, &out))
        return nullptr;
    __atomic_store_n(&inst->connections.inp, inp, __ATOMIC_RELAXED);
    __atomic_store_n(&inst->connections.out, out, __ATOMIC_RELAXED);
    return ctl_amend_ok(env, &inst->connections.amend);
}

// Reads the fields one at a time. The answer is not a snapshot, and a change made meanwhile may
// show in part.
xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    const subsburn_connections &c = inst->connections;
    return xmlrpc_build_value(env, "{s:i,s:i,s:i,s:i,s:i,s:i}", "amend", load(&c.amend), "inp",
                              load(&c.inp), "out", load(&c.out), "op47", load(&c.op47), "cea708",
                              load(&c.cea708), "dump", load(&c.dump));
}

xmlrpc_value *ctl_method_SetCEA708Enable(xmlrpc_env *env, xmlrpc_value *params, void *info,
                                         void *) {
    return set_switch(env, params, info, "ctl_method_SetCEA708Enable",
                      &subsburn_connections::cea708);
}
xmlrpc_value *ctl_method_SetDumpEnable(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    return set_switch(env, params, info, "ctl_method_SetDumpEnable", &subsburn_connections::dump);
}
xmlrpc_value *ctl_method_SetOP47Enable(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    return set_switch(env, params, info, "ctl_method_SetOP47Enable", &subsburn_connections::op47);
}

// The pair of nulls ends the table and has to stay last.
const ctl_method subsburn_methods[] = {
    {"VorlixSubsBurn.GetLabels", ctl_method_GetLabels},
    {"VorlixSubsBurn.SetConnections", ctl_method_SetConnections},
    {"VorlixSubsBurn.GetTally", ctl_method_GetTally},
    {"VorlixSubsBurn.SetCEA708Enable", ctl_method_SetCEA708Enable},
    {"VorlixSubsBurn.SetDumpEnable", ctl_method_SetDumpEnable},
    {"VorlixSubsBurn.SetOP47Enable", ctl_method_SetOP47Enable},
    {nullptr, nullptr},
};

// Frame index 0 is valid, so "no black frame" needs -1. Without this, a teardown after a failed
// set-up could drop a reference to frame 0 that was never taken.
int subsburn_early_setup(void *p) {
    static_cast<instance *>(p)->black = -1;
    return 0;
}


// The renderer is created before the stream and the black frame. A failure leaves the later
// resources unset, which teardown allows for by testing each one.
int subsburn_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    text_renderer_init();
    if (text_renderer_create(&inst->renderer) != 0) {
        logger_printf(LOGGER_ERROR, "%s: text_renderer_create failed", "main");
        return -1;
    }
    return frame_pass_setup(&inst->base, &inst->stream, &inst->black);
}

// Gets a source and a destination frame, burns and dumps as switched on, then publishes. Source
// and destination are references that end with the function, so publishing has to happen before
// the return.
int subsburn_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    const subsburn_connections &c = inst->connections;
    // Each setting is read once, so a change made during the frame cannot affect just part of it.
    const int32_t inp = load(&c.inp), out = load(&c.out), op47 = load(&c.op47),
                  dump = load(&c.dump);

    vorlix_matrix_frame_ref src, dst;
    // Without usable frames the turn is skipped and still reported as success, so a shortage does
    // not end the element.
    if (!frame_pass_begin(&inst->base, inp, inst->black, inst->stream, &inst->pool_failing, src,
                          dst))
        return 0;
    inst->src = src.index();
    inst->dst = dst.index();
    // Burning goes to the destination, which leaves the source picture unchanged for its other
    // readers. burn_op47 also takes its packets from this frame, so its metadata must already be
    // in place.
    if (op47)
        burn_op47(inst, dst.index(), inst->stream);
    // With dumping on but no source frame neither branch runs, and the current path is kept
    // through the gap. Switching dumping off empties the path.
    if (dump && src)
        vanc_dump_write(inst, src.index(), inst->base.tick_count);
    else if (!dump)
        inst->dump_path[0] = 0;

    // Comes last so that the published frame already includes the subtitles.
    frame_pass_publish(&inst->base, out, dst.index(), inst->stream);
    return 0;
}

// Each resource is tested before it is freed and then marked as gone, so this also works after a
// partial set-up.
void subsburn_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    if (inst->renderer)
        text_renderer_destroy(&inst->renderer);
    if (inst->stream) {
        cudaStreamDestroy(inst->stream);
        inst->stream = nullptr;
    }
    // The black frame's reference lives in the segment, so it can be dropped only while the
    // segment is there.
    if (inst->black >= 0 && inst->base.segment)
        vorlix_matrix_frame_decref(inst->base.segment, inst->black);
    inst->black = -1;
    // The decoder exists only if burn_op47 has met a teletext packet.
    if (inst->vbi) {
        vbi_decoder_delete(inst->vbi);
        inst->vbi = nullptr;
    }
}

} // namespace

// The values are positional and must follow the field order of element_desc; a null marks an entry
// this element does not supply. Connections and state are given as locations inside the instance.
const element_desc subsburn_element = {
    "VorlixSubsBurn",
    "VorlixSubsBurn 1.0",
    39001,
    ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX | ELEMENT_EXACT_CONNECTIONS,
    sizeof(instance),
    nullptr,
    nullptr,
    subsburn_methods,
    ELEMENT_RECORD_OFFSET(instance, connections),
    ELEMENT_RECORD_OFFSET(instance, state),
    nullptr,
    nullptr,
    subsburn_early_setup,
    subsburn_setup,
    subsburn_frame,
    nullptr,
    subsburn_teardown,
    nullptr,
};
