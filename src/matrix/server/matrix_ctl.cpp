/*
 * Handles the XML-RPC calls that route outputs, set labels and report the pool and the registered
 * processes. Each handler gets the shared segment from the instance behind srv. The two reports
 * copy what they need into locals while they hold the segment mutex and build the reply only after
 * releasing it, so XML-RPC allocations never extend the locked time. Faults gather in env: after
 * one, the helpers stop adding values but still release what they were given, and reply() drops
 * the half-built struct.
 */
#include "matrix/server/matrix_ctl.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/runtime/ctl.h"
#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/server/matrix_server.h"

namespace {

matrix_segment *segment_of(void *srv) {
    return static_cast<instance *>(srv)->segment;
}

// Returns a new array that the caller owns, or null after a fault; struct_put accepts that null,
// so calls can be nested without a check. The array takes its own reference on append, which is
// why each item is released here.
xmlrpc_value *int_array(xmlrpc_env *env, const int32_t *v, int n) {
    xmlrpc_value *a = xmlrpc_array_new(env);
    for (int i = 0; i < n && !env->fault_occurred; i++) {
        xmlrpc_value *item = xmlrpc_int_new(env, v[i]);
        if (env->fault_occurred)
            break;
        xmlrpc_array_append_item(env, a, item);
        xmlrpc_DECREF(item);
    }
    if (env->fault_occurred) {
        xmlrpc_DECREF(a);
        return nullptr;
    }
    return a;
}

// Adds value under key to the struct and drops the caller's reference.
void struct_put(xmlrpc_env *env, xmlrpc_value *st, const char *key, xmlrpc_value *value) {
    // A null value comes from a constructor that has already set the fault, so there is nothing to
    // add or release.
    if (!value)
        return;
    if (!env->fault_occurred)
        xmlrpc_struct_set_value(env, st, key, value);
    xmlrpc_DECREF(value);
}

// The pool as GetStat and GetDbg report it; copied with the mutex held.
struct pool_state {
    int32_t amend; // low 32 bits
    int32_t count; // frame_count, bounded to 0..512
    int32_t free_frames;
    int32_t refs[MATRIX_FRAMES_MAX];
};

// Needs the segment mutex, so that the counts and amend belong to the same moment. A frame is free
// when its refcount is 0: refcounts 0, 2, 0 give free_frames 2.
void copy_pool(const matrix_segment *seg, pool_state &p) {
    p.amend = static_cast<int32_t>(seg->amend);
    // The bound keeps the loop below inside refs and frames whatever frame_count holds.
    p.count = std::clamp<int32_t>(seg->frame_count, 0, MATRIX_FRAMES_MAX);
    p.free_frames = 0;
    for (int f = 0; f < p.count; f++) {
        p.refs[f] = seg->frames[f].refcount;
        p.free_frames += p.refs[f] == 0;
    }
}

// The finished reply struct, or null (and the struct dropped) on a fault.
xmlrpc_value *reply(xmlrpc_env *env, xmlrpc_value *st) {
    if (env->fault_occurred) {
        xmlrpc_DECREF(st);
        return nullptr;
    }
    return st;
}

// One label array of SetLabels decoded into 16-byte labels; entries that are
// not valid strings are logged and left out.
struct label_update {
    char text[MATRIX_LABEL_LEN];
    bool set = false;
};

// Uses an env of its own, renewed for each item, so one bad entry faults neither the call nor the
// entries after it. Entries past the 64th are ignored; those left out or beyond the end of a
// shorter array keep set == false, and SetLabels then leaves the stored label alone.
void read_labels(xmlrpc_value *array, label_update (&out)[64]) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const int size = xmlrpc_array_size(&env, array);
    xmlrpc_env_clean(&env);
    for (int i = 0; i < size && i < 64; i++) {
        xmlrpc_env_init(&env);
        xmlrpc_value *item = nullptr;
        xmlrpc_array_read_item(&env, array, i, &item);
        const char *str = nullptr;
        size_t len = 0;
        if (!env.fault_occurred) {
            if (xmlrpc_value_type(item) == XMLRPC_TYPE_STRING)
                xmlrpc_read_string_lp(&env, item, &len, &str);
            else
                xmlrpc_env_set_fault(&env, XMLRPC_TYPE_ERROR, "item is not a string");
        }
        // Only the text before the first NUL is checked, because only that part can reach the
        // label.
        if (!env.fault_occurred && ctl_validate_utf8(std::string(str, strnlen(str, len)).c_str()))
            xmlrpc_env_set_fault(&env, XMLRPC_TYPE_ERROR, "item is not valid UTF-8");
        if (env.fault_occurred) {
            logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_array_read_item: %s (%d)",
                          "ctl_method_SetLabels", __LINE__, env.fault_string, env.fault_code);
        } else {
            // Like strlcpy: the text ends at its first NUL.
            const size_t n = matrix_label_cut(str, strnlen(str, len), MATRIX_LABEL_LEN - 1);
            // Clearing the whole label first ends the text with a NUL, as n is at most
            // MATRIX_LABEL_LEN - 1, and leaves no bytes of a longer old label once the array is
            // copied.
            memset(out[i].text, 0, sizeof(out[i].text));
            memcpy(out[i].text, str, n);
            out[i].set = true;
        }
        // The string read from the item is an allocated copy owned by this loop; it is still null
        // if reading failed, which free accepts.
        free(const_cast<char *>(str));
        if (item)
            xmlrpc_DECREF(item);
        xmlrpc_env_clean(&env);
    }
}

} // namespace

size_t matrix_label_cut(const char *s, size_t len, size_t max) {
    // Past this test len > max, so reading s[max] below stays inside the text.
    if (len <= max)
        return len;
    // A UTF-8 character has at most three continuation bytes, so three steps back reach its first
    // byte. With max 15 and a two-byte character at bytes 14 and 15, s[15] is a continuation byte,
    // n drops to 14 and the whole character is left out.
    size_t n = max;
    // Back off over the continuation bytes of a character cut at max.
    for (int i = 0; i < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; i++)
        n--;
    if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        n = max; // not UTF-8 at all: a plain byte cut
    return n;
}

xmlrpc_value *ctl_method_SetOutput(xmlrpc_env *env, xmlrpc_value *params, void *srv, void *) {
    xmlrpc_int32 output = 0, input = 0;
    xmlrpc_decompose_value(env, params, "(ii)", &output, &input);
    if (env->fault_occurred) {
        logger_printf(LOGGER_ERROR, "xmlrpc_decompose_value('output_idx', 'input_idx'");
        return nullptr;
    }
    // The result of vorlix_matrix_set_output goes back to the client as the reply value; it is not
    // turned into a fault.
    return xmlrpc_build_value(env, "i", vorlix_matrix_set_output(segment_of(srv), output, input));
}

xmlrpc_value *matrix_get_stat(xmlrpc_env *env, matrix_segment *seg) {
    int32_t routes[MATRIX_OUTPUTS];
    pool_state pool;
    vorlix_matrix_lock(seg);
    copy_pool(seg, pool);
    memcpy(routes, seg->inputs_src, sizeof(routes));
    vorlix_matrix_unlock(seg);

    xmlrpc_value *st = xmlrpc_struct_new(env);
    if (env->fault_occurred)
        return nullptr;
    struct_put(env, st, "amend", xmlrpc_int_new(env, pool.amend));
    struct_put(env, st, "frames", xmlrpc_int_new(env, pool.free_frames));
    struct_put(env, st, "inputs_src", int_array(env, routes, MATRIX_OUTPUTS));
    return reply(env, st);
}

xmlrpc_value *ctl_method_GetStat(xmlrpc_env *env, xmlrpc_value *, void *srv, void *) {
    return matrix_get_stat(env, segment_of(srv));
}

xmlrpc_value *ctl_method_SetLabels(xmlrpc_env *env, xmlrpc_value *params, void *srv, void *) {
    xmlrpc_value *inputs = nullptr, *outputs = nullptr;
    xmlrpc_decompose_value(env, params, "(AA)", &inputs, &outputs);
    if (env->fault_occurred) {
        logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_decompose_value(): %s (%d)",
                      "ctl_method_SetLabels", __LINE__, env->fault_string, env->fault_code);
        return nullptr;
    }
    // Decode first: the segment mutex is held only for the copy.
    label_update in[64], out[64];
    read_labels(inputs, in);
    read_labels(outputs, out);
    // Decomposing with "A" hands over a reference to each array, released once the labels have
    // been decoded.
    xmlrpc_DECREF(inputs);
    xmlrpc_DECREF(outputs);

    matrix_segment *seg = segment_of(srv);
    vorlix_matrix_lock(seg);
    for (int i = 0; i < 64; i++) {
        if (in[i].set)
            memcpy(seg->inputs_label[i], in[i].text, MATRIX_LABEL_LEN);
        if (out[i].set)
            memcpy(seg->outputs_label[i], out[i].text, MATRIX_LABEL_LEN);
    }
    // Counts up even if no entry was stored. matrix_state_run compares this number to decide on a
    // save, so a label change without it would not reach the disk.
    seg->amend++;
    vorlix_matrix_unlock(seg);
    return xmlrpc_build_value(env, "i", 0);
}

xmlrpc_value *matrix_get_dbg(xmlrpc_env *env, matrix_segment *seg) {
    // The copy of the whole process table lives on the heap and lets the reply be built without
    // the mutex.
    auto apps = std::make_unique<matrix_app[]>(MATRIX_APPS);
    pool_state pool;
    vorlix_matrix_lock(seg);
    copy_pool(seg, pool);
    memcpy(apps.get(), seg->apps, sizeof(seg->apps));
    vorlix_matrix_unlock(seg);

    xmlrpc_value *st = xmlrpc_struct_new(env);
    if (env->fault_occurred)
        return nullptr;
    struct_put(env, st, "cnt", xmlrpc_int_new(env, pool.count));
    struct_put(env, st, "amend", xmlrpc_int_new(env, pool.amend));
    struct_put(env, st, "frames", xmlrpc_int_new(env, pool.free_frames));

    xmlrpc_value *list = xmlrpc_array_new(env);
    for (int i = 0; i < MATRIX_APPS && !env->fault_occurred; i++) {
        const matrix_app &a = apps[i];
        // Only a slot with both fields 0 counts as empty; one with just a pid or just a count is
        // still reported.
        if (a.pid == 0 && a.cnt == 0)
            continue;
        xmlrpc_value *app = xmlrpc_struct_new(env);
        if (env->fault_occurred)
            break;
        // The executable path is raw bytes: cleaned so the reply never faults.
        struct_put(env, app, "pid", xmlrpc_i8_new(env, a.pid));
        struct_put(env, app, "cnt", xmlrpc_int_new(env, a.cnt));
        struct_put(env, app, "name", ctl_string_new(env, a.name, strnlen(a.name, sizeof(a.name))));
        // Cut to the pool's frame count, so index f here and in the overall "refs" list means the
        // same frame.
        struct_put(env, app, "refs", int_array(env, a.refs, pool.count));
        if (!env->fault_occurred)
            xmlrpc_array_append_item(env, list, app);
        // The list holds its own reference after the append; after a fault this release frees the
        // entry.
        xmlrpc_DECREF(app);
    }
    struct_put(env, st, "apps", list);
    struct_put(env, st, "refs", int_array(env, pool.refs, pool.count));
    return reply(env, st);
}

xmlrpc_value *ctl_method_GetDbg(xmlrpc_env *env, xmlrpc_value *, void *srv, void *) {
    return matrix_get_dbg(env, segment_of(srv));
}
