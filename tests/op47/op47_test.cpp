// The OP-47 record and the packet queue.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/op47/op47.h"
#include "matrix/client/matrix_segment.h"

namespace {

// Byte j of packet k is 7k + j, so packet 1 starts at 7 and packet 4 at 28. A packet in the wrong
// place or shifted by a byte therefore fails the comparison.
teletext_packet numbered_packet(int k) {
    teletext_packet p;
    for (int j = 0; j < OP47_PACKET_LEN; ++j)
        p.data[j] = static_cast<uint8_t>(k * 7 + j);
    return p;
}

// The line number for each packet position. A position without a packet gets descriptor 0 instead
// of its line.
const uint8_t kLines[OP47_MAX_PACKETS] = {18, 19, 20, 21, 22};

TEST(Op47Build, RecordsOfOneToFivePackets) {
    teletext_packet pk[5];
    for (int k = 0; k < 5; ++k)
        pk[k] = numbered_packet(k);
    for (int n = 1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        // Entries from n on stay null, which is how the builder learns how many packets the record
        // holds.
        const teletext_packet *list[5] = {};
        for (int k = 0; k < n; ++k)
            list[k] = &pk[k];
        uint16_t w[OP47_MAX_WORDS];
        // The count is 15 words ahead of the packets, 45 for each packet and 5 after them: 65 for
        // one packet, 245 for five. It is asserted because the indexes below depend on it.
        const int c = op47_sdp_build(w, 0x1234, kLines, list);
        ASSERT_EQ(c, 20 + 45 * n);
        EXPECT_EQ(w[0], 0x000);
        EXPECT_EQ(w[1], 0x3FF);
        EXPECT_EQ(w[2], 0x3FF);
        EXPECT_EQ(w[3], 0x143);
        EXPECT_EQ(w[4], 0x102);
        // The length counts words 6 to i + 3, that is from the first identifier word through the
        // inner checksum. Five packets give 238, which still fits the 8 data bits.
        const int L = 13 + 45 * n;
        EXPECT_EQ(w[5] & 0xFF, L);
        EXPECT_EQ(w[5], anc_word_parity(static_cast<uint16_t>(L)));
        EXPECT_EQ(w[8] & 0xFF, L);
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(w[10 + k] & 0xFF, k < n ? 18 + k : 0);
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < 45; ++j)
                ASSERT_EQ(w[15 + 45 * k + j] & 0xFF, pk[k].data[j]);
        // Index of the footer word. The two counter bytes, the inner checksum and the outer
        // checksum follow it, ending at i + 4.
        const int i = 15 + 45 * n;
        EXPECT_EQ(w[i] & 0xFF, 0x74);
        EXPECT_EQ(w[i + 1] & 0xFF, 0x12);
        EXPECT_EQ(w[i + 2] & 0xFF, 0x34);
        unsigned sum = 0;
        // The inner checksum at i + 3 is part of the sum, because its value is what brings the
        // total to 0 modulo 256.
        for (int j = 6; j <= i + 3; ++j)
            sum += w[j] & 0xFF;
        EXPECT_EQ(sum % 256, 0u);
        // Every data word carries its parity; the checksum word is the 9-bit sum.
        unsigned cs = 0;
        // The outer checksum starts at the DID in word 3, so the three preamble words stay out of
        // it. It adds all 9 low bits, parity bit included.
        for (int j = 3; j <= i + 3; ++j) {
            ASSERT_EQ(w[j], anc_word_parity(w[j] & 0xFF));
            cs += w[j];
        }
        cs &= 0x1FF;
        EXPECT_EQ(w[i + 4] & 0x1FF, cs);
        // Bit 9 is the inverse of bit 8, here as in the parity words.
        EXPECT_EQ(w[i + 4] >> 9, ((cs >> 8) & 1) ^ 1);
        // Words 6 to i + 3 add up to 0 in their low bytes, so only DID, SDID and length are left
        // to decide the low byte.
        EXPECT_EQ(w[i + 4] & 0xFF, (0x43 + 0x02 + L) & 0xFF);
    }
}

TEST(Op47Build, ParityWordsAndOnePacketChecksum) {
    // 0x43 has three one bits, so bit 8 is set and gives 0x143. 0x3A has four, so bit 8 stays
    // clear and its inverse, bit 9, gives 0x23A.
    EXPECT_EQ(anc_word_parity(0x43), 0x143);
    EXPECT_EQ(anc_word_parity(0x02), 0x102);
    EXPECT_EQ(anc_word_parity(0x3A), 0x23A);
    teletext_packet p = numbered_packet(1);
    const teletext_packet *list[5] = {&p};
    uint16_t w[OP47_MAX_WORDS];
    ASSERT_EQ(op47_sdp_build(w, 0, kLines, list), 65);
    // With one packet the length is 58, and 0x43 + 0x02 + 0x3A = 0x7F whatever the packet holds.
    EXPECT_EQ(w[64] & 0xFF, 0x7F);
}

// Owns a frame on the heap and finds the OP-47 records in it.
struct frame_holder {
    std::unique_ptr<matrix_frame> f = std::make_unique<matrix_frame>();
    matrix_frame *operator->() { return f.get(); }
    matrix_frame *get() { return f.get(); }
    // Scans the slots anew on each call, so the result shows the frame as it is now. The pointers
    // lead into the frame and stay good as long as the holder lives, even after the vector is
    // gone.
    std::vector<const matrix_meta *> op47() {
        std::vector<const matrix_meta *> v;
        for (const matrix_meta &m : f->meta)
            if (m.type == MATRIX_META_VANC && static_cast<uint8_t>(m.data[0]) == 0x43 &&
                m.data[1] == 0x02)
                v.push_back(&m);
        return v;
    }
};

TEST(Op47Queue, SevenPacketsGoOutOverTwoFramesInOrder) {
    auto q = std::make_unique<op47_queue>();
    std::vector<teletext_packet> pk;
    for (int k = 0; k < 7; ++k)
        pk.push_back(numbered_packet(k));
    ASSERT_TRUE(op47_queue_push_page(q.get(), pk.data(), 7));
    frame_holder a, b, c;
    // One emit takes at most five packets: the first frame gets 5, the second gets 2 and the third
    // finds the queue empty.
    op47_queue_emit(q.get(), a.get());
    op47_queue_emit(q.get(), b.get());
    op47_queue_emit(q.get(), c.get());
    ASSERT_EQ(a.op47().size(), 1u);
    ASSERT_EQ(b.op47().size(), 1u);
    EXPECT_TRUE(c.op47().empty()); // an empty queue writes no record
    auto *ra = reinterpret_cast<const op47_sdp *>(a.op47()[0]->data);
    auto *rb = reinterpret_cast<const op47_sdp *>(b.op47()[0]->data);
    // The size is one more than the length: 14 + 5 * 45 = 239 against 13 + 5 * 45 = 238.
    EXPECT_EQ(ra->size, 239);
    EXPECT_EQ(ra->length, 238);
    EXPECT_EQ(ra->line, 18);
    EXPECT_EQ(rb->size, 14 + 90);
    const uint8_t da[5] = {18, 19, 20, 21, 22}, db[5] = {18, 19, 0, 0, 0};
    EXPECT_EQ(memcmp(ra->descriptors, da, 5), 0);
    EXPECT_EQ(memcmp(rb->descriptors, db, 5), 0);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(memcmp(ra->rest + 45 * k, pk[k].data, 45), 0);
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(memcmp(rb->rest + 45 * k, pk[5 + k].data, 45), 0);
    // Sequence counter high byte first, one more per record.
    EXPECT_EQ(ra->rest[225 + 1] << 8 | ra->rest[225 + 2], 0);
    // With two packets the footer is at rest[90], so the counter bytes move to 91 and 92.
    EXPECT_EQ(rb->rest[90 + 1] << 8 | rb->rest[90 + 2], 1);
    // Bytes 6 .. 18 + 45 n sum to 0.
    unsigned sum = 0;
    auto *bytes = reinterpret_cast<const uint8_t *>(ra);
    for (int j = 6; j <= 18 + 225; ++j)
        sum += bytes[j];
    EXPECT_EQ(sum % 256, 0u);
}

TEST(Op47Queue, CounterWrapsAfter65535) {
    auto q = std::make_unique<op47_queue>();
    // Setting the counter directly saves emitting 65535 records before the wrap.
    q->counter = 65535;
    teletext_packet p = numbered_packet(0);
    frame_holder a, b;
    op47_queue_push_page(q.get(), &p, 1);
    op47_queue_emit(q.get(), a.get());
    op47_queue_push_page(q.get(), &p, 1);
    op47_queue_emit(q.get(), b.get());
    auto *ra = reinterpret_cast<const uint8_t *>(a.op47()[0]->data);
    auto *rb = reinterpret_cast<const uint8_t *>(b.op47()[0]->data);
    // In the stored bytes 15 come before the packet, 45 belong to it and the footer is byte 60,
    // which puts the counter at 61 and 62.
    EXPECT_EQ(ra[61] << 8 | ra[62], 65535);
    EXPECT_EQ(rb[61] << 8 | rb[62], 0);
}

TEST(Op47Queue, UpstreamRecordReplacedOtherVancKept) {
    auto q = std::make_unique<op47_queue>();
    frame_holder f;
    f->meta[0].type = MATRIX_META_VANC; // upstream OP-47
    f->meta[0].data[0] = 0x43;
    f->meta[0].data[1] = 0x02;
    f->meta[1].type = MATRIX_META_VANC; // CEA-708
    f->meta[1].data[0] = 0x61;
    f->meta[1].data[1] = 0x01;
    f->meta[2].type = MATRIX_META_TC;
    op47_queue_emit(q.get(), f.get()); // nothing queued: the record just goes
    EXPECT_TRUE(f.op47().empty());
    EXPECT_EQ(f->meta[1].type, MATRIX_META_VANC);
    EXPECT_EQ(f->meta[2].type, MATRIX_META_TC);

    // Only the type is set again; the DID and SDID written above are expected to be still in the
    // slot, so it counts as an upstream record once more.
    f->meta[0].type = MATRIX_META_VANC;
    teletext_packet p = numbered_packet(3);
    op47_queue_push_page(q.get(), &p, 1);
    op47_queue_emit(q.get(), f.get());
    ASSERT_EQ(f.op47().size(), 1u);
    EXPECT_EQ(f.op47()[0], &f->meta[0]); // the first free slot
    EXPECT_EQ(f->meta[1].type, MATRIX_META_VANC);
    EXPECT_EQ(static_cast<uint8_t>(f->meta[1].data[0]), 0x61);
}

TEST(Op47Queue, NoFreeSlotLosesTheRecordOnly) {
    auto q = std::make_unique<op47_queue>();
    frame_holder f;
    // Any type other than a free one keeps a slot occupied, so this leaves the emit nowhere to
    // write.
    for (matrix_meta &m : f->meta)
        m.type = MATRIX_META_ARRIVED;
    teletext_packet p = numbered_packet(3);
    op47_queue_push_page(q.get(), &p, 1);
    op47_queue_emit(q.get(), f.get());
    // The packets leave the queue even though no record was written; they are not kept for the
    // next frame.
    EXPECT_EQ(q->count, 0);
    for (matrix_meta &m : f->meta)
        EXPECT_EQ(m.type, MATRIX_META_ARRIVED);
}

TEST(Op47Queue, PageThatDoesNotFitIsDroppedWhole) {
    auto q = std::make_unique<op47_queue>();
    std::vector<teletext_packet> page(8);
    for (int k = 0; k < 8; ++k)
        page[k] = numbered_packet(k);
    // 16 pages of 8 packets fill the 128 places exactly, so after this even a single packet is
    // refused.
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(op47_queue_push_page(q.get(), page.data(), 8));
    EXPECT_EQ(q->count, 128);
    EXPECT_FALSE(op47_queue_push_page(q.get(), page.data(), 1));
    EXPECT_EQ(q->count, 128);
    frame_holder f;
    op47_queue_emit(q.get(), f.get()); // 123 left
    // 123 + 8 would be 131, so nothing of the page is queued, while 123 + 5 fills the queue to 128
    // again.
    EXPECT_FALSE(op47_queue_push_page(q.get(), page.data(), 8));
    EXPECT_TRUE(op47_queue_push_page(q.get(), page.data(), 5));
    EXPECT_EQ(q->count, 128);
    // One count for each refused push, whatever the page's size: the one of 1 packet and the one
    // of 8.
    EXPECT_EQ(q->pages_dropped, 2u);
    // The queued packets keep their order: 5, 6, 7, 0, 1, ... after the first 5.
    EXPECT_EQ(memcmp(q->packets[0].data, page[5].data, 45), 0);
    EXPECT_EQ(memcmp(q->packets[3].data, page[0].data, 45), 0);
    EXPECT_EQ(memcmp(q->packets[127].data, page[4].data, 45), 0);
}

} // namespace

namespace {

TEST(Op47Dump, PrintsTheFieldsOfOneRecord) {
    teletext_packet p;
    for (int j = 0; j < OP47_PACKET_LEN; ++j)
        p.data[j] = static_cast<uint8_t>(j);
    const teletext_packet *list[5] = {&p};
    const uint8_t lines[5] = {18, 19, 20, 21, 22};
    uint16_t w[OP47_MAX_WORDS];
    const int c = op47_sdp_build(w, 0x0102, lines, list);
    FILE *raw = tmpfile();
    ASSERT_NE(raw, nullptr);
    testing::internal::CaptureStderr();
    // The dump takes the words without the three preamble words, so 62 of the 65 are passed.
    op47_sdp_dump(c - 3, w + 3, raw); // from the DID on
    const std::string out = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this tests the prefix without
    // searching the whole output.
    EXPECT_EQ(out.rfind("    Data (with parities):\n        143 102 23A 151", 0), 0u) << out;
    // Each text is looked up on its own, so their order is not checked. The packet data heading
    // and its first bytes are one string, which ties the bytes to the line right after the
    // heading.
    for (const char *line : {"        DID: 43h (143h)\n", "        SDID: 02h (102h)\n",
                             "        DC: 3Ah (23Ah) (58)\n", "        IDENTIFIER: 51h (",
                             "        IDENTIFIER: 15h (", "        LENGTH: 3Ah (23Ah) (58)\n",
                             "        FORMAT CODE: 02h (", "        VBI Packet 1 Descriptor: 12h (",
                             "            LINE NUMBER: 18\n", "            FIELD No: 0\n",
                             "        VBI Packet 2 Descriptor: 00h (", "        VBI Packet 1 Data:\n"
                             "              00  01  02", "        FOOTER ID: 74h (", "        FSC: 01h (",
                             "        FSC: 02h (", "        SDP CHECKSUM: ", "    VANC CHECKSUM: 7Fh (",
                             "        vanc_cs="})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.substr(out.size() - 1), "\n");
    // The packet's 45 bytes also go raw to the file.
    EXPECT_EQ(ftell(raw), 45);
    fclose(raw);

    // The dump names the kind of data from DID and SDID: 61h with 01h is the caption data, and the
    // pair further down is one it does not know. Neither has packets to write, so no file is
    // passed.
    const uint16_t cea[4] = {0x161, 0x101, 0x200, 0x200};
    testing::internal::CaptureStderr();
    op47_sdp_dump(4, cea, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("    [EIA 708D Data mapping into VANC space]"),
              std::string::npos);
    const uint16_t other[2] = {0x141, 0x105};
    testing::internal::CaptureStderr();
    op47_sdp_dump(2, other, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("    [UNKNOWN VANC]"), std::string::npos);
}

} // namespace
