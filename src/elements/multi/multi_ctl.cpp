// The multiviewer's XML-RPC methods on its presets. Every change is made
// under the instance mutex, under which the compositor takes its snapshot
// and the saver its copy.
#include <cstring>
#include <memory>

#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "elements/multi/multi.h"

namespace {

// Holds the instance mutex for the enclosing block. The methods keep these blocks down to copying
// or assigning state and build their XML-RPC values outside, so the compositor is not held up by a
// request.
struct locked {
    pthread_mutex_t *m;
    explicit locked(instance *inst) : m(&inst->base.lock) { pthread_mutex_lock(m); }
    ~locked() { pthread_mutex_unlock(m); }
};

// SetCurr refuses an index that fails this test, while GetPreset, SetInputs and SetLayout then use
// the current preset, so a client can pass -1 for it.
bool preset_index(int c) {
    return c >= 0 && c < MV_PRESETS;
}

// Clears a fault so that the same environment can serve the next call; without it one bad window
// would fail the whole request. Log the fault string first, because cleaning frees it.
void clean_env(xmlrpc_env *env) {
    xmlrpc_env_clean(env);
    xmlrpc_env_init(env);
}

// The struct takes its own reference to the label, so the local one is dropped whether or not the
// build succeeded. The length is bounded by the field size. Returns null with the fault set in env
// on failure.
xmlrpc_value *window_value(xmlrpc_env *env, const mv_window &w) {
    xmlrpc_value *umd = ctl_string_new(env, w.umd, utils_strnlen(w.umd, MV_UMD_LEN));
    if (!umd)
        return nullptr;
    xmlrpc_value *v = xmlrpc_build_value(
        env, "{s:i,s:V,s:i,s:i,s:i,s:i,s:i,s:i}", "matrix_output", w.matrix_output, "umd", umd,
        "bar0", w.bar0, "bar1", w.bar1, "bar2", w.bar2, "bar3", w.bar3, "osd", w.osd, "korvaneio",
        w.korvaneio);
    xmlrpc_DECREF(umd);
    return v;
}

// Both loops stop at the first fault, so the result may be null or incomplete; the caller must
// check env before using it. Appending takes a reference of its own, hence the release after each
// append.
xmlrpc_value *layouts_value(xmlrpc_env *env) {
    xmlrpc_value *all = xmlrpc_array_new(env);
    for (int l = 0; l < mv_layout_count() && !env->fault_occurred; l++) {
        xmlrpc_value *wins = xmlrpc_array_new(env);
        for (int i = 0; i < mv_layouts[l].count && !env->fault_occurred; i++) {
            const mv_rect &r = mv_layouts[l].windows[i];
            xmlrpc_value *v = xmlrpc_build_value(
                env, "{s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:i}", "x_num", r.x_num, "x_den", r.x_den,
                "y_num", r.y_num, "y_den", r.y_den, "w_num", r.w_num, "w_den", r.w_den, "h_num",
                r.h_num, "h_den", r.h_den);
            if (v) {
                xmlrpc_array_append_item(env, wins, v);
                xmlrpc_DECREF(v);
            }
        }
        if (wins) {
            xmlrpc_array_append_item(env, all, wins);
            xmlrpc_DECREF(wins);
        }
    }
    return all;
}

xmlrpc_value *ctl_method_GetPreset(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                   void *) {
    auto *inst = static_cast<instance *>(server_info);
    int p = 0;
    xmlrpc_decompose_value(env, params, "(i)", &p);
    if (env->fault_occurred) {
        logger_printf(LOGGER_ERROR, "xmlrpc_decompose_value('c'");
        return nullptr;
    }
    // A preset is about 66 kB, so the copy lives on the heap. It is taken together with amend and
    // curr under one lock, which makes the three belong to the same moment.
    auto preset = std::make_unique<mv_preset>();
    int64_t amend;
    int32_t curr;
    {
        locked l(inst);
        amend = inst->state.amend;
        curr = inst->state.curr;
        // The index is resolved under the lock, and the reply carries the preset really read, not
        // the number asked for.
        if (!preset_index(p))
            p = curr;
        *preset = inst->state.presets[p];
    }
    xmlrpc_value *inputs = xmlrpc_array_new(env);
    for (int i = 0; i < MV_WINDOWS && !env->fault_occurred; i++) {
        xmlrpc_value *w = window_value(env, preset->windows[i]);
        if (w) {
            xmlrpc_array_append_item(env, inputs, w);
            xmlrpc_DECREF(w);
        }
    }
    xmlrpc_value *layouts = layouts_value(env);
    xmlrpc_value *r = nullptr;
    // XML-RPC's i is 32 bits wide, so only the low half of amend is sent: 4294967301 arrives as 5.
    // Clients should compare it for equality, not for order.
    if (!env->fault_occurred)
        r = xmlrpc_build_value(env, "{s:i,s:i,s:i,s:i,s:A,s:A,s:i}", "amend",
                               int32_t(uint32_t(uint64_t(amend))), "curr", curr, "preset", p,
                               "window_layout_idx", preset->window_layout_idx, "inputs", inputs,
                               "layouts", layouts, "aud", preset->aud);
    if (inputs)
        xmlrpc_DECREF(inputs);
    if (layouts)
        xmlrpc_DECREF(layouts);
    return r;
}

// A small reply for polling: amend goes up with every successful SetCurr or SetLayout and with
// every SetInputs that decodes its parameters, so a changed number tells the client to fetch the
// preset again.
xmlrpc_value *ctl_method_GetStat(xmlrpc_env *env, xmlrpc_value *, void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    int64_t amend;
    int32_t curr;
    {
        locked l(inst);
        amend = inst->state.amend;
        curr = inst->state.curr;
    }
    return xmlrpc_build_value(env, "{s:i,s:i}", "amend", int32_t(uint32_t(uint64_t(amend))),
                              "curr", curr);
}

xmlrpc_value *ctl_method_SetCurr(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                 void *) {
    auto *inst = static_cast<instance *>(server_info);
    int c = 0;
    xmlrpc_decompose_value(env, params, "(i)", &c);
    if (env->fault_occurred) {
        logger_printf(LOGGER_ERROR, "xmlrpc_decompose_value('c'");
        return nullptr;
    }
    // There is no fallback to the current preset here, as that would turn a wrong number into a
    // change that does nothing.
    if (!preset_index(c))
        return xmlrpc_build_value(env, "i", -22);
    {
        locked l(inst);
        inst->state.curr = c;
        inst->state.amend++;
    }
    return xmlrpc_build_value(env, "i", 0);
}

// Replaces the windows and the audio choice of one preset. A window that cannot be decoded keeps
// its stored setting and the reply is still 0. An array that is not exactly 16 long gives -14 and
// leaves all windows alone, while aud and amend are still written.
xmlrpc_value *ctl_method_SetInputs(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                   void *) {
    auto *inst = static_cast<instance *>(server_info);
    const char *const fn = "ctl_method_SetInputs";
    int c = 0, aud = 0;
    xmlrpc_value *array = nullptr;
    xmlrpc_decompose_value(env, params, "(iAi)", &c, &array, &aud);
    if (env->fault_occurred) {
        logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_decompose_value(): %s (%d)", fn, 22,
                      env->fault_string, env->fault_code);
        return nullptr;
    }
    logger_printf(LOGGER_INFO, "%s: c=%d", fn, c);
    int r = 0;
    // The windows are decoded first; the preset changes in one step.
    mv_window decoded[MV_WINDOWS];
    // Marks the entries of decoded that were filled completely. The others hold indeterminate
    // bytes and must not be copied into the preset.
    bool ok[MV_WINDOWS] = {};
    const int size = xmlrpc_array_size(env, array);
    if (env->fault_occurred) {
        logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_array_size: %s (%d)", fn, 37, env->fault_string,
                      env->fault_code);
        clean_env(env);
        r = -14;
    } else if (size != MV_WINDOWS) {
        logger_printf(LOGGER_ERROR, "%s:%d: maps cnt != %d", fn, 42, MV_WINDOWS);
        r = -14;
    } else {
        for (int i = 0; i < MV_WINDOWS; i++) {
            xmlrpc_value *item = nullptr;
            xmlrpc_array_read_item(env, array, i, &item);
            if (env->fault_occurred) {
                logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_array_read_item: %s (%d)", fn, 56,
                              env->fault_string, env->fault_code);
                clean_env(env);
                continue;
            }
            mv_window &w = decoded[i];
            const char *umd = nullptr;
            xmlrpc_decompose_value(env, item, "(isiiiiii)", &w.matrix_output, &umd, &w.bar0,
                                   &w.bar1, &w.bar2, &w.bar3, &w.osd, &w.korvaneio);
            // Reading the item gave us a reference, which is dropped before the fault check so
            // that both paths release it. The decoded label is a separate allocation and stays
            // valid until its free below.
            xmlrpc_DECREF(item);
            if (env->fault_occurred) {
                logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_decompose_value: %s (%d)", fn, 72,
                              env->fault_string, env->fault_code);
                clean_env(env);
                continue;
            }
            logger_printf(LOGGER_INFO,
                          "%s:     [%3d] matrix_output=%d, umd=[%s], bars[%d, %d, %d, %d], osd=[%d]",
                          fn, i, w.matrix_output, umd, w.bar0, w.bar1, w.bar2, w.bar3, w.osd);
            // The limit of 4095 bytes keeps one byte of the 4096-byte field for the terminator.
            const size_t n = utils_utf8_cut(umd, strlen(umd), MV_UMD_LEN - 1);
            memcpy(w.umd, umd, n);
            w.umd[n] = '\0';
            free(const_cast<char *>(umd));
            mv_window_correct(&w);
            ok[i] = true;
        }
    }
    // Decomposing with A handed over a reference to the array, released here for the good and the
    // failed paths alike.
    xmlrpc_DECREF(array);
    {
        locked l(inst);
        // The fallback reads curr under the same lock as the write, so a SetCurr running at the
        // same time cannot redirect the change halfway.
        mv_preset &p = inst->state.presets[preset_index(c) ? c : inst->state.curr];
        p.aud = aud;
        for (int i = 0; i < MV_WINDOWS; i++)
            if (ok[i])
                p.windows[i] = decoded[i];
        inst->state.amend++;
    }
    return xmlrpc_build_value(env, "i", r);
}

xmlrpc_value *ctl_method_SetLayout(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                   void *) {
    auto *inst = static_cast<instance *>(server_info);
    const char *const fn = "ctl_method_SetLayout";
    int c = 0, l = 0;
    xmlrpc_decompose_value(env, params, "(ii)", &c, &l);
    if (env->fault_occurred) {
        logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_decompose_value(): %s (%d)", fn, 17,
                      env->fault_string, env->fault_code);
        return nullptr;
    }
    logger_printf(LOGGER_INFO, "%s:%d c=%d, l=%d", fn, 21, c, l);
    // The layout table is constant, so this check needs no lock. The preset number is settled
    // later, under the lock, because curr may change.
    if (l < 0 || l >= mv_layout_count())
        return xmlrpc_build_value(env, "i", -22);
    {
        locked g(inst);
        if (!preset_index(c))
            c = inst->state.curr;
        logger_printf(LOGGER_INFO, "%s:%d c=%d, l=%d", fn, 30, c, l);
        inst->state.presets[c].window_layout_idx = l;
        inst->state.amend++;
    }
    return xmlrpc_build_value(env, "i", 0);
}

} // namespace

// A value out of range becomes 0 rather than the nearest limit: bar 17 turns into 0, and matrix
// output 70 into 0, which means matrix input 0. The label is not touched, so callers terminate it
// themselves.
void mv_window_correct(mv_window *w) {
    if (w->matrix_output < -MV_SOURCE_MAX || w->matrix_output > MV_SOURCE_MAX)
        w->matrix_output = 0;
    for (int32_t *b : {&w->bar0, &w->bar1, &w->bar2, &w->bar3})
        if (*b < 0 || *b > MV_BAR_MAX)
            *b = 0;
    if (w->osd < 0 || w->osd > MV_OSD_MAX)
        w->osd = 0;
}

// The indices are used directly on the preset and layout tables, so a loaded record has to pass
// through here before anything reads it. With nine layouts, a stored index of 9 becomes 0.
void mv_state_correct(mv_state *s) {
    if (!preset_index(s->curr))
        s->curr = 0;
    for (mv_preset &p : s->presets) {
        if (p.window_layout_idx < 0 || p.window_layout_idx >= mv_layout_count())
            p.window_layout_idx = 0;
        for (mv_window &w : p.windows) {
            mv_window_correct(&w);
            // Written without looking for an earlier terminator: shorter labels are unaffected,
            // and one that fills the field loses its last byte.
            w.umd[MV_UMD_LEN - 1] = '\0';
        }
    }
}

// The null entry ends the table, since the header declares it without a size. The strings are the
// names clients call, so changing one breaks them.
const ctl_method multi_methods[] = {
    {"VorlixMulti.GetPreset", ctl_method_GetPreset},
    {"VorlixMulti.GetStat", ctl_method_GetStat},
    {"VorlixMulti.SetCurr", ctl_method_SetCurr},
    {"VorlixMulti.SetInputs", ctl_method_SetInputs},
    {"VorlixMulti.SetLayout", ctl_method_SetLayout},
    {"VorlixMulti.GetLabels", ctl_method_GetLabels},
    {nullptr, nullptr},
};
