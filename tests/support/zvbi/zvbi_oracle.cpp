/*
 * Turns teletext packets into readable page text through a libzvbi decoder. feed_sdp() picks the
 * packets out of a record and passes them to feed(), which decodes them as one frame; fetch() then
 * copies a cached page out, and row_utf8() reads a row of that copy. The decoder keeps its state
 * between calls, so a page can be built up over several frames.
 */
#include "tests/support/zvbi/zvbi_oracle.h"

#include <libzvbi.h>

#include <cstring>

namespace vorlix_test {

struct zvbi_oracle::impl {
    vbi_decoder *dec = nullptr;
    double time = 0;
    int pages = 0;
};

namespace {
void on_event(vbi_event *, void *user) {
    ++static_cast<zvbi_oracle::impl *>(user)->pages;
}
} // namespace

zvbi_oracle::zvbi_oracle() : impl_(std::make_unique<impl>()) {
    impl_->dec = vbi_decoder_new();
    // libzvbi decodes teletext only while someone listens for pages.
    if (impl_->dec)
        vbi_event_handler_register(impl_->dec, VBI_EVENT_TTX_PAGE, on_event, impl_.get());
}

zvbi_oracle::~zvbi_oracle() {
    // The decoder holds a pointer to impl_ as handler data, so it goes first.
    if (impl_->dec)
        vbi_decoder_delete(impl_->dec);
}

void zvbi_oracle::feed(const std::vector<const uint8_t *> &packets) {
    std::vector<vbi_sliced> sliced(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        memset(&sliced[i], 0, sizeof sliced[i]);
        sliced[i].id = VBI_SLICED_TELETEXT_B;
        sliced[i].line = static_cast<unsigned>(18 + i % 5);
        memcpy(sliced[i].data, packets[i] + 3, 42);
    }
    // One frame at 25 per second; libzvbi takes a larger jump in time as lost frames.
    impl_->time += 0.04;
    vbi_decode(impl_->dec, sliced.data(), static_cast<int>(sliced.size()), impl_->time);
}

bool zvbi_oracle::feed_sdp(const uint8_t *d, size_t len) {
    if (len < 20 || d[0] != 0x43 || d[1] != 0x02 || d[6] != 0x51 || d[7] != 0x15)
        return false;
    std::vector<const uint8_t *> packets;
    size_t at = 15;
    for (int k = 0; k < 5; ++k) {
        // Packets are stored without holes: with only the first and third of these bytes set, they
        // start at 15 and 60.
        if (!d[10 + k])
            continue;
        // A record cut short still yields its whole packets: len 100 keeps the one at 15 but not
        // the next, as 60 + 45 = 105.
        if (at + 45 > len)
            break;
        packets.push_back(d + at);
        at += 45;
    }
    feed(packets);
    return true;
}

std::optional<vt_page> zvbi_oracle::fetch(int pgno) {
    vbi_page pg;
    if (!vbi_fetch_vt_page(impl_->dec, &pg, pgno, VBI_ANY_SUBNO, VBI_WST_LEVEL_1p5, 25, FALSE))
        return std::nullopt;
    vt_page out;
    out.pgno = pg.pgno;
    out.rows = pg.rows;
    out.columns = pg.columns;
    for (int r = 0; r < pg.rows; ++r) {
        std::u32string row;
        for (int c = 0; c < pg.columns; ++c)
            row += static_cast<char32_t>(pg.text[r * pg.columns + c].unicode);
        out.text.push_back(row);
    }
    vbi_unref_page(&pg);
    return out;
}

std::string utf8_of(const std::u32string &s) {
    std::string o;
    for (char32_t c : s) {
        if (c < 0x80) {
            o += static_cast<char>(c);
        } else if (c < 0x800) {
            o += static_cast<char>(0xC0 | c >> 6);
            o += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            // Three bytes reach up to U+FFFF; U+20AC becomes E2 82 AC.
            o += static_cast<char>(0xE0 | c >> 12);
            o += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            o += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return o;
}

std::string vt_page::row_utf8(int r, int c) const {
    if (r < 0 || r >= static_cast<int>(text.size()))
        return {};
    // substr throws when c lies past the end of the row; c equal to its length gives an empty
    // string.
    std::u32string s = text[r].substr(static_cast<size_t>(c));
    while (!s.empty() && s.back() == U' ')
        s.pop_back();
    return utf8_of(s);
}

} // namespace vorlix_test
