// Blends and bars against tables of expected words.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/picture/cuda_blend.h"
#include "tests/picture/pic_test_util.h"

namespace {

using Blend = PictureTest;

constexpr uint64_t YUVA_CLEAR = 0x0000800080001000ull;

struct over_case {
    uint64_t top, bottom, result;
};

// One pixel per case, laid out in one line.
template <typename W> void run_1over1(const over_case *cases, int n, int yuva) {
    dev_buf top(n * sizeof(W)), bottom(n * sizeof(W));
    for (int i = 0; i < n; i++) {
        top.at<W>(0, 0, i) = W(cases[i].top);
        bottom.at<W>(0, 0, i) = W(cases[i].bottom);
    }
    cuda_blend_1over1(n, 1, top.p, bottom.p, n * sizeof(W), 0, yuva);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(bottom.at<W>(0, 0, i), W(cases[i].result))
            << std::hex << cases[i].top << " over " << cases[i].bottom;
}

TEST_F(Blend, OneOverOneBgra) {
    const over_case cases[] = {
        {0xFF123456, 0x80FFFFFF, 0xFF123456}, // opaque top is copied
        {0x00FFFFFF, 0xFF0000FF, 0xFF0000FF}, // transparent top leaves the bottom
        {0x00FFFFFF, 0x00123456, 0x00000000}, // both transparent
        {0x80FF0000, 0xFF0000FF, 0xFF80007F}, {0x40204080, 0x80C0A0E0, 0x9F7F79B9},
        {0x01FFFFFF, 0x00000000, 0x01FFFFFF},
    };
    run_1over1<uint32_t>(cases, int(std::size(cases)), 0);
}

TEST_F(Blend, OneOverOneYuva) {
    const over_case cases[] = {
        {0xFFFF75DAEFEF1FC0ull, 0x8000123456789ABCull, 0xFFFF75DAEFEF1FC0ull},
        {0x0000800F800FEAE4ull, 0xFFFF75DAEFEF1FC0ull, 0xFFFF75DAEFEF1FC0ull},
        {0x0000800F800FEAE4ull, 0x0000123456789ABCull, YUVA_CLEAR},
        {0x8080EFEF66493EA1ull, 0xFFFF75DAEFEF1FC0ull, 0xFFFFB321AAD62F40ull},
        {0x4000800F800FEAE4ull, 0x9000800080001000ull, 0xABFF800580056172ull},
        {0x0001123456789ABCull, YUVA_CLEAR, 0x0001123456789ABCull},
    };
    run_1over1<uint64_t>(cases, int(std::size(cases)), 1);
}

// Two lines: even-line factors on line 0, odd-line factors on line 1.
TEST_F(Blend, TwoToOneFieldFactors) {
    struct two_case {
        int yuva;
        uint64_t a;
        uint32_t ae, ao;
        uint64_t b;
        uint32_t be, bo;
        uint64_t even, odd;
    };
    const two_case cases[] = {
        {0, 0xC0FF0000, 200, 255, 0xFF0000FF, 255, 255, 0xFF960069, 0xFFC0003F},
        {0, 0xC0FF0000, 200, 1000, 0xFF0000FF, 255, 9999, 0xFF960069, 0xFFC0003F}, // above M is M
        {0, 0x80FF0000, 255, 0, 0x00000000, 0, 0, 0x80FF0000, 0x00000000}, // even lines only
        {1, 0xC000EFEF66493EA1ull, 50000, 65535, 0x8000800080001000ull, 65535, 30000,
         0xC93DD17A6D4831F1ull, 0xCEA5E7FF681B3B52ull},
        {1, 0x8000EFEF66493EA1ull, 65535, 0, YUVA_CLEAR, 0, 0, 0x8000EFEF66493EA1ull, YUVA_CLEAR},
    };
    for (const two_case &c : cases) {
        const size_t bpp = c.yuva ? 8 : 4;
        dev_buf a(2 * bpp), b(2 * bpp), d(2 * bpp);
        for (int y = 0; y < 2; y++) {
            memcpy(a.p + y * bpp, &c.a, bpp);
            memcpy(b.p + y * bpp, &c.b, bpp);
        }
        cuda_blend_2to1(1, 2, a.p, c.ae, c.ao, b.p, c.be, c.bo, d.p, uint32_t(bpp), 0, c.yuva);
        uint64_t even = 0, odd = 0;
        memcpy(&even, d.p, bpp);
        memcpy(&odd, d.p + bpp, bpp);
        EXPECT_EQ(even, c.even) << std::hex << c.a;
        EXPECT_EQ(odd, c.odd) << std::hex << c.a;
        EXPECT_EQ(memcmp(a.p, &c.a, bpp), 0) << "sources are not changed";
    }
}

// A null picture is an absent layer whatever its factors: the other layer
// shows with its own alpha, and with both absent the pixel is transparent.
TEST_F(Blend, TwoToOneNullPictureIsAbsent) {
    struct null_case {
        int yuva;
        bool a_null, b_null;
        uint64_t a, b, result;
    };
    const null_case cases[] = {
        {0, true, false, 0, 0x80123456, 0x80123456},
        {0, false, true, 0xFF0000FF, 0, 0xFF0000FF},
        {0, true, true, 0, 0, 0},
        {1, true, false, 0, 0x8000EFEF66493EA1ull, 0x8000EFEF66493EA1ull},
        {1, true, true, 0, 0, YUVA_CLEAR},
    };
    for (const null_case &c : cases) {
        const size_t bpp = c.yuva ? 8 : 4;
        const uint32_t M = c.yuva ? 65535 : 255;
        dev_buf a(bpp), b(bpp), d(bpp);
        memcpy(a.p, &c.a, bpp);
        memcpy(b.p, &c.b, bpp);
        cuda_blend_2to1(1, 1, c.a_null ? nullptr : a.p, M, M, c.b_null ? nullptr : b.p, M, M, d.p,
                        uint32_t(bpp), 0, c.yuva);
        uint64_t out = 0;
        memcpy(&out, d.p, bpp);
        EXPECT_EQ(out, c.result) << c.yuva << c.a_null << c.b_null;
    }
}

// Eighteen layers: unused entries are absent (null or zero factors).
struct layers18 {
    const void *p[18] = {};
    uint32_t e[18] = {}, o[18] = {};
};

void blend18(uint32_t w, uint32_t h, const layers18 &l, void *dst, uint32_t ls, int yuva) {
    cuda_blend_18to1(w, h, l.p[0], l.e[0], l.o[0], l.p[1], l.e[1], l.o[1], l.p[2], l.e[2], l.o[2],
                     l.p[3], l.e[3], l.o[3], l.p[4], l.e[4], l.o[4], l.p[5], l.e[5], l.o[5], l.p[6],
                     l.e[6], l.o[6], l.p[7], l.e[7], l.o[7], l.p[8], l.e[8], l.o[8], l.p[9], l.e[9],
                     l.o[9], l.p[10], l.e[10], l.o[10], l.p[11], l.e[11], l.o[11], l.p[12], l.e[12],
                     l.o[12], l.p[13], l.e[13], l.o[13], l.p[14], l.e[14], l.o[14], l.p[15],
                     l.e[15], l.o[15], l.p[16], l.e[16], l.o[16], l.p[17], l.e[17], l.o[17], dst,
                     ls, 0, yuva);
}

TEST_F(Blend, EighteenAllAbsentWritesZero) {
    for (int yuva = 0; yuva < 2; yuva++) {
        dev_buf d(4 * 2 * 8), pic(4 * 2 * 8, 0xFF);
        layers18 l;
        l.p[3] = pic.p;          // zero factors: absent
        l.e[5] = l.o[5] = 65535; // null picture: absent
        blend18(4, 2, l, d.p, 32, yuva);
        for (int y = 0; y < 2; y++)
            for (int i = 0; i < (yuva ? 32 : 16); i++)
                ASSERT_EQ(d.p[y * 32 + i], 0) << "yuva=" << yuva << " byte " << i;
    }
}

// An opaque top layer hides the others: their pictures must never be read.
// They point at inaccessible memory, so any read faults.
TEST_F(Blend, EighteenStopsUnderOpaqueLayer) {
    const size_t len = 1 << 16;
    void *poison = mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(poison, MAP_FAILED);
    for (int yuva = 0; yuva < 2; yuva++) {
        const uint64_t top = yuva ? 0xFFFF75DAEFEF1FC0ull : 0xFF123456u;
        const size_t bpp = yuva ? 8 : 4;
        dev_buf t(16 * 4 * bpp), d(16 * 4 * bpp);
        for (int i = 0; i < 64; i++)
            memcpy(t.p + i * bpp, &top, bpp);
        layers18 l;
        l.p[0] = t.p;
        l.e[0] = l.o[0] = yuva ? 65535 : 255;
        for (int i = 1; i < 18; i++) {
            l.p[i] = poison;
            l.e[i] = l.o[i] = 65535;
        }
        blend18(16, 4, l, d.p, uint32_t(16 * bpp), yuva);
        for (int i = 0; i < 64; i++)
            ASSERT_EQ(memcmp(d.p + i * bpp, &top, bpp), 0) << "yuva=" << yuva << " pixel " << i;
    }
    munmap(poison, len);
}

TEST_F(Blend, EighteenStacksFrontToBack) {
    struct layer {
        uint64_t px;
        uint32_t e, o;
    };
    struct stack_case {
        int yuva;
        layer l[3];
        uint64_t even, odd;
    };
    const stack_case cases[] = {
        // half red over translucent blue over opaque green
        {0,
         {{0x80FF0000, 200, 200}, {0xC00000FF, 255, 255}, {0xFF00FF00, 255, 255}},
         0xFF632774,
         0xFF632774},
        // alpha 1 x factor 254 is below M: that layer adds nothing
        {0, {{0x01FFFFFF, 254, 254}, {0xFF0000FF, 255, 255}, {0, 0, 0}}, 0xFF0000FF, 0xFF0000FF},
        // first contributing layer: its colours unchanged with alpha l
        {0, {{0x80FF0000, 255, 0}, {0, 0, 0}, {0, 0, 0}}, 0x80FF0000, 0},
        {1,
         {{0x8000EFEF66493EA1ull, 40000, 20000}, {0xFFFF75DAEFEF1FC0ull, 65535, 65535}, {0, 0, 0}},
         0xFFFF9B1BC5ED292Cull,
         0xFFFF887ADAEE2476ull},
        {1, {{0x8000EFEF66493EA1ull, 70000, 0}, {0, 0, 0}, {0, 0, 0}}, 0x8000EFEF66493EA1ull, 0},
    };
    for (const stack_case &c : cases) {
        const size_t bpp = c.yuva ? 8 : 4;
        dev_buf pics(3 * 2 * bpp), d(2 * bpp);
        layers18 l;
        for (int i = 0; i < 3; i++) {
            for (int y = 0; y < 2; y++)
                memcpy(pics.p + (i * 2 + y) * bpp, &c.l[i].px, bpp);
            // layers at 0, 7 and 17 with absent ones between them
            const int at = i == 0 ? 0 : i == 1 ? 7 : 17;
            l.p[at] = pics.p + i * 2 * bpp;
            l.e[at] = c.l[i].e;
            l.o[at] = c.l[i].o;
        }
        blend18(1, 2, l, d.p, uint32_t(bpp), c.yuva);
        uint64_t even = 0, odd = 0;
        memcpy(&even, d.p, bpp);
        memcpy(&odd, d.p + bpp, bpp);
        EXPECT_EQ(even, c.even) << std::hex << c.l[0].px;
        EXPECT_EQ(odd, c.odd) << std::hex << c.l[0].px;
    }
}

// The compositor keeps its channels apart between layers; this checks it on
// random stacks, with edge alphas and factors, against the layer-by-layer
// rule on packed words: absent layers skipped, stop when opaque, a layer
// skipped when alpha x factor < M, then (wl c + wacc a) / W and alpha W / M.
uint64_t stack_rule(const layers18 &l, int yuva, int x, int y, uint32_t ls) {
    const uint64_t M = yuva ? 65535 : 255;
    const int sh = yuva ? 16 : 8;
    const uint64_t mask = M;
    uint64_t acc = 0;
    for (int i = 0; i < 18; i++) {
        if (!l.p[i] || (l.e[i] == 0 && l.o[i] == 0))
            continue;
        if (i > 0 && (acc >> (3 * sh)) == M)
            break;
        uint64_t px = 0;
        memcpy(&px,
               static_cast<const uint8_t *>(l.p[i]) + size_t(y) * ls + size_t(x) * (yuva ? 8 : 4),
               yuva ? 8 : 4);
        const uint64_t f = std::min<uint64_t>(y % 2 ? l.o[i] : l.e[i], M);
        const uint64_t la = (px >> (3 * sh)) * f;
        if (la < M)
            continue;
        const uint64_t aa = acc >> (3 * sh), wl = la / M * (M - aa), wacc = aa * M, W = wl + wacc;
        uint64_t r = W / M << (3 * sh);
        for (int k = 0; k < 3; k++)
            r |= (wl * (px >> (k * sh) & mask) + wacc * (acc >> (k * sh) & mask)) / W << (k * sh);
        acc = r;
    }
    return acc;
}

TEST_F(Blend, EighteenMatchesLayerRuleOnRandomStacks) {
    const int W = 64, H = 8;
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    const auto rnd = [&seed] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    for (int yuva = 0; yuva < 2; yuva++) {
        const uint32_t M = yuva ? 65535 : 255;
        const size_t bpp = yuva ? 8 : 4;
        const uint32_t ls = uint32_t(W * bpp);
        const uint64_t edge_alpha[] = {0, 1, 2, M / 2, M - 1, M};
        const uint32_t edge_factor[] = {0, 1, 2, M - 1, M, M + 1, 0xFFFFFFFFu};
        std::vector<std::unique_ptr<dev_buf>> pics;
        for (int i = 0; i < 18; i++)
            pics.push_back(std::make_unique<dev_buf>(size_t(ls) * H));
        for (int round = 0; round < 40; round++) {
            layers18 l;
            for (int i = 0; i < 18; i++) {
                dev_buf &b = *pics[i];
                for (int p = 0; p < W * H; p++) {
                    uint64_t px = rnd() & ((uint64_t(1) << (3 * (yuva ? 16 : 8))) - 1);
                    const uint64_t r = rnd();
                    const uint64_t a =
                        r % 3 ? edge_alpha[r % std::size(edge_alpha)] : (r >> 8) % (M + 1);
                    px |= a << (3 * (yuva ? 16 : 8));
                    memcpy(b.p + size_t(p) * bpp, &px, bpp);
                }
                const uint64_t r = rnd();
                l.p[i] = r % 7 == 0 ? nullptr : b.p;
                l.e[i] = r >> 8 & 1 ? edge_factor[(r >> 9) % std::size(edge_factor)]
                                    : uint32_t(r >> 32) % (M + 1);
                l.o[i] = r >> 16 & 1 ? edge_factor[(r >> 17) % std::size(edge_factor)]
                                     : uint32_t(r >> 40) % (M + 1);
            }
            dev_buf d(size_t(ls) * H);
            blend18(W, H, l, d.p, ls, yuva);
            int bad = 0;
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    uint64_t got = 0;
                    memcpy(&got, d.p + size_t(y) * ls + size_t(x) * bpp, bpp);
                    if (got != stack_rule(l, yuva, x, y, ls) && bad++ < 3)
                        ADD_FAILURE()
                            << "yuva=" << yuva << " round " << round << " at " << x << "," << y
                            << std::hex << " got " << got << " want "
                            << stack_rule(l, yuva, x, y, ls);
                }
            ASSERT_EQ(bad, 0);
        }
    }
}

// Random stacks for the comparisons below: edge alphas (0, 1, M - 1, M) and
// factors (0, 1, M, above M) often, opaque runs that stop the compositor in
// some pixels of a group and not in others, absent layers.
struct random_stacks {
    uint64_t seed = 0x2545F4914F6CDD1Dull;
    uint64_t next() {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    }
    void fill(layers18 &l, std::vector<std::unique_ptr<dev_buf>> &pics, int w, int h, int yuva) {
        const uint64_t M = yuva ? 65535 : 255;
        const size_t bpp = yuva ? 8 : 4;
        const int sh = yuva ? 48 : 24;
        const uint64_t edge_alpha[] = {0, 1, 2, M / 2, M - 1, M};
        const uint32_t edge_factor[] = {0, 1, uint32_t(M - 1), uint32_t(M), uint32_t(M + 1),
                                        0xFFFFFFFFu};
        for (int i = 0; i < 18; i++) {
            dev_buf &b = *pics[i];
            // Runs of one alpha along the line, so groups of pixels are
            // sometimes all opaque, sometimes mixed.
            uint64_t a = M;
            for (int p = 0; p < w * h; p++) {
                if (next() % 5 == 0) {
                    const uint64_t r = next();
                    a = r % 3 ? edge_alpha[r % std::size(edge_alpha)] : (r >> 8) % (M + 1);
                }
                const uint64_t px = (next() & ((uint64_t(1) << sh) - 1)) | a << sh;
                memcpy(b.p + size_t(p) * bpp, &px, bpp);
            }
            const uint64_t r = next();
            l.p[i] = r % 9 == 0 ? nullptr : b.p;
            l.e[i] = r >> 8 & 1 ? edge_factor[(r >> 9) % std::size(edge_factor)]
                                : uint32_t(r >> 32) % uint32_t(M + 1);
            l.o[i] = r >> 16 & 1 ? edge_factor[(r >> 17) % std::size(edge_factor)]
                                 : uint32_t(r >> 40) % uint32_t(M + 1);
        }
    }
};

// The stand-in runs the compositor on whole runs of pixels at once; its words
// must be the per-pixel kernel's, on every picture width (runs that end
// inside a group of pixels, runs over several blocks) and both formats.
TEST_F(Blend, EighteenRunsGiveTheKernelsWords) {
    struct size_case {
        int w, h;
    };
    const size_case sizes[] = {{1, 2}, {7, 3}, {8, 2}, {9, 2},   {37, 4},
                               {130, 2}, {264, 3}, {1920, 4}, {720, 6}, {1000, 2}};
    random_stacks rs;
    for (int yuva = 0; yuva < 2; yuva++)
        for (const size_case &sz : sizes) {
            const size_t bpp = yuva ? 8 : 4;
            const uint32_t ls = uint32_t(sz.w * bpp + 24); // room between the lines
            std::vector<std::unique_ptr<dev_buf>> pics;
            for (int i = 0; i < 18; i++)
                pics.push_back(std::make_unique<dev_buf>(size_t(ls) * sz.h));
            for (int round = 0; round < 12; round++) {
                layers18 l;
                rs.fill(l, pics, int(ls / bpp), sz.h, yuva);
                dev_buf per_item(size_t(ls) * sz.h), runs(size_t(ls) * sz.h);
                vorlix_cuda_set_row_forms(0);
                blend18(uint32_t(sz.w), uint32_t(sz.h), l, per_item.p, ls, yuva);
                vorlix_cuda_set_row_forms(1);
                blend18(uint32_t(sz.w), uint32_t(sz.h), l, runs.p, ls, yuva);
                ASSERT_EQ(memcmp(per_item.p, runs.p, per_item.size), 0)
                    << "yuva=" << yuva << " " << sz.w << "x" << sz.h << " round " << round;
            }
        }
}

// Within one group of pixels, those under an opaque pixel are not read either:
// the lower layers stop readable memory in the middle of a group, where the
// top layer turns opaque.
TEST_F(Blend, EighteenReadsNoHiddenPixelInsideAGroup) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    auto *mem = static_cast<uint8_t *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    for (int yuva = 0; yuva < 2; yuva++) {
        const size_t bpp = yuva ? 8 : 4;
        const uint64_t M = yuva ? 65535 : 255;
        const int sh = yuva ? 48 : 24, W = 16, open = 5; // pixels 0-4 readable below
        uint8_t *below = mem + page - open * bpp;
        ASSERT_EQ(mprotect(mem, 2 * page, PROT_READ | PROT_WRITE), 0);
        for (int p = 0; p < open; p++) {
            const uint64_t px = (0x123456789ABCull & ((uint64_t(1) << sh) - 1)) | (M / 3) << sh;
            memcpy(below + p * bpp, &px, bpp);
        }
        ASSERT_EQ(mprotect(mem + page, page, PROT_NONE), 0);
        dev_buf top(W * bpp), d(W * bpp);
        for (int p = 0; p < W; p++) {
            const uint64_t px = (0x0FEDCBA98765ull & ((uint64_t(1) << sh) - 1)) |
                                (p < open ? M / 2 : M) << sh;
            memcpy(top.p + p * bpp, &px, bpp);
        }
        layers18 l;
        l.p[0] = top.p;
        l.e[0] = l.o[0] = uint32_t(M);
        for (int i = 1; i < 18; i++) {
            l.p[i] = below;
            l.e[i] = l.o[i] = uint32_t(M);
        }
        blend18(W, 1, l, d.p, uint32_t(W * bpp), yuva);
        for (int p = 0; p < W; p++) {
            uint64_t got = 0;
            memcpy(&got, d.p + p * bpp, bpp);
            EXPECT_EQ(got, stack_rule(l, yuva, p, 0, uint32_t(W * bpp)))
                << "yuva=" << yuva << " pixel " << p;
        }
    }
    munmap(mem, 2 * page);
}

// Bars on an 8x4 picture: expected drawn rectangle [x0, x1) x [y0, y1).
TEST_F(Blend, BarsClipToPicture) {
    struct bar_case {
        int x, y, w, h;
        int x0, y0, x1, y1;
    };
    const bar_case cases[] = {
        {1, 1, 3, 2, 1, 1, 4, 3},                            // inside
        {6, 2, 5, 5, 6, 2, 8, 4},                            // cut at the right and bottom edges
        {-1, 0, 4, 4, 0, 0, 0, 0},                           // x < 0: nothing at all
        {0, -1, 4, 4, 0, 0, 0, 0}, {8, 0, 1, 1, 0, 0, 0, 0}, // x at the width
        {0, 4, 1, 1, 0, 0, 0, 0},  {2, 2, 0, 2, 0, 0, 0, 0}, // width 0
        {2, 2, 2, -3, 0, 0, 0, 0}, {7, 3, 0x7FFFFFFF, 0x7FFFFFFF, 7, 3, 8, 4},
        {0, 0, 8, 4, 0, 0, 8, 4},
    };
    const int W = 8, H = 4;
    for (const bar_case &c : cases) {
        dev_buf p8(W * 4 * H), p16(W * 8 * H);
        cuda_pix_draw_bar_bgra(W, H, p8.p, W * 4, c.x, c.y, c.w, c.h, 0x80112233, 0);
        cuda_pix_draw_bar_yuva(W, H, p16.p, W * 8, c.x, c.y, c.w, c.h, YUVA_CLEAR, 0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                const bool in = x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1;
                EXPECT_EQ(p8.at<uint32_t>(W * 4, y, x), in ? 0x80112233u : canary_word<uint32_t>())
                    << c.x << "," << c.y << " at " << x << "," << y;
                EXPECT_EQ(p16.at<uint64_t>(W * 8, y, x), in ? YUVA_CLEAR : canary_word<uint64_t>())
                    << c.x << "," << c.y << " at " << x << "," << y;
            }
    }
}

} // namespace
