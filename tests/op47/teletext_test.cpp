// Teletext codings and pages, with libzvbi as the decoder.
#include <gtest/gtest.h>
#include <libzvbi.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/op47/teletext.h"
#include "matrix/client/matrix_segment.h"
#include "tests/support/zvbi/zvbi_oracle.h"

namespace {

using vorlix_test::zvbi_oracle;

TEST(TeletextCoding, HammingAndParityAgreeWithLibzvbi) {
    // The input is four bits wide, so 16 values cover the whole code. The same holds for the 128
    // characters and the 2^18 triplets below.
    for (unsigned n = 0; n < 16; ++n)
        EXPECT_EQ(teletext_hamming_8_4(static_cast<uint8_t>(n)), vbi_ham8(n)) << n;
    EXPECT_EQ(teletext_hamming_8_4(0), 0x15);
    for (unsigned c = 0; c < 128; ++c)
        EXPECT_EQ(teletext_odd_parity(static_cast<uint8_t>(c)), vbi_par8(c)) << c;
    for (unsigned v = 0; v < (1u << 18); ++v) {
        uint8_t ours[3], theirs[3];
        teletext_hamming_24_18(v, ours);
        vbi_ham24p(theirs, v);
        // Asserted rather than expected, so that a broken coder stops at the first wrong value
        // instead of reporting up to 262144 of them.
        ASSERT_EQ(memcmp(ours, theirs, 3), 0) << v;
    }
}

// The line count is the vector's size, but at most five texts are copied, and snprintf cuts each
// one to its field with a closing NUL.
subtitle_item item_of(std::vector<std::string> lines) {
    subtitle_item it{};
    it.lines = static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size() && i < 5; ++i)
        snprintf(it.text[i], sizeof it.text[i], "%s", lines[i].c_str());
    return it;
}

std::vector<teletext_packet> compose(int page, const subtitle_item &it) {
    // The composer writes into a buffer of the largest page and returns how many packets it used;
    // the vector is then cut to that number, so size() and back() refer to real packets.
    std::vector<teletext_packet> p(TELETEXT_PAGE_MAX_PACKETS);
    p.resize(static_cast<size_t>(teletext_compose_page(page, &it, p.data())));
    return p;
}

// Negative when the byte has an error that cannot be corrected, which is why some tests only check
// for 0 or more.
int unham(uint8_t b) {
    return vbi_unham8(b);
}

// The page through the real queue and record, decoded by libzvbi.
std::optional<vorlix_test::vt_page> on_air(int page, const subtitle_item &it, int pgno_hex) {
    auto q = std::make_unique<op47_queue>();
    enqueue_subtitle_item(q.get(), page, &it);
    zvbi_oracle dec;
    auto f = std::make_unique<matrix_frame>();
    // The same frame serves every pass, and each emit replaces the record of the pass before, so a
    // record has to be fed to the decoder before the next emit. The loop ends because each emit
    // takes packets off the queue.
    while (q->count > 0) {
        op47_queue_emit(q.get(), f.get());
        for (const matrix_meta &m : f->meta)
            if (m.type == MATRIX_META_VANC)
                dec.feed_sdp(reinterpret_cast<const uint8_t *>(m.data), MATRIX_META_DATA_LEN);
    }
    return dec.fetch(pgno_hex);
}

// A text with the set number it should select, the designation code of that set, and whether the
// page needs an X/28/0 packet to announce it.
struct charset_case {
    const char *text;
    int32_t set;
    uint8_t designation;
    bool x28;
};

TEST(TeletextPage, CharacterSetChoice) {
    const charset_case cases[] = {
        {"Hello World 123", 0, 0x00, false},
        {"Grüße", 4, 0x01, false},
        {"ął", 8, 0x08, true},
        {"Россия", 0x200, 0x24, true},
        {"Сава", 0x100, 0x20, true}, // every option codes it: option 1
    };
    for (const charset_case &c : cases) {
        SCOPED_TRACE(c.text);
        auto p = compose(888, item_of({c.text}));
        uint16_t u[80];
        int l = text_to_ucs2(c.text, strlen(c.text), u, sizeof u) / 2;
        // The length comes back in bytes, hence the division by 2. The first unit is the byte
        // order mark, which is skipped so that it has no part in the choice of set.
        EXPECT_EQ(teletext_charset_lookup2(u + 1, static_cast<size_t>(l - 1)), c.set);
        EXPECT_EQ(teletext_charset_designation(c.set)->code, c.designation);
        // Header, X/28/0 when due, one row, the terminating header.
        ASSERT_EQ(p.size(), c.x28 ? 4u : 3u);
        const int d = c.designation;
        // The header carries only the low three bits of the designation, highest bit first: 0x01
        // sets C14 alone and 0x24 sets C12 alone.
        const int bits = unham(p[0].data[12]);
        EXPECT_EQ(bits >> 1 & 1, d >> 2 & 1); // C12
        EXPECT_EQ(bits >> 2 & 1, d >> 1 & 1); // C13
        EXPECT_EQ(bits >> 3 & 1, d & 1);      // C14
        if (c.x28) {
            // The two address bytes decode to the magazine in the low 3 bits and the packet number
            // in the 5 above.
            EXPECT_EQ(vbi_unham16p(&p[1].data[3]) >> 3, 28);
            // The full designation sits from bit 7 of the first triplet, so 0x08 reads as 0x400.
            EXPECT_EQ(vbi_unham24p(&p[1].data[6]), d << 7);
        }
    }
}

TEST(TeletextPage, CodesAsBytes) {
    // German ü and ß, English # and £; English 0x5B and 0x7C differ from
    // libzvbi's tables, so they are checked as bytes.
    struct {
        const char *text;
        std::vector<uint8_t> codes;
    } cases[] = {
        {"Grüße", {'G', 'r', 0x7D, 0x7E, 'e'}},
        {"a#£", {'a', 0x5F, 0x23}},
        {"«¦", {0x5B, 0x7C}},
        {"Żx", {0x5B, 'x'}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto p = compose(888, item_of({c.text}));
        // Counted from the end, because an X/28/0 packet may or may not stand between the header
        // and the row.
        const teletext_packet &row = p[p.size() - 2];
        // Text starts at byte 9: 5 bytes of prefix and address, then 4 control codes.
        for (size_t i = 0; i < c.codes.size(); ++i)
            EXPECT_EQ(row.data[9 + i], teletext_odd_parity(c.codes[i])) << i;
    }
}

TEST(TeletextPage, DecodedByLibzvbi) {
    struct {
        int page, pgno;
        std::vector<std::string> lines;
    } cases[] = {
        {888, 0x888, {"Grüße"}},
        {801, 0x801, {"Łódź ąę"}},
        {100, 0x100, {"Россия"}},
        {888, 0x888, {"# £ 123"}},
        {150, 0x150, {"one", "two", "three", "four", "five"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.lines[0]);
        auto pg = on_air(c.page, item_of(c.lines), c.pgno);
        ASSERT_TRUE(pg.has_value());
        const int n = static_cast<int>(c.lines.size());
        int first = 19;
        // Lines take every second row and must end by row 23. Five lines from 19 would reach 27,
        // so they start at 23 - 8 = 15; three lines end at 23 and stay at 19.
        if (first + 2 * (n - 1) > 23)
            first = 23 - 2 * (n - 1);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(pg->row_utf8(first + 2 * i, 4), c.lines[i]) << i;
    }
}

TEST(TeletextPage, MagazineAndPageNumbers) {
    auto p100 = compose(100, item_of({"x"}));
    // The low three bits are the magazine, with 8 sent as 0. Byte 5 holds the units of the page
    // number and byte 6 the tens.
    EXPECT_EQ(unham(p100[0].data[3]) & 7, 1);
    EXPECT_EQ(unham(p100[0].data[5]), 0);
    EXPECT_EQ(unham(p100[0].data[6]), 0);
    auto p801 = compose(801, item_of({"x"}));
    EXPECT_EQ(unham(p801[0].data[3]) & 7, 0);
    EXPECT_EQ(unham(p801[0].data[5]), 1);
    EXPECT_EQ(unham(p801[0].data[6]), 0);
    // Terminating header: page 0xFF of the magazine, C4 clear.
    const teletext_packet &end = p801.back();
    EXPECT_EQ(unham(end.data[5]), 15);
    EXPECT_EQ(unham(end.data[6]), 15);
    EXPECT_EQ(unham(end.data[8]) >> 3, 0);
    EXPECT_EQ(unham(p801[0].data[8]) >> 3, 1); // erase page on the subtitle's header
}

TEST(TeletextPage, AnyPageTextGivesWellFormedPackets) {
    // Numbers outside the valid pages, with both ends of int, must still give address and header
    // bytes that decode.
    for (int page : {-1, -888, 900, 999, 12345, INT_MIN, INT_MAX, 0}) {
        SCOPED_TRACE(page);
        for (const teletext_packet &pk : compose(page, item_of({"a", "b"})))
            for (int j = 3; j < 5; ++j)
                ASSERT_GE(unham(pk.data[j]), 0);
        auto hdr = compose(page, item_of({}));
        for (int j = 3; j <= 12; ++j)
            ASSERT_GE(unham(hdr[0].data[j]), 0) << j;
    }
    // Unknown set numbers never index a table.
    EXPECT_EQ(teletext_charset_code(14, 'a'), -22);
    EXPECT_EQ(teletext_charset_code(0x700, 'a'), -22);
    // Set 0x500 is answered differently from the two refused above: a letter gives -2, while the
    // control code 0x0D comes back unchanged.
    EXPECT_EQ(teletext_charset_code(0x500, 'a'), -2);
    EXPECT_EQ(teletext_charset_code(0x500, 0x0D), 0x0D);
}

TEST(TeletextPage, RowLayout) {
    auto p = compose(888, item_of({"<i>Hello</i>"}));
    const uint8_t *row = p[1].data + 5;
    // The italic tags leave no trace in the row: four control codes, the five letters, two closing
    // codes, then spaces up to column 40.
    const uint8_t head[] = {0x0D, 0x07, 0x0B, 0x0B, 'H', 'e', 'l', 'l', 'o', 0x0A, 0x0A};
    for (size_t i = 0; i < sizeof head; ++i)
        EXPECT_EQ(row[i], teletext_odd_parity(head[i])) << i;
    for (int i = 11; i < 40; ++i)
        EXPECT_EQ(row[i], teletext_odd_parity(0x20)) << i;

    // 4 control codes and 36 characters fill all 40 columns, leaving no room for closing codes.
    // The Z marks the last column, byte 5 + 39 = 44.
    std::string line36(36, 'x');
    line36[35] = 'Z';
    auto q = compose(888, item_of({line36}));
    EXPECT_EQ(q[1].data[44], teletext_odd_parity('Z'));

    // An item without lines: header and terminating header, nothing else.
    EXPECT_EQ(compose(888, item_of({})).size(), 2u);
}

TEST(TeletextPage, FiveLinesStayOnDisplayRows) {
    if (getenv("VERTICAL_POSITION"))
        GTEST_SKIP() << "default position only";
    auto p = compose(888, item_of({"1", "2", "3", "4", "5"}));
    // Header, five rows and the terminating header; plain digits need no X/28/0.
    ASSERT_EQ(p.size(), 7u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(vbi_unham16p(&p[1 + i].data[3]) >> 3, 15 + 2 * i);
}

TEST(VerticalPosition, RowsFollowTheEnvironment) {
    const char *v = getenv("VERTICAL_POSITION");
    if (!v)
        GTEST_SKIP() << "run with VERTICAL_POSITION";
    // Zero, a negative number or text that is no number all start at row 1, since row 0 is the
    // page header.
    const int first = std::max(atoi(v), 1);
    auto p = compose(888, item_of({"a", "b", "c"}));
    ASSERT_EQ(p.size(), 5u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(vbi_unham16p(&p[1 + i].data[3]) >> 3, first + 2 * i);
}

TEST(TextToUcs2, BomAndLimits) {
    uint16_t u[80];
    // An empty text gives no byte order mark either. Otherwise the mark counts in the result: "aé"
    // gives 3 units, 6 bytes.
    EXPECT_EQ(text_to_ucs2("", 0, u, sizeof u), 0);
    ASSERT_EQ(text_to_ucs2("aé", 3, u, sizeof u), 6);
    EXPECT_EQ(u[0], 0xFEFF);
    EXPECT_EQ(u[1], 'a');
    EXPECT_EQ(u[2], 0xE9);
    // Stops at a character beyond 16 bits and at bad UTF-8.
    EXPECT_EQ(text_to_ucs2("ab\xF0\x9F\x98\x80" "c", 7, u, sizeof u), 6);
    EXPECT_EQ(text_to_ucs2("a\xFF" "b", 3, u, sizeof u), 4);
    std::string longer(200, 'x');
    // The limit is in bytes and includes the mark, so 160 leaves room for 79 characters.
    EXPECT_EQ(text_to_ucs2(longer.c_str(), longer.size(), u, 160), 160);
    // é takes two bytes, so a limit of 2 would cut it in half and the prefix ends before it.
    EXPECT_EQ(utf8_prefix_len("aé", 3, 2), 1u);
    EXPECT_EQ(utf8_prefix_len("aé", 3, 3), 3u);
}

} // namespace
