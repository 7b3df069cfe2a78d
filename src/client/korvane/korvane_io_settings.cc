// KorvaneIO recording and settings methods, and the recording channel
// configurations.

#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "client/korvane/korvane_call.h"

using namespace korvane_internal;

// Sends recording and settings requests as XML-RPC calls and turns the list replies into C
// records. Simple commands are one call whose format string describes the parameters. The two
// readers walk a reply array element by element, stop at the first fault in the shared environment
// and turn it into -14. Settings land in a caller's record through a name-to-offset table, while
// modes are built on the heap and handed over as a null-terminated array. The channel
// configuration helpers work on a constant table and need no connection.
int korvane_record(const char *url) {
    return korvane_method_no_arg(url, "KorvaneIO.Record");
}

// The numbers a and b are sent in both forms. The format string must match the arguments after it
// exactly, hence one call for three parameters and another for four.
int korvane_cue_record_with_data(const char *url, const char *name, int a, int b,
                                 const char *data) {
    static const char method[] = "KorvaneIO.CueRecordWithData";
    if (!data)
        return plain(__func__, url, method, "(sii)", name, a, b);
    return plain(__func__, url, method, "(siis)", name, a, b, data);
}

int korvane_cue_record(const char *url, const char *name, const char *data) {
    if (!data)
        return plain(__func__, url, "KorvaneIO.CueRecord", "(s)", name);
    return plain(__func__, url, "KorvaneIO.CueRecord", "(ss)", name, data);
}

int korvane_record_next(const char *url, const char *name, const char *data) {
    if (!data)
        return plain(__func__, url, "KorvaneIO.RecordNext", "(s)", name);
    return plain(__func__, url, "KorvaneIO.RecordNext", "(ss)", name, data);
}

int korvane_record_pause(const char *url, int pause) {
    return plain(__func__, url, "KorvaneIO.RecordPause", "(i)", pause);
}

int korvane_io_settings_save(const char *url) {
    return plain(__func__, url, "KorvaneIO.SettingsSave", "()");
}
// Shares its remote method with the text variant below; the parameter types, (ii) or (ss), are
// what differs on the wire.
int korvane_io_settings_set_mode(const char *url, int mode, int value) {
    return plain(__func__, url, "KorvaneIO.SettingsSetMode", "(ii)", mode, value);
}
int korvane_io_settings_set_mode2(const char *url, const char *mode, const char *value) {
    return plain(__func__, url, "KorvaneIO.SettingsSetMode", "(ss)", mode, value);
}
int korvane_io_settings_set_value(const char *url, const char *name, const char *value) {
    return plain(__func__, url, "KorvaneIO.SettingsSetValue", "(ss)", name, value);
}

namespace {

// Maps a setting's name to the place in korvane_io_settings where its value is stored.
struct setting {
    const char *name;
    size_t offset;
    // True when the member is an int32_t rather than a text array. A wrong flag would copy a text
    // over a four-byte member and into its neighbours.
    bool number;
};
// Takes the name and the offset from the same member, so the two cannot drift apart:
// KORVANE_SETTING(keyer, true) gives "keyer", the offset of keyer and true.
#define KORVANE_SETTING(member, number)                                                            \
    setting {                                                                                      \
#member, offsetof(korvane_io_settings, member), number                                     \
    }

// A member added to korvane_io_settings needs a row here, otherwise its setting is ignored when
// the reply is read.
const setting settings_table[] = {
    KORVANE_SETTING(playback_osd, false),
    KORVANE_SETTING(playback_timecode_src, false),
    KORVANE_SETTING(record_timecode_src, false),
    KORVANE_SETTING(record_bitdepth, false),
    KORVANE_SETTING(record_channels_map, false),
    KORVANE_SETTING(KorvaneIO, false),
    KORVANE_SETTING(mode, false),
    KORVANE_SETTING(enc, false),
    KORVANE_SETTING(record_producer_buffer, false),
    KORVANE_SETTING(playback_consumer_preroll, false),
    KORVANE_SETTING(playback_consumer_buffer, false),
    KORVANE_SETTING(playback_consumer_prefill, false),
    KORVANE_SETTING(playback_consumer_noscale, false),
    KORVANE_SETTING(record_channels_conf, true),
    KORVANE_SETTING(keyer, true),
};

// Stores one setting by a linear search of the table. A name without a row is dropped silently, so
// a server may report settings this client doesn't know. A name that comes twice in a reply keeps
// its last value.
void apply_setting(korvane_io_settings *s, const char *name, const char *value) {
    for (const setting &t : settings_table) {
        if (strcmp(t.name, name) != 0)
            continue;
        // Offsets count bytes, so the record is addressed as char before the cast to the member's
        // type.
        char *dst = reinterpret_cast<char *>(s) + t.offset;
        if (t.number)
            *reinterpret_cast<int32_t *>(dst) = text_to_int(value);
        else
            text_copy(dst, value, KORVANE_TEXT_SIZE);
        return;
    }
}

} // namespace

// Expects an array of structs, each with a text "name" and a text "value". The settings are
// applied as they are read, so a fault half way returns -14 with the earlier ones already stored.
int korvane_io_settings_get(const char *url, korvane_io_settings *settings) {
    static const char fn[] = "korvane_io_settings_get";
    static const char method[] = "KorvaneIO.SettingsGet";
    if (!settings)
        return -22;
    env e;
    listing l;
    // When the call or its reply fails, l.result already holds the code to return.
    if (!list_call(fn, e, l, false, url, method, "()"))
        return l.result;
    for (int i = 0; i < l.size && !e.fault(); i++) {
        value elem = array_item(e, l.list.get(), i);
        if (!elem) {
            msg_fault(fn, "xmlrpc_array_read_item", e);
            break;
        }
        char name[KORVANE_TEXT_SIZE], text[KORVANE_TEXT_SIZE];
        decoder d(e, elem.get());
        if (!d.str("name", name, sizeof(name)).str("value", text, sizeof(text)).ok()) {
            msg_fault(fn, "xmlrpc_decompose_value", e);
            break;
        }
        // The two text buffers are read only after commit, and commit is reached only when both
        // members decoded.
        d.commit();
        apply_setting(settings, name, text);
    }
    return e.fault() ? -14 : 0;
}

// ---- modes

namespace {

// Covers the plain members of a mode; its two arrays are fetched separately and unpacked by
// mode_lists.
const field mode_fields[] = {
    KORVANE_FIELD(korvane_io_mode, idx, "idx", i4),
    KORVANE_FIELD(korvane_io_mode, desc, "desc", str),
    KORVANE_FIELD(korvane_io_mode, name, "name", str),
};

const field mode_value_fields[] = {
    KORVANE_FIELD(korvane_io_mode_value, idx, "idx", i4),
    KORVANE_FIELD(korvane_io_mode_value, desc, "desc", str),
    KORVANE_FIELD(korvane_io_mode_value, name, "name", str),
};

// Also copes with a partly built mode: the arrays start out null, and each count covers only
// entries that were stored.
void mode_free(korvane_io_mode *m) {
    if (m->osds) {
        for (int i = 0; i < m->osds_count; i++)
            free(m->osds[i]);
        free(m->osds);
    }
    if (m->list) {
        for (int i = 0; i < m->list_count; i++)
            free(m->list[i]);
        free(m->list);
    }
    free(m);
}

// Fills a decoded mode's values and osds; false with a fault.
bool mode_lists(const char *fn, xmlrpc_env *e, korvane_io_mode *m, xmlrpc_value *values,
                xmlrpc_value *osds) {
    // Values come first, then osds. On failure the mode keeps whatever is complete, and the caller
    // frees it with mode_free.
    int n = xmlrpc_array_size(e, values);
    if (e->fault_occurred) {
        msg_fault(fn, "xmlrpc_array_size", e);
        return false;
    }
    // Holds the decoded values until the whole list has succeeded; until then m->list is null and
    // this function must free them itself.
    std::vector<korvane_io_mode_value *> got;
    for (int i = 0; i < n && !e->fault_occurred; i++) {
        value elem = array_item(e, values, i);
        if (!elem) {
            msg_fault(fn, "xmlrpc_array_read_item", e);
            break;
        }
        auto *v = static_cast<korvane_io_mode_value *>(calloc(1, sizeof(korvane_io_mode_value)));
        if (!v) {
            xmlrpc_faultf(e, "out of memory");
            break;
        }
        decoder d(e, elem.get());
        if (!d.fields(mode_value_fields, v).ok()) {
            msg_fault(fn, "xmlrpc_decompose_value", e);
            // This value is not in got yet, so the clean-up below would miss it.
            free(v);
            break;
        }
        d.commit();
        got.push_back(v);
    }
    // An empty list allocates nothing and leaves m->list null with a count of 0.
    if (!e->fault_occurred && !got.empty()) {
        m->list = static_cast<korvane_io_mode_value **>(malloc(got.size() * sizeof(*m->list)));
        if (!m->list)
            xmlrpc_faultf(e, "out of memory");
    }
    // No list exists on this path, because it was either not reached or failed to allocate, so the
    // values are freed here and nowhere else.
    if (e->fault_occurred) {
        for (auto *v : got)
            free(v);
        return false;
    }
    for (size_t i = 0; i < got.size(); i++)
        m->list[i] = got[i];
    m->list_count = static_cast<int32_t>(got.size());

    n = xmlrpc_array_size(e, osds);
    if (e->fault_occurred) {
        msg_fault(fn, "xmlrpc_array_size", e);
        return false;
    }
    // The extra zeroed slot is the terminator: two texts take three slots, and an empty array
    // still gets one.
    m->osds = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    if (!m->osds) {
        xmlrpc_faultf(e, "out of memory");
        return false;
    }
    for (int i = 0; i < n; i++) {
        value elem = array_item(e, osds, i);
        const char *s = nullptr;
        if (!elem) {
            msg_fault(fn, "xmlrpc_array_read_item", e);
            return false;
        }
        if (!read_one_string(e, elem.get(), &s)) {
            msg_fault(fn, "xmlrpc_decompose_value", e);
            return false;
        }
        // The mode takes over the string. Counting it only once stored lets mode_free release
        // exactly the strings read before a failure.
        m->osds[m->osds_count++] = const_cast<char *>(s);
    }
    return true;
}

} // namespace

// Builds the array in a local pointer and publishes it only on full success, so the caller never
// receives part of a list.
int korvane_io_settings_get_modes(const char *url, korvane_io_mode ***modes) {
    static const char fn[] = "korvane_io_settings_get_modes";
    static const char method[] = "KorvaneIO.SettingsGetModes";
    if (!modes)
        return -22;
    *modes = nullptr;
    env e;
    listing l;
    if (!list_call(fn, e, l, false, url, method, "()"))
        return l.result;
    // Starts as a lone null entry, so a reply without modes still yields a valid, empty array that
    // the caller has to free.
    auto **all = static_cast<korvane_io_mode **>(calloc(1, sizeof(korvane_io_mode *)));
    if (!all)
        return -12;
    int count = 0;
    for (int i = 0; i < l.size && !e.fault(); i++) {
        value elem = array_item(e, l.list.get(), i);
        if (!elem) {
            msg_fault(fn, "xmlrpc_array_read_item", e);
            break;
        }
        auto *m = static_cast<korvane_io_mode *>(calloc(1, sizeof(korvane_io_mode)));
        // Two more than count: one slot for the new mode and one for the null after it. The first
        // mode needs 2 slots, the second 3.
        auto **grown = static_cast<korvane_io_mode **>(
            realloc(all, (static_cast<size_t>(count) + 2) * sizeof(korvane_io_mode *)));
        // Either allocation may fail alone. If only the mode failed, realloc may have moved the
        // block, so all must follow it; if realloc failed, the old block is still valid. Both ways
        // the array keeps its null end for the clean-up.
        if (!m || !grown) {
            free(m);
            if (grown)
                all = grown;
            xmlrpc_faultf(e, "out of memory");
            break;
        }
        all = grown;
        value values, osds;
        decoder d(e, elem.get());
        if (d.fields(mode_fields, m).arr("list", values).arr("osds", osds).ok()) {
            d.commit();
            // The result needs no test here, since a failure leaves its fault in e, which ends the
            // loop.
            mode_lists(fn, e, m, values.get(), osds.get());
        } else {
            msg_fault(fn, "xmlrpc_decompose_value", e);
        }
        all[count++] = m; // kept even after a fault, so the clean-up frees it
        all[count] = nullptr;
    }
    if (e.fault()) {
        korvane_io_settings_modes_free(&all);
        return -14;
    }
    *modes = all;
    return count;
}

// Takes the address of the caller's pointer and clears it before freeing, so a second call returns
// -22 instead of freeing twice.
int korvane_io_settings_modes_free(korvane_io_mode ***modes) {
    if (!modes)
        return -22;
    korvane_io_mode **all = *modes;
    *modes = nullptr;
    if (!all)
        return -22;
    // Relies on the null entry at the end, as no count is passed.
    for (korvane_io_mode **m = all; *m; m++)
        mode_free(*m);
    free(all);
    return 0;
}

// ---- recording channel configurations

namespace {

struct channels_conf {
    const char *name;
    const char *format;
};

// A configuration's number is its position here, so reordering rows changes what stored numbers
// mean. No format may hold more than eight %d, because korvane_channels_map_print supplies eight
// values.
const channels_conf channels_confs[] = {
    {"Mono (1)", "[%d]"},
    {"Stereo (2)", "[%d,%d]"},
    {"Dual mono (1 + 1)", "[%d][%d]"},
    {"Dual stereo (2 + 2)", "[%d,%d][%d,%d]"},
    {"Quad mono (1 + 1 + 1 + 1)", "[%d][%d][%d][%d]"},
    {"Quad stereo (2 + 2 + 2 + 2)", "[%d,%d][%d,%d][%d,%d][%d,%d]"},
    {"Octa mono (1 + .. + 1 = 8)", "[%d][%d][%d][%d][%d][%d][%d][%d]"},
    {"Octa (8)", "[%d,%d,%d,%d,%d,%d,%d,%d]"},
};

constexpr int channels_conf_n = static_cast<int>(std::size(channels_confs));

} // namespace

int korvane_channels_conf_count(void) {
    return channels_conf_n;
}

const char *korvane_channels_conf_name(int conf) {
    return conf >= 0 && conf < channels_conf_n ? channels_confs[conf].name : "<unknown>";
}

const char *korvane_channels_conf_format(int conf) {
    return conf >= 0 && conf < channels_conf_n ? channels_confs[conf].format : "<unknown>";
}

// Reads one character of the map as a digit that goes on past 9: '7' gives 7, 'A' gives 10 and 'Z'
// gives 35. Other characters, lower-case letters included, give 0.
int korvane_channels_map_digit(int pos, const char *map) {
    if (!map || pos < 0 || static_cast<size_t>(pos) >= strlen(map))
        return 0;
    char c = map[pos];
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 0;
}

// Writes the map in the layout of the configuration, counting channels from 1. For conf 1 and map
// "2A" the digits 2 and 10 become 3 and 11, printed as "[3,11]". A null or short map fills the
// gaps with channel 1.
char *korvane_channels_map_print(char *buf, size_t size, int conf, const char *map) {
    // Without room for even the closing zero byte, nothing is written.
    if (!buf || size == 0)
        return buf;
    if (conf < 0 || conf >= channels_conf_n) {
        snprintf(buf, size, "%s", "<unknown>");
        return buf;
    }
    int ch[8];
    for (int i = 0; i < 8; i++)
        ch[i] = 1 + korvane_channels_map_digit(i, map);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Eight values are passed whatever the format; printf ignores those left over. Output that
    // doesn't fit is cut at size and still terminated.
    snprintf(buf, size, channels_confs[conf].format, ch[0], ch[1], ch[2], ch[3], ch[4], ch[5],
             ch[6], ch[7]);
#pragma GCC diagnostic pop
    return buf;
}
