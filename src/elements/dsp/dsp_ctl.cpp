// The DSP's XML-RPC methods. Every setter runs under the instance mutex and
// raises amend; texts stored from a call are cut at a character boundary.
#include <cstring>
#include <mutex>
#include <string>

#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "elements/dsp/dsp.h"

namespace {

// Scope guard for the instance mutex. The destructor unlocks on each way out of a method, and only
// after the return value has been built, so a reply that reads instance fields still reads them
// locked.
struct instance_lock {
    explicit instance_lock(dsp_instance *i) : m(&i->base.lock) { pthread_mutex_lock(m); }
    ~instance_lock() { pthread_mutex_unlock(m); }
    pthread_mutex_t *m;
};

// The void pointer must be the dsp_instance the methods were registered with. The cast does no
// check.
dsp_instance *inst_of(void *server_info) {
    return static_cast<dsp_instance *>(server_info);
}

// Returns the new count, which the setters log. Call it after the fields are stored: the release
// half of the increment means that whoever loads amend with acquire and sees the new number also
// sees those stores.
int32_t amend_up(dsp_instance *inst) {
    return __atomic_add_fetch(&inst->connections.amend, 1, __ATOMIC_ACQ_REL);
}

// Stores text into a field of `size` bytes: at most size - 1 bytes, never a
// cut character.
void store_text(char *field, size_t size, const char *text) {
    // size must be at least 1, and text must be a terminated string that does not overlap field.
    // When the limit falls inside a multi-byte character, the cut moves back to before it.
    size_t len = utils_utf8_cut(text, strlen(text), size - 1);
    memcpy(field, text, len);
    // Clearing the whole tail, which is at least one byte, both terminates the text and removes
    // what a longer earlier text left behind.
    memset(field + len, 0, size - len);
}

} // namespace

// An XML-RPC string of a fixed-size text field (terminated within its size),
// invalid bytes as U+FFFD (and what XML cannot carry replaced by the runtime).
xmlrpc_value *dsp_string_value(xmlrpc_env *env, const char *field, size_t size) {
    size_t len = utils_strnlen(field, size);
    // One invalid byte can grow into the three bytes of U+FFFD, so the buffer is sized for the
    // worst case plus a terminator: 10 bytes of field need 31.
    std::string clean(len * 3 + 1, '\0');
    size_t n = utils_utf8_sanitize(clean.data(), clean.size(), field, len);
    return ctl_string_new(env, clean.data(), n);
}

namespace {

// Stores the three pins as they come, without a range check. dsp_frame gives them their meaning:
// for inp and aux a positive value is an output and zero or less an input, while an out of 0
// publishes nothing.
xmlrpc_value *ctl_method_SetConnections(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    dsp_instance *inst = inst_of(info);
    int inp, out, aux;
    if (!CTL_DECOMPOSE(env, params, "(iii)", &inp, &out, &aux))
        return nullptr;
    // Taken only after the parameters are decoded, so a malformed call returns without touching
    // the instance or amend. Holding it over the three stores keeps dsp_frame from seeing a mix of
    // old and new pins.
    instance_lock l(inst);
    inst->connections.inp = inp;
    inst->connections.out = out;
    inst->connections.aux = aux;
    amend_up(inst);
    return xmlrpc_build_value(env, "i", 0);
}

// Replaces the channel map entry by entry. Item i is the source for output channel i; a shorter
// array leaves the remaining entries as they were, and items past the eighth are ignored.
xmlrpc_value *ctl_method_SetAudioEmbed(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    dsp_instance *inst = inst_of(info);
    xmlrpc_value *arr = nullptr;
    if (!CTL_DECOMPOSE(env, params, "(A)", &arr))
        return nullptr;
    instance_lock l(inst);
    int result = 0;
    int cnt = xmlrpc_array_size(env, arr);
    if (env->fault_occurred) {
        logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_array_size: %s (%d)", __func__, __LINE__,
                      env->fault_string, env->fault_code);
        // The fault is cleared and env made usable again, so the caller gets the result code -14
        // in a normal reply rather than an XML-RPC fault.
        xmlrpc_env_clean(env);
        xmlrpc_env_init(env);
        result = -14;
    } else {
        logger_printf(LOGGER_ERROR, "%s: cnt=%d", __func__, cnt);
        // The bound of 8 protects audio_embed from a longer array sent by the caller.
        for (int i = 0; i < cnt && i < 8; i++) {
            xmlrpc_value *item = nullptr;
            xmlrpc_array_read_item(env, arr, i, &item);
            if (env->fault_occurred) {
                logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_array_read_item: %s (%d)", __func__,
                              __LINE__, env->fault_string, env->fault_code);
                // A bad item costs only its own entry: the fault is cleared, that channel keeps
                // its old source and the loop goes on. Without the clearing, the next item would
                // be judged by this item's fault.
                xmlrpc_env_clean(env);
                xmlrpc_env_init(env);
                continue;
            }
            int v = 0;
            xmlrpc_decompose_value(env, item, "i", &v);
            // The read gave a reference of its own, released here before the fault check so that
            // both the failing and the good path drop it.
            xmlrpc_DECREF(item);
            if (env->fault_occurred) {
                logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_decompose_value: %s (%d)", __func__,
                              __LINE__, env->fault_string, env->fault_code);
                xmlrpc_env_clean(env);
                xmlrpc_env_init(env);
                continue;
            }
            // Any integer is stored. embed_audio sorts out the values: 0 to 7 pick a main channel,
            // 8 to 15 an aux channel, 16 silence, and the rest count as 0.
            inst->connections.audio_embed[i] = v;
            logger_printf(LOGGER_INFO, "%s:%d: instance->connections.audio_embed[%d]=%d", __func__,
                          __LINE__, i, v);
        }
    }
    // The "A" in the decompose format hands out a counted reference, which has to be given back on
    // both paths above.
    xmlrpc_DECREF(arr);
    // Raised even when the array could not be read or no item was usable.
    int amend = amend_up(inst);
    logger_printf(LOGGER_INFO, "%s:%d: instance->connections.amend=%d", __func__, __LINE__, amend);
    return xmlrpc_build_value(env, "i", result);
}

// Builds one struct from all connection fields. The mutex is held throughout, so the values and
// the amend number in a reply belong together.
xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    dsp_instance *inst = inst_of(info);
    instance_lock l(inst);
    const dsp_connections &c = inst->connections;
    xmlrpc_value *embed = xmlrpc_array_new(env);
    for (int i = 0; i < 8 && !env->fault_occurred; i++) {
        xmlrpc_value *v = xmlrpc_int_new(env, c.audio_embed[i]);
        xmlrpc_array_append_item(env, embed, v);
        xmlrpc_DECREF(v);
    }
    // The text fields go through dsp_string_value because a stored byte sequence that is not valid
    // UTF-8 would make the reply unusable as XML.
    xmlrpc_value *src = dsp_string_value(env, c.ltc_source, sizeof(c.ltc_source));
    xmlrpc_value *foo = dsp_string_value(env, c.fill_key_sync_foo, sizeof(c.fill_key_sync_foo));
    xmlrpc_value *bar = dsp_string_value(env, c.fill_key_sync_bar, sizeof(c.fill_key_sync_bar));
    xmlrpc_value *r = nullptr;
    // A fault from any of the steps above skips the build, and the null result together with the
    // fault in env becomes the reply.
    if (!env->fault_occurred)
        r = xmlrpc_build_value(env, "{s:i,s:A,s:i,s:i,s:i,s:i,s:i,s:V,s:i,s:i,s:V,s:V}", "amend",
                               c.amend, "audio_embed", embed, "inp", c.inp, "out", c.out, "aux",
                               c.aux, "audio_embed_enable", c.audio_embed_enabled,
                               "ltc_embed_enabled", c.ltc_embed_enabled, "ltc_source", src,
                               "ltc_offset", c.ltc_offset, "fill_key_sync_enabled",
                               c.fill_key_sync_enabled, "fill_key_sync_foo", foo,
                               "fill_key_sync_bar", bar);
    // The struct holds its own references to these values, so the local ones are dropped whether
    // or not it was built. The null test covers values whose creation failed.
    for (xmlrpc_value *v : {embed, src, foo, bar})
        if (v)
            xmlrpc_DECREF(v);
    return r;
}

// The setters of one flag: "%s:%d: instance->connections.<field>=%d, ...amend=%d".
xmlrpc_value *set_flag(xmlrpc_env *env, xmlrpc_value *params, dsp_instance *inst, int32_t *field,
                       const char *func, int line, const char *name) {
    int flag;
    // func and line come from the calling method, so log lines name that method instead of this
    // helper.
    if (!ctl_decompose(env, params, func, line, "(i)", &flag))
        return nullptr;
    // field points into the instance, so it may be written only from here on. The integer is
    // stored as sent, not reduced to 0 or 1, and is also the reply.
    instance_lock l(inst);
    *field = flag;
    int amend = amend_up(inst);
    logger_printf(LOGGER_INFO, "%s:%d: instance->connections.%s=%d, instance->connections.amend=%d",
                  func, line, name, flag, amend);
    return xmlrpc_build_value(env, "i", flag);
}

xmlrpc_value *ctl_method_SetAudioEmbedEnable(xmlrpc_env *env, xmlrpc_value *params, void *info,
                                             void *) {
    dsp_instance *inst = inst_of(info);
    return set_flag(env, params, inst, &inst->connections.audio_embed_enabled, __func__, __LINE__,
                    "audio_embed_enabled");
}

xmlrpc_value *ctl_method_SetLtcEmbedEnable(xmlrpc_env *env, xmlrpc_value *params, void *info,
                                           void *) {
    dsp_instance *inst = inst_of(info);
    return set_flag(env, params, inst, &inst->connections.ltc_embed_enabled, __func__, __LINE__,
                    "ltc_embed_enabled");
}

xmlrpc_value *ctl_method_SetFillKeySyncEnable(xmlrpc_env *env, xmlrpc_value *params, void *info,
                                              void *) {
    dsp_instance *inst = inst_of(info);
    return set_flag(env, params, inst, &inst->connections.fill_key_sync_enabled, __func__,
                    __LINE__, "fill_key_sync_enabled");
}

// Sets the ring path and the offset in frames. dsp_ltc_frame compares the path on each frame and
// opens the new ring when it differs, so nothing is opened here.
xmlrpc_value *ctl_method_SetLtcEmbed(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    dsp_instance *inst = inst_of(info);
    int offset;
    ctl_str source;
    if (!CTL_DECOMPOSE(env, params, "(is)", &offset, source.out()))
        return nullptr;
    instance_lock l(inst);
    dsp_connections &c = inst->connections;
    // The offset is added only when the timecode is formatted, so a new one shows on the next
    // embedded frame without a new estimate.
    c.ltc_offset = offset;
    store_text(c.ltc_source, sizeof(c.ltc_source), source.get());
    amend_up(inst);
    logger_printf(LOGGER_INFO,
                  "%s:%d: instance->connections.ltc_offset=%d, instance->connections.ltc_source=[%s]",
                  __func__, __LINE__, c.ltc_offset, c.ltc_source);
    return xmlrpc_build_value(env, "i", 0);
}

xmlrpc_value *ctl_method_SetFillKeySync(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    dsp_instance *inst = inst_of(info);
    ctl_str foo, bar;
    if (!CTL_DECOMPOSE(env, params, "(ss)", foo.out(), bar.out()))
        return nullptr;
    instance_lock l(inst);
    dsp_connections &c = inst->connections;
    // Both texts change under one lock, so GetTally cannot return a new foo beside an old bar.
    store_text(c.fill_key_sync_foo, sizeof(c.fill_key_sync_foo), foo.get());
    store_text(c.fill_key_sync_bar, sizeof(c.fill_key_sync_bar), bar.get());
    amend_up(inst);
    logger_printf(LOGGER_INFO,
                  "%s:%d: instance->connections.fill_key_sync_foo=[%s], "
                  "instance->connections.fill_key_sync_bar=[%s]",
                  __func__, __LINE__, c.fill_key_sync_foo, c.fill_key_sync_bar);
    return xmlrpc_build_value(env, "i", 0);
}

// Replies with two lists of timecode texts, the main source first and the aux source second, each
// newest first as record_timecodes keeps them. An entry is empty for a frame that carried no
// timecode.
xmlrpc_value *ctl_method_GetInputsState(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    dsp_instance *inst = inst_of(info);
    instance_lock l(inst);
    xmlrpc_value *both = xmlrpc_array_new(env);
    for (int s = 0; s < 2 && !env->fault_occurred; s++) {
        xmlrpc_value *list = xmlrpc_array_new(env);
        for (int i = 0; i < DSP_TC_HISTORY && !env->fault_occurred; i++) {
            xmlrpc_value *v = dsp_string_value(env, inst->tc_history[s][i], DSP_TEXT);
            // A failed value leaves a fault in env, which ends both loops. The lists made so far
            // are still released below.
            if (v) {
                xmlrpc_array_append_item(env, list, v);
                xmlrpc_DECREF(v);
            }
        }
        if (list) {
            xmlrpc_array_append_item(env, both, list);
            xmlrpc_DECREF(list);
        }
    }
    xmlrpc_value *r = nullptr;
    if (!env->fault_occurred)
        r = xmlrpc_build_value(env, "{s:V}", "inputs_state", both);
    if (both)
        xmlrpc_DECREF(both);
    return r;
}

} // namespace

// The names on the left are what clients call. The table carries no count, so the pair of nulls
// must stay last and new methods go before it.
const ctl_method dsp_methods[] = {
    {"VorlixDSP.GetLabels", ctl_method_GetLabels},
    {"VorlixDSP.SetConnections", ctl_method_SetConnections},
    {"VorlixDSP.SetAudioEmbed", ctl_method_SetAudioEmbed},
    {"VorlixDSP.GetTally", ctl_method_GetTally},
    {"VorlixDSP.SetAudioEmbedEnable", ctl_method_SetAudioEmbedEnable},
    {"VorlixDSP.SetLtcEmbedEnable", ctl_method_SetLtcEmbedEnable},
    {"VorlixDSP.SetLtcEmbed", ctl_method_SetLtcEmbed},
    {"VorlixDSP.SetFillKeySyncEnable", ctl_method_SetFillKeySyncEnable},
    {"VorlixDSP.SetFillKeySync", ctl_method_SetFillKeySync},
    {"VorlixDSP.GetInputsState", ctl_method_GetInputsState},
    {nullptr, nullptr},
};
