// Player status, the method without parameters and the two list decoders.

#include <cstdio>
#include <cstring>

#include "client/korvane/korvane_call.h"

using namespace korvane_internal;

namespace {

// Queries a playout server's status into a caller's record and turns list responses into C arrays.
// The status query walks one response with two member tables: numbers are stored as they are met,
// while texts wait for a commit after both passes. The two list parsers start from a finished
// call, so they first look for a fault already in the environment, then size the array and walk
// it, keeping what they got before a bad element. They differ in ownership: the simple parser
// releases the response, the custom one only borrows it.
const field status_pass1[] = {
    KORVANE_FIELD(korvane_status, status, "status", i4),
    KORVANE_FIELD(korvane_status, name, "name", str),
    KORVANE_FIELD(korvane_status, cookie, "cookie", str),
    KORVANE_FIELD(korvane_status, loop, "loop", i4),
    KORVANE_FIELD(korvane_status, clip_length, "clip_length", i4),
    KORVANE_FIELD(korvane_status, clip_in, "clip_in", i4),
    KORVANE_FIELD(korvane_status, clip_dur, "clip_dur", i4),
    KORVANE_FIELD(korvane_status, clip_pos, "clip_pos", i4),
    KORVANE_FIELD(korvane_status, clip_start, "clip_start", i4),
    KORVANE_FIELD(korvane_status, clip_idx, "clip_idx", i4),
};

// Read only after the first table has passed. A member missing here still leaves the first table's
// numbers in the record, but its name and cookie stay empty.
const field status_pass2[] = {
    KORVANE_FIELD(korvane_status, playlist_gen, "playlist_gen", i4),
    KORVANE_FIELD(korvane_status, playlist_dur, "playlist_dur", i4),
    KORVANE_FIELD(korvane_status, playlist_pos, "playlist_pos", i4),
    KORVANE_FIELD(korvane_status, playlist_count, "playlist_count", i4),
    KORVANE_FIELD(korvane_status, playlist_speed, "playlist_speed", dbl),
    KORVANE_FIELD(korvane_status, rec_paused, "rec_paused", i4),
    KORVANE_FIELD(korvane_status, tc_frames, "tc_frames", i4),
    KORVANE_FIELD(korvane_status, tc_src, "tc_src", i4),
};

} // namespace

// The parameter list is empty but present, so any method that takes no arguments can go through
// here.
int korvane_method_no_arg(const char *url, const char *method) {
    return plain("korvane_method_no_arg", url, method, "()");
}

int korvane_getstatus(const char *url, korvane_status *status) {
    static const char fn[] = "korvane_getstatus";
    static const char method[] = "KorvaneIO.GetStatus";
    if (!status)
        return -22;
    // Cleared before the call, so a failed call leaves zeros and empty texts instead of an earlier
    // status.
    memset(status, 0, sizeof(*status));
    env e;
    value resp = call_reported(fn, e, url, method, "()");
    if (e.fault())
        return -14;
    int32_t result = 0;
    decoder d(e, resp.get());
    // The result's sign is not tested, so the status members must be there even when it is
    // negative: -2 with all members fills the record and returns -2, while -2 alone ends in -14.
    d.i4("result", &result).fields(status_pass1, status);
    if (d.ok())
        d.fields(status_pass2, status);
    if (!d.ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, e.get()->fault_string,
                e.get()->fault_code, __FILE__, __LINE__);
        return -14;
    }
    // Last step, because the texts may enter the record only once both passes have succeeded.
    d.commit();
    return result;
}

// Takes over the response on every path, failures included. On success *list is a calloc'd,
// null-terminated array of malloc'd texts, and the caller frees both.
int parse_simple_list_response(const char *caller, xmlrpc_env *env, xmlrpc_value *response,
                               char ***list) {
    static const char fn[] = "parse_simple_list_response";
    caller = text_or_empty(caller);
    value resp(response); // the caller never releases what it passed in
    if (list)
        *list = nullptr;
    // Tested before the null check on list, so a failed call gives -14 even when no list was asked
    // for.
    if (env->fault_occurred) {
        fprintf(stderr, "%s/%s: xmlrpc_client_callX() failed: %s (%d)", caller, fn,
                env->fault_string, env->fault_code);
        return -14;
    }
    if (!list)
        return -22;
    int32_t result = 0;
    value array;
    // "result" is decoded apart from "list", so a server that refuses and sends no list is
    // reported with its own code, not as a decoding failure.
    if (!decoder(env, resp.get()).i4("result", &result).ok()) {
        fprintf(stderr, "%s/%s: decompose value failed: %s (%d) [%s:%d]\n", caller, fn,
                env->fault_string, env->fault_code, __FILE__, __LINE__);
        return -14;
    }
    // A negative result is read as a negated errno value: -2 prints the text of error 2 and is
    // returned unchanged.
    if (result < 0) {
        fprintf(stderr, "%s/%s: return %d (%s)", caller, fn, result, strerror(-result));
        return result;
    }
    if (!decoder(env, resp.get()).arr("list", array).ok()) {
        fprintf(stderr, "%s/%s: decompose value failed: %s (%d) [%s:%d]\n", caller, fn,
                env->fault_string, env->fault_code, __FILE__, __LINE__);
        return -14;
    }
    int size = xmlrpc_array_size(env, array.get());
    if (env->fault_occurred) {
        fprintf(stderr, "%s/%s: xmlrpc_array_size failed: %s (%d) [%s:%d]\n", caller, fn,
                env->fault_string, env->fault_code, __FILE__, __LINE__);
        return -14;
    }
    // The extra zeroed slot keeps the array terminated after each store. An empty list yields a
    // one-slot array and count 0, not a null pointer.
    char **texts = static_cast<char **>(calloc(static_cast<size_t>(size) + 1, sizeof(char *)));
    if (!texts)
        return -12;
    *list = texts;
    int count = 0;
    for (int i = 0; i < size; i++) {
        const char *s = nullptr;
        value elem = array_item(env, array.get(), i);
        // Each element is itself an array holding one string. If the third of five fails, the loop
        // ends with count 2, slot 2 still null and the fault left in env.
        if (!elem || !read_one_string(env, elem.get(), &s)) {
            fprintf(stderr, "%s/%s: xmlrpc_array_read_item failed: %s (%d)", caller, fn,
                    env->fault_string, env->fault_code);
            break;
        }
        texts[count++] = const_cast<char *>(s);
    }
    return count;
}

// With a member name the array is taken out of the response struct; with null the response must
// itself be the array. Returns how many elements were accepted.
int parse_custom_list(const char *caller, xmlrpc_env *env, xmlrpc_value *response,
                      const char *member, korvane_list_iter_fn iter, void *user) {
    static const char fn[] = "parse_custom_list";
    caller = text_or_empty(caller);
    if (env->fault_occurred) {
        fprintf(stderr, "%s/%s: xmlrpc_client_callX() failed: %s (%d)", caller, fn,
                env->fault_string, env->fault_code);
        return -14;
    }
    value owned; // the member array; the response stays the caller's
    xmlrpc_value *array = response;
    if (member) {
        decoder(env, response).arr(member, owned);
        array = owned.get();
    } else if (!response || xmlrpc_value_type(response) != XMLRPC_TYPE_ARRAY) {
        xmlrpc_env_set_fault_formatted(env, XMLRPC_TYPE_ERROR, "Value is of type %s, not an array",
                                       response ? xmlrpc_type_name(xmlrpc_value_type(response))
                                                : "none");
    }
    // One check serves both branches above, and it must come before the array is used.
    if (env->fault_occurred) {
        fprintf(stderr, "%s/%s: decompose value failed: %s (%d) [%s:%d]\n", caller, fn,
                env->fault_string, env->fault_code, __FILE__, __LINE__);
        return -14;
    }
    int size = xmlrpc_array_size(env, array);
    if (env->fault_occurred) {
        fprintf(stderr, "%s/%s: xmlrpc_array_size failed: %s (%d) [%s:%d]\n", caller, fn,
                env->fault_string, env->fault_code, __FILE__, __LINE__);
        return -14;
    }
    int accepted = 0;
    for (int i = 0; i < size; i++) {
        value elem = array_item(env, array, i);
        if (elem && iter)
            iter(env, elem.get(), user, i, size);
        // The iterator's return value is ignored; it stops the walk only by setting a fault. A
        // fault at index 3 returns 3, since the failing element is not counted.
        if (env->fault_occurred) {
            fprintf(stderr, "%s/%s: xmlrpc_array_read_item failed: %s (%d)", caller, fn,
                    env->fault_string, env->fault_code);
            break;
        }
        accepted++;
    }
    return accepted;
}
