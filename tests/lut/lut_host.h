// Host-side helpers of the LUT tests: a context whose tables are plain host
// vectors (for the builders), and the engine's per-pixel mapping on the host.
#pragma once

#include <cstdint>
#include <vector>

#include "common/lut/cuda_pix_lut.h"

struct host_lut {
    std::vector<uint16_t> t0, t1, t2;
    cuda_pix_lut_ctx c{};
    explicit host_lut(bool two_d)
        : t0(65536), t1(two_d ? 1 << 20 : 65536), t2(two_d ? 1 << 20 : 65536) {
        c.two_d = two_d;
        c.host[0] = t0.data();
        c.host[1] = t1.data();
        c.host[2] = t2.data();
    }
};

// One 8-byte pixel through a context's host tables, as the kernel maps it.
inline uint64_t lut_map_host(const cuda_pix_lut_ctx &c, uint64_t w) {
    const unsigned c0 = w & 0xFFFF, c1 = w >> 16 & 0xFFFF, c2 = w >> 32 & 0xFFFF;
    uint64_t o1, o2;
    if (c.two_d) {
        o1 = c.host[1][(c2 >> 6) * 1024 + (c1 >> 6)];
        o2 = c.host[2][(c2 >> 6) * 1024 + (c1 >> 6)];
    } else {
        o1 = c.host[1][c1];
        o2 = c.host[2][c2];
    }
    return uint64_t(c.host[0][c0]) | o1 << 16 | o2 << 32 | (w & 0xFFFF000000000000ull);
}
