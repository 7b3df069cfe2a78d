/*
 * Moves teletext subtitle packets from a queue into the metadata of matrix frames, at most one
 * ancillary packet per frame. Pages enter whole through op47_queue_push_page; op47_queue_emit
 * later takes up to five packets, has op47_sdp_build wrap them with header, counter and checksums,
 * and passes the words to op47_sdp_store, which keeps their low bytes in a free slot. The queue
 * carries the state between frames: waiting packets, sequence counter and overflow flag. Nothing
 * here locks it, so callers must not push and emit on the same queue at the same time.
 * op47_sdp_dump is separate and prints such a packet for diagnosis.
 */
#include "common/op47/op47.h"

#include <algorithm>
#include <cstring>

#include "common/runtime/logger.h"
#include "matrix/client/matrix_segment.h"

// Bit 8 makes the number of ones in bits 0 to 8 even, and bit 9 is its inverse. 0x43 has three
// ones and becomes 0x143; 0x03 has two and becomes 0x203. Bits above the low eight are discarded
// first, so applying it twice changes nothing.
uint16_t anc_word_parity(uint16_t word) {
    uint16_t b = word & 0xFF;
    uint16_t odd = static_cast<uint16_t>(__builtin_popcount(b) & 1);
    return static_cast<uint16_t>(b | odd << 8 | (odd ^ 1) << 9);
}

int op47_sdp_build(uint16_t *words, int16_t counter, const uint8_t lines[OP47_MAX_PACKETS],
                   const teletext_packet *const packets[OP47_MAX_PACKETS]) {
    int n = 0;
    for (int k = 0; k < OP47_MAX_PACKETS; ++k)
        if (lines[k] && packets[k])
            ++n;
    // The 13 are nine bytes from the identifier to the last descriptor plus four of footer,
    // counter and checksum. Five packets give 238, which still fits the byte.
    const uint16_t length = static_cast<uint16_t>((13 + 45 * n) & 0xFF);
    // These three words are the ancillary data flag; they get no parity and stay out of both
    // checksums.
    words[0] = 0x000;
    words[1] = 0x3FF;
    words[2] = 0x3FF;
    words[3] = 0x143;
    words[4] = 0x102;
    words[5] = length;
    words[6] = 0x51;
    words[7] = 0x15;
    words[8] = length;
    words[9] = 0x02;
    // Descriptors are read from the first n positions, so present packets must sit at the front of
    // lines and packets without gaps.
    for (int k = 0; k < OP47_MAX_PACKETS; ++k)
        words[10 + k] = k < n ? lines[k] : 0;
    int i = 15;
    for (int k = 0; k < OP47_MAX_PACKETS; ++k) {
        if (!words[10 + k])
            continue;
        for (int j = 0; j < OP47_PACKET_LEN; ++j)
            words[i + j] = packets[k] ? packets[k]->data[j] : 0;
        i += OP47_PACKET_LEN;
    }
    const uint16_t c = static_cast<uint16_t>(counter);
    words[i] = 0x74;
    words[i + 1] = c >> 8;
    words[i + 2] = c & 0xFF;
    // The checksum brings the low bytes from word 6 through itself to zero modulo 256: a sum
    // ending in 0xF0 gives 0x10.
    unsigned s = 0;
    for (int j = 6; j <= i + 2; ++j)
        s += words[j] & 0xFF;
    words[i + 3] = static_cast<uint16_t>((0x100 - (s & 0xFF)) & 0xFF);
    // This pass runs last because it covers the SDP checksum word and adds the words with their
    // parity bits in place.
    unsigned cs = 0;
    for (int j = 3; j <= i + 3; ++j) {
        words[j] = anc_word_parity(words[j]);
        cs += words[j];
    }
    cs &= 0x1FF;
    // Bit 9 is again the inverse of bit 8: a sum of 0x0A5 is sent as 0x2A5, and 0x1A5 stays as it
    // is.
    words[i + 4] = static_cast<uint16_t>(cs | ((~cs) & 0x100) << 1);
    return i + 5;
}

namespace {

bool is_op47(const matrix_meta &m) {
    return m.type == MATRIX_META_VANC && static_cast<uint8_t>(m.data[0]) == OP47_DID &&
           static_cast<uint8_t>(m.data[1]) == OP47_SDID;
}

} // namespace

// Only the type is reset; the data bytes stay until the slot is reused. Slots of other types and
// other VANC packets are left alone.
void op47_sdp_clear(matrix_frame *frame) {
    for (matrix_meta &m : frame->meta)
        if (is_op47(m))
            m.type = MATRIX_META_FREE;
}

void op47_sdp_store(matrix_frame *frame, const uint16_t *words, int count) {
    // 20 words is a packet without any teletext, the smallest that op47_sdp_build produces.
    if (count < 20 || count > OP47_MAX_WORDS)
        return;
    for (matrix_meta &m : frame->meta) {
        if (m.type != MATRIX_META_FREE)
            continue;
        m.type = MATRIX_META_VANC;
        auto *d = reinterpret_cast<uint8_t *>(m.data);
        d[0] = OP47_DID;
        d[1] = OP47_SDID;
        d[2] = OP47_LINE;
        d[3] = 0;
        // The record replaces the first six words with its own header, so the size counts from
        // word 6 on. One teletext packet makes 65 words and a size of 59.
        d[4] = static_cast<uint8_t>((count - 6) & 0xFF);
        d[5] = static_cast<uint8_t>((count - 6) >> 8);
        for (int i = 0; i <= count - 7; ++i)
            d[6 + i] = static_cast<uint8_t>(words[6 + i]);
        return;
    }
}

void op47_queue_emit(op47_queue *q, matrix_frame *frame) {
    // Clearing comes before the empty test, so a record already in the frame is removed even when
    // nothing waits, and its slot is free for the new one.
    op47_sdp_clear(frame);
    if (q->count <= 0)
        return;
    // Eight waiting packets go out as five on this frame and three on the next.
    const int take = std::min(q->count, OP47_MAX_PACKETS);
    const teletext_packet *packets[OP47_MAX_PACKETS] = {};
    for (int k = 0; k < take; ++k)
        packets[k] = &q->packets[k];
    static const uint8_t lines[OP47_MAX_PACKETS] = {18, 19, 20, 21, 22};
    uint16_t words[OP47_MAX_WORDS];
    // packets points into the queue itself, so the words must be built before the memmove below
    // shifts the entries.
    int c = op47_sdp_build(words, static_cast<int16_t>(q->counter), lines, packets);
    // The counter advances only when a record is built and wraps from 65535 to 0.
    q->counter = static_cast<uint16_t>(q->counter + 1);
    logger_printf(LOGGER_ERROR, "%s:%d: c=%d, cnt=%d", "func_ins", 380, c, q->count);
    memmove(&q->packets[0], &q->packets[take],
            static_cast<size_t>(q->count - take) * sizeof(teletext_packet));
    q->count -= take;
    if (q->count == 0)
        q->overflowing = 0; // the episode of dropped pages is over
    op47_sdp_store(frame, words, c);
}

bool op47_queue_push_page(op47_queue *q, const teletext_packet *packets, int n) {
    // With 123 packets waiting a page of five just fits in 128; with 124 it is refused whole, so
    // no partial page is ever queued.
    if (n < 0 || q->count < 0 || q->count + n > OP47_QUEUE_LEN) {
        if (!q->overflowing)
            logger_printf(LOGGER_ERROR,
                          "%s: packet queue full (%d of %d), page of %d packets dropped",
                          "enqueue_subtitle_item", q->count, OP47_QUEUE_LEN, n);
        // The flag limits logging to the first drop until emit empties the queue, while
        // pages_dropped counts each one.
        q->overflowing = 1;
        ++q->pages_dropped;
        return false;
    }
    memcpy(&q->packets[q->count], packets, static_cast<size_t>(n) * sizeof(teletext_packet));
    q->count += n;
    return true;
}

// Indices here start at the DID, three lower than in op47_sdp_build: the first teletext packet
// begins at 12 instead of 15.
void op47_sdp_dump(int count, const uint16_t *w, FILE *file) {
    fprintf(stderr, "    Data (with parities):\n       ");
    for (int i = 0; i < count; ++i)
        fprintf(stderr, " %.3X", w[i]);
    fprintf(stderr, "\n");
    // Positions past count read as 0, so a truncated packet is printed with zeros instead of
    // running off the array.
    auto byte = [&](int i) { return i < count ? w[i] & 0xFF : 0; };
    auto word = [&](int i) { return i < count ? w[i] : 0; };
    if (count >= 2 && byte(0) == 0x43 && byte(1) == 0x02) {
        fprintf(stderr, "    [OP-47 Subtitling Distribution Packet (SDP)]\n");
        fprintf(stderr, "    HEADER:\n");
        fprintf(stderr, "        DID: %.2Xh (%.3Xh)\n", byte(0), word(0));
        fprintf(stderr, "        SDID: %.2Xh (%.3Xh)\n", byte(1), word(1));
        fprintf(stderr, "        DC: %.2Xh (%.3Xh) (%d)\n", byte(2), word(2), byte(2));
        fprintf(stderr, "    UDW:\n");
        fprintf(stderr, "        IDENTIFIER: %.2Xh (%.3Xh)\n", byte(3), word(3));
        fprintf(stderr, "        IDENTIFIER: %.2Xh (%.3Xh)\n", byte(4), word(4));
        fprintf(stderr, "        LENGTH: %.2Xh (%.3Xh) (%d)\n", byte(5), word(5), byte(5));
        fprintf(stderr, "        FORMAT CODE: %.2Xh (%.3Xh)\n", byte(6), word(6));
        for (int k = 0; k < OP47_MAX_PACKETS; ++k) {
            int d = byte(7 + k);
            fprintf(stderr, "        VBI Packet %d Descriptor: %.2Xh (%.3Xh)\n", k + 1, d,
                    word(7 + k));
            if (d) {
                fprintf(stderr, "            LINE NUMBER: %d\n", d & 0x1F);
                fprintf(stderr, "            FIELD No: %d\n", (d >> 7) & 1);
            }
        }
        int i = 12;
        for (int k = 0; k < OP47_MAX_PACKETS; ++k) {
            if (!byte(7 + k))
                continue;
            fprintf(stderr, "        VBI Packet %d Data:\n            ", k + 1);
            uint8_t raw[OP47_PACKET_LEN];
            for (int j = 0; j < OP47_PACKET_LEN; ++j) {
                raw[j] = static_cast<uint8_t>(byte(i + j));
                fprintf(stderr, "  %.2X", raw[j]);
            }
            if (file)
                fwrite(raw, 1, sizeof raw, file);
            fprintf(stderr, "\n");
            i += OP47_PACKET_LEN;
        }
        fprintf(stderr, "        FOOTER ID: %.2Xh (%.3Xh) @%d\n", byte(i), word(i), i);
        fprintf(stderr, "        FSC: %.2Xh (%.3Xh) @%d\n", byte(i + 1), word(i + 1), i + 1);
        fprintf(stderr, "        FSC: %.2Xh (%.3Xh) @%d\n", byte(i + 2), word(i + 2), i + 2);
        // Recomputes the SDP checksum over the same span as the builder, identifier to counter, so
        // it can be compared with the received one on the next line.
        unsigned s = 0;
        for (int j = 3; j < i + 3; ++j)
            s += static_cast<unsigned>(byte(j));
        fprintf(stderr, "        sdp_checksum[3-%d)=%.4X\n", i + 3, (0x100 - (s & 0xFF)) & 0xFF);
        fprintf(stderr, "        SDP CHECKSUM: %.2Xh (%.3Xh) @%d\n", byte(i + 3), word(i + 3),
                i + 3);
        fprintf(stderr, "        {%d}\n", i + 4);
        fprintf(stderr, "    VANC CHECKSUM: %.2Xh (%.3Xh)\n", byte(i + 4), word(i + 4));
        unsigned cs = 0;
        for (int j = 0; j < i + 4; ++j)
            cs += static_cast<unsigned>(byte(j));
        cs &= 0x1FF;
        fprintf(stderr, "        vanc_cs=%.4X\n", cs | ((~cs) & 0x100) << 1);
    } else if (count >= 2 && byte(0) == 0x61 && byte(1) == 0x01) {
        fprintf(stderr, "    [EIA 708D Data mapping into VANC space]\n");
    } else {
        fprintf(stderr, "    [UNKNOWN VANC]\n");
    }
    fprintf(stderr, "\n");
}
