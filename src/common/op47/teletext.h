// World System Teletext page encoding (level 1 with the X/28/0 character set
// extension): the character sets and the choice of one per page, the codings
// (odd parity, Hamming 8/4, Hamming 24/18), the header, display row and X/28/0
// packet builders and the composition of a subtitle page into the OP-47 queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/op47/op47.h"

#define SUBTITLE_LINES 5
#define SUBTITLE_LINE_LEN 129

// One subtitle: up to five UTF-8 lines shown from `in` to `out` seconds.
struct subtitle_item {
    int32_t lines;
    double in;
    double out;
    char text[SUBTITLE_LINES][SUBTITLE_LINE_LEN];
};

// Character set values: 0..13 Latin national option subsets, 0x100..0x300
// Cyrillic options 1..3, 0x400 Greek, 0x500 Arabic, 0x600 Hebrew.
#define TELETEXT_LATIN_SETS 14

struct teletext_designation {
    int32_t set;
    const char *language;
    uint8_t code; // default G0/G2 designation and national option, 7 bits
};

void teletext_latin_tables_init(void);
// Teletext code 0..127 of u in the set; -2 when the set has none, -22 for a
// set number the encoder does not know.
int teletext_charset_code(int32_t set, uint16_t u);
// The set that codes the most of the n units (ties keep the earlier set).
int32_t teletext_charset_lookup2(const uint16_t *units, size_t n);
const teletext_designation *teletext_charset_designation(int32_t set);

// UTF-8 to 16-bit units in host order, led by a byte-order mark for non-empty
// text; bytes written (at most room).
int text_to_ucs2(const char *utf8, size_t len, uint16_t *out, size_t room);

uint8_t teletext_odd_parity(uint8_t code);
uint8_t teletext_hamming_8_4(uint8_t nibble);
void teletext_hamming_24_18(uint32_t value, uint8_t out[3]);

int teletext_header_packet(int magazine, int tens, int units, int s1, int s2, int s3, int s4,
                           int c4, int c5, int c6, int c7, int c8, int c9, int c10, int c11,
                           int c12, int c13, int c14, int32_t set, const uint16_t text[32],
                           teletext_packet *out);
int teletext_row_packet(int magazine, int row, int32_t set, const uint16_t text[40],
                        teletext_packet *out);
int teletext_triplet_packet(int magazine, int packet, int designation, const int32_t triplets[13],
                            teletext_packet *out);

// First display row of subtitle pages (VERTICAL_POSITION, default 19; read
// once).
int teletext_vertical_position(void);

// Composes the item as teletext page `page` and appends its packets to the
// queue, as one page or not at all. Returns 0.
int enqueue_subtitle_item(op47_queue *queue, int32_t page, const subtitle_item *item);
// The packets of the page (at most TELETEXT_PAGE_MAX_PACKETS); their count.
#define TELETEXT_PAGE_MAX_PACKETS 8
int teletext_compose_page(int32_t page, const subtitle_item *item,
                          teletext_packet out[TELETEXT_PAGE_MAX_PACKETS]);

// The longest prefix of text (len bytes) of at most max bytes that does not
// end inside a UTF-8 character.
size_t utf8_prefix_len(const char *text, size_t len, size_t max);
