// Teletext codings, packet builders and the composition of a subtitle page.
#include <algorithm>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "common/op47/teletext.h"
#include "common/runtime/logger.h"

// Codes teletext packets and turns a subtitle item into the packet sequence of one page.
// enqueue_subtitle_item has teletext_compose_page fill an array and pushes it to the queue.
// Composition lays the lines out as rows of 40 units, picks one character set for all of them,
// then codes header, optional designation packet, rows and closing header. Addresses and control
// bits use Hamming 8/4, triplets Hamming 24/18, and characters odd parity, where bit 7 is set if
// the other seven bits hold an even number of ones: 0x41 becomes 0xC1, 0x20 stays.
uint8_t teletext_odd_parity(uint8_t code) {
    code &= 0x7F;
    return static_cast<uint8_t>(code | ((__builtin_popcount(code) & 1) ? 0 : 0x80));
}

// Data bits go to bits 1, 3, 5 and 7, parity bits between them; p4 makes the whole byte odd, so it
// must be computed last. 0 gives 0x15 and 1 gives 0x02.
uint8_t teletext_hamming_8_4(uint8_t nibble) {
    const unsigned d1 = nibble & 1, d2 = nibble >> 1 & 1, d3 = nibble >> 2 & 1,
                   d4 = nibble >> 3 & 1;
    const unsigned p1 = 1 ^ d1 ^ d3 ^ d4;
    const unsigned p2 = 1 ^ d1 ^ d2 ^ d4;
    const unsigned p3 = 1 ^ d1 ^ d2 ^ d3;
    const unsigned p4 = 1 ^ p1 ^ d1 ^ p2 ^ d2 ^ p3 ^ d3 ^ d4;
    return static_cast<uint8_t>(p1 | d1 << 1 | p2 << 2 | d2 << 3 | p3 << 4 | d3 << 5 | p4 << 6 |
                                d4 << 7);
}

void teletext_hamming_24_18(uint32_t value, uint8_t out[3]) {
    // Bit positions 1..24; parity bits at 1, 2, 4, 8, 16 and 24.
    uint32_t word = 0;
    int d = 0;
    for (int pos = 1; pos <= 23; ++pos) {
        // Powers of two are parity positions, which leaves 18 places for the data bits, lowest
        // first.
        if ((pos & (pos - 1)) == 0)
            continue;
        if (value >> d & 1)
            word |= 1u << (pos - 1);
        ++d;
    }
    // Parity bit p makes the count of ones odd over the positions whose number contains p. It lies
    // in no other group, so bits set in earlier rounds do not disturb later ones.
    for (int k = 0; k < 5; ++k) {
        const int p = 1 << k;
        unsigned ones = 0;
        for (int pos = 1; pos <= 23; ++pos)
            if ((pos & p) && (word >> (pos - 1) & 1))
                ++ones;
        if (!(ones & 1))
            word |= 1u << (p - 1);
    }
    // Makes all 24 bits odd, so it has to come after the other five. Value 0 sets five parity
    // bits, already odd, and gives the bytes 8B 80 00.
    if (!(__builtin_popcount(word) & 1))
        word |= 1u << 23;
    out[0] = static_cast<uint8_t>(word);
    out[1] = static_cast<uint8_t>(word >> 8);
    out[2] = static_cast<uint8_t>(word >> 16);
}

namespace {

void packet_start(teletext_packet *out, int magazine, int packet) {
    out->data[0] = 0x55;
    out->data[1] = 0x55;
    out->data[2] = 0x27;
    // The packet number is split: its low bit shares a nibble with the magazine, the other four
    // fill the next. Magazine 8 wraps to 0, so with packet 19 the nibbles are 8 and 9.
    out->data[3] = teletext_hamming_8_4(static_cast<uint8_t>((magazine & 7) | (packet & 1) << 3));
    out->data[4] = teletext_hamming_8_4(static_cast<uint8_t>(packet >> 1 & 0xF));
}

uint8_t ham(int v) {
    return teletext_hamming_8_4(static_cast<uint8_t>(v & 0xF));
}

// Characters from the first 0 unit on are spaces; uncodable ones too.
void code_text(uint8_t *dst, const uint16_t *text, int n, int32_t set) {
    bool ended = false;
    for (int i = 0; i < n; ++i) {
        if (text[i] == 0)
            ended = true;
        // Units below 0x20 pass through unchanged, which is how the control codes placed by
        // build_row reach the packet.
        int c = ended ? 0x20 : teletext_charset_code(set, text[i]);
        if (c < 0)
            c = 0x20;
        dst[i] = teletext_odd_parity(static_cast<uint8_t>(c));
    }
}

} // namespace

int teletext_header_packet(int magazine, int tens, int units, int s1, int s2, int s3, int s4,
                           int c4, int c5, int c6, int c7, int c8, int c9, int c10, int c11,
                           int c12, int c13, int c14, int32_t set, const uint16_t text[32],
                           teletext_packet *out) {
    packet_start(out, magazine, 0);
    // The units digit goes before the tens digit, and the control bits fill the nibble bits that
    // s2 and s4 leave free.
    out->data[5] = ham(units);
    out->data[6] = ham(tens);
    out->data[7] = ham(s1);
    out->data[8] = ham((s2 & 7) | (c4 & 1) << 3);
    out->data[9] = ham(s3);
    out->data[10] = ham((s4 & 3) | (c5 & 1) << 2 | (c6 & 1) << 3);
    out->data[11] = ham((c7 & 1) | (c8 & 1) << 1 | (c9 & 1) << 2 | (c10 & 1) << 3);
    out->data[12] = ham((c11 & 1) | (c12 & 1) << 1 | (c13 & 1) << 2 | (c14 & 1) << 3);
    code_text(&out->data[13], text, 32, set);
    return 0;
}

int teletext_row_packet(int magazine, int row, int32_t set, const uint16_t text[40],
                        teletext_packet *out) {
    packet_start(out, magazine, row & 0x1F);
    code_text(&out->data[5], text, 40, set);
    return 0;
}

int teletext_triplet_packet(int magazine, int packet, int designation, const int32_t triplets[13],
                            teletext_packet *out) {
    packet_start(out, magazine, packet & 0x1F);
    out->data[5] = ham(designation);
    for (int t = 0; t < 13; ++t)
        teletext_hamming_24_18(static_cast<uint32_t>(triplets[t]) & 0x3FFFF, &out->data[6 + 3 * t]);
    return 0;
}

int teletext_vertical_position(void) {
    // Read once, on the first call; later changes to the environment have no effect. Text that is
    // not a number counts as 0, which teletext_compose_page raises to 1.
    static const int position = [] {
        const char *v = getenv("VERTICAL_POSITION");
        return v ? atoi(v) : 19;
    }();
    return position;
}

namespace {

bool starts_with(const uint16_t *u, int n, const char *ascii) {
    const int len = static_cast<int>(strlen(ascii));
    if (len > n)
        return false;
    for (int i = 0; i < len; ++i)
        if (u[i] != static_cast<uint8_t>(ascii[i]))
            return false;
    return true;
}

// One double-height boxed row from a line of text; false when the line
// converts to nothing.
bool build_row(const char *line, uint16_t row[40], int index) {
    // Larger than a row, because tags that take up units here are dropped before the row is
    // filled. The size is passed in bytes: 160 hold the mark and 79 characters.
    uint16_t units[80];
    const size_t len = strnlen(line, SUBTITLE_LINE_LEN);
    const int l = text_to_ucs2(line, len, units, sizeof units) / 2;
    logger_printf(LOGGER_ERROR, "%s:%d: s=%d, l=%d, [%.*s]", "enqueue_subtitle_item", 62, index, l,
                  static_cast<int>(len), line);
    if (l <= 0)
        return false;
    int n = 0;
    // Four control units come first, leaving 36 cells for text.
    row[n++] = 0x0D;
    row[n++] = 0x07;
    row[n++] = 0x0B;
    row[n++] = 0x0B;
    static const char *const skipped[] = {"{\\i1}", "{\\i0}", "<i>", "</i>"};
    for (int j = 0; j < l && n < 40;) {
        if (units[j] == 0xFEFF) {
            ++j;
            continue;
        }
        bool skip = false;
        // Matches are exact and case-sensitive. Removing a tag uses up no cell, and the next round
        // looks for another tag right behind it.
        for (const char *s : skipped)
            if (starts_with(&units[j], l - j, s)) {
                j += static_cast<int>(strlen(s));
                skip = true;
                break;
            }
        if (!skip)
            row[n++] = units[j++];
    }
    // The closing units get what room is left: 35 characters of text leave one cell, 36 leave
    // none.
    for (int k = 0; k < 2 && n < 40; ++k)
        row[n++] = 0x0A;
    return true;
}

} // namespace

int teletext_compose_page(int32_t page, const subtitle_item *item,
                          teletext_packet out[TELETEXT_PAGE_MAX_PACKETS]) {
    const int lines = std::clamp(item->lines, 0, SUBTITLE_LINES);
    // Rows stay display rows: a block that would pass row 23 moves up.
    int first = std::max(teletext_vertical_position(), 1);
    // Each line takes two rows. From 19, four lines would end at 25, so they start at 17 and use
    // 17, 19, 21 and 23; three lines end at 23 and stay.
    if (lines > 0 && first + 2 * (lines - 1) > 23)
        first = 23 - 2 * (lines - 1);

    const int magazine = page / 100, tens = (page / 10) % 10, units = page % 10;
    // Must start zeroed: cells not filled, and whole rows of empty lines, are ignored by the set
    // choice and sent as spaces.
    uint16_t rows[SUBTITLE_LINES][40] = {};
    for (int i = 0; i < lines; ++i)
        build_row(item->text[i], rows[i], i);
    const int32_t set = teletext_charset_lookup2(&rows[0][0], SUBTITLE_LINES * 40);
    logger_printf(LOGGER_ERROR, "%s:%d: c=%.4X", "enqueue_subtitle_item", 122,
                  static_cast<unsigned>(set));
    const uint8_t d = teletext_charset_designation(set)->code;

    uint16_t spaces[32];
    std::fill(std::begin(spaces), std::end(spaces), 0x20);
    int n = 0;
    teletext_header_packet(magazine, tens, units, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, d >> 2 & 1,
                           d >> 1 & 1, d & 1, set, spaces, &out[n++]);
    // The header carries just the low three bits of the code, with c12 the highest. Polish, 0x08,
    // would look like English, 0x00, so codes from 8 up are also sent whole, here as 0x400 in the
    // first triplet.
    if (d >= 8) {
        int32_t triplets[13] = {};
        triplets[0] = static_cast<int32_t>(d) << 7;
        teletext_triplet_packet(magazine, 28, 0, triplets, &out[n++]);
    }
    for (int i = 0; i < lines; ++i)
        teletext_row_packet(magazine, first + 2 * i, set, rows[i], &out[n++]);
    // Tens and units of 15 match no decimal page number; this header ends the page by following
    // its rows.
    teletext_header_packet(magazine, 15, 15, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, set,
                           spaces, &out[n++]);
    return n;
}

int enqueue_subtitle_item(op47_queue *queue, int32_t page, const subtitle_item *item) {
    // The precision bounds the read of each line, so a text that fills its array needs no
    // terminator.
    logger_printf(LOGGER_INFO, "%s: %d [%.*s] [%.*s] [%.*s] [%.*s] [%.*s]",
                  "enqueue_subtitle_item", page, SUBTITLE_LINE_LEN, item->text[0],
                  SUBTITLE_LINE_LEN, item->text[1], SUBTITLE_LINE_LEN, item->text[2],
                  SUBTITLE_LINE_LEN, item->text[3], SUBTITLE_LINE_LEN, item->text[4]);
    teletext_packet packets[TELETEXT_PAGE_MAX_PACKETS];
    const int n = teletext_compose_page(page, item, packets);
    op47_queue_push_page(queue, packets, n);
    return 0;
}
