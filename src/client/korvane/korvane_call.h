// Shared machinery of the playout-server client: owning wrappers for xmlrpc-c
// values, the one call helper, the member-table decoder and the messages
// that several methods print. Internal to the library (and its tests).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <xmlrpc-c/base.h>

#include "client/korvane/korvane.h"

namespace korvane_internal {

// Time-out of one call, connection and answer included. xmlrpc-c's curl
// transport checks it every 3 s, so a call ends at the next multiple of 3 s
// (about 6 s by default).
constexpr unsigned default_call_timeout_ms = 5000;
void set_call_timeout_ms(unsigned ms);
unsigned call_timeout_ms();

// Bounded copy and append into fixed text fields (always terminated).
size_t text_copy(char *dst, const char *src, size_t size);
size_t text_append(char *dst, const char *src, size_t size);
inline const char *text_or_empty(const char *s) {
    return s ? s : "";
}
// Leading decimal integer: white space, optional sign, digits; 0 without.
int32_t text_to_int(const char *s);

class env {
  public:
    env() { xmlrpc_env_init(&e_); }
    ~env() { xmlrpc_env_clean(&e_); }
    env(const env &) = delete;
    env &operator=(const env &) = delete;
    operator xmlrpc_env *() { return &e_; }
    xmlrpc_env *get() { return &e_; }
    bool fault() const { return e_.fault_occurred; }
    void reset() {
        xmlrpc_env_clean(&e_);
        xmlrpc_env_init(&e_);
    }

  private:
    xmlrpc_env e_;
};

// Owns one reference.
class value {
  public:
    value() = default;
    explicit value(xmlrpc_value *v) : v_(v) {}
    ~value() { reset(); }
    value(value &&o) noexcept : v_(o.release()) {}
    value &operator=(value &&o) noexcept {
        if (this != &o) {
            reset();
            v_ = o.release();
        }
        return *this;
    }
    value(const value &) = delete;
    value &operator=(const value &) = delete;
    xmlrpc_value *get() const { return v_; }
    xmlrpc_value **out() {
        reset();
        return &v_;
    }
    xmlrpc_value *release() {
        xmlrpc_value *v = v_;
        v_ = nullptr;
        return v;
    }
    void reset() {
        if (v_)
            xmlrpc_DECREF(v_);
        v_ = nullptr;
    }
    explicit operator bool() const { return v_ != nullptr; }

  private:
    xmlrpc_value *v_ = nullptr;
};

// Calls `method` at `url` with parameters built from an xmlrpc-c format;
// returns the response, or null with the fault in e. Null texts and values
// among the parameters are refused with a fault instead of crashing.
value call_va(xmlrpc_env *e, const char *url, const char *method, const char *format, va_list args);
value call(xmlrpc_env *e, const char *url, const char *method, const char *format, ...);

// Member types of the response structs, the format letters i I d s 6 A S.
enum class type : uint8_t { i4, i8, dbl, str, b64, arr, strct };

// One record member: its name on the wire, its type and where it lands.
struct field {
    const char *name;
    type t;
    size_t offset;
    size_t size; // text fields: capacity
};
#define KORVANE_FIELD(rec, member, wire, kind)                                                     \
    korvane_internal::field {                                                                      \
        wire, korvane_internal::type::kind, offsetof(rec, member), sizeof(((rec *)0)->member)      \
    }

// Decodes members of one struct in order, like an xmlrpc-c "{s:x,...,*}"
// format: a missing or mistyped member is a fault and ends the pass.
// Numbers land at once; texts are held until commit(), so a record gets its
// texts only when every pass over it succeeded.
class decoder {
  public:
    decoder(xmlrpc_env *e, xmlrpc_value *v) : e_(e), v_(v) {}
    ~decoder();
    decoder(const decoder &) = delete;
    decoder &operator=(const decoder &) = delete;

    decoder &i4(const char *name, int32_t *dst);
    decoder &i8(const char *name, int64_t *dst);
    decoder &dbl(const char *name, double *dst);
    decoder &str(const char *name, char *dst, size_t size);
    decoder &arr(const char *name, value &dst);
    decoder &strct(const char *name, value &dst);
    // The buffer is allocated by xmlrpc-c and handed over at once.
    decoder &b64(const char *name, unsigned char **data, size_t *len);
    decoder &fields(const field *f, size_t n, void *base);
    template <size_t N> decoder &fields(const field (&f)[N], void *base) {
        return fields(f, N, base);
    }
    bool ok() const { return !e_->fault_occurred; }
    void commit();

  private:
    value member(const char *name, xmlrpc_type want);
    struct pending {
        char *dst;
        size_t size;
        const char *text;
    };
    xmlrpc_env *e_;
    xmlrpc_value *v_;
    std::vector<pending> texts_;
};

// A struct of the record's members in table order (numbers and texts only);
// null with a fault when a text is not valid UTF-8.
value build_struct(xmlrpc_env *e, const field *f, size_t n, const void *base);
// A struct of string members keys[i] = values[i] for i below count where
// both are set; a negative count counts the leading positions with both.
value build_string_struct(xmlrpc_env *e, int count, const char *const *keys,
                          const char *const *values);
// An array of the non-null texts among the first count; a negative count
// counts the leading non-null texts.
value build_string_array(xmlrpc_env *e, int count, const char *const *texts);

// "(s)": an array whose single item is a string; *out is malloc'd.
bool read_one_string(xmlrpc_env *e, xmlrpc_value *v, const char **out);
// "(6)": an array whose single item is a base64 value; *data is malloc'd.
bool read_one_b64(xmlrpc_env *e, xmlrpc_value *v, const unsigned char **data, size_t *len);
value array_item(xmlrpc_env *e, xmlrpc_value *array, int index);

// Messages shared by many methods (exact texts, most without line end).
void msg_call(const char *fn, const char *url, const char *method, xmlrpc_env *e);
void msg_fault(const char *fn, const char *what, xmlrpc_env *e); // "%s: <what> failed: %s (%d)"
void msg_return(const char *fn, const char *method, int result);

// The call pattern: decodes "result" of a response, printing the pattern's
// message with `method` on failure; the result or -14.
int result_of(const char *fn, const char *method, xmlrpc_env *e, xmlrpc_value *resp);
// The call pattern from start to end.
int plain(const char *fn, const char *url, const char *method, const char *format, ...);
// The same with the messages that name the argument instead of the method:
// "<fn>: xmlrpc_client_callX(<url>,<arg>) failed" / "<fn>: decompose value failed".
int plain_named(const char *fn, const char *arg, const char *url, const char *method,
                const char *format, ...);
// The two halves of plain_named, for methods that decode more.
value call_named(const char *fn, xmlrpc_env *e, const char *arg, const char *url,
                 const char *method, const char *format, ...);
bool result_named(const char *fn, xmlrpc_env *e, xmlrpc_value *resp, int32_t *result);
// Calls and prints the call pattern's failure message; null on a fault.
value call_reported(const char *fn, xmlrpc_env *e, const char *url, const char *method,
                    const char *format, ...);

// Decodes "result" as the list-method pattern does. False with *result set
// (-14, or the server's negative result, printed) when the caller must stop.
bool list_result(const char *fn, const char *method, xmlrpc_env *e, xmlrpc_value *resp,
                 int *result);
// A response of the list-method pattern: the response, its array member
// "list" with its size, and the result.
struct listing {
    value resp;
    value list;
    int size = 0;
    int result = 0;
};
// Steps 1 to 5 of the list-method pattern: the call, "result" and "list",
// each failure with its message. False when the caller must stop, with
// `result` -14 or the server's negative result.
bool list_call(const char *fn, xmlrpc_env *e, listing &l, bool list_newline, const char *url,
               const char *method, const char *format, ...);

// Element decoder of a record list: a new zero-filled record, or null with
// a fault in e (after printing its message).
using element_decoder = void *(*)(const char *fn, xmlrpc_env *e, xmlrpc_value *elem, void *ctx);
// Step 6 of the list-method pattern for lists of flat, malloc'd records. On
// success `records` holds them and the count is returned; otherwise -14 and
// nothing is kept.
int record_list(const char *fn, xmlrpc_env *e, const listing &l, element_decoder decode, void *ctx,
                std::vector<void *> &records);
// The records as a malloc'd array of typed pointers (not null-terminated).
template <class T> int hand_over(std::vector<void *> &records, T ***out) {
    T **a = static_cast<T **>(malloc(records.size() * sizeof(T *)));
    if (!a && !records.empty()) {
        for (void *r : records)
            free(r);
        records.clear();
        return -12;
    }
    for (size_t i = 0; i < records.size(); i++)
        a[i] = static_cast<T *>(records[i]);
    *out = a;
    return static_cast<int>(records.size());
}

// The whole list-method pattern for lists of flat records: the records in
// *out as a malloc'd array and their count, or -14 or the server's negative
// result with *out untouched.
template <class T, class... Args>
int records_call(const char *fn, const char *url, const char *method, bool list_newline,
                 element_decoder decode, void *ctx, T ***out, const char *format, Args... args) {
    env e;
    listing l;
    if (!list_call(fn, e, l, list_newline, url, method, format, args...))
        return l.result;
    std::vector<void *> records;
    const int r = record_list(fn, e, l, decode, ctx, records);
    return r < 0 ? r : hand_over(records, out);
}

// Selection sort: position by position, the first "best" of the rest is
// swapped in. Kept as the servers' clients have always ordered lists.
template <class T, class Better> void select_sort(T **a, int n, Better better) {
    for (int i = 0; i < n; i++) {
        int m = i;
        for (int j = i + 1; j < n; j++)
            if (better(a[j], a[m]))
                m = j;
        if (m != i) {
            T *t = a[i];
            a[i] = a[m];
            a[m] = t;
        }
    }
}

// A call whose "list" member `iter` walks into *list, a null-terminated
// list that is created when null, appended to otherwise, and stays valid on
// every path. The format takes up to two texts.
int custom_list_call(const char *fn, const char *url, const char *method, char ***list,
                     korvane_list_iter_fn iter, const char *format, const char *arg1,
                     const char *arg2);

// Appends one malloc'd entry to a null-terminated list, keeping it
// terminated; the new count, or -12.
int list_append(char ***list, char *entry);

} // namespace korvane_internal
