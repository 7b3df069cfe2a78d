// EBU STL files built by the tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vorlix_test {

// Builds an EBU STL file in memory: stl_file writes a space-filled 1024-byte header, then one
// 128-byte record for each stl_block, so two blocks give 1280 bytes.
struct stl_block {
    uint8_t tci[4];
    uint8_t tco[4];
    std::vector<uint8_t> text; // up to 112 bytes; the rest is 0x8F filler
};

inline std::vector<uint8_t> stl_file(int cct, const char *tcp, const std::vector<stl_block> &blocks,
                                     int tnb = -1) {
    std::vector<uint8_t> f(1024, ' ');
    memcpy(&f[0], "850", 3);
    memcpy(&f[3], "STL25.01", 8);
    char num[8];
    snprintf(num, sizeof num, "%02d", cct);
    memcpy(&f[12], num, 2);
    // A tnb of zero or more replaces the real block count, so a test can make the header disagree
    // with the records.
    snprintf(num, sizeof num, "%05d", tnb < 0 ? static_cast<int>(blocks.size()) : tnb);
    memcpy(&f[238], num, 5);
    memcpy(&f[256], tcp, 8);
    memcpy(&f[264], tcp, 8);
    memcpy(&f[274], "GBR", 3);
    for (const stl_block &b : blocks) {
        std::vector<uint8_t> t(128, 0);
        memcpy(&t[5], b.tci, 4);
        memcpy(&t[9], b.tco, 4);
        std::fill(t.begin() + 16, t.end(), 0x8F);
        // Text beyond 112 bytes is dropped, since 16 + 112 already fills the record.
        memcpy(&t[16], b.text.data(), std::min<size_t>(b.text.size(), 112));
        f.insert(f.end(), t.begin(), t.end());
    }
    return f;
}

inline std::vector<uint8_t> bytes(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

} // namespace vorlix_test
