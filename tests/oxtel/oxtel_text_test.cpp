/*
 * Checks how command texts are split at ':' and how the bytes ':', ';', '\' and '|' are escaped
 * and restored. Two wrappers run the C functions on a buffer of a chosen size, check the closing
 * NUL and return the result as a string, so the tables can compare whole values. Tests that need a
 * zero-sized destination, an exact source length or a source read up to its NUL call the functions
 * directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/oxtel/oxtel_text.h"

namespace {

std::string escape(const std::string &s, int dst_size = 8192) {
    // The '#' fill makes the NUL check below meaningful: a zero found there was written by the
    // call.
    std::string out(static_cast<size_t>(dst_size > 0 ? dst_size : 1), '#');
    const int n = oxtel_text_escape(out.data(), dst_size, s.data(), static_cast<int>(s.size()));
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return out.substr(0, static_cast<size_t>(n));
}

std::string unescape(const std::string &s, int dst_size = 8192) {
    std::string out(static_cast<size_t>(dst_size > 0 ? dst_size : 1), '#');
    const int n = oxtel_text_unescape(out.data(), dst_size, s.data(), static_cast<int>(s.size()));
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return out.substr(0, static_cast<size_t>(n));
}

TEST(OxtelText, FindTerminator) {
    EXPECT_EQ(oxtel_find_terminator("S01:S11:", 8), 3);
    EXPECT_EQ(oxtel_find_terminator(":", 1), 0);
    // No terminator within the length gives -2, as do an empty text and a null pointer; 0 is a
    // real position.
    EXPECT_EQ(oxtel_find_terminator("S01", 3), -2);
    EXPECT_EQ(oxtel_find_terminator("S01:", 3), -2) << "only the first len bytes count";
    EXPECT_EQ(oxtel_find_terminator("", 0), -2);
    EXPECT_EQ(oxtel_find_terminator(nullptr, 4), -2);
}

TEST(OxtelText, EscapeTable) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a:b;c\\d|e", "a\\3Ab\\3Bc\\5Cd\\7Ce"},
        {"plain text 123", "plain text 123"},
        {":", "\\3A"},
        {"\\3A", "\\5C3A"},
        {std::string("x\0y", 3), std::string("x\0y", 3)},
        {"\xff\x80", "\xff\x80"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escape(c.in), c.out) << c.in;
    // Nine bytes, four of them escaped from one byte to three: 9 + 4 * 2 = 17.
    EXPECT_EQ(escape("a:b;c\\d|e").size(), 17u);
}

TEST(OxtelText, EscapeUpToNulWhenLengthIsZero) {
    char dst[32];
    // A length of 0 means "up to the NUL" here, not "empty". The result 5 leaves out the closing
    // NUL.
    EXPECT_EQ(oxtel_text_escape(dst, sizeof dst, "a:b", 0), 5);
    EXPECT_STREQ(dst, "a\\3Ab");
}

TEST(OxtelText, EscapeStopsBeforeAnEncodingThatDoesNotFit) {
    // Room for 4 bytes and the NUL: "ab" fits, the 3-byte escape of ':' no longer.
    EXPECT_EQ(escape("ab:cd", 5), "ab");
    // "ab" and the escape take 5 bytes, so size 6 just holds them with the NUL.
    EXPECT_EQ(escape("ab:cd", 6), "ab\\3A");
    EXPECT_EQ(escape("abc", 1), "");
    char one = 'x';
    EXPECT_EQ(oxtel_text_escape(&one, 0, "abc", 3), 0);
    EXPECT_EQ(one, 'x') << "a zero-sized destination is not touched";
}

TEST(OxtelText, UnescapeTable) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a\\3Ab\\3Bc\\5Cd\\7Ce", "a:b;c\\d|e"},
        {"a\\3ab\\3bc\\5cd\\7ce", "a:b;c\\d|e"},
        {"\\41", "\\41"},
        {"\\3C\\5A\\7A\\3", "\\3C\\5A\\7A\\3"},
        {"\\", "\\"},
        {"\\3", "\\3"},
        {"\\\\3A", "\\:"},
        {"x\\3Ay", "x:y"},
        {"", ""},
    };
    // Only the four codes 3A, 3B, 5C and 7C are decoded, with hex digits in either case; other
    // sequences stay as they are. In the row with two backslashes the first starts no code and is
    // kept, then the second begins \3A.
    for (const auto &c : cases)
        EXPECT_EQ(unescape(c.in), c.out) << c.in;
}

TEST(OxtelText, UnescapeNeverReadsPastItsInput) {
    // The escape's digits lie beyond src_len: the backslash is an ordinary byte.
    const char text[] = "ab\\3A";
    char dst[16];
    EXPECT_EQ(oxtel_text_unescape(dst, sizeof dst, text, 3), 3);
    EXPECT_STREQ(dst, "ab\\");
    EXPECT_EQ(oxtel_text_unescape(dst, sizeof dst, text, 4), 4);
    EXPECT_STREQ(dst, "ab\\3");
}

TEST(OxtelText, UnescapeBoundedByDestination) {
    EXPECT_EQ(unescape("abcdef", 4), "abc");
    // The bound counts decoded bytes: nine source bytes become three, of which two fit beside the
    // NUL.
    EXPECT_EQ(unescape("\\3A\\3A\\3A", 3), "::");
    char one = 'x';
    EXPECT_EQ(oxtel_text_unescape(&one, 0, "abc", 3), 0);
    EXPECT_EQ(one, 'x');
}

TEST(OxtelText, RoundTripEveryByte) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    const std::string enc = escape(all);
    EXPECT_EQ(enc.find(':'), std::string::npos);
    EXPECT_EQ(enc.find(';'), std::string::npos);
    EXPECT_EQ(enc.find('|'), std::string::npos);
    // Each of the four escaped bytes grows by two, so 256 becomes 264.
    EXPECT_EQ(enc.size(), 256u + 4 * 2);
    EXPECT_EQ(unescape(enc), all);
}

} // namespace
