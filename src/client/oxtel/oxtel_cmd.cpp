/*
 * Turns one text command into a call of the matching callback. A constant table describes each
 * command form by prefix, accepted lengths and fields; the parser tries the forms in order, and
 * the first that fits has its fields decoded into a small record of numbers and texts. That record
 * feeds the callback slot, whose result is returned, or, when the slot is empty, a log line and
 * the form's fixed code. Adding a command normally means adding a table row, and a compile-time
 * check confirms that its fields yield as many numbers and texts as the callback takes.
 */
#include "client/oxtel/oxtel_cmd.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <variant>

#include "client/oxtel/oxtel_text.h"
#include "common/runtime/logger.h"

namespace {

// The helpers log under the name of the public entry point, so every line from this parser carries
// the same function name.
const char *const kFunc = "oxtel_cmd_parser_cb";
constexpr int kTextBuf = 8192;
constexpr int kLogInfo = 10;
constexpr int kLogError = 0;

// How one field of a command form is read.
enum class fk : uint8_t {
    // Fills the unused places of a form's field array; it reads nothing and yields nothing.
    none,
    hex,       // n strict hexadecimal digits at pos, one number
    hex_opt,   // n lax digits at pos when the command reaches that far, else dflt
    hex_upto,  // up to n lax digits from pos to the end, 0 when there are none
    digit_of,  // one of the characters of set at pos, value character - '0'
    literal,   // the character set[0] at pos, no value
    charcode,  // a strict hexadecimal digit at pos, value character - '0'
    flag_bits, // two strict digits at pos, values bit 0 and bit 1 of their byte
    name,      // the rest from pos, unescaped
    bar_split, // from pos: name up to the first '|', value after it
};

// pos counts from the start of the whole command, prefix included. set is used by digit_of and
// literal alone, and dflt by hex_opt alone.
struct field {
    fk kind = fk::none;
    uint8_t pos = 0;
    uint8_t n = 0;
    int16_t dflt = 0;
    const char *set = nullptr;
};

constexpr field HEX(int pos, int n) {
    return {fk::hex, uint8_t(pos), uint8_t(n), 0, nullptr};
}
// The default stands in for the whole number when the command ends before its last digit.
constexpr field OPT(int pos, int n, int dflt) {
    return {fk::hex_opt, uint8_t(pos), uint8_t(n), int16_t(dflt), nullptr};
}
// With UPTO(4, 3), a command of length 4 yields 0, one of length 5 reads one digit and one of
// length 7 reads three.
constexpr field UPTO(int pos, int n) {
    return {fk::hex_upto, uint8_t(pos), uint8_t(n), 0, nullptr};
}
constexpr field ONE_OF(int pos, const char *set) {
    return {fk::digit_of, uint8_t(pos), 1, 0, set};
}
constexpr field LIT(int pos, const char *c) {
    return {fk::literal, uint8_t(pos), 1, 0, c};
}
constexpr field CHARCODE(int pos) {
    return {fk::charcode, uint8_t(pos), 1, 0, nullptr};
}
constexpr field FLAGS(int pos) {
    return {fk::flag_bits, uint8_t(pos), 2, 0, nullptr};
}
constexpr field NAME(int pos) {
    return {fk::name, uint8_t(pos), 0, 0, nullptr};
}
constexpr field BARS(int pos) {
    return {fk::bar_split, uint8_t(pos), 0, 0, nullptr};
}

using cb = oxtel_cmd_callbacks;
using slot_ref =
    std::variant<oxtel_cmd_v_fn cb::*, oxtel_cmd_i_fn cb::*, oxtel_cmd_ii_fn cb::*,
                 oxtel_cmd_iii_fn cb::*, oxtel_cmd_s_fn cb::*, oxtel_cmd_is_fn cb::*,
                 oxtel_cmd_iis_fn cb::*, oxtel_cmd_iiis_fn cb::*, oxtel_cmd_iiiss_fn cb::*>;

// Which lengths a form accepts: a set of lengths below 32, or every length
// above `above` when that is not negative.
struct lengths {
    // Bit k stands for length k, so LEN({4, 5}) gives 0x30. It is ignored when above is not
    // negative.
    uint32_t mask;
    int above;
    constexpr bool accepts(int len) const {
        if (above >= 0)
            return len > above;
        return len >= 0 && len < 32 && ((mask >> len) & 1u);
    }
};
// Lengths must lie between 0 and 31. In a constant table a larger one is a shift past the width of
// m, which the compiler rejects.
constexpr lengths LEN(std::initializer_list<int> l) {
    uint32_t m = 0;
    for (int v : l)
        m |= 1u << v;
    return {m, -1};
}
// The bound itself is excluded: ABOVE(5) starts at length 6, where a name field at position 6 is
// still empty. The name is thus allowed to be empty in such a form.
constexpr lengths ABOVE(int k) {
    return {0, k};
}

// What the empty-slot line shows besides the callback's own arguments.
enum class log_as : uint8_t { args, char_of_first, flags_byte };

// One row of the command table. empty_text and empty_code come into play only when the slot has no
// callback. Several rows may share a prefix or a slot; length and field checks tell them apart, as
// with "R4$" and "R4", where the second demands 0 or 1 at the place of the dollar sign.
struct form {
    const char *prefix;
    lengths len;
    slot_ref slot;
    int empty_code;
    const char *empty_text;
    // Numbers reach the callback in the order of their fields, and so do texts, but all numbers go
    // before all texts. Missing entries are filled with fk::none.
    std::array<field, 5> fields;
    log_as log = log_as::args;
};

// In the order they are tried; no two forms accept the same text.
// clang-format off
constexpr form kForms[] = {
    {"Z0", ABOVE(5), &cb::UpdateTextField, 5,
     "Update Text Field(Layer=[%d], Box=[%d], Flags=[%d], String=[%s])",
     {HEX(2, 1), HEX(3, 2), HEX(5, 1), NAME(6)}},
    {"Z3", LEN({5}), &cb::RenderBox, 6, "Render Box(Layer=[%d], Box=[%d])", {HEX(2, 1), HEX(3, 2)}},
    {"S0", LEN({3}), &cb::StartAnimation, 3, "Start Animation(Layer=[%d])", {HEX(2, 1)}},
    {"S1", LEN({4}), &cb::StopAnimation, 4, "Stop Animation(Layer=[%d], Flags=[%d])",
     {HEX(2, 1), HEX(3, 1)}},
    {"U0", LEN({2}), &cb::CutA, 7, "CutA()", {}},
    {"U1", LEN({2}), &cb::CutB, 7, "CutB()", {}},
    {"U4", LEN({2}), &cb::CutAB, 7, "CutAB()", {}},
    {"U2", LEN({5}), &cb::FadeA, 10, "FadeA(%d)", {HEX(2, 3)}},
    {"U3", LEN({5}), &cb::FadeB, 11, "FadeB(%d)", {HEX(2, 3)}},
    {"U5", LEN({5}), &cb::FadeAB, 12, "FadeAB(%d)", {HEX(2, 3)}},
    {"3", LEN({4}), &cb::CutKeyer, 13, "CutKeyer(layer=%d, dir=%d)",
     {HEX(1, 1), LIT(2, " "), ONE_OF(3, "012")}},
    {"1", LEN({4, 5, 6, 7}), &cb::CutABLayer, 14, "CutAB(layer=%d, dir=%d, dur=%d)",
     {HEX(1, 1), LIT(2, " "), ONE_OF(3, "012"), UPTO(4, 3)}},
    {"Y6", LEN({2}), &cb::EnquireVideoTallies, 15, "EnquireVideoTallies()", {}},
    {"Y6", LEN({3}), &cb::EnableVideoTallies, 16, "EnableVideoTallies(%c)", {CHARCODE(2)},
     log_as::char_of_first},
    {"Y6", LEN({11}), &cb::EnableVideoTalliesEx, 30, "EnableVideoTallies(%d, %d, %d)",
     {HEX(2, 1), HEX(3, 1), HEX(4, 1)}},
    {"R4$", ABOVE(3), &cb::QueryFirstFile, 19, "QueryFirstFile(%s)", {NAME(3)}},
    {"R4", ABOVE(3), &cb::QueryFirstFileResponse, 20, "QueryFirstFileResponse(%d, %s)",
     {ONE_OF(2, "01"), NAME(3)}},
    {"R5$", ABOVE(3), &cb::QuerySubsequentFile, 17, "QuerySubsequentFile(%s)", {NAME(3)}},
    {"R5", ABOVE(3), &cb::QuerySubsequentFileResponse, 18,
     "QuerySubsequentFileResponse(%d, %s)", {ONE_OF(2, "01"), NAME(3)}},
    {"R3", ABOVE(2), &cb::EnquireFileInfo, 21, "EnquireFileInfo(%s)", {NAME(2)}},
    {"A", LEN({2}), &cb::EraseStore, 1, "EraseStore(%d)", {HEX(1, 1)}},
    {"R0", LEN({3}), &cb::EnquireLoadImage, 22, "EnquireLoadImage(%d)", {HEX(2, 1)}},
    {"R0", ABOVE(3), &cb::LoadImage, 1, "LoadImage(%d,%s)", {HEX(2, 1), NAME(3)}},
    {"S2", LEN({7}), &cb::SelectAnimationFrame, 26, "SelectAnimationFrame(%d, %d)",
     {HEX(2, 1), HEX(3, 4)}},
    {"S4", LEN({3}), &cb::RestartAnimation, 23, "RestartAnimation(%d)", {HEX(2, 1)}},
    {"m6", LEN({3}), &cb::EnquireLayerDatasourceList, 24, "EnquireLayerDatasourceList(%d)",
     {HEX(2, 1)}},
    {"m2", ABOVE(7), &cb::SetLayerDatasourceValue, 25,
     "SetLayerDatasourceValue(0x%X, %d, [%s],[%s])", {FLAGS(2), HEX(4, 1), BARS(5)},
     log_as::flags_byte},
    {"UE ", LEN({4}), &cb::EnquireMixerInput, 28, "EnquireMixerInput(%d)", {HEX(3, 1)}},
    {"UE", LEN({3}), &cb::EnquireMixerInput, 28, "EnquireMixerInput(%d)", {HEX(2, 1)}},
    {"UE ", LEN({6, 8}), &cb::SelectMixerInput, 27, "SelectMixerInput(%d, %d)",
     {HEX(3, 1), LIT(4, " "), HEX(5, 1)}},
    {"UE", LEN({4, 5}), &cb::SelectMixerInput, 27, "SelectMixerInput(%d, %d)",
     {HEX(2, 1), HEX(3, 1)}},
    {"Y9", ABOVE(3), &cb::ImageLoadTally, 29, "ImageLoadTally(%d, %s)", {HEX(2, 1), NAME(3)}},
    {"W10", LEN({4}), &cb::SetPGMDVEMode, 31, "SetPGMDVEMode(%d)", {HEX(3, 1)}},
    {"W2", LEN({4, 7, 8}), &cb::LoadAndRunDVESequence, 32, "LoadAndRunDVESequence(%d, %d, %d)",
     {HEX(2, 2), OPT(4, 3, 1), OPT(7, 1, 3)}},
    {"W7", LEN({5, 6}), &cb::RunDVESequence, 33, "RunDVESequence(%d, %d)",
     {HEX(2, 3), OPT(5, 1, 3)}},
    {"W8", LEN({5, 6}), &cb::RunDVESequenceInReverse, 34, "RunDVESequenceInReverse(%d, %d)",
     {HEX(2, 3), OPT(5, 1, 3)}},
    {"WP0", LEN({4}), &cb::SetPVWDVEMode, 35, "SetPVWDVEMode(%d)", {HEX(3, 1)}},
    {"WR", LEN({5}), &cb::SetDVERoutingInput, 36, "SetDVERoutingInput(%d, %d, %d)",
     {HEX(2, 1), HEX(3, 1), HEX(4, 1)}},
    {"WR", LEN({4}), &cb::EnquireDVERoutingInput, 37, "EnquireDVERoutingInput(%d, %d)",
     {HEX(2, 1), HEX(3, 1)}},
    {"WV", LEN({3, 4}), &cb::SetDVELoadAction, 38, "SetDVELoadAction(%d, %d)",
     {HEX(2, 1), OPT(3, 1, 3)}},
    {"WW", LEN({3}), &cb::EnquireDVELoadAction, 39, "EnquireDVELoadAction(%d)", {HEX(2, 1)}},
    {"WX", LEN({4}), &cb::SetDVEConfiguration, 40, "SetDVEConfiguration(%d)", {HEX(2, 2)}},
    {"WX", LEN({2}), &cb::EnquireDVEConfiguration, 41, "EnquireDVEConfiguration()", {}},
    {"WY", LEN({4, 5}), &cb::LoadDVESequenceWithAction, 42, "LoadDVESequenceWithAction(%d, %d)",
     {HEX(2, 2), OPT(4, 1, 3)}},
    {"WZ", LEN({4, 5}), &cb::EnquireDVESequenceName, 43, "EnquireDVESequenceName(%d, %d)",
     {HEX(2, 2), OPT(4, 1, 3)}},
    {"WZ", ABOVE(5), &cb::ResponseDVESequenceName, 48, "ResponseDVESequenceName(%d, %d, [%s])",
     {HEX(2, 2), HEX(4, 1), NAME(5)}},
    {"Wb", LEN({4, 5}), &cb::PlayDVESequence, 44, "PlayDVESequence(%d, %d)",
     {HEX(2, 2), OPT(4, 1, 3)}},
    {"YWb", LEN({4}), &cb::EnableDVETallies, 45, "EnableDVETallies(%d)", {HEX(3, 1)}},
    {"YWb", LEN({3}), &cb::EnquireDVETallies, 46, "EnquireDVETallies()", {}},
    {"Wb", LEN({6}), &cb::DVESequenceTallies, 47, "DVESequenceTallies(%d, %d, %d)",
     {HEX(2, 2), HEX(4, 1), HEX(5, 1)}},
    {"x0", LEN({6}), &cb::TriggerMacro, 49, "TriggerMacro(%d)", {HEX(2, 4)}},
};
// clang-format on

// Numbers and texts each form yields, checked against its slot's signature.
struct arity {
    int ints;
    int texts;
};

// Counts what match() will store for these fields. A new field kind has to be counted here exactly
// as it is decoded there, or the compile-time check loses its meaning.
constexpr arity fields_arity(const std::array<field, 5> &fs) {
    arity a{0, 0};
    for (const field &f : fs) {
        switch (f.kind) {
        case fk::hex:
        case fk::hex_opt:
        case fk::hex_upto:
        case fk::digit_of:
        case fk::charcode:
            ++a.ints;
            break;
        // One field, two numbers: each of the two low bits becomes an argument of its own.
        case fk::flag_bits:
            a.ints += 2;
            break;
        case fk::name:
            ++a.texts;
            break;
        case fk::bar_split:
            a.texts += 2;
            break;
        case fk::none:
        case fk::literal:
            break;
        }
    }
    return a;
}

// The rows follow the order of the alternatives in slot_ref, so the two must be changed together.
// For example, oxtel_cmd_iis_fn has index 6, and row 6 says two numbers and one text.
constexpr arity slot_arity(const slot_ref &s) {
    constexpr arity by_index[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1},
                                  {1, 1}, {2, 1}, {3, 1}, {3, 2}};
    return by_index[s.index()];
}

// Compares each row with its slot. SetLayerDatasourceValue, for one, gets two numbers from its
// flags, one from its hex digit and two texts from the bar split, which gives the {3, 2} of its
// signature.
constexpr bool forms_match_slots() {
    for (const form &f : kForms) {
        const arity a = fields_arity(f.fields);
        const arity b = slot_arity(f.slot);
        if (a.ints != b.ints || a.texts != b.texts)
            return false;
    }
    return true;
}
// Guards call_slot, which passes numbers and texts by index without checking how many were
// decoded. The log formats are not covered, so the conversions in empty_text must be matched by
// hand.
static_assert(forms_match_slots(), "a command form does not fit its slot's signature");

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads n digits at pos, most significant first; -1 when strict and a digit
// is not hexadecimal.
int read_hex(const char *text, int pos, int n, bool strict) {
    // "1A3" goes 1, 26, 419. In lax mode a bad character counts as a zero digit, so "1 3" gives
    // 259. There is no length check here: the caller must make sure that pos + n stays within the
    // text. The table reads at most four digits, so a value cannot overflow or be mistaken for -1.
    int v = 0;
    for (int i = 0; i < n; ++i) {
        int d = hex_value(text[pos + i]);
        if (d < 0) {
            if (strict)
                return -1;
            d = 0;
        }
        v = v * 16 + d;
    }
    return v;
}

// The texts default to empty strings instead of null, so log_empty can measure both even for a
// form that has none. flags_byte keeps the undivided byte, which is needed only for logging.
struct decoded {
    int ints[5] = {};
    int nints = 0;
    const char *texts[2] = {"", ""};
    int ntexts = 0;
    int flags_byte = 0;
};

void unescape_into(char *buf, const char *src, int n) {
    // An empty name is a normal case and is settled here, without calling the unescaper.
    if (n <= 0) {
        buf[0] = '\0';
        return;
    }
    oxtel_text_unescape(buf, kTextBuf, src, n);
}

// Matches text against one form and decodes its arguments into d; the
// texts land in the two buffers.
bool match(const form &f, const char *text, int len, decoded &d, char *buf0, char *buf1) {
    const size_t plen = strlen(f.prefix);
    // The order matters: text need not be null-terminated, so the length is compared with the
    // prefix before memcmp reads that many bytes.
    if (!f.len.accepts(len) || static_cast<size_t>(len) < plen || memcmp(text, f.prefix, plen) != 0)
        return false;
    // The caller reuses d for every form, so numbers left by a form that failed halfway must be
    // cleared first.
    d = decoded{};
    for (const field &fl : f.fields) {
        const int pos = fl.pos;
        switch (fl.kind) {
        case fk::none:
            break;
        case fk::hex: {
            // Needed although the length was accepted, since nothing ties a form's lengths to its
            // field positions at compile time.
            if (pos + fl.n > len)
                return false;
            const int v = read_hex(text, pos, fl.n, true);
            if (v < 0)
                return false;
            d.ints[d.nints++] = v;
            break;
        }
        case fk::hex_opt:
            // "W205" has length 4, so its first field reads 5 and the other two fall back to their
            // defaults, giving (5, 1, 3).
            d.ints[d.nints++] = pos + fl.n <= len ? read_hex(text, pos, fl.n, false) : fl.dflt;
            break;
        case fk::hex_upto: {
            // Clamps the digit count to between 0 and fl.n. "12 10A" has two characters from
            // position 4 on, so "0A" is read as 10; "12 1" has none there, and read_hex with no
            // digits returns 0.
            const int n = len - pos < fl.n ? (len - pos > 0 ? len - pos : 0) : fl.n;
            d.ints[d.nints++] = read_hex(text, pos, n, false);
            break;
        }
        case fk::digit_of:
            // The zero character is tested separately because strchr also finds the terminator of
            // set and would accept it.
            if (pos >= len || text[pos] == '\0' || strchr(fl.set, text[pos]) == nullptr)
                return false;
            d.ints[d.nints++] = text[pos] - '0';
            break;
        case fk::literal:
            if (pos >= len || text[pos] != fl.set[0])
                return false;
            break;
        case fk::charcode:
            if (pos >= len || hex_value(text[pos]) < 0)
                return false;
            // The character must be a hexadecimal digit, but its value is the distance from '0'
            // and not its digit value: 'A' gives 17, not 10. log_empty adds '0' again to get the
            // character back.
            d.ints[d.nints++] = text[pos] - '0';
            break;
        case fk::flag_bits: {
            if (pos + 2 > len)
                return false;
            const int v = read_hex(text, pos, 2, true);
            if (v < 0)
                return false;
            // The byte "02" gives the arguments 0 and 1, and "05" gives 1 and 0. The higher bits
            // survive only in flags_byte.
            d.flags_byte = v;
            d.ints[d.nints++] = v & 1;
            d.ints[d.nints++] = (v >> 1) & 1;
            break;
        }
        case fk::name:
            // Takes everything up to the end of the command. As this and the bar split both write
            // to buf0, a form can hold only one of them.
            unescape_into(buf0, text + pos, len - pos);
            d.texts[d.ntexts++] = buf0;
            break;
        case fk::bar_split: {
            // The form needs a bar beyond the first name character; the name
            // still ends at the first bar from pos on.
            if (len <= pos + 1 ||
                memchr(text + pos + 1, '|', static_cast<size_t>(len - pos - 1)) == nullptr)
                return false;
            // The search runs on the text before unescaping. In "m2013a|b|c" the fields start at
            // position 5, so the name is "a" and the value "b|c", later bars included. A text
            // starting with "|x|y" has an empty name and the value "x|y", while "|x" alone is
            // turned down by the check above.
            const char *bar =
                static_cast<const char *>(memchr(text + pos, '|', static_cast<size_t>(len - pos)));
            const int name_len = static_cast<int>(bar - (text + pos));
            unescape_into(buf0, text + pos, name_len);
            unescape_into(buf1, bar + 1, len - pos - name_len - 1);
            d.texts[d.ntexts++] = buf0;
            d.texts[d.ntexts++] = buf1;
            break;
        }
        }
    }
    return true;
}

// Calls the slot when the table fills it; false when it is empty.
bool call_slot(const oxtel_cmd_callbacks *table, const slot_ref &slot, void *user, const decoded &d,
               int *result) {
    // A null table behaves like one with every slot empty: the command is still recognised and
    // logged.
    if (table == nullptr)
        return false;
    const int *v = d.ints;
    const char *const *s = d.texts;
    // The lambda is instantiated once per slot type, and if constexpr keeps only the call that
    // fits that signature. A new callback signature therefore needs a branch here, or it falls
    // into the last one with its five arguments.
    return std::visit(
        [&](auto member) -> bool {
            auto fn = table->*member;
            if (fn == nullptr)
                return false;
            using F = decltype(fn);
            if constexpr (std::is_same_v<F, oxtel_cmd_v_fn>)
                *result = fn(user);
            else if constexpr (std::is_same_v<F, oxtel_cmd_i_fn>)
                *result = fn(user, v[0]);
            else if constexpr (std::is_same_v<F, oxtel_cmd_ii_fn>)
                *result = fn(user, v[0], v[1]);
            else if constexpr (std::is_same_v<F, oxtel_cmd_iii_fn>)
                *result = fn(user, v[0], v[1], v[2]);
            else if constexpr (std::is_same_v<F, oxtel_cmd_s_fn>)
                *result = fn(user, s[0]);
            else if constexpr (std::is_same_v<F, oxtel_cmd_is_fn>)
                *result = fn(user, v[0], s[0]);
            else if constexpr (std::is_same_v<F, oxtel_cmd_iis_fn>)
                *result = fn(user, v[0], v[1], s[0]);
            else if constexpr (std::is_same_v<F, oxtel_cmd_iiis_fn>)
                *result = fn(user, v[0], v[1], v[2], s[0]);
            else
                *result = fn(user, v[0], v[1], v[2], s[0], s[1]);
            // Says only that a callback ran. Its own outcome, even a negative one, is carried in
            // *result.
            return true;
        },
        slot);
}

// A macro rather than a function, so that __LINE__ is that of the logging statement.
#define EMPTY_LOG(...) logger_printf_at(kLogInfo, __FILE_NAME__, __LINE__, kFunc, __VA_ARGS__)

// The empty-slot texts take their numbers first, then their texts.
void log_empty(const form &f, const decoded &d) {
    // Works on a copy, since the arguments shown may differ from the arguments decoded.
    int v[5];
    int ni = d.nints;
    memcpy(v, d.ints, sizeof v);
    if (f.log == log_as::char_of_first) {
        v[0] += '0';
    } else if (f.log == log_as::flags_byte) {
        // The decoded numbers are bit 0, bit 1 and the digit after the flags. The line shows the
        // whole byte and that digit, so the count drops from three to two, which leads to case 8
        // below.
        v[0] = d.flags_byte;
        v[1] = d.ints[2];
        ni = 2;
    }
    // Decoded texts are the peer's bytes.
    const std::string t0 = oxtel_log_text(d.texts[0], int(strlen(d.texts[0])));
    const std::string t1 = oxtel_log_text(d.texts[1], int(strlen(d.texts[1])));
    // These pointers lead into t0 and t1, which must stay alive until the line has been logged.
    const char *const s[2] = {t0.c_str(), t1.c_str()};
    const char *fmt = f.empty_text;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // clang-format off
    switch (ni * 3 + d.ntexts) {
    // The key is three times the count of numbers plus the count of texts. As there are at most
    // two texts, no two combinations share a key: 10 can only be three numbers and one text. A
    // format with a new combination needs its own case, or nothing is logged.
    case 0: EMPTY_LOG(fmt); break;
    case 3: EMPTY_LOG(fmt, v[0]); break;
    case 6: EMPTY_LOG(fmt, v[0], v[1]); break;
    case 9: EMPTY_LOG(fmt, v[0], v[1], v[2]); break;
    case 1: EMPTY_LOG(fmt, s[0]); break;
    case 4: EMPTY_LOG(fmt, v[0], s[0]); break;
    case 7: EMPTY_LOG(fmt, v[0], v[1], s[0]); break;
    case 10: EMPTY_LOG(fmt, v[0], v[1], v[2], s[0]); break;
    case 8: EMPTY_LOG(fmt, v[0], v[1], s[0], s[1]); break;
    default: break;
    }
    // clang-format on
#pragma GCC diagnostic pop
}

} // namespace

int oxtel_cmd_parser_cb(const oxtel_cmd_callbacks *table, void *user, const char *text, int len) {
    if (text == nullptr || len < 0)
        return -22;
    // The texts given to a callback point into these two buffers, so they are valid only until it
    // returns; a callback that wants to keep one must copy it. Together they take 16 KiB of stack.
    char buf0[kTextBuf];
    char buf1[kTextBuf];
    decoded d;
    for (const form &f : kForms) {
        // A failed match may leave data in d and the buffers. That does no harm, because the next
        // form that gets past its prefix resets d and writes its texts anew.
        if (!match(f, text, len, d, buf0, buf1))
            continue;
        int result = 0;
        // The callback's result goes back unchanged, so a caller cannot tell it from an equal
        // empty_code by value alone.
        if (call_slot(table, f.slot, user, d, &result))
            return result;
        // With no CutA callback, for example, "U0" logs "CutA()" and returns 7.
        log_empty(f, d);
        return f.empty_code;
    }
    // Reached when no form fits, which includes an empty command, since the shortest accepted
    // length is 2. The return value is the same as for bad arguments, but only this case is
    // logged.
    logger_printf_at(kLogError, __FILE_NAME__, __LINE__, kFunc, "Unrecognized sequence [%s]",
                     oxtel_log_text(text, len).c_str());
    return -22;
}
