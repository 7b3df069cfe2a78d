// KorvaneLib methods: items, directories, search, metadata, thumbnails,
// library state, base names and cues.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/korvane/korvane_call.h"

using namespace korvane_internal;

// Wraps the library requests of the server, from one-line commands to calls that unpack structured
// replies. A typical reader clears its output, makes the call, checks the environment for a fault
// and only then decodes the reply. Faults in the call or the decoding come back as -14, while a
// result sent by the server is generally passed through. Item, thumbnail and state readers hand
// the caller heap memory, and the search and base name readers fill text buffers of
// KORVANE_TEXT_SIZE bytes.
int korvane_lib_register_item(const char *url, const char *name) {
    return plain_named(__func__, name, url, "KorvaneLib.LibRegisterItem", "(s)", name);
}
int korvane_lib_delete_item(const char *url, const char *name) {
    return plain_named(__func__, name, url, "KorvaneLib.LibDeleteItem", "(s)", name);
}
int korvane_lib_create_dir(const char *url, const char *dir) {
    return plain_named(__func__, dir, url, "KorvaneLib.LibCreateDir", "(s)", dir);
}
int korvane_lib_delete_dir(const char *url, const char *dir) {
    return plain_named(__func__, dir, url, "KorvaneLib.LibDeleteDir", "(s)", dir);
}
int korvane_lib_rename_item(const char *url, const char *from, const char *to) {
    return plain(__func__, url, "KorvaneLib.LibRenameItem", "(ss)", from, to);
}
int korvane_lib_delete_subclip(const char *url, const char *name, int idx) {
    return plain(__func__, url, "KorvaneLib.LibDeleteSubclip", "(si)", name, idx);
}
// The parameters go out in declaration order, and the format (siis) must follow any change to
// them.
int korvane_lib_register_subclip(const char *url, const char *name, int mark_in, int duration,
                                 const char *title) {
    return plain(__func__, url, "KorvaneLib.LibRegisterSubclip", "(siis)", name, mark_in, duration,
                 title);
}

// ---- search

namespace {

// Shared end of both searches. It reads "result" first and asks for "item" only when that is not
// negative, so a reply without an item is no decoding error when the search itself reports
// failure.
int search_finish(const char *fn, const char *method, xmlrpc_env *e, xmlrpc_value *resp,
                  char *out) {
    int32_t result = 0;
    decoder d(e, resp);
    if (d.i4("result", &result).ok() && result >= 0)
        d.str("item", out, KORVANE_TEXT_SIZE);
    // Catches a failure of either read, because the decoder remembers the first one.
    if (!d.ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, e->fault_string,
                e->fault_code, __FILE__, __LINE__);
        return -14;
    }
    d.commit();
    // These two codes are returned without a message; other negative results are printed as well
    // as returned.
    if (result < 0 && result != -2 && result != -14)
        fprintf(stderr, "%s: %s return %d\n", fn, method, result);
    return result;
}

} // namespace

// The buffer behind out must hold KORVANE_TEXT_SIZE bytes, as search_finish passes that size on
// without knowing the real one.
int korvane_lib_search_item(const char *url, int a, const char *text1, const char *text2,
                            char *out) {
    static const char method[] = "KorvaneLib.LibSearchItem";
    if (!out)
        return -22;
    // Cleared before the call, so a failed call or a negative result leaves an empty text rather
    // than old contents.
    out[0] = '\0';
    env e;
    value resp = call_reported(__func__, e, url, method, "(iss)", a, text_or_empty(text1), text2);
    return e.fault() ? -14 : search_finish(__func__, method, e, resp.get(), out);
}

// Works as korvane_lib_search_item does, but sends the limits min and max as doubles in place of
// the second text.
int korvane_lib_search_item_dur_range(const char *url, int a, const char *text, double min,
                                      double max, char *out) {
    static const char method[] = "KorvaneLib.LibSearchItemDurRange";
    if (!out)
        return -22;
    out[0] = '\0';
    env e;
    value resp =
        call_reported(__func__, e, url, method, "(isdd)", a, text_or_empty(text), min, max);
    // The fault test comes first, since there is no reply to decode after a failed call.
    return e.fault() ? -14 : search_finish(__func__, method, e, resp.get(), out);
}

// ---- item metadata

namespace {

// How one member of an item struct lands in the record.
enum class conv : uint8_t { i8, i4, copy, real, integer, ratio_colon, ratio_slash };

// One row of the table that drives item decoding: which reply member to read, how to convert it
// and where in korvane_lib_item to put it.
struct item_member {
    const char *name;
    conv c;
    // Byte offset of the target. Its type must agree with the conversion, because the writes go
    // through casts the compiler cannot check.
    size_t offset;
    size_t offset2; // second part of a ratio
    size_t size;    // copied texts
    bool quiet;     // absent without a message
};

#define ITEM_AT(m) offsetof(korvane_lib_item, m)
// The null pointer is never followed, since sizeof only looks at the type of the member.
#define ITEM_SIZE(m) sizeof(((korvane_lib_item *)0)->m)

// Members marked real, integer or ratio arrive as text and are parsed here; i8 and i4 arrive as
// numbers. Changing the type of a field in korvane_lib_item means changing its conversion in this
// table too.
const item_member item_members[] = {
    {"name", conv::copy, ITEM_AT(name), 0, ITEM_SIZE(name), false},
    {"st_ino", conv::i8, ITEM_AT(st_ino), 0, 0, false},
    {"st_size", conv::i8, ITEM_AT(st_size), 0, 0, false},
    {"st_mtime", conv::i8, ITEM_AT(st_mtime), 0, 0, false},
    {"st_ctime", conv::i8, ITEM_AT(st_ctime), 0, 0, false},
    {"st_atime", conv::i8, ITEM_AT(st_atime), 0, 0, false},
    {"format_name", conv::copy, ITEM_AT(format_name), 0, ITEM_SIZE(format_name), false},
    {"duration", conv::real, ITEM_AT(duration), 0, 0, false},
    {"duration_v", conv::real, ITEM_AT(duration_v), 0, 0, false},
    {"duration_a", conv::real, ITEM_AT(duration_a), 0, 0, false},
    {"nb_frames", conv::integer, ITEM_AT(nb_frames), 0, 0, false},
    {"nb_streams", conv::integer, ITEM_AT(nb_streams), 0, 0, false},
    {"width", conv::integer, ITEM_AT(width), 0, 0, false},
    {"height", conv::integer, ITEM_AT(height), 0, 0, false},
    {"display_aspect_ratio", conv::ratio_colon, ITEM_AT(dar_num), ITEM_AT(dar_den), 0, false},
    {"sample_aspect_ratio", conv::ratio_colon, ITEM_AT(sar_num), ITEM_AT(sar_den), 0, false},
    {"r_frame_rate", conv::ratio_slash, ITEM_AT(fps_num), ITEM_AT(fps_den), 0, false},
    {"sample_fmt", conv::copy, ITEM_AT(sample_fmt), 0, ITEM_SIZE(sample_fmt), false},
    {"sample_rate", conv::integer, ITEM_AT(sample_rate), 0, 0, false},
    {"channels", conv::integer, ITEM_AT(channels), 0, 0, false},
    {"timecode", conv::copy, ITEM_AT(timecode), 0, ITEM_SIZE(timecode), false},
    {"subclips", conv::i4, ITEM_AT(subclips), 0, 0, false},
    {"timecode_at_mark_in", conv::copy, ITEM_AT(timecode_at_mark_in), 0,
     ITEM_SIZE(timecode_at_mark_in), true},
    {"timecode_at_mark_out", conv::copy, ITEM_AT(timecode_at_mark_out), 0,
     ITEM_SIZE(timecode_at_mark_out), true},
};

// Converts the text of one member and stores it at its offset in the record. Text that is no
// number gives 0 for a real.
void item_apply(const item_member &m, char *rec, const char *text) {
    switch (m.c) {
    case conv::copy:
        text_copy(rec + m.offset, text, m.size);
        break;
    case conv::real:
        *reinterpret_cast<double *>(rec + m.offset) = strtod(text, nullptr);
        break;
    case conv::integer:
        *reinterpret_cast<int32_t *>(rec + m.offset) = text_to_int(text);
        break;
    case conv::ratio_colon:
    case conv::ratio_slash: {
        // The zeros remain for parts that don't parse. "16:9" gives 16 and 9, "30000/1001" with
        // the slash form gives 30000 and 1001, and "25" alone gives 25 and 0, so check the second
        // part before dividing.
        int num = 0, den = 0;
        sscanf(text, m.c == conv::ratio_colon ? "%d:%d" : "%d/%d", &num, &den);
        *reinterpret_cast<int32_t *>(rec + m.offset) = num;
        *reinterpret_cast<int32_t *>(rec + m.offset2) = den;
        break;
    }
    // The decoder has already written these straight into the record.
    case conv::i8:
    case conv::i4:
        break;
    }
}

} // namespace

// Turns an item struct into a new record that the caller owns. Missing or mistyped members are
// tolerated: each keeps its default, which is zero or empty except for timecode, and the function
// still returns 0. Only a null out or a failed allocation is an error.
int korvane_lib_meta_item_decompose(xmlrpc_env *env, xmlrpc_value *item, korvane_lib_item **out) {
    static const char fn[] = "korvane_lib_meta_item_decompose";
    if (!out)
        return -22;
    *out = nullptr;
    auto *it = static_cast<korvane_lib_item *>(calloc(1, sizeof(korvane_lib_item)));
    if (!it)
        return -12;
    // Default for replies without a timecode; the table loop overwrites it when the member is
    // present.
    text_copy(it->timecode, "00:00:00:00", sizeof(it->timecode));
    char *rec = reinterpret_cast<char *>(it);
    for (const item_member &m : item_members) {
        // A fresh decoder for each member keeps one failure from spoiling the rest.
        decoder d(env, item);
        char text[KORVANE_TEXT_SIZE];
        if (m.c == conv::i8)
            d.i8(m.name, reinterpret_cast<int64_t *>(rec + m.offset));
        else if (m.c == conv::i4)
            d.i4(m.name, reinterpret_cast<int32_t *>(rec + m.offset));
        else
            d.str(m.name, text, sizeof(text));
        if (d.ok()) {
            d.commit();
            // For i8 and i4 the text buffer was never filled, so it must not be read.
            if (m.c != conv::i8 && m.c != conv::i4)
                item_apply(m, rec, text);
            continue;
        }
        if (!m.quiet)
            fprintf(stderr, "%s:%d: xmlrpc_decompose_value failed: %s (%d)", fn, __LINE__,
                    env->fault_string, env->fault_code);
        // Drops the fault and starts the environment anew, otherwise the next member would begin
        // with the old fault still set.
        xmlrpc_env_clean(env);
        xmlrpc_env_init(env);
    }
    // Prefers duration_v and falls back when it is zero or was absent: 0 and 12.5 give 12.5, while
    // 10 and 12.5 give 10.
    it->dur = it->duration_v != 0.0 ? it->duration_v : it->duration; // a NaN is not 0
    *out = it;
    return 0;
}

// Fetches and decodes the item called name. *item is written only when a record was built; on
// other returns it keeps its previous value, so callers should set it to null beforehand or test
// the return value.
int korvane_lib_meta_item(const char *url, const char *name, korvane_lib_item **item) {
    static const char fn[] = "korvane_lib_meta_item";
    if (!item)
        return -22;
    env e;
    value resp = call_named(fn, e, name, url, "KorvaneLib.LibMetaItem", "(s)", name);
    if (e.fault())
        return -14;
    int32_t result = 0;
    if (!result_named(fn, e, resp.get(), &result))
        return -14;
    // A nonzero result, positive or negative, ends the call before the item is looked for.
    if (result != 0)
        return result;
    value st;
    if (!decoder(e, resp.get()).strct("item", st).ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, e.get()->fault_string,
                e.get()->fault_code);
        return -14;
    }
    korvane_lib_item *it = nullptr;
    int r = korvane_lib_meta_item_decompose(e, st.get(), &it);
    if (it) {
        // The table has no row for path, so it is filled with the name that was asked for.
        text_copy(it->path, name, sizeof(it->path));
        *item = it;
    }
    return r;
}

// ---- thumbnails

namespace {

// Shared end of both thumbnail calls; they differ in the reply member that carries the image. The
// buffer passes to the caller, who releases it with free, and *buf and *len are written only on
// success.
int thumb(const char *fn, const char *method, const char *member, xmlrpc_env *e, xmlrpc_value *resp,
          unsigned char **buf, int32_t *len) {
    int result = 0;
    if (!list_result(fn, method, e, resp, &result))
        return result;
    unsigned char *data = nullptr;
    size_t n = 0;
    // The length is returned as int32_t, so a larger image is refused instead of being cut to a
    // wrong length.
    if (!decoder(e, resp).b64(member, &data, &n).ok() || n > INT32_MAX) {
        // An image that is too large decodes without a fault, so one is raised here to give the
        // message below its text.
        if (!e->fault_occurred)
            xmlrpc_faultf(e, "thumbnail of %zu bytes", n);
        // Covers the oversized image, where data was allocated; when decoding failed it may still
        // be null, which free accepts.
        free(data);
        fprintf(stderr, "%s: decompose value failed: %s (%d) [%s:%d]\n", fn, e->fault_string,
                e->fault_code, __FILE__, __LINE__);
        return -14;
    }
    *buf = data;
    *len = static_cast<int32_t>(n);
    return result;
}

} // namespace

int korvane_lib_thumb_item(const char *url, const char *text1, const char *text2, int a, int b,
                           unsigned char **buf, int32_t *len) {
    static const char method[] = "KorvaneLib.LibThumbItem";
    if (!buf || !len)
        return -22;
    env e;
    value resp = call_reported(__func__, e, url, method, "(ssii)", text1, text2, a, b);
    return e.fault() ? -14 : thumb(__func__, method, "thumb", e, resp.get(), buf, len);
}

int korvane_lib_thumb_overlay(const char *url, const char *name, unsigned char **buf,
                              int32_t *len) {
    static const char method[] = "KorvaneLib.LibThumbOverlay";
    if (!buf || !len)
        return -22;
    env e;
    value resp = call_reported(__func__, e, url, method, "(s)", name);
    return e.fault() ? -14 : thumb(__func__, method, "png", e, resp.get(), buf, len);
}

// ---- library state

namespace {

// One zeroed block holds the record and its texts behind it, so a single free releases both. Room
// for 3 texts adds 3 * KORVANE_TEXT_SIZE bytes.
korvane_lib_state_info *state_block(size_t texts) {
    return static_cast<korvane_lib_state_info *>(
        calloc(1, sizeof(korvane_lib_state_info) + texts * KORVANE_TEXT_SIZE));
}

} // namespace

// Returns the number of amend texts, not the server's result. On success *state is a block for the
// caller to free; on failure it is null.
int korvane_lib_state(const char *url, int idx, korvane_lib_state_info **state) {
    static const char fn[] = "korvane_lib_state";
    static const char method[] = "KorvaneLib.LibState";
    if (!state)
        return -22;
    *state = nullptr;
    env e;
    value resp = call_reported(fn, e, url, method, "(i)", idx);
    if (e.fault())
        return -14;
    result_of(fn, method, e, resp.get()); // the block follows whatever its sign
    if (e.fault())
        return -14;
    // Kept in locals for now, because the block can be sized only once the length of amend_list is
    // known.
    int64_t amend_idx = 0, free_space = 0, total_space = 0;
    int32_t total_items = 0;
    if (!decoder(e, resp.get())
             .i8("amend_idx", &amend_idx)
             .i4("total_items", &total_items)
             .i8("free_space", &free_space)
             .i8("total_space", &total_space)
             .ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, e.get()->fault_string,
                e.get()->fault_code);
        return -14;
    }
    // The callback receives state as its user pointer and allocates the block when it sees the
    // first text.
    int n = parse_custom_list(fn, e, resp.get(), "amend_list", korvane_lib_state_iters, state);
    if (n < 0) {
        // The callback may have allocated the block before a later text failed.
        free(*state);
        *state = nullptr;
        return n;
    }
    // With an empty amend_list the callback has made no block, so one without texts is made here
    // to carry the totals.
    if (!*state && !(*state = state_block(0)))
        return -12;
    korvane_lib_state_info *s = *state;
    // Replaces the capacity kept here during the walk by the number of texts read.
    s->amend_count = n;
    s->total_items = total_items;
    s->total_space = total_space;
    s->free_space = free_space;
    s->amend_idx = amend_idx;
    return n;
}

// Called for one amend text at a time. It returns index + 1, so three texts give 1, 2 and 3, and
// the last value is the count.
int korvane_lib_state_iters(xmlrpc_env *env, xmlrpc_value *item, void *user, int index, int total) {
    auto **state = static_cast<korvane_lib_state_info **>(user);
    // Until the walk ends, amend_count holds the block's capacity.
    if (!*state && total > 0 && (*state = state_block(static_cast<size_t>(total))))
        (*state)->amend_count = total;
    const char *s = nullptr;
    // Catches a failed allocation as well as an index beyond the capacity, either of which would
    // make the copy below write outside the block.
    if (!*state || index < 0 || index >= (*state)->amend_count)
        xmlrpc_faultf(env, "no room for amend text %d of %d", index, total);
    else if (read_one_string(env, item, &s)) {
        text_copy((*state)->amend_list[index], s, KORVANE_TEXT_SIZE);
        // The text was copied into the block, so the string from read_one_string is released here.
        free(const_cast<char *>(s));
        return index + 1;
    }
    fprintf(stderr, "%s: xmlrpc_array_read_item failed: %s (%d)", "korvane_lib_state_iters",
            env->fault_string, env->fault_code);
    return -14;
}

// Fills only the totals and used_space; the amend members stay zero from the allocation. Unlike
// korvane_lib_state, it returns the server's result.
int korvane_lib_disk_usage(const char *url, korvane_lib_state_info **state) {
    static const char fn[] = "korvane_lib_disk_usage";
    static const char method[] = "KorvaneLib.LibDiskUsage";
    if (!state)
        return -22;
    *state = nullptr;
    env e;
    value resp = call_reported(fn, e, url, method, "()");
    if (e.fault())
        return -14;
    // A negative result alone doesn't stop the call: the totals are still read and returned along
    // with it.
    int result = result_of(fn, method, e, resp.get());
    if (e.fault())
        return -14;
    // Decoding into a local record first means that a bad reply leaves *state null with nothing to
    // free.
    korvane_lib_state_info s{};
    if (!decoder(e, resp.get())
             .i4("total_items", &s.total_items)
             .i8("free_space", &s.free_space)
             .i8("total_space", &s.total_space)
             .i8("used_space", &s.used_space)
             .ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, e.get()->fault_string,
                e.get()->fault_code);
        return -14;
    }
    if (!(*state = state_block(0)))
        return -12;
    (*state)->total_items = s.total_items;
    (*state)->free_space = s.free_space;
    (*state)->total_space = s.total_space;
    (*state)->used_space = s.used_space;
    return result;
}

// ---- base names and cues

int korvane_lib_basename_overlay(const char *url, const char *name, char *value_out) {
    static const char fn[] = "korvane_lib_basename_overlay";
    env e;
    value resp = call_named(fn, e, name, url, "KorvaneLib.LibBasenameOverlay", "(s)", name);
    if (e.fault())
        return -14;
    int32_t result = 0;
    // The reply's value has to be decoded into some buffer even when the caller passes a null
    // value_out.
    char scratch[KORVANE_TEXT_SIZE];
    decoder d(e, resp.get());
    if (!d.i4("result", &result)
             .str("value", value_out ? value_out : scratch, KORVANE_TEXT_SIZE)
             .ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, e.get()->fault_string,
                e.get()->fault_code);
        return -14;
    }
    d.commit();
    return result;
}

// Common body for both servers' base name calls; method selects which one is asked. value_out,
// object and id may each be null when the caller doesn't want that part.
int korvane_basename_item(const char *url, const char *method, const char *text1, const char *text2,
                          char *value_out, char *object, int32_t *id) {
    // Set before the call, so every failure leaves -1 rather than an old id.
    if (id)
        *id = -1;
    env e;
    // An empty text2 counts as absent, and the request then carries one parameter instead of two.
    bool two = text2 && *text2;
    value resp =
        two ? call(e, url, method, "(ss)", text1, text2) : call(e, url, method, "(s)", text1);
    if (e.fault()) {
        fprintf(stderr, "korvane_basename_item: xmlrpc_client_callX(%s, %s, %s) failed: %s (%d)",
                text_or_empty(url), text_or_empty(text1), text_or_empty(text2),
                e.get()->fault_string, e.get()->fault_code);
        return -14;
    }
    int32_t result = 0;
    int64_t shm_id = 0;
    // Locals take the texts because the caller's buffers are optional, and they are copied out
    // only after the whole reply has decoded.
    char v[KORVANE_TEXT_SIZE], o[KORVANE_TEXT_SIZE];
    decoder d(e, resp.get());
    d.i4("result", &result).str("value", v, sizeof(v)).str("object", o, sizeof(o));
    d.i8("cache_shm_id", &shm_id);
    if (!d.ok()) {
        fprintf(stderr, "korvane_lib_basename_item: decompose value failed: %s (%d)",
                e.get()->fault_string, e.get()->fault_code);
        // After a reply that can't be decoded the texts are emptied; after a failed call, above,
        // they are left alone.
        if (value_out)
            value_out[0] = '\0';
        if (object)
            object[0] = '\0';
        return -14;
    }
    d.commit();
    if (value_out)
        text_copy(value_out, v, KORVANE_TEXT_SIZE);
    if (object)
        text_copy(object, o, KORVANE_TEXT_SIZE);
    if (id)
        *id = static_cast<int32_t>(shm_id);
    return result;
}

int korvane_lib_basename_item(const char *url, const char *text1, const char *text2,
                              char *value_out, char *object, int32_t *id) {
    return korvane_basename_item(url, "KorvaneLib.LibBasenameItem", text1, text2, value_out, object,
                                 id);
}

// Passes null for text2, so this call goes out with a single parameter.
int korvane_io_basename_item(const char *url, const char *text, char *value_out, char *object,
                             int32_t *id) {
    return korvane_basename_item(url, "KorvaneIO.LibBasenameItem", text, nullptr, value_out, object,
                                 id);
}

// Reads cue_cnt and cue_date only when the caller asks for them, so a reply lacking one is
// accepted if its pointer is null. When cue_date fails to decode, *cue_cnt may already have been
// written, so use the outputs only if the return value is not -14.
int korvane_lib_register_cue(const char *url, const char *name, int arg, int64_t *cue_cnt,
                             int64_t *cue_date) {
    static const char fn[] = "korvane_lib_register_cue";
    env e;
    value resp = call(e, url, "KorvaneLib.LibRegisterCue", "(si)", name, arg);
    if (e.fault()) {
        fprintf(stderr, "%s: xmlrpc_client_callX(%s,%s,%d) failed: %s (%d)", fn, text_or_empty(url),
                text_or_empty(name), arg, e.get()->fault_string, e.get()->fault_code);
        return -14;
    }
    int32_t result = 0;
    if (!decoder(e, resp.get()).i4("result", &result).ok()) {
        fprintf(stderr, "%s: decompose value failed: %s (%d)", fn, e.get()->fault_string,
                e.get()->fault_code);
        return -14;
    }
    // Its own decoder and message let the log tell which of the members was missing.
    if (cue_cnt && !decoder(e, resp.get()).i8("cue_cnt", cue_cnt).ok()) {
        fprintf(stderr, "%s: decompose 'cue_cnt' failed: %s (%d)", fn, e.get()->fault_string,
                e.get()->fault_code);
        return -14;
    }
    if (cue_date && !decoder(e, resp.get()).i8("cue_date", cue_date).ok()) {
        fprintf(stderr, "%s: decompose 'cue_date' failed: %s (%d)", fn, e.get()->fault_string,
                e.get()->fault_code);
        return -14;
    }
    return result;
}
