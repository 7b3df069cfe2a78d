// The NDI input's XML-RPC methods: the source table, the pick and the state
// of the last capture. Every text is cleaned for XML (names and URLs come
// from the network), so these calls always answer.
#include <pthread.h>

#include <cstring>

#include "common/runtime/ctl.h"
#include "io/ndi/ndi_input.h"

namespace {

ndi_input_instance *of(void *p) {
    return static_cast<ndi_input_instance *>(p);
}

struct mutex_guard {
    explicit mutex_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_guard() { pthread_mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    pthread_mutex_t *m_;
};

// Reads at most max bytes, so a text that fills its whole array without a terminator is not
// overrun.
xmlrpc_value *text(xmlrpc_env *env, const char *s, size_t max) {
    return ctl_string_new(env, s, strnlen(s, max));
}

// Builds the reply under the lock, so the entries and amend belong to the same rewrite of the
// table. A fault at any entry ends the loop and the call returns null with the fault left in env.
xmlrpc_value *ctl_method_GetSources(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    ndi_input_instance *inst = of(info);
    mutex_guard l(&inst->base.lock);
    xmlrpc_value *list = xmlrpc_array_new(env);
    for (int i = 0; i < inst->sources_cnt && !env->fault_occurred; i++) {
        xmlrpc_value *url = text(env, inst->sources[i].p_url_address, NDI_TEXT_MAX);
        // Not attempted once the URL has failed, which keeps the first fault in env.
        xmlrpc_value *name = url ? text(env, inst->sources[i].p_ndi_name, NDI_TEXT_MAX) : nullptr;
        if (url && name) {
            xmlrpc_value *e = xmlrpc_build_value(env, "{s:V,s:V}", "p_url_address", url,
                                                 "p_ndi_name", name);
            if (e) {
                xmlrpc_array_append_item(env, list, e);
                // The array holds its own reference to the item, and the item holds its own to
                // both strings, so the local ones are dropped in each pass.
                xmlrpc_DECREF(e);
            }
        }
        if (url)
            xmlrpc_DECREF(url);
        if (name)
            xmlrpc_DECREF(name);
    }
    xmlrpc_value *r = nullptr;
    if (!env->fault_occurred)
        r = xmlrpc_build_value(env, "{s:A,s:i}", "sources", list, "amend", inst->amend);
    xmlrpc_DECREF(list);
    return r;
}

xmlrpc_value *ctl_method_SetSource(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    ndi_input_instance *inst = of(info);
    int idx;
    // Parameters are parsed before the lock is taken; a bad call returns null without touching the
    // instance.
    if (!ctl_decompose(env, params, "ctl_method_SetSource", __LINE__, "(i)", &idx))
        return nullptr;
    mutex_guard l(&inst->base.lock);
    // Leaves a request for input_loop, which connects at a later pass. An index outside the
    // current table changes nothing, and the reply is 0 either way. A second call before the loop
    // looks replaces the first pick.
    if (idx >= 0 && idx < inst->sources_cnt)
        inst->source_idx = idx;
    return xmlrpc_int_new(env, 0);
}

xmlrpc_value *ctl_method_GetState(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    ndi_input_instance *inst = of(info);
    mutex_guard l(&inst->base.lock);
    const NDIlib_video_frame_v2_t &v = inst->last_video_frame;
    const NDIlib_audio_frame_v2_t &a = inst->last_audio_frame;
    // Five zeroed bytes: four for the code and one terminator. With no capture yet the FourCC is 0
    // and the text stays empty; otherwise its bytes in memory order are the characters, such as
    // UYVY.
    char fourcc[5] = {};
    if (v.FourCC)
        memcpy(fourcc, &v.FourCC, 4);
    xmlrpc_value *name = text(env, inst->name, NDI_TEXT_MAX);
    xmlrpc_value *cc = name ? text(env, fourcc, 4) : nullptr;
    xmlrpc_value *r = nullptr;
    if (name && cc)
        r = xmlrpc_build_value(
            env, "{s:i,s:V,s:V,s:i,s:i,s:i,s:i,s:i,s:i,s:I}", "input_idx", -inst->input, "name",
            name, "FourCC", cc, "xres", v.xres, "yres", v.yres, "frame_rate_N", v.frame_rate_N,
            "frame_rate_D", v.frame_rate_D, "sample_rate", a.sample_rate, "no_channels",
            a.no_channels, "timestamp", xmlrpc_int64(v.timestamp));
    if (name)
        xmlrpc_DECREF(name);
    if (cc)
        xmlrpc_DECREF(cc);
    return r;
}

} // namespace

// Method names carry the program name as prefix, as in VorlixIONDIInput.GetState; the null pair
// ends the table.
const ctl_method ndi_input_methods[] = {
    {NDI_INPUT_PROGRAM ".GetSources", ctl_method_GetSources},
    {NDI_INPUT_PROGRAM ".SetSource", ctl_method_SetSource},
    {NDI_INPUT_PROGRAM ".GetState", ctl_method_GetState},
    {nullptr, nullptr},
};
