// libzvbi as the decoder of teletext packets written by the suite: feed
// 45-byte packets (run-in, framing code and 42 bytes) or whole OP-47 records,
// then fetch a page and read its characters back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorlix_test {

struct vt_page {
    int pgno = 0;                      // hexadecimal page number (0x888)
    int rows = 0, columns = 0;
    std::vector<std::u32string> text; // rows x columns code points
    // Code points of row r from column c on, trailing spaces removed, as UTF-8.
    std::string row_utf8(int r, int c = 0) const;
};

class zvbi_oracle {
  public:
    zvbi_oracle();
    ~zvbi_oracle();
    zvbi_oracle(const zvbi_oracle &) = delete;
    zvbi_oracle &operator=(const zvbi_oracle &) = delete;

    // One frame of sliced lines: each packet on its own line (18, 19, ...).
    void feed(const std::vector<const uint8_t *> &packets45);
    // The teletext packets of an OP-47 record (metadata slot data) as one frame;
    // false when the data is no OP-47 SDP.
    bool feed_sdp(const uint8_t *data, size_t len);
    // The cached page (level 1.5, 25 rows), nullopt when libzvbi has none.
    std::optional<vt_page> fetch(int pgno_hex);

    struct impl;

  private:
    std::unique_ptr<impl> impl_;
};

// UTF-8 of code points.
std::string utf8_of(const std::u32string &s);

} // namespace vorlix_test
