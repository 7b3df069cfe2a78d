// EBU STL (Tech 3264) reader: the GSI block, TNB TTI blocks, the character
// code tables converted with iconv.
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/runtime/logger.h"
#include "common/runtime/signals.h"
#include "subtitles.h"

namespace {

// Reads an EBU STL file into memory and turns its text blocks into subtitle items. stl_file_load
// accepts a file only if its size fits the block count in its header, and returns a buffer that
// starts with a four-byte length followed by the file's bytes. The field functions cut single
// fields out of that buffer using the offsets and sizes in kGsi and kTti.
// subtitles_decoder_stl_text ties this together: it chooses the character conversion from the
// header, then hands the times and text of one block after another to stl_text_to_item.
struct stl_field {
    int offset;
    int size;
    const char *name;
    const char *code;
};

// Indexed by field number, so the order must agree with the GSI_ constants and the limit of 29 in
// the accessors. Offsets count from the start of the file; bytes 373 to 447 belong to no entry.
const stl_field kGsi[30] = {
    {0, 3, "Code Page Number", "CPN"},
    {3, 8, "Disk Format Code", "DFC"},
    {11, 1, "Display Standard Code", "DSC"},
    {12, 2, "Character Code Table number", "CCT"},
    {14, 2, "Language Code", "LC"},
    {16, 32, "Original Programme Title", "OPT"},
    {48, 32, "Original Episode Title", "OET"},
    {80, 32, "Translated Programme Title", "TPT"},
    {112, 32, "Translated Episode Title", "TET"},
    {144, 32, "Translator's Name", "TN"},
    {176, 32, "Translator's Contact Details", "TCD"},
    {208, 16, "Subtitle List Reference Code", "SLR"},
    {224, 6, "Creation Date", "CD"},
    {230, 6, "Revision Date", "RD"},
    {236, 2, "Revision number", "RN"},
    {238, 5, "Total Number of Text and Timing Information (TTI) blocks", "TNB"},
    {243, 5, "Total Number of Subtitles", "TNS"},
    {248, 3, "Total Number of Subtitle Groups", "TNG"},
    {251, 2, "Maximum Number of Displayable Characters in any text row", "MNC"},
    {253, 2, "Maximum Number of Displayable Rows", "MNR"},
    {255, 1, "Time Code: Status", "TCS"},
    {256, 8, "Time Code: Start-of-Programme", "TCP"},
    {264, 8, "Time Code: First In-Cue", "TCF"},
    {272, 1, "Total Number of Disks", "TND"},
    {273, 1, "Disk Sequence Number", "DSN"},
    {274, 3, "Country of Origin", "CO"},
    {277, 32, "Publisher", "PUB"},
    {309, 32, "Editor's Name", "EN"},
    {341, 32, "Editor's Contact Details", "ECD"},
    {448, 576, "User-Defined Area", "UDA"},
};

// Offsets count from the start of a block, and the ten fields fill its 128 bytes without a gap.
// The TTI_ constants are positions in this table.
const stl_field kTti[10] = {
    {0, 1, "Subtitle Group Number", "SGN"},
    {1, 2, "Subtitle Number", "SN"},
    {3, 1, "Extension Block Number", "EBN"},
    {4, 1, "Cumulative Status", "CS"},
    {5, 4, "Time Code In", "TCI"},
    {9, 4, "Time Code Out", "TCO"},
    {13, 1, "Vertical Position", "VP"},
    {14, 1, "Justification Code", "JC"},
    {15, 1, "Comment Flag", "CF"},
    {16, 112, "Text Field", "TF"},
};

enum { GSI_CPN = 0, GSI_DFC = 1, GSI_CCT = 3, GSI_TNB = 15, GSI_TCP = 21, GSI_TCF = 22,
       GSI_CO = 25 };
enum { TTI_TCI = 4, TTI_TCO = 5, TTI_TF = 9 };

// The header is as long as eight text blocks, 8 * 128 = 1024, which is where the + 8 in the size
// sums comes from.
constexpr int kGsiSize = 1024;
constexpr int kTtiSize = 128;
// TNB has five digits.
constexpr off_t kMaxFile = static_cast<off_t>(99999 + 8) * kTtiSize;

int32_t file_size(const void *buffer) {
    int32_t size;
    memcpy(&size, buffer, sizeof size);
    return size;
}
const uint8_t *file_bytes(const void *buffer) {
    return static_cast<const uint8_t *>(buffer) + sizeof(int32_t);
}

// The field has no terminator in the file, so its five digits are copied into a zeroed array
// first: "00012" gives 12, and blanks give 0.
int tnb_of(const uint8_t *gsi) {
    char text[6] = {};
    memcpy(text, gsi + kGsi[GSI_TNB].offset, 5);
    return atoi(text);
}

// For other numbers the null result makes the caller keep the text bytes unconverted.
const char *code_page(int cct) {
    switch (cct) {
    case 0: return "ISO_6937:1992";
    case 1: return "ISO_8859-5:1988";
    case 2: return "ISO_8859-6:1987";
    case 3: return "ISO_8859-7:1987";
    case 4: return "ISO_8859-8:1988";
    default: return nullptr;
    }
}

} // namespace

// On success the caller owns *buffer and releases it with free. On failure the result is a
// negative error number and *buffer stays null.
int stl_file_load(const char *path, void **buffer) {
    *buffer = nullptr;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the check for a regular
    // file can only follow once the file is open.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // errno is saved first because close may change it.
        int r = -errno;
        ::close(fd);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return -21;
    }
    // The upper limit, about 12.8 million bytes, also keeps the size within the 32-bit length
    // stored in front of the data.
    if (st.st_size < kGsiSize || st.st_size > kMaxFile) {
        ::close(fd);
        return -22;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    auto *buf = static_cast<uint8_t *>(malloc(sizeof(int32_t) + size));
    if (!buf) {
        ::close(fd);
        return -12;
    }
    size_t done = 0;
    // read may deliver less than asked for, so it is repeated until all bytes are in. An error or
    // an early end leaves done short of size, which the check below rejects.
    while (done < size) {
        ssize_t n = ::read(fd, buf + sizeof(int32_t) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    const int32_t got = static_cast<int32_t>(done);
    memcpy(buf, &got, sizeof got);
    const int tnb = done >= kGsiSize ? tnb_of(buf + sizeof(int32_t)) : -1;
    // With a block count of 10 the file must have exactly (10 + 8) * 128 = 2304 bytes. The block
    // loop of the decoder relies on this match.
    if (done != size || tnb < 0 || static_cast<int64_t>(tnb + 8) * kTtiSize != got) {
        free(buf);
        return -22;
    }
    *buffer = buf;
    return 0;
}

// out needs room for the field and a terminating zero. The value is copied as it stands, padding
// included.
const char *stl_gsi_field(const void *buffer, int field, char *out) {
    if (field < 0 || field > 29)
        return nullptr;
    const stl_field &f = kGsi[field];
    memcpy(out, file_bytes(buffer) + f.offset, static_cast<size_t>(f.size));
    out[f.size] = 0;
    return out;
}

// Returns the number of bytes copied, or a negative value for an unknown field or a block outside
// the file. Times and text are binary and may contain zero bytes, so callers must use this size
// and not strlen.
int stl_tti_field(const void *buffer, int block, int field, char *out) {
    if (field < 0 || field > 9)
        return -22;
    const int64_t start = kGsiSize + static_cast<int64_t>(block) * kTtiSize;
    if (block < 0 || start + kTtiSize > file_size(buffer))
        return -34;
    const stl_field &f = kTti[field];
    memcpy(out, file_bytes(buffer) + start + f.offset, static_cast<size_t>(f.size));
    out[f.size] = 0;
    return f.size;
}

const char *stl_gsi_field_name(int field) {
    return field >= 0 && field <= 29 ? kGsi[field].name : nullptr;
}
const char *stl_gsi_field_code(int field) {
    return field >= 0 && field <= 29 ? kGsi[field].code : nullptr;
}
const char *stl_tti_field_name(int field) {
    return field >= 0 && field <= 9 ? kTti[field].name : nullptr;
}
const char *stl_tti_field_code(int field) {
    return field >= 0 && field <= 9 ? kTti[field].code : nullptr;
}

// Works in three steps: control bytes are replaced by tags or a row mark, the result is converted
// to UTF-8, and the converted text is split into rows.
void stl_text_to_item(const uint8_t *tf, size_t size, void *cdp, double in, double out,
                      subtitle_table *table) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // Style codes become tags and 0x8A becomes "~", the mark at which the rows are split
        // below. Bytes that match no branch, such as those under 0x20, are dropped.
        const uint8_t b = tf[i];
        if ((b >= 0x20 && b <= 0x7F) || b >= 0xA1)
            text += static_cast<char>(b);
        else if (b == 0x80)
            text += "<i>";
        else if (b == 0x81)
            text += "</i>";
        else if (b == 0x82)
            text += "<u>";
        else if (b == 0x83)
            text += "</u>";
        else if (b == 0x84)
            text += "<b>";
        else if (b == 0x85)
            text += "</b>";
        else if (b == 0x8A)
            text += "~";
    }
    if (text.size() > 4095)
        text.resize(4095);

    char converted[4096];
    size_t len;
    auto cd = static_cast<iconv_t>(cdp);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        // The descriptor is shared by all blocks; this call puts it back into its initial state,
        // so nothing carries over from the block before.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char *src = text.data();
        size_t src_left = text.size();
        char *dst = converted;
        size_t dst_left = sizeof converted - 1;
        // Text after the first byte the code page cannot convert is lost.
        iconv(cd, &src, &src_left, &dst, &dst_left);
        // The length follows from the space left over; converted is not terminated, so the code
        // below works with len.
        len = sizeof converted - 1 - dst_left;
    } else {
        len = text.size();
        memcpy(converted, text.data(), len);
    }
    // A block without any usable text adds no item.
    if (len == 0)
        return;
    subtitle_item *item = subtitle_table_append(table);
    if (!item)
        return;
    item->in = in;
    item->out = out;
    size_t pos = 0;
    // "Hello ~~ you" gives the rows "Hello" and "you": blanks are trimmed at both ends, and the
    // empty piece between the marks takes up no row.
    while (pos <= len && item->lines < SUBTITLE_LINES) {
        const char *tilde = static_cast<const char *>(memchr(converted + pos, '~', len - pos));
        size_t end = tilde ? static_cast<size_t>(tilde - converted) : len;
        size_t a = pos, b = end;
        while (a < b && converted[a] == ' ')
            ++a;
        while (b > a && converted[b - 1] == ' ')
            --b;
        if (b > a) {
            size_t n = utf8_prefix_len(converted + a, b - a, SUBTITLE_LINE_LEN - 2);
            memcpy(item->text[item->lines], converted + a, n);
            item->text[item->lines][n] = 0;
            ++item->lines;
        }
        if (!tilde)
            break;
        pos = end + 1;
    }
}

// Returns 1 if the file cannot be loaded and otherwise 0, also after a cancel or when no block
// gave an item.
int subtitles_decoder_stl_text(const char *path, subtitle_table *table, subtitle_cancel cancel) {
    static const char *const kFn = "subtitles_decoder_stl_text";
    void *buffer = nullptr;
    if (int r = stl_file_load(path, &buffer); r != 0) {
        logger_printf(LOGGER_ERROR, "%s: Failed to load STL file [%s], error=%d [%s]", kFn, path, r,
                      strerror(-r));
        return 1;
    }
    // Large enough for the longest header field, 576 bytes plus the terminator.
    char field[580];
    for (int f : {GSI_CPN, GSI_CCT, GSI_DFC, GSI_TNB, GSI_CO, GSI_TCP, GSI_TCF})
        logger_printf(LOGGER_INFO, "%s: [%s]=>[%s]", kFn, stl_gsi_field_name(f),
                      stl_gsi_field(buffer, f, field));

    int start = 0;
    // If the variable is set, whatever its value, the programme start is subtracted from each cue.
    // A start of "10000000" is 900000 frames, so a cue at 10:00:05:00 lands at 125 frames, or 5 s.
    if (getenv("STL_ZERO_BASED_TIMECODE")) {
        const char *tcp = stl_gsi_field(buffer, GSI_TCP, field);
        int d[8];
        for (int i = 0; i < 8; ++i)
            d[i] = tcp[i] - '0';
        start = (((d[0] * 10 + d[1]) * 3600 + (d[2] * 10 + d[3]) * 60 + (d[4] * 10 + d[5])) * 25 +
                 (d[6] * 10 + d[7]));
        logger_printf(LOGGER_INFO, "%s: STL_GSI_TCP=[%s], start_timecode=%d", kFn, tcp, start);
    }

    const int cct = atoi(stl_gsi_field(buffer, GSI_CCT, field));
    const char *from = code_page(cct);
    logger_printf(LOGGER_INFO, "%s: cct=%d, fromcode=[%s]", kFn, cct, from ? from : "");
    // This value stands for no conversion, both for an unlisted code table and after a failed
    // iconv_open; stl_text_to_item then copies the bytes unchanged.
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    if (from) {
        cd = iconv_open("utf-8", from);
        if (cd == reinterpret_cast<iconv_t>(-1))
            logger_printf(LOGGER_ERROR, "%s: iconv_open(%s) failed: %s", kFn, from,
                          strerror(errno));
    }

    const int tnb = tnb_of(file_bytes(buffer));
    for (int b = 0; b < tnb; ++b) {
        if (cancel && stop_count(cancel) != 0)
            break;
        uint8_t tci[5], tco[5], tf[113];
        stl_tti_field(buffer, b, TTI_TCI, reinterpret_cast<char *>(tci));
        stl_tti_field(buffer, b, TTI_TCO, reinterpret_cast<char *>(tco));
        // The load has matched the block count to the file size, so for each b below tnb this is
        // 112 and not an error code.
        const int size = stl_tti_field(buffer, b, TTI_TF, reinterpret_cast<char *>(tf));
        // Unlike the header's digits, block times are four binary bytes for hours, minutes,
        // seconds and frames at 25 per second: 1, 2, 3, 4 gives 3723 * 25 + 4 = 93079 frames, or
        // 3723.16 s.
        const int tin = ((tci[0] * 60 + tci[1]) * 60 + tci[2]) * 25 + tci[3] - start;
        const int tout = ((tco[0] * 60 + tco[1]) * 60 + tco[2]) * 25 + tco[3] - start;
        stl_text_to_item(tf, static_cast<size_t>(size), cd, tin * 0.04, tout * 0.04, table);
    }
    free(buffer);
    if (cd != reinterpret_cast<iconv_t>(-1))
        iconv_close(cd);
    return 0;
}
