// KorvaneFileTransfer and KorvaneFileTranscoder methods. The records are
// the caller's; the library fills them and never allocates them.

#include <cstdio>
#include <iterator>

#include "client/korvane/korvane_call.h"

using namespace korvane_internal;

namespace {

using target = korvane_filetransfer_target;
using request = korvane_filetransfer_request;
using tc_request = korvane_filetranscoder_request;

// Each row ties a member to its key in the reply and to a decoding kind, which must suit the
// member's type: str for a char array, i4 for int32_t, i8 for int64_t. A new member stays unfilled
// until it has a row here.
const field target_fields[] = {
    KORVANE_FIELD(target, id, "id", str),       KORVANE_FIELD(target, type, "type", str),
    KORVANE_FIELD(target, title, "title", str), KORVANE_FIELD(target, host, "host", str),
    KORVANE_FIELD(target, port, "port", str),   KORVANE_FIELD(target, path, "path", str),
    KORVANE_FIELD(target, login, "login", str), KORVANE_FIELD(target, passw, "passw", str),
};

// Rows name their member, so their order is free: f_delete comes before f_import here and after it
// in the struct.
const field request_fields[] = {
    KORVANE_FIELD(request, id, "id", i4),
    KORVANE_FIELD(request, target, "target", str),
    KORVANE_FIELD(request, f_delete, "f_delete", i4),
    KORVANE_FIELD(request, f_import, "f_import", i4),
    KORVANE_FIELD(request, object_local, "object_local", str),
    KORVANE_FIELD(request, object_remote, "object_remote", str),
    KORVANE_FIELD(request, progress, "progress", i4),
    KORVANE_FIELD(request, state, "state", i4),
    KORVANE_FIELD(request, error, "error", str),
    KORVANE_FIELD(request, updated, "updated", i8),
    KORVANE_FIELD(request, created, "created", i8),
};

// First of two passes over the same reply struct. The remaining members are in tc_request_pass2,
// and a new member belongs in just one of the tables.
const field tc_request_pass1[] = {
    KORVANE_FIELD(tc_request, id, "id", i4),
    KORVANE_FIELD(tc_request, updated, "updated", i8),
    KORVANE_FIELD(tc_request, created, "created", i8),
    KORVANE_FIELD(tc_request, f_delete, "f_delete", i4),
    KORVANE_FIELD(tc_request, src_object, "src_object", str),
    KORVANE_FIELD(tc_request, src_local, "src_local", str),
    KORVANE_FIELD(tc_request, dst_object, "dst_object", str),
    KORVANE_FIELD(tc_request, dst_local, "dst_local", str),
    KORVANE_FIELD(tc_request, in, "in", str),
    KORVANE_FIELD(tc_request, dur, "dur", str),
    KORVANE_FIELD(tc_request, factory, "factory", str),
    KORVANE_FIELD(tc_request, profile, "profile", str),
    KORVANE_FIELD(tc_request, progress, "progress", i4),
    KORVANE_FIELD(tc_request, state, "state", i4),
    KORVANE_FIELD(tc_request, error, "error", str),
};

// Decoded only once the first pass has succeeded. These fields are not optional, because a failure
// here rejects the record as well.
const field tc_request_pass2[] = {
    KORVANE_FIELD(tc_request, audio_map, "audio_map", str),
    KORVANE_FIELD(tc_request, audio_conf, "audio_conf", i4),
    KORVANE_FIELD(tc_request, timecode, "timecode", str),
    KORVANE_FIELD(tc_request, osd, "osd", str),
    KORVANE_FIELD(tc_request, transfer_target, "transfer_target", str),
    KORVANE_FIELD(tc_request, transfer_f_delete, "transfer_f_delete", i4),
};

// One record type of the record lists: its size and its one or two passes.
struct record_kind {
    // Also the distance between neighbouring records in the caller's array, so it must be the
    // sizeof of the very type the caller passes.
    size_t size;
    const field *pass1;
    size_t n1;
    const field *pass2;
    size_t n2;
};

// A null second table with count 0 means the kind is decoded in a single pass.
const record_kind target_kind{sizeof(target), target_fields, std::size(target_fields), nullptr, 0};
const record_kind request_kind{sizeof(request), request_fields, std::size(request_fields), nullptr,
                               0};
const record_kind tc_request_kind{sizeof(tc_request), tc_request_pass1, std::size(tc_request_pass1),
                                  tc_request_pass2, std::size(tc_request_pass2)};

// Decodes one reply struct into rec, following the tables of k. The single commit comes after both
// passes, so a record that fails in either of them is never committed.
bool decode_record(xmlrpc_env *e, xmlrpc_value *v, const record_kind &k, void *rec) {
    decoder d(e, v);
    d.fields(k.pass1, k.n1, rec);
    if (d.ok() && k.pass2)
        d.fields(k.pass2, k.n2, rec);
    if (!d.ok())
        return false;
    d.commit();
    return true;
}

// Calls the method and fills at most `capacity` records of the caller's
// array from "list".
template <class... Args>
int fill_records(const char *fn, const char *url, const char *method, const record_kind &k,
                 void *records, int capacity, const char *format, Args... args) {
    // A null array is accepted only with capacity 0; such a call still goes to the server and then
    // returns 0 if the listing succeeds. Other bad combinations return -22 before any request is
    // made.
    if (capacity < 0 || (capacity > 0 && !records))
        return -22;
    env e;
    listing l;
    // When the listing fails, its own code is passed on to the caller.
    if (!list_call(fn, e, l, false, url, method, format, args...))
        return l.result;
    // Both limits matter, since the server may send more than fits: with 12 records in the reply
    // and a capacity of 10, ten are filled and 10 is returned; with 3 in the reply, 3.
    int i = 0;
    for (; i < l.size && i < capacity; i++) {
        value elem = array_item(e, l.list.get(), i);
        if (!elem) {
            msg_fault(fn, "xmlrpc_array_read_item", e);
            return -14;
        }
        // records is untyped, so record i is found by bytes: with a size of 100, record 2 starts
        // at byte 200. When a later record fails, the earlier ones are already filled, but the
        // caller gets -14 and not their number.
        if (!decode_record(e, elem.get(), k, static_cast<char *>(records) + i * k.size)) {
            msg_fault(fn, "xmlrpc_decompose_value", e);
            return -14;
        }
    }
    return i;
}

} // namespace

// capacity is used twice: it is sent to the server as the last parameter, and it bounds the local
// copy in fill_records whatever the server does with it.
int korvane_filetransfer_targets_list(const char *url, int arg, int capacity,
                                      korvane_filetransfer_target *targets) {
    return fill_records(__func__, url, "KorvaneFileTransfer.TargetsList", target_kind, targets,
                        capacity, "(ii)", arg, capacity);
}

int korvane_filetransfer_requests_list(const char *url, int a, int b, int capacity,
                                       korvane_filetransfer_request *requests) {
    return fill_records(__func__, url, "KorvaneFileTransfer.RequestsList", request_kind, requests,
                        capacity, "(iii)", a, b, capacity);
}

// The only list whose kind has two passes; otherwise it takes the same path as the transfer
// requests.
int korvane_filetranscoder_requests_list(const char *url, int a, int b, int capacity,
                                         korvane_filetranscoder_request *requests) {
    return fill_records(__func__, url, "KorvaneFileTranscoder.RequestsList", tc_request_kind,
                        requests, capacity, "(iii)", a, b, capacity);
}

// Works in stages, each needing the one before: the call, the result code, the nested "item"
// struct and then its fields. The decoding is the same as for one element of the request list, so
// a new row in request_fields serves both.
int korvane_filetransfer_request_get(const char *url, int id, korvane_filetransfer_request *req) {
    static const char fn[] = "korvane_filetransfer_request_get";
    static const char method[] = "KorvaneFileTransfer.RequestGet";
    if (!req)
        return -22;
    env e;
    value resp = call_reported(fn, e, url, method, "(i)", id);
    if (e.fault())
        return -14;
    int result = 0;
    // list_result stores the code through the pointer even as it reports failure, so the value
    // returned here is the one it has set.
    if (!list_result(fn, method, e, resp.get(), &result))
        return result;
    value item;
    if (!decoder(e, resp.get()).strct("item", item).ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]", fn, e.get()->fault_string,
                e.get()->fault_code, __FILE__, __LINE__);
        return -14;
    }
    if (!decode_record(e, item.get(), request_kind, req)) {
        msg_fault(fn, "xmlrpc_decompose_value", e);
        return -14;
    }
    return result;
}

// Sends five members by position; id, progress, state, error and the two times are ignored. The
// two flags are both integers, so swapping them would still compile and would send each in the
// other's place.
int korvane_filetransfer_request_add(const char *url, const korvane_filetransfer_request *r) {
    if (!r)
        return -22;
    return plain(__func__, url, "KorvaneFileTransfer.RequestAdd", "(siiss)", r->target, r->f_import,
                 r->f_delete, r->object_local, r->object_remote);
}
int korvane_filetransfer_request_del(const char *url, int id) {
    return plain(__func__, url, "KorvaneFileTransfer.RequestDel", "(i)", id);
}
int korvane_filetransfer_request_cancel(const char *url, int id) {
    return plain(__func__, url, "KorvaneFileTransfer.RequestCancel", "(i)", id);
}
int korvane_filetransfer_request_restart(const char *url, int id) {
    return plain(__func__, url, "KorvaneFileTransfer.RequestRestart", "(i)", id);
}

// The format has 13 letters, one for each argument in the same order. The arguments are variadic,
// so a letter that disagrees with its member's type can go unnoticed by the compiler and misread
// the ones after it. As in the transfer call, fields such as progress and state are not sent.
int korvane_filetranscoder_request_add(const char *url, const korvane_filetranscoder_request *r) {
    if (!r)
        return -22;
    return plain(__func__, url, "KorvaneFileTranscoder.RequestAdd", "(ssssssisisssi)",
                 r->src_object, r->in, r->dur, r->dst_object, r->factory, r->profile, r->f_delete,
                 r->audio_map, r->audio_conf, r->timecode, r->osd, r->transfer_target,
                 r->transfer_f_delete);
}
int korvane_filetranscoder_request_del(const char *url, int id) {
    return plain(__func__, url, "KorvaneFileTranscoder.RequestDel", "(i)", id);
}
int korvane_filetranscoder_request_cancel(const char *url, int id) {
    return plain(__func__, url, "KorvaneFileTranscoder.RequestCancel", "(i)", id);
}
int korvane_filetranscoder_request_restart(const char *url, int id) {
    return plain(__func__, url, "KorvaneFileTranscoder.RequestRestart", "(i)", id);
}

// time and size may each be null when the caller does not want that value.
int korvane_filetransfer_probe(const char *url, const char *text1, const char *text2, int64_t *time,
                               int64_t *size) {
    static const char fn[] = "korvane_filetransfer_probe";
    static const char method[] = "KorvaneFileTransfer.ProbeRemote";
    env e;
    value resp = call_reported(fn, e, url, method, "(ss)", text1, text2);
    if (e.fault())
        return -14;
    // result_of reports trouble through the environment, so the fault is tested before result is
    // used.
    int result = result_of(fn, method, e, resp.get());
    if (e.fault())
        return -14;
    // Stand in for null outputs, so the decoder chain has a place to write either way. What it
    // makes of the two keys does not change the return value.
    int64_t scratch_time = 0, scratch_size = 0;
    decoder(e, resp.get())
        .i8("time", time ? time : &scratch_time)
        .i8("size", size ? size : &scratch_size);
    return result;
}

int korvane_filetransfer_list(const char *url, const char *text1, const char *text2, char ***list) {
    return custom_list_call(__func__, url, "KorvaneFileTransfer.ListRemote", list,
                            korvane_filetransfer_list_iter, "(ss)", text1, text2);
}

// Item callback for korvane_filetransfer_list: user is the char *** being appended to, and each
// item must be a plain string.
int korvane_filetransfer_list_iter(xmlrpc_env *env, xmlrpc_value *item, void *user, int, int) {
    const char *s = nullptr;
    if (xmlrpc_value_type(item) != XMLRPC_TYPE_STRING)
        xmlrpc_env_set_fault_formatted(env, XMLRPC_TYPE_ERROR, "Value is of type %s, not string",
                                       xmlrpc_type_name(xmlrpc_value_type(item)));
    else
        xmlrpc_read_string(env, item, &s);
    // Catches both a wrong type and a failed read. In either case nothing has been added to the
    // list.
    if (env->fault_occurred) {
        fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)",
                "korvane_filetransfer_list_iter", env->fault_string, env->fault_code);
        return -14;
    }
    // xmlrpc_read_string returns newly allocated memory, so the string itself goes into the list
    // without another copy. The cast only drops the const that the library puts on it.
    int n = list_append(static_cast<char ***>(user), const_cast<char *>(s));
    if (n < 0)
        xmlrpc_faultf(env, "out of memory");
    return n;
}
