/*
 * Finds message ends, converts text arguments to and from their escaped form, and makes peer bytes
 * printable for the log. The functions keep no state; the two converters share one rule for the
 * source length and write into a buffer of the caller, cutting the result when it is full.
 */
#include "client/oxtel/oxtel_text.h"

#include <cstring>

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

// The backslash is in the set because it starts an escape; left bare, a literal "\3A" in a text
// would come back as a colon.
bool needs_escape(unsigned char c) {
    return c == ':' || c == ';' || c == '\\' || c == '|';
}

// The character an escape stands for, or 0 when d1 d2 is none of the four.
char escaped_char(char d1, char d2) {
    // Lower-case digits are accepted too, so "\3a" and "\3A" both decode to a colon.
    const char up = (d2 >= 'a' && d2 <= 'f') ? static_cast<char>(d2 - 'a' + 'A') : d2;
    if (d1 == '3' && up == 'A')
        return ':';
    if (d1 == '3' && up == 'B')
        return ';';
    if (d1 == '5' && up == 'C')
        return '\\';
    if (d1 == '7' && up == 'C')
        return '|';
    return 0;
}

size_t source_length(const char *src, int src_len) {
    // Null or a negative length counts as empty text. Length 0 means "measure it", so an empty
    // source must still have its NUL.
    if (src == nullptr || src_len < 0)
        return 0;
    return src_len == 0 ? strlen(src) : static_cast<size_t>(src_len);
}

} // namespace

int oxtel_find_terminator(const char *text, int len) {
    if (text == nullptr || len <= 0)
        return -2;
    // The index is also the length of the command before the terminator: "Y61:" with len 4 gives
    // 3.
    const void *p = memchr(text, ':', static_cast<size_t>(len));
    return p ? static_cast<int>(static_cast<const char *>(p) - text) : -2;
}

int oxtel_text_escape(char *dst, int dst_size, const char *src, int src_len) {
    if (dst == nullptr || dst_size <= 0)
        return 0;
    const size_t n = source_length(src, src_len);
    const size_t cap = static_cast<size_t>(dst_size);
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        const size_t need = needs_escape(c) ? 3 : 1;
        // An escape is written whole or not at all, with one byte kept for the NUL: a colon needs
        // dst_size 4, and with 3 the result is empty.
        if (out + need + 1 > cap)
            break;
        if (need == 3) {
            dst[out++] = '\\';
            dst[out++] = kHexUpper[c >> 4];
            dst[out++] = kHexUpper[c & 0x0F];
        } else {
            dst[out++] = static_cast<char>(c);
        }
    }
    dst[out] = '\0';
    return static_cast<int>(out);
}

int oxtel_text_unescape(char *dst, int dst_size, const char *src, int src_len) {
    if (dst == nullptr || dst_size <= 0)
        return 0;
    const size_t n = source_length(src, src_len);
    const size_t cap = static_cast<size_t>(dst_size) - 1;
    size_t out = 0;
    size_t i = 0;
    while (i < n && out < cap) {
        char c = src[i];
        // All three bytes must lie inside the source. A backslash cut short at the end, or one
        // that starts no known escape such as "\41", is copied as it stands.
        if (c == '\\' && i + 2 < n) {
            const char e = escaped_char(src[i + 1], src[i + 2]);
            if (e != 0) {
                dst[out++] = e;
                i += 3;
                continue;
            }
        }
        dst[out++] = c;
        ++i;
    }
    dst[out] = '\0';
    return static_cast<int>(out);
}

std::string oxtel_log_text(const char *text, int len) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len > 0 ? size_t(len) : 0);
    for (int i = 0; i < len; i++) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and index outside the
        // digit table. A newline comes out as "\x0A".
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(char(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}
