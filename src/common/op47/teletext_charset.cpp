// Teletext character sets: the 14 Latin national option subsets, the three
// Cyrillic options and Greek, the choice of one set per page and the X/28/0
// designation codes; and the UTF-8 to 16-bit conversion of subtitle text.
#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/op47/teletext.h"

namespace {

// Maps 16-bit characters to 7-bit teletext codes and picks, for a whole text, the set that loses
// the fewest characters. The code-to-character tables are built once; teletext_charset_code
// searches them in reverse, from character to code. teletext_charset_lookup2 runs that search
// against the sets and yields a set number, which teletext_charset_designation turns into the code
// to transmit. Latin sets are numbered from 0, the others g << 8. text_to_ucs2 makes such
// characters from UTF-8, and utf8_prefix_len shortens UTF-8 without splitting a character.
const uint8_t kNationalPositions[13] = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D, 0x5E,
                                        0x5F, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};

// Column k replaces the ASCII character at kNationalPositions[k], so both orders must stay in
// step: in set 0 code 0x23 becomes 0x00A3 and '#' moves to 0x5F. The zero row takes the 13
// positions away, since 0 is not searched for.
const uint16_t kNational[TELETEXT_LATIN_SETS][13] = {
    {0x00A3, 0x0024, 0x0040, 0x00AB, 0x00BD, 0x00BB, 0x005E, 0x0023, 0x00AD, 0x00BC, 0x00A6,
     0x00BE, 0x00F7}, // English
    {0x00E9, 0x00EF, 0x00E0, 0x00EB, 0x00EA, 0x00F9, 0x00EE, 0x0023, 0x00E8, 0x00E2, 0x00F4,
     0x00FB, 0x00E7}, // French
    {0x0023, 0x00A4, 0x00C9, 0x00C4, 0x00D6, 0x00C5, 0x00DC, 0x005F, 0x00E9, 0x00E4, 0x00F6,
     0x00E5, 0x00FC}, // Swedish, Finnish, Hungarian
    {0x0023, 0x016F, 0x010D, 0x0165, 0x017E, 0x00FD, 0x00ED, 0x0159, 0x00E9, 0x00E1, 0x011B,
     0x00FA, 0x0161}, // Czech, Slovak
    {0x0023, 0x0024, 0x00A7, 0x00C4, 0x00D6, 0x00DC, 0x005E, 0x005F, 0x00B0, 0x00E4, 0x00F6,
     0x00FC, 0x00DF}, // German
    {0x00E7, 0x0024, 0x00A1, 0x00E1, 0x00E9, 0x00ED, 0x00F3, 0x00FA, 0x00BF, 0x00FC, 0x00F1,
     0x00E8, 0x00E0}, // Portuguese, Spanish
    {0x00A3, 0x0024, 0x00E9, 0x00B0, 0x00E7, 0x00BB, 0x005E, 0x0023, 0x00F9, 0x00E0, 0x00F2,
     0x00E8, 0x00EC}, // Italian
    {0x0023, 0x00A4, 0x0162, 0x00C2, 0x015E, 0x0102, 0x00CE, 0x0131, 0x0163, 0x00E2, 0x015F,
     0x0103, 0x00EE}, // Rumanian
    {0x0023, 0x0144, 0x0105, 0x017B, 0x015A, 0x0141, 0x0107, 0x00F3, 0x0119, 0x017C, 0x015B,
     0x0142, 0x017A}, // Polish
    {0x0054, 0x011F, 0x0130, 0x015E, 0x00D6, 0x00C7, 0x00DC, 0x011E, 0x0131, 0x015F, 0x00F6,
     0x00E7, 0x00FC}, // Turkish
    {0x0023, 0x00CB, 0x010C, 0x0106, 0x017D, 0x0110, 0x0160, 0x00EB, 0x010D, 0x0107, 0x017E,
     0x0111, 0x0161}, // Serbian, Croatian, Slovenian
    {0x0023, 0x00F5, 0x0160, 0x00C4, 0x00D6, 0x017D, 0x00DC, 0x00D5, 0x0161, 0x00E4, 0x00F6,
     0x017E, 0x00FC}, // Estonian
    {0x0023, 0x0024, 0x0160, 0x0117, 0x0119, 0x017D, 0x010D, 0x016B, 0x0161, 0x0105, 0x0173,
     0x017E, 0x012F}, // Lettish, Lithuanian
    {0}, // no national subset
};

// Codes 0x40..0x7F of Cyrillic options 1 and 2.
const uint16_t kCyrillic1[64] = {
    0x0427, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413, 0x0425, 0x0418, 0x0408,
    0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x040C, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0412, 0x0403, 0x0409, 0x040A, 0x0417, 0x040B, 0x0416, 0x0402, 0x0428, 0x040F, 0x0447,
    0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433, 0x0445, 0x0438, 0x0458, 0x043A,
    0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x045C, 0x0440, 0x0441, 0x0442, 0x0443, 0x0432,
    0x0453, 0x0459, 0x045A, 0x0437, 0x045B, 0x0436, 0x0452, 0x0448, 0x25A0};
const uint16_t kCyrillic2[64] = {
    0x042E, 0x0410, 0x0411, 0x0426, 0x0414, 0x0415, 0x0424, 0x0413, 0x0425, 0x0418, 0x0419,
    0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x042F, 0x0420, 0x0421, 0x0422, 0x0423,
    0x0416, 0x0412, 0x042C, 0x042A, 0x0417, 0x0428, 0x042D, 0x0429, 0x0427, 0x042B, 0x044E,
    0x0430, 0x0431, 0x0446, 0x0434, 0x0435, 0x0444, 0x0433, 0x0445, 0x0438, 0x0439, 0x043A,
    0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x044F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0436,
    0x0432, 0x044C, 0x044A, 0x0437, 0x0448, 0x044D, 0x0449, 0x0447, 0x044B};

// Latin tables [subset][code]; non-Latin G0 sets [g][code] for g = 1..4
// (5 Arabic and 6 Hebrew have no entries).
uint16_t latin[TELETEXT_LATIN_SETS][128];
// Row 0 stays unused so that g indexes directly. Rows end at 4, so g = 5 and 6 must be turned away
// before indexing.
uint16_t g0[5][128];
std::once_flag tables_once;

// Must run through tables_once: the tables are shared between threads and read without a lock
// afterwards.
void build_tables() {
    for (int s = 0; s < TELETEXT_LATIN_SETS; ++s) {
        for (int c = 0; c < 128; ++c)
            latin[s][c] = static_cast<uint16_t>(c);
        for (int k = 0; k < 13; ++k)
            latin[s][kNationalPositions[k]] = kNational[s][k];
    }
    for (int g = 1; g <= 4; ++g) {
        for (int c = 0; c < 0x40; ++c)
            g0[g][c] = static_cast<uint16_t>(c);
        for (int c = 0x40; c < 0x80; ++c) {
            switch (g) {
            case 1: g0[g][c] = kCyrillic1[c - 0x40]; break;
            case 2:
            case 3: g0[g][c] = kCyrillic2[c - 0x40]; break;
            // Greek follows Unicode order: code 0x41 gives 0x0391 and code 0x7F gives 0x03CF.
            default: g0[g][c] = static_cast<uint16_t>(0x0390 + (c - 0x40)); break;
            }
        }
    }
    // These patches must follow the copy above, or it would overwrite those from 0x40 up. With g =
    // 2, 0x044B then stands at both 0x26 and 0x7F, and the ascending search yields 0x26; with g =
    // 3 both places hold other characters, so 0x044B has no code there.
    g0[1][0x26] = 0x044B;
    g0[2][0x26] = 0x044B;
    g0[3][0x26] = 0x00EF;
    g0[3][0x59] = 0x0049;
    g0[3][0x5F] = 0x00CF;
    g0[3][0x79] = 0x0069;
    g0[3][0x7F] = 0x00FF;
}

// The first entry doubles as the answer for sets without an entry, such as 13, 0x500 and 0x600, so
// its place matters.
const teletext_designation kDesignations[] = {
    {0, "English", 0x00},
    {1, "French", 0x04},
    {2, "Swedish, Finnish, Hungarian", 0x02},
    {3, "Czech, Slovak", 0x0E},
    {4, "German", 0x01},
    {5, "Portuguese, Spanish", 0x05},
    {6, "Italian", 0x03},
    {7, "Rumanian", 0x1F},
    {8, "Polish", 0x08},
    {9, "Turkish", 0x16},
    {10, "Serbian, Croatian, Slovenian", 0x1D},
    {11, "Estonian", 0x22},
    {12, "Lettish, Lithuanian", 0x23},
    {0x100, "Serbian/Croatian (Cyrillic)", 0x20},
    {0x200, "Russian/Bulgarian", 0x24},
    {0x300, "Ukrainian", 0x25},
    {0x400, "Greek", 0x37},
};

} // namespace

void teletext_latin_tables_init(void) {
    std::call_once(tables_once, build_tables);
}

// Returns the code, -2 when the set lacks the character, or -22 when there is no such set. A
// character present twice gets its lower code.
int teletext_charset_code(int32_t set, uint16_t u) {
    teletext_latin_tables_init();
    // Tested before the set, so control codes come back unchanged even for an invalid set number.
    if (u < 0x20)
        return u;
    if ((set & ~0xFF) == 0) {
        if (set >= TELETEXT_LATIN_SETS)
            return -22;
        for (int c = 0; c < 128; ++c)
            if (latin[set][c] == u)
                return c;
        return -2;
    }
    // Bits 8 to 11 alone choose the table; the low byte is ignored, so 0x1FF acts like 0x100.
    const int g = (set >> 8) & 0xF;
    if (g > 6 || g == 0)
        return -22;
    if (g >= 5)
        return -2;
    for (int c = 0x20; c < 128; ++c)
        if (g0[g][c] == u)
            return c;
    return -2;
}

// A repeated character counts each time it occurs. One that no set holds adds a miss everywhere
// and so does not sway the choice. Text with nothing to count gives set 0.
int32_t teletext_charset_lookup2(const uint16_t *units, size_t n) {
    int misses_latin[TELETEXT_LATIN_SETS] = {};
    int misses_g0[7] = {};
    for (size_t i = 0; i < n; ++i) {
        const uint16_t u = units[i];
        // Zero padding and control units code alike in every set, so they say nothing about the
        // choice.
        if (u <= 0x1F)
            continue;
        for (int k = 0; k < TELETEXT_LATIN_SETS; ++k)
            if (teletext_charset_code(k, u) < 0)
                ++misses_latin[k];
        for (int g = 1; g <= 6; ++g)
            if (teletext_charset_code(g << 8, u) < 0)
                ++misses_g0[g];
    }
    int32_t best = 0;
    int best_misses = misses_latin[0];
    // The strict comparison keeps the earlier set on a tie. Six Cyrillic letters found in both
    // 0x100 and 0x200 give 6 misses for set 0 and none for those two, so 0x100 wins.
    for (int k = 1; k < TELETEXT_LATIN_SETS; ++k)
        if (misses_latin[k] < best_misses) {
            best = k;
            best_misses = misses_latin[k];
        }
    // 0x500 and 0x600 miss every counted unit, which is never fewer than set 0 misses, so they
    // cannot win.
    for (int g = 1; g <= 6; ++g)
        if (misses_g0[g] < best_misses) {
            best = g << 8;
            best_misses = misses_g0[g];
        }
    return best;
}

const teletext_designation *teletext_charset_designation(int32_t set) {
    for (const teletext_designation &d : kDesignations)
        if (d.set == set)
            return &d;
    return &kDesignations[0];
}

// Both room and the result are in bytes, and the result includes the leading 0xFEFF: "ab" gives 6.
// Empty text gives 0 and leaves out untouched.
int text_to_ucs2(const char *utf8, size_t len, uint16_t *out, size_t room) {
    static_assert(std::endian::native == std::endian::little, "UCS-2LE is the host order");
    if (len == 0 || room < 2)
        return 0;
    out[0] = 0xFEFF;
    // A descriptor carries conversion state, so each thread opens its own and keeps it for later
    // calls. If opening fails, that thread goes on getting just the mark.
    thread_local iconv_t cd = iconv_open("UCS-2LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return 2;
    // Resets the state the previous call may have left behind after stopping early.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *in = const_cast<char *>(utf8);
    size_t in_left = len;
    char *dst = reinterpret_cast<char *>(out + 1);
    // Rounded down to whole units: a room of 7 leaves 4 bytes, two characters, after the mark.
    size_t dst_left = (room - 2) & ~static_cast<size_t>(1);
    const size_t dst_room = dst_left;
    // Stops at the first character without a 16-bit code, at bad UTF-8 or
    // when the room is full; what was converted up to there is kept.
    iconv(cd, &in, &in_left, &dst, &dst_left);
    return static_cast<int>(2 + dst_room - dst_left);
}

size_t utf8_prefix_len(const char *text, size_t len, size_t max) {
    if (len <= max)
        return len;
    // Here max < len, so text[n] is readable. For the bytes 61 C3 A9 and max 2, text[2] is a
    // continuation byte, so n drops to 1 and the whole two-byte character is left out.
    size_t n = max;
    // Back off continuation bytes (10xxxxxx) so the cut falls before a lead byte.
    while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}
