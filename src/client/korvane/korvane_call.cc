// Decoding and the call patterns shared by every method.

#include "client/korvane/korvane_call.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

namespace korvane_internal {

// Carries a server method from parameters to int result: the functions here build xmlrpc-c values,
// send them through call_va, decode the answer and print failures on stderr. One xmlrpc_env runs
// through the steps, and once it holds a fault the later getters do nothing, so they can be
// chained and checked once with ok(). Numbers reach the caller's memory as they are decoded, while
// texts wait in the decoder until commit. List methods first fill a listing, which holds the
// response and its array, and record_list then turns the elements into records.
size_t text_copy(char *dst, const char *src, size_t size) {
    if (!dst || size == 0)
        return 0;
    // One byte is kept for the terminator: hello with size 4 becomes hel and 3 is returned. A null
    // src counts as an empty text.
    size_t n = src ? strnlen(src, size - 1) : 0;
    memcpy(dst, src ? src : "", n);
    dst[n] = '\0';
    return n;
}

// Returns the length of the joined text, cut to fit. With size 8, appending xyz to abcde leaves
// room for two characters and gives abcdexy and 7. If dst is full or has no terminator within
// size, it is left as it is.
size_t text_append(char *dst, const char *src, size_t size) {
    size_t len = strnlen(dst, size);
    if (len + 1 >= size)
        return len;
    return len + text_copy(dst + len, src, size - len);
}

// Reads leading digits and ignores what follows, so 12ab gives 12 and a text without digits gives
// 0. Values out of range are clamped to the int32_t limits.
int32_t text_to_int(const char *s) {
    if (!s)
        return 0;
    while (isspace(static_cast<unsigned char>(*s)))
        s++;
    bool neg = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        // Once v has passed 2147483648 further digits are consumed but not added, so v cannot
        // overflow and stays large enough to be clamped. The limit is one above INT_MAX so that
        // -2147483648 is still read exactly.
        if (v <= static_cast<long long>(INT_MAX) + 1)
            v = v * 10 + (*s - '0');
    }
    if (neg)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int32_t>(v);
}

// ---- decoder

decoder::~decoder() {
    // Texts still listed here were decoded but not committed, and nobody else holds them.
    for (auto &p : texts_)
        free(const_cast<char *>(p.text));
}

// Common entry of the getters. It returns a value only if the member exists and has exactly the
// wanted type, so an i4 is not accepted as an i8. Otherwise the result is empty and the env holds
// a fault, which the getters rely on when they just test for empty.
value decoder::member(const char *name, xmlrpc_type want) {
    value m;
    if (e_->fault_occurred)
        return m;
    if (!v_) {
        xmlrpc_env_set_fault(e_, XMLRPC_TYPE_ERROR, "No value");
        return m;
    }
    if (xmlrpc_value_type(v_) != XMLRPC_TYPE_STRUCT) {
        xmlrpc_env_set_fault_formatted(e_, XMLRPC_TYPE_ERROR, "Value is of type %s, not a struct",
                                       xmlrpc_type_name(xmlrpc_value_type(v_)));
        return m;
    }
    xmlrpc_struct_find_value(e_, v_, name, m.out());
    if (e_->fault_occurred)
        return value();
    // The lookup reports an absent member with a null value and no fault, so the fault is set
    // here.
    if (!m) {
        xmlrpc_env_set_fault_formatted(e_, XMLRPC_INDEX_ERROR, "Member '%s' not found", name);
    } else if (xmlrpc_value_type(m.get()) != want) {
        xmlrpc_env_set_fault_formatted(e_, XMLRPC_TYPE_ERROR, "Member '%s' is of type %s, not %s",
                                       name, xmlrpc_type_name(xmlrpc_value_type(m.get())),
                                       xmlrpc_type_name(want));
        m.reset();
    }
    return m;
}

// A number member of type want read with its xmlrpc-c reader; *dst is
// written only when the read succeeded.
template <class T, class Wire>
static void read_number(xmlrpc_env *e, value m, void (*read)(xmlrpc_env *, const xmlrpc_value *, Wire *),
                        T *dst) {
    // Read into the library's own type first, which need not be the same C++ type as the record's
    // field.
    Wire v{};
    if (!m)
        return;
    read(e, m.get(), &v);
    if (!e->fault_occurred)
        *dst = static_cast<T>(v);
}

decoder &decoder::i4(const char *name, int32_t *dst) {
    read_number(e_, member(name, XMLRPC_TYPE_INT), xmlrpc_read_int, dst);
    return *this;
}

decoder &decoder::i8(const char *name, int64_t *dst) {
    read_number(e_, member(name, XMLRPC_TYPE_I8), xmlrpc_read_i8, dst);
    return *this;
}

decoder &decoder::dbl(const char *name, double *dst) {
    read_number(e_, member(name, XMLRPC_TYPE_DOUBLE), xmlrpc_read_double, dst);
    return *this;
}

decoder &decoder::str(const char *name, char *dst, size_t size) {
    value m = member(name, XMLRPC_TYPE_STRING);
    if (m) {
        const char *s = nullptr;
        xmlrpc_read_string(e_, m.get(), &s);
        // The library allocated s, and the list now owns it. The caller's buffer is untouched
        // until commit, so a later fault in the chain leaves the old text in place, whereas
        // numbers may already have been overwritten.
        if (!e_->fault_occurred)
            texts_.push_back({dst, size, s});
    }
    return *this;
}

decoder &decoder::arr(const char *name, value &dst) {
    value m = member(name, XMLRPC_TYPE_ARRAY);
    // dst takes over the reference; if the member is missing or of another type, dst keeps what it
    // held.
    if (m)
        dst = std::move(m);
    return *this;
}

decoder &decoder::strct(const char *name, value &dst) {
    value m = member(name, XMLRPC_TYPE_STRUCT);
    if (m)
        dst = std::move(m);
    return *this;
}

decoder &decoder::b64(const char *name, unsigned char **data, size_t *len) {
    value m = member(name, XMLRPC_TYPE_BASE64);
    if (m) {
        const unsigned char *d = nullptr;
        size_t n = 0;
        xmlrpc_read_base64(e_, m.get(), &n, &d);
        // The allocated bytes go straight to the caller, who must free them. The decoder does not
        // track them, so this holds even if a later member in the chain faults.
        if (!e_->fault_occurred) {
            *data = const_cast<unsigned char *>(d);
            *len = n;
        }
    }
    return *this;
}

// Decodes a record from a table: an i4 entry with offset 4 writes four bytes at base + 4. The
// table must describe the struct that base points to, since neither offsets nor types can be
// checked here. It stops at the first fault.
decoder &decoder::fields(const field *f, size_t n, void *base) {
    char *b = static_cast<char *>(base);
    for (size_t i = 0; i < n && ok(); i++) {
        void *dst = b + f[i].offset;
        switch (f[i].t) {
        case type::i4:
            i4(f[i].name, static_cast<int32_t *>(dst));
            break;
        case type::i8:
            i8(f[i].name, static_cast<int64_t *>(dst));
            break;
        case type::dbl:
            dbl(f[i].name, static_cast<double *>(dst));
            break;
        case type::str:
            str(f[i].name, static_cast<char *>(dst), f[i].size);
            break;
        case type::b64:
        case type::arr:
        case type::strct:
            xmlrpc_faultf(e_, "member '%s': no record field of this type", f[i].name);
            break;
        }
    }
    return *this;
}

// Copies the held texts to their buffers, cut to fit, and frees them. It does not look at the env,
// so the caller has to check ok() first.
void decoder::commit() {
    for (auto &p : texts_) {
        text_copy(p.dst, p.text, p.size);
        free(const_cast<char *>(p.text));
    }
    // Emptied so that the destructor does not free the same texts again.
    texts_.clear();
}

// An empty result comes with a fault in e, so callers may test either one.
value array_item(xmlrpc_env *e, xmlrpc_value *array, int index) {
    value v;
    xmlrpc_array_read_item(e, array, static_cast<unsigned>(index), v.out());
    if (e->fault_occurred)
        v.reset();
    return v;
}

// The item of a one-item array of the given type, or a fault.
static value single_item(xmlrpc_env *e, xmlrpc_value *v, xmlrpc_type want) {
    if (!v) {
        xmlrpc_env_set_fault(e, XMLRPC_TYPE_ERROR, "No value");
        return value();
    }
    if (xmlrpc_value_type(v) != XMLRPC_TYPE_ARRAY) {
        xmlrpc_env_set_fault_formatted(e, XMLRPC_TYPE_ERROR, "Value is of type %s, not an array",
                                       xmlrpc_type_name(xmlrpc_value_type(v)));
        return value();
    }
    int n = xmlrpc_array_size(e, v);
    if (e->fault_occurred)
        return value();
    // Both an empty array and one with extra items are refused, so no item is silently dropped.
    if (n != 1) {
        xmlrpc_env_set_fault_formatted(e, XMLRPC_INDEX_ERROR,
                                       "Array has %d items, one was expected", n);
        return value();
    }
    value item = array_item(e, v, 0);
    if (item && xmlrpc_value_type(item.get()) != want) {
        xmlrpc_env_set_fault_formatted(e, XMLRPC_TYPE_ERROR, "Array item is of type %s, not %s",
                                       xmlrpc_type_name(xmlrpc_value_type(item.get())),
                                       xmlrpc_type_name(want));
        item.reset();
    }
    return item;
}

// On success *out is a copy allocated by the library, which the caller frees.
bool read_one_string(xmlrpc_env *e, xmlrpc_value *v, const char **out) {
    value item = single_item(e, v, XMLRPC_TYPE_STRING);
    if (item)
        xmlrpc_read_string(e, item.get(), out);
    return !e->fault_occurred;
}

// As with read_one_string, the caller frees *data. The library's reader takes the length before
// the data, the reverse of this signature.
bool read_one_b64(xmlrpc_env *e, xmlrpc_value *v, const unsigned char **data, size_t *len) {
    value item = single_item(e, v, XMLRPC_TYPE_BASE64);
    if (item)
        xmlrpc_read_base64(e, item.get(), len, data);
    return !e->fault_occurred;
}

// ---- building parameters

static void add_member(xmlrpc_env *e, xmlrpc_value *st, const char *name, xmlrpc_value *v) {
    // Takes over the caller's reference to v. The struct keeps a reference of its own, so this one
    // is dropped whether or not the member was added, and callers can pass a newly made value
    // directly. A null v arrives together with a fault and is skipped.
    if (!e->fault_occurred)
        xmlrpc_struct_set_value(e, st, name, v);
    if (v)
        xmlrpc_DECREF(v);
}

// The reverse of decoder::fields, using the same kind of table. The result is either complete or
// empty with a fault in e; a half-built struct is not returned.
value build_struct(xmlrpc_env *e, const field *f, size_t n, const void *base) {
    value st(xmlrpc_struct_new(e));
    const char *b = static_cast<const char *>(base);
    for (size_t i = 0; i < n && !e->fault_occurred; i++) {
        const void *src = b + f[i].offset;
        xmlrpc_value *v = nullptr;
        switch (f[i].t) {
        case type::i4:
            v = xmlrpc_int_new(e, *static_cast<const int32_t *>(src));
            break;
        case type::i8:
            v = xmlrpc_i8_new(e, *static_cast<const int64_t *>(src));
            break;
        case type::dbl:
            v = xmlrpc_double_new(e, *static_cast<const double *>(src));
            break;
        case type::str: {
            const char *s = static_cast<const char *>(src);
            // The length is bounded by the field's size, so a text that fills its field without a
            // terminator is not read past the end.
            v = xmlrpc_string_new_lp(e, strnlen(s, f[i].size), s);
            break;
        }
        default:
            xmlrpc_faultf(e, "member '%s': no record field of this type", f[i].name);
            break;
        }
        add_member(e, st.get(), f[i].name, v);
    }
    if (e->fault_occurred)
        st.reset();
    return st;
}

value build_string_struct(xmlrpc_env *e, int count, const char *const *keys,
                          const char *const *values) {
    // A negative count means the arrays end at the first null key or value. With an explicit count
    // null pairs are skipped instead: keys a, null, b give a and b for count 3, but just a for -1.
    if (count < 0)
        for (count = 0; keys && values && keys[count] && values[count]; count++)
            ;
    value st(xmlrpc_struct_new(e));
    for (int i = 0; i < count && !e->fault_occurred; i++)
        if (keys && values && keys[i] && values[i])
            add_member(e, st.get(), keys[i], xmlrpc_string_new(e, values[i]));
    if (e->fault_occurred)
        st.reset();
    return st;
}

value build_string_array(xmlrpc_env *e, int count, const char *const *texts) {
    // A negative count stops at the first null text, while an explicit count skips nulls, so later
    // texts move up in the array.
    if (count < 0)
        for (count = 0; texts && texts[count]; count++)
            ;
    value a(xmlrpc_array_new(e));
    for (int i = 0; i < count && !e->fault_occurred; i++) {
        if (!texts || !texts[i])
            continue;
        xmlrpc_value *v = xmlrpc_string_new(e, texts[i]);
        if (!e->fault_occurred)
            xmlrpc_array_append_item(e, a.get(), v);
        // The array holds its own reference after the append, so the one from creation is dropped,
        // also when the append failed.
        if (v)
            xmlrpc_DECREF(v);
    }
    if (e->fault_occurred)
        a.reset();
    return a;
}

// ---- messages

void msg_call(const char *fn, const char *url, const char *method, xmlrpc_env *e) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%s, %s) failed: %s (%d)", fn, text_or_empty(url),
            text_or_empty(method), e->fault_string, e->fault_code);
}

void msg_fault(const char *fn, const char *what, xmlrpc_env *e) {
    fprintf(stderr, "%s: %s failed: %s (%d)", fn, what, e->fault_string, e->fault_code);
}

// Expects a negated errno value: -2 is explained with the text for errno 2.
void msg_return(const char *fn, const char *method, int result) {
    fprintf(stderr, "%s: %s return %d (%s)", fn, method, result, strerror(-result));
}

// ---- call pattern

int result_of(const char *fn, const char *method, xmlrpc_env *e, xmlrpc_value *resp) {
    int32_t result = 0;
    // A missing or mistyped result gives -14 and leaves the fault in e. That fault is how a caller
    // can tell a failed decode from a server that answered -14 itself.
    if (!decoder(e, resp).i4("result", &result).ok()) {
        fprintf(stderr, "%s: %s, decompose value failed: %s (%d) [%s:%d]\n", fn, method,
                e->fault_string, e->fault_code, __FILE__, __LINE__);
        return -14;
    }
    return result;
}

// The pattern for methods whose answer is just a result. Returns -14 if the call failed, otherwise
// what result_of makes of the answer, negative server results included.
int plain(const char *fn, const char *url, const char *method, const char *format, ...) {
    env e;
    va_list ap;
    va_start(ap, format);
    value resp = call_va(e, url, method, format, ap);
    va_end(ap);
    if (e.fault()) {
        msg_call(fn, url, method, e);
        return -14;
    }
    return result_of(fn, method, e, resp.get());
}

static void msg_call_named(const char *fn, const char *url, const char *arg, xmlrpc_env *e) {
    fprintf(stderr, "%s: xmlrpc_client_callX(%s,%s) failed: %s (%d)", fn, text_or_empty(url),
            text_or_empty(arg), e->fault_string, e->fault_code);
}

// Like call_reported, except that the message names arg in place of the method. The fault stays in
// e, which the caller must test before using the value.
value call_named(const char *fn, xmlrpc_env *e, const char *arg, const char *url,
                 const char *method, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    value resp = call_va(e, url, method, format, ap);
    va_end(ap);
    if (e->fault_occurred)
        msg_call_named(fn, url, arg, e);
    return resp;
}

// True means that a result was decoded, not that the server succeeded; its sign is left to the
// caller. On false *result is unchanged.
bool result_named(const char *fn, xmlrpc_env *e, xmlrpc_value *resp, int32_t *result) {
    if (decoder(e, resp).i4("result", result).ok())
        return true;
    fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, e->fault_string, e->fault_code);
    return false;
}

// Same outcome as plain, but with arg in the message for a failed call.
int plain_named(const char *fn, const char *arg, const char *url, const char *method,
                const char *format, ...) {
    env e;
    va_list ap;
    va_start(ap, format);
    value resp = call_va(e, url, method, format, ap);
    va_end(ap);
    if (e.fault()) {
        msg_call_named(fn, url, arg, e);
        return -14;
    }
    int32_t result = 0;
    return result_named(fn, e, resp.get(), &result) ? result : -14;
}

// Prints a failed call but leaves the fault in e, so the caller still has to check it before
// decoding.
value call_reported(const char *fn, xmlrpc_env *e, const char *url, const char *method,
                    const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    value resp = call_va(e, url, method, format, ap);
    va_end(ap);
    if (e->fault_occurred)
        msg_call(fn, url, method, e);
    return resp;
}

// ---- list-method pattern

bool list_result(const char *fn, const char *method, xmlrpc_env *e, xmlrpc_value *resp,
                 int *result) {
    int32_t r = 0;
    if (!decoder(e, resp).i4("result", &r).ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, e->fault_string,
                e->fault_code, __FILE__, __LINE__);
        *result = -14;
        return false;
    }
    *result = r;
    // A refusal by the server sets no fault in e. After false, callers must therefore go by
    // *result: an answer of -2 gives -2 with an empty env.
    if (r < 0) {
        msg_return(fn, method, r);
        return false;
    }
    return true;
}

static bool list_decode(const char *fn, const char *method, xmlrpc_env *e, listing &l,
                        bool list_newline) {
    // The result is examined before the list is looked for, so a refusal is reported with the
    // server's own code and not as a missing list.
    if (!list_result(fn, method, e, l.resp.get(), &l.result))
        return false;
    if (!decoder(e, l.resp.get()).arr("list", l.list).ok()) {
        // list_newline affects just the end of this message, not the decoding.
        fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]%s", fn, e->fault_string,
                e->fault_code, __FILE__, __LINE__, list_newline ? "\n" : "");
        l.result = -14;
        return false;
    }
    l.size = xmlrpc_array_size(e, l.list.get());
    if (e->fault_occurred) {
        msg_fault(fn, "xmlrpc_array_size", e);
        l.result = -14;
        return false;
    }
    return true;
}

// On false l.result is negative, either the server's code or -14. On true it is the server's 0 or
// positive result, and l.size is the number of elements to pass to record_list.
bool list_call(const char *fn, xmlrpc_env *e, listing &l, bool list_newline, const char *url,
               const char *method, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    l.resp = call_va(e, url, method, format, ap);
    va_end(ap);
    if (e->fault_occurred) {
        msg_call(fn, url, method, e);
        l.result = -14;
        return false;
    }
    return list_decode(fn, method, e, l, list_newline);
}

// Decodes the elements in order and returns how many records were kept. If the third of five
// elements faults, the two records already made are freed, records is left empty and -14 is
// returned.
int record_list(const char *fn, xmlrpc_env *e, const listing &l, element_decoder decode, void *ctx,
                std::vector<void *> &records) {
    records.clear();
    for (int i = 0; i < l.size && !e->fault_occurred; i++) {
        value elem = array_item(e, l.list.get(), i);
        if (!elem) {
            msg_fault(fn, "xmlrpc_array_read_item", e);
            break;
        }
        // The element's value goes out of scope at the end of this round, so a record must not
        // point into it.
        void *rec = decode(fn, e, elem.get(), ctx);
        // A null record without a fault leaves that element out, so the returned count can be
        // below l.size.
        if (rec)
            records.push_back(rec);
    }
    if (e->fault_occurred) {
        // The records are released with plain free, so a decoder must allocate each as one block
        // with malloc or calloc.
        for (void *r : records)
            free(r);
        records.clear();
        return -14;
    }
    return static_cast<int>(records.size());
}

int custom_list_call(const char *fn, const char *url, const char *method, char ***list,
                     korvane_list_iter_fn iter, const char *format, const char *arg1,
                     const char *arg2) {
    if (!list)
        return -22;
    // Gives the caller an empty, null-terminated list before anything is sent, so *list can be
    // walked even if the call then fails.
    if (!*list && !(*list = static_cast<char **>(calloc(1, sizeof(char *)))))
        return -12;
    env e;
    // Both arguments are passed whatever the method needs; format decides how many are read.
    value resp = call_reported(fn, e, url, method, format, arg1, arg2);
    if (e.fault())
        return -14;
    result_of(fn, method, e, resp.get()); // whatever its sign, the list follows
    // Stops for an undecodable result but not for a negative one, which is why the env is tested
    // here and the returned int is dropped.
    if (e.fault())
        return -14;
    return parse_custom_list(fn, e, resp.get(), "list", iter, list);
}

// Takes ownership of entry and returns the new number of entries. The length is not stored, so the
// list is walked to its null terminator on each call.
int list_append(char ***list, char *entry) {
    size_t n = 0;
    if (*list)
        while ((*list)[n])
            n++;
    // Two more slots than entries, for the new one and the terminator: a list of 2 grows to 4
    // slots, entry goes to index 2, null to index 3, and 3 is returned. A null *list simply
    // becomes a new allocation.
    char **grown = static_cast<char **>(realloc(*list, (n + 2) * sizeof(char *)));
    if (!grown) {
        // The old list is still valid after a failed realloc and stays with the caller; entry has
        // no other owner by now and is freed.
        free(entry);
        return -12;
    }
    grown[n] = entry;
    grown[n + 1] = nullptr;
    *list = grown;
    return static_cast<int>(n + 1);
}

} // namespace korvane_internal
