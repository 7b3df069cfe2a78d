// KorvaneSched methods: schedule items, log and state.

#include <cstdio>
#include <cstring>

#include "client/korvane/korvane_call.h"

using namespace korvane_internal;

int korvane_sched_item_add(const char *url, const korvane_sched_item *it) {
    if (!it)
        return -22;
    return plain(__func__, url, "KorvaneSched.SchedAddItem", "(IIIIIIiiissssiss)",
                 xmlrpc_int64{it->min}, xmlrpc_int64{it->hour}, xmlrpc_int64{it->day},
                 xmlrpc_int64{it->weekday}, xmlrpc_int64{it->month}, xmlrpc_int64{it->year},
                 it->enabled, it->duration, it->tc, it->title, it->path, it->mode, it->enc,
                 it->start_time, it->transfer, it->prefix);
}
int korvane_sched_item_del(const char *url, int id) {
    return plain(__func__, url, "KorvaneSched.SchedDeleteItem", "(i)", id);
}
int korvane_sched_item_enable(const char *url, int id, int enable) {
    return plain(__func__, url, "KorvaneSched.SchedEnableItem", "(ii)", id, enable);
}
int korvane_sched_expand_curr(const char *url, int arg) {
    return plain(__func__, url, "KorvaneSched.SchedExpandCurr", "(i)", arg);
}

namespace {

const field item_pass1[] = {
    KORVANE_FIELD(korvane_sched_item, duration, "duration", i4),
    KORVANE_FIELD(korvane_sched_item, tc, "tc", i4),
    KORVANE_FIELD(korvane_sched_item, id, "id", i4),
    KORVANE_FIELD(korvane_sched_item, enabled, "enabled", i4),
    KORVANE_FIELD(korvane_sched_item, path, "path", str),
    KORVANE_FIELD(korvane_sched_item, title, "title", str),
    KORVANE_FIELD(korvane_sched_item, min, "min", i8),
    KORVANE_FIELD(korvane_sched_item, hour, "hour", i8),
    KORVANE_FIELD(korvane_sched_item, day, "day", i8),
    KORVANE_FIELD(korvane_sched_item, weekday, "weekday", i8),
    KORVANE_FIELD(korvane_sched_item, month, "month", i8),
    KORVANE_FIELD(korvane_sched_item, year, "year", i8),
    KORVANE_FIELD(korvane_sched_item, calc, "calc", i8),
    KORVANE_FIELD(korvane_sched_item, mode, "mode", str),
    KORVANE_FIELD(korvane_sched_item, enc, "enc", str),
};

// Optional members, decoded all three (older servers send none of them).
const field item_pass2[] = {
    KORVANE_FIELD(korvane_sched_item, start_time, "start_time", i4),
    KORVANE_FIELD(korvane_sched_item, transfer, "transfer", str),
    KORVANE_FIELD(korvane_sched_item, prefix, "prefix", str),
};

// Unlike for schedule items, start_time, transfer and prefix are required here: they sit in the
// one table, so a log entry without them fails to decode.
const field log_fields[] = {
    KORVANE_FIELD(korvane_sched_log, duration, "duration", i4),
    KORVANE_FIELD(korvane_sched_log, tc, "tc", i4),
    KORVANE_FIELD(korvane_sched_log, status, "status", i4),
    KORVANE_FIELD(korvane_sched_log, origin, "origin", str),
    KORVANE_FIELD(korvane_sched_log, start, "start", i8),
    KORVANE_FIELD(korvane_sched_log, calc, "calc", i8),
    KORVANE_FIELD(korvane_sched_log, mode, "mode", str),
    KORVANE_FIELD(korvane_sched_log, enc, "enc", str),
    KORVANE_FIELD(korvane_sched_log, start_time, "start_time", i4),
    KORVANE_FIELD(korvane_sched_log, transfer, "transfer", str),
    KORVANE_FIELD(korvane_sched_log, prefix, "prefix", str),
};

// Members present in both forms of the state, stored in the outer record and not in its running or
// idle part.
const field state_common[] = {
    KORVANE_FIELD(korvane_sched_state, s_now, "s_now", str),
    KORVANE_FIELD(korvane_sched_state, t_now, "t_now", i8),
};

// Order matters: korvane_sched_get_state takes the first two entries and the last four as separate
// slices, so adding or moving an entry means changing the offsets and counts there.
const field state_running[] = {
    KORVANE_FIELD(korvane_sched_state_running, status, "status", i4),
    KORVANE_FIELD(korvane_sched_state_running, duration, "duration", i4),
    KORVANE_FIELD(korvane_sched_state_running, s_start, "s_start", str),
    KORVANE_FIELD(korvane_sched_state_running, t_start, "t_start", i8),
    KORVANE_FIELD(korvane_sched_state_running, s_end, "s_end", str),
    KORVANE_FIELD(korvane_sched_state_running, t_end, "t_end", i8),
};

const field state_idle[] = {
    KORVANE_FIELD(korvane_sched_state_idle, s_next, "s_next", str),
    KORVANE_FIELD(korvane_sched_state_idle, t_next, "t_next", i8),
};

// Adapts the decomposer to the records_call callback. The return code can be dropped because both
// failures possible here, no memory and a bad struct, leave a fault in e and a null pointer.
void *item_element(const char *, xmlrpc_env *e, xmlrpc_value *elem, void *) {
    korvane_sched_item *it = nullptr;
    korvane_sched_item_decompose(e, elem, &it);
    return it;
}

// Same adaptation for log entries: failure shows as null plus a fault in e.
void *log_element(const char *, xmlrpc_env *e, xmlrpc_value *elem, void *) {
    korvane_sched_log *l = nullptr;
    korvane_sched_log_decompose(e, elem, &l);
    return l;
}

} // namespace

namespace {

// Decodes one struct into a new zero-filled record: the members of `need`
// must all be there, those of `optional` may be missing (all of them then
// stay empty, with one message). 0 with the record in *out, or -14 with the
// fault left in env.
template <class T, size_t N, size_t M = 1>
int decompose(const char *fn, xmlrpc_env *env, xmlrpc_value *item, T **out, const field (&need)[N],
              const field (*optional)[M] = nullptr) {
    if (!out)
        return -22;
    *out = nullptr;
    // Zero-filled, so optional members that never arrive read as 0 or empty text.
    auto *rec = static_cast<T *>(calloc(1, sizeof(T)));
    if (!rec) {
        xmlrpc_faultf(env, "out of memory");
        return -12;
    }
    decoder d(env, item);
    // The message is printed before returning, while env still holds the fault, and the fault is
    // left there for the caller to see.
    if (!d.fields(need, rec).ok()) {
        fprintf(stderr, "%s: xmlrpc_decompose_value failed: %s (%d)", fn, env->fault_string,
                env->fault_code);
        free(rec);
        return -14;
    }
    d.commit();
    // The second pass has a decoder of its own, so a failure costs just the optional members and
    // not the required ones already committed.
    if (optional) {
        decoder d2(env, item);
        if (d2.fields(*optional, rec).ok()) {
            d2.commit();
        } else {
            fprintf(stderr, "%s: xmlrpc_decompose_value failed: %s (%d)", fn, env->fault_string,
                    env->fault_code);
            // The record still counts as good, so the fault must not stay in the caller's env,
            // where it would read as a failed decode. Cleaning frees the fault text, hence after
            // the message, and init makes the env usable again.
            xmlrpc_env_clean(env);
            xmlrpc_env_init(env);
        }
    }
    *out = rec;
    return 0;
}

} // namespace

// The address of the table is passed, not the table itself, because the optional parameter is a
// pointer that may be null. Its length is deduced from the array type.
int korvane_sched_item_decompose(xmlrpc_env *env, xmlrpc_value *item, korvane_sched_item **out) {
    return decompose(__func__, env, item, out, item_pass1, &item_pass2);
}

// With no optional table the second pass is skipped, so a log entry is decoded in full or not at
// all.
int korvane_sched_log_decompose(xmlrpc_env *env, xmlrpc_value *item, korvane_sched_log **out) {
    return decompose(__func__, env, item, out, log_fields);
}

// Returns 0 with the item in *item, the server's own nonzero result, or a negative local code.
int korvane_sched_item_get(const char *url, int id, korvane_sched_item **item) {
    static const char fn[] = "korvane_sched_item_get";
    if (!item)
        return -22;
    env e;
    value resp = call(e, url, "KorvaneSched.SchedGetItem", "(i)", id);
    if (e.fault()) {
        fprintf(stderr, "%s: xmlrpc_client_callX(%d) failed: %s (%d)", fn, id,
                e.get()->fault_string, e.get()->fault_code);
        return -14;
    }
    int32_t result = 0;
    value st;
    // The item is looked up only after a result of 0, so an answer that reports an error need not
    // contain one. A missing item after a 0 result is a fault.
    if (decoder(e, resp.get()).i4("result", &result).ok() && result == 0)
        decoder(e, resp.get()).strct("item", st);
    if (e.fault()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, e.get()->fault_string,
                e.get()->fault_code);
        return -14;
    }
    if (result != 0)
        return result;
    return korvane_sched_item_decompose(e, st.get(), item);
}

int korvane_sched_item_list(const char *url, korvane_sched_item ***list) {
    static const char fn[] = "korvane_sched_item_list";
    static const char method[] = "KorvaneSched.SchedListItems";
    if (!list)
        return -22;
    *list = nullptr;
    const int r = records_call(fn, url, method, false, item_element, nullptr, list, "()");
    // Ascending by calc, so an item with calc 100 comes before one with 200. Errors are negative
    // and skip the sort, as does an empty list.
    if (r > 0)
        select_sort(*list, r, [](const korvane_sched_item *a, const korvane_sched_item *b) {
            return a->calc < b->calc;
        });
    return r;
}

// Entries are not sorted here, unlike the schedule items.
int korvane_sched_log_list(const char *url, korvane_sched_log ***list) {
    static const char fn[] = "korvane_sched_log_list";
    static const char method[] = "KorvaneSched.SchedListLogs";
    if (!list)
        return -22;
    *list = nullptr;
    return records_call(fn, url, method, false, log_element, nullptr, list, "()");
}

int korvane_sched_get_state(const char *url, korvane_sched_state *state) {
    static const char fn[] = "korvane_sched_get_state";
    if (!state)
        return -22;
    // Cleared before the call, so a failed request leaves zeros and not old values.
    memset(state, 0, sizeof(*state));
    env e;
    value resp = call_reported(fn, e, url, "KorvaneSched.SchedGetState", "()");
    if (e.fault())
        return -14;
    int32_t result = 0;
    value st;
    // Both members are read in one go, since the state struct is expected whatever the result is.
    // In korvane_sched_item_get a nonzero result means there is no item to read.
    if (!decoder(e, resp.get()).i4("result", &result).strct("state", st).ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, e.get()->fault_string,
                e.get()->fault_code, __FILE__, __LINE__);
        return -14;
    }
    state->result = result;
    decoder d(e, st.get());
    // Here result selects the form of the answer and is not an error code. Nonzero reads status
    // and duration, then the common s_now and t_now, then the start and end members; 0 reads the
    // common members and then s_next and t_next.
    if (result != 0)
        d.fields(state_running, 2, &state->running)
            .fields(state_common, state)
            .fields(state_running + 2, 4, &state->running);
    else
        d.fields(state_common, state).fields(state_idle, &state->idle);
    if (!d.ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, e.get()->fault_string,
                e.get()->fault_code, __FILE__, __LINE__);
        return -14;
    }
    d.commit();
    // 0 means idle and the server's nonzero value means running, so callers must not take nonzero
    // alone for a failure; the local errors are -22 and -14.
    return result;
}
