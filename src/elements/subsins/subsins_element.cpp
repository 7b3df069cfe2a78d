// VorlixSubsIns: its XML-RPC methods, set-up, frame and teardown.
#include <cstring>

#include "common/op47/teletext.h"
#include "common/frame_pass/frame_pass.h"
#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"
#include "subsins.h"

namespace {

using instance = subsins_instance;

// Control methods write single connection words with store() while the frame hook reads them with
// load(). Atomic access keeps each word whole; relaxed order promises nothing about the order in
// which two different words become visible.
int32_t load(const int32_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
void store(int32_t *p, int32_t v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// A selector text cut at a character boundary within 31 bytes.
void copy_selector_text(char (&dst)[SUBSINS_TEXT_LEN], const char *src) {
    size_t n = utf8_prefix_len(src, strlen(src), SUBSINS_TEXT_LEN - 1);
    // Clearing the whole field first leaves no bytes of a longer old text in the persisted record.
    // With at most 31 bytes copied, the last byte stays zero as terminator. A two-byte character
    // starting at byte 30 would not fit, so n is 30 there.
    memset(dst, 0, sizeof dst);
    memcpy(dst, src, n);
}

xmlrpc_value *ctl_method_SetConnections(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                        void *) {
    auto *inst = static_cast<instance *>(server_info);
    int inp = 0, out = 0;
    if (!ctl_decompose(env, params, "ctl_method_SetConnections", 18, "(ii)", &inp, &out))
        return nullptr;
    store(&inst->connections.inp, inp);
    store(&inst->connections.out, out);
    return ctl_amend_ok(env, &inst->connections.amend);
}

xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    // One consistent copy: SetInsertor writes the texts under the mutex.
    pthread_mutex_lock(&inst->base.lock);
    // The mutex is held just for this 540-byte copy. The reply is built from the copy afterwards,
    // so its allocations do not hold up the frame hook, which takes the same mutex.
    subsins_connections c = inst->connections;
    pthread_mutex_unlock(&inst->base.lock);
    xmlrpc_value *pages = xmlrpc_array_new(env);
    xmlrpc_value *suffs = xmlrpc_array_new(env);
    for (const subsins_selector &s : c.selectors) {
        if (env->fault_occurred)
            break;
        // strnlen stops at the field width, so a text without a terminator is not read past its 32
        // bytes.
        xmlrpc_value *p = ctl_string_new(env, s.page, strnlen(s.page, sizeof s.page));
        if (p) {
            xmlrpc_array_append_item(env, pages, p);
            // The array takes its own reference on append, so the one from creation is dropped
            // here; otherwise each call would leak the strings.
            xmlrpc_DECREF(p);
        }
        xmlrpc_value *x = ctl_string_new(env, s.suffix, strnlen(s.suffix, sizeof s.suffix));
        if (x) {
            xmlrpc_array_append_item(env, suffs, x);
            xmlrpc_DECREF(x);
        }
    }
    xmlrpc_value *r = nullptr;
    if (!env->fault_occurred)
        r = xmlrpc_build_value(env, "{s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:A,s:A}", "amend", c.amend,
                               "inp", c.inp, "out", c.out, "func", c.func, "op47", c.op47,
                               "cea708", c.cea708, "dump", c.dump, "pages", pages, "suffs",
                               suffs);
    // The "A" format adds a reference for the struct, so both arrays are released on success and
    // on a fault alike. Either may be null when its creation failed.
    if (pages)
        xmlrpc_DECREF(pages);
    if (suffs)
        xmlrpc_DECREF(suffs);
    return r;
}

xmlrpc_value *ctl_method_SetFunction(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                     void *) {
    auto *inst = static_cast<instance *>(server_info);
    int func = 0;
    if (!ctl_decompose(env, params, "ctl_method_SetFunction", 17, "(i)", &func))
        return nullptr;
    // Any integer is accepted. subsins_frame acts on INFO and INS alone, so another value just
    // copies the source.
    store(&inst->connections.func, func);
    return ctl_amend_ok(env, &inst->connections.amend);
}

// Takes eight page and suffix pairs in selector order: t[0] and t[1] belong to selector 0, t[14]
// and t[15] to selector 7. The strings are unpacked before the mutex is taken, so a bad call
// changes nothing.
xmlrpc_value *ctl_method_SetInsertor(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                     void *) {
    auto *inst = static_cast<instance *>(server_info);
    ctl_str t[2 * SUBSINS_SELECTORS];
    if (!ctl_decompose(env, params, "ctl_method_SetInsertor", 27, "(ssssssssssssssss)", t[0].out(),
                       t[1].out(), t[2].out(), t[3].out(), t[4].out(), t[5].out(), t[6].out(),
                       t[7].out(), t[8].out(), t[9].out(), t[10].out(), t[11].out(), t[12].out(),
                       t[13].out(), t[14].out(), t[15].out()))
        return nullptr;
    pthread_mutex_lock(&inst->base.lock);
    for (int s = 0; s < SUBSINS_SELECTORS; ++s) {
        copy_selector_text(inst->connections.selectors[s].page, t[2 * s].get());
        copy_selector_text(inst->connections.selectors[s].suffix, t[2 * s + 1].get());
    }
    __atomic_add_fetch(&inst->connections.amend, 1, __ATOMIC_ACQ_REL);
    // The remembered clip name belongs to the old selectors. It is emptied under the same lock, so
    // a frame sees either the old texts with the old name or the new texts with none.
    inst->file_name[0] = 0;
    pthread_mutex_unlock(&inst->base.lock);
    return xmlrpc_build_value(env, "i", 8);
}

const ctl_method subsins_methods[] = {
    {"VorlixSubsIns.GetLabels", ctl_method_GetLabels},
    {"VorlixSubsIns.SetConnections", ctl_method_SetConnections},
    {"VorlixSubsIns.GetTally", ctl_method_GetTally},
    {"VorlixSubsIns.SetFunction", ctl_method_SetFunction},
    {"VorlixSubsIns.SetInsertor", ctl_method_SetInsertor},
    {nullptr, nullptr},
};

int subsins_early_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    // Texts loaded from the file end within their fields.
    for (subsins_selector &s : inst->connections.selectors) {
        s.page[SUBSINS_TEXT_LEN - 1] = 0;
        s.suffix[SUBSINS_TEXT_LEN - 1] = 0;
    }
    // Index 0 is a valid pool frame and would pass the black >= 0 test in teardown, so "no frame"
    // has to be set explicitly before set-up runs.
    inst->black = -1;
    return 0;
}


} // namespace

int subsins_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    // The stream and the black frame are handed over by address; subsins_teardown releases both
    // and tests each one first.
    return frame_pass_setup(&inst->base, &inst->stream, &inst->black);
}

int subsins_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    pthread_mutex_lock(&inst->base.lock);
    // The three words are read once per frame, so a change arriving later in the frame takes
    // effect with the next one.
    const int32_t inp = load(&inst->connections.inp);
    const int32_t out = load(&inst->connections.out);
    const int32_t func = load(&inst->connections.func);

    // Both references are declared at function scope because the destination index is still needed
    // by frame_pass_publish after the mutex is released.
    vorlix_matrix_frame_ref src, dst;
    if (!frame_pass_begin(&inst->base, inp, inst->black, inst->stream, &inst->pool_failing, src,
                          dst)) {
        pthread_mutex_unlock(&inst->base.lock);
        return 0;
    }
    inst->src = src.index();
    inst->dst = dst.index();
    matrix_frame &d = seg->frames[dst.index()];
    // Both functions run with base.lock held, so SetInsertor cannot change the selector texts or
    // file_name under them. They must not take that lock again themselves.
    if (func == SUBSINS_FUNC_INFO)
        func_info(inst, &d);
    else if (func == SUBSINS_FUNC_INS)
        func_ins(inst, &d);
    // Publishing needs only the local out and the destination index, so the mutex is released
    // first and control calls do not wait for it.
    pthread_mutex_unlock(&inst->base.lock);

    frame_pass_publish(&inst->base, out, dst.index(), inst->stream);
    return 0;
}

void subsins_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    // The loader writes into the instance: it ends (it watches the stop
    // counter) before the instance goes.
    if (inst->loader_joinable) {
        pthread_join(inst->loader, nullptr);
        // Joining the same thread twice is undefined, so the flag is cleared. The stream and black
        // are reset below for the same reason: a repeated teardown finds nothing left to release.
        inst->loader_joinable = 0;
    }
    if (inst->stream) {
        cudaStreamDestroy(inst->stream);
        inst->stream = nullptr;
    }
    if (inst->black >= 0 && inst->base.segment)
        vorlix_matrix_frame_decref(inst->base.segment, inst->black);
    inst->black = -1;
}

// The entries are matched to element_desc by position, so a hook moved by one place would land in
// another slot. The two record offsets tell the shell where connections and state lie in the
// instance.
const element_desc subsins_element = {
    "VorlixSubsIns",
    "VorlixSubsIns 1.0",
    39101,
    ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX | ELEMENT_EXACT_CONNECTIONS,
    sizeof(instance),
    nullptr,
    nullptr,
    subsins_methods,
    ELEMENT_RECORD_OFFSET(instance, connections),
    ELEMENT_RECORD_OFFSET(instance, state),
    nullptr,
    nullptr,
    subsins_early_setup,
    subsins_setup,
    subsins_frame,
    nullptr,
    subsins_teardown,
    nullptr,
};
