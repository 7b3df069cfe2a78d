// OP-47 subtitling distribution packets (SDP) carried as one MATRIX_META_VANC
// metadata slot of a matrix frame: the SMPTE 291 ancillary packet with DID
// 0x43 / SDID 0x02 around up to five 45-byte World System Teletext packets.
// The subtitle inserter writes the record, the burner and the VANC dump read
// it, the SDI output sends it and the SDI input and the MLT plug-in pass it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct matrix_frame;

#define OP47_DID 0x43
#define OP47_SDID 0x02
#define OP47_LINE 18
#define OP47_MAX_PACKETS 5
#define OP47_PACKET_LEN 45
// Words of the largest ancillary packet (five teletext packets).
#define OP47_MAX_WORDS (20 + 45 * OP47_MAX_PACKETS)
#define OP47_QUEUE_LEN 128

// Clock run-in 0x55 0x55, framing code 0x27 and the 42 bytes of one packet.
struct teletext_packet {
    uint8_t data[OP47_PACKET_LEN];
};
static_assert(sizeof(teletext_packet) == 45);

// The record in the metadata slot's data; every multi-byte field is
// little-endian. `rest` holds the n packets, the footer identifier 0x74, the
// sequence counter (high byte first), the SDP checksum and the low byte of
// the ancillary checksum.
struct __attribute__((packed)) op47_sdp {
    uint8_t did;           // 0x43
    uint8_t sdid;          // 0x02
    uint16_t line;         // 18
    uint16_t size;         // bytes from offset 6: 14 + 45 n
    uint8_t identifier[2]; // 0x51 0x15
    uint8_t length;        // 13 + 45 n, the ancillary data count
    uint8_t format_code;   // 0x02, WST teletext
    uint8_t descriptors[OP47_MAX_PACKETS];
    uint8_t rest[OP47_PACKET_LEN * OP47_MAX_PACKETS + 5];
};
static_assert(sizeof(op47_sdp) == 245);
static_assert(offsetof(op47_sdp, did) == 0);
static_assert(offsetof(op47_sdp, sdid) == 1);
static_assert(offsetof(op47_sdp, line) == 2);
static_assert(offsetof(op47_sdp, size) == 4);
static_assert(offsetof(op47_sdp, identifier) == 6);
static_assert(offsetof(op47_sdp, length) == 8);
static_assert(offsetof(op47_sdp, format_code) == 9);
static_assert(offsetof(op47_sdp, descriptors) == 10);
static_assert(offsetof(op47_sdp, rest) == 15);

// The inserter's queue of packets waiting for the next frames.
struct op47_queue {
    teletext_packet packets[OP47_QUEUE_LEN]; // packets[0] is the oldest
    int32_t count;
    uint16_t counter;     // SDP sequence counter
    int32_t overflowing;  // pages were dropped since the queue was last empty
    uint64_t pages_dropped;
};

// The 10-bit word with parity for the low 8 bits of word.
uint16_t anc_word_parity(uint16_t word);

// The ancillary packet as 10-bit words (at least OP47_MAX_WORDS cells) from
// the first n present packets; the number of words written, 20 + 45 n.
int op47_sdp_build(uint16_t *words, int16_t counter, const uint8_t lines[OP47_MAX_PACKETS],
                   const teletext_packet *const packets[OP47_MAX_PACKETS]);

// Frees every OP-47 slot (type 5, 0x43, 0x02) of the frame.
void op47_sdp_clear(matrix_frame *frame);
// Writes the words of op47_sdp_build into the frame's first free slot;
// nothing without a free slot or for a count outside 20..OP47_MAX_WORDS.
void op47_sdp_store(matrix_frame *frame, const uint16_t *words, int count);

// The inserter's per-frame step: clears the frame's OP-47 records and, when
// packets wait, writes the next five of them as one record.
void op47_queue_emit(op47_queue *queue, matrix_frame *frame);

// Appends n packets as one page: all of them or, when they do not fit,
// none (logged once until the queue has drained). True when appended.
bool op47_queue_push_page(op47_queue *queue, const teletext_packet *packets, int n);

// Diagnostic print of an ancillary packet (words from DID on) on stderr; the
// teletext packets are also written raw to file when it is not null.
void op47_sdp_dump(int count, const uint16_t *words, FILE *file);

