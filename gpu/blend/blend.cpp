// Blend kernels (straight alpha) for both matrix formats and their launchers.
#include "common/picture/cuda_blend.h"

#include <cstring>

#include "gpu/pix/pix_launch.h"

namespace {

// 8-bit B, G, R, A in one 32-bit word; 32-bit arithmetic suffices.
struct px_bgra {
    using word = uint32_t;
    using acc = uint32_t;
    static constexpr acc M = 255;
    static constexpr word TRANSPARENT = 0;
    static constexpr int SHIFT = 8;
    static constexpr word MASK = 0xFF;
};

// 16-bit Y, Cb, Cr, A in one 64-bit word; products need 64 bits.
struct px_yuva {
    using word = uint64_t;
    using acc = uint64_t;
    static constexpr acc M = 65535;
    static constexpr word TRANSPARENT = 0x0000800080001000ull;
    static constexpr int SHIFT = 16;
    static constexpr word MASK = 0xFFFF;
};

template <typename P> inline typename P::acc px_channel(typename P::word w, int i) {
    return typename P::acc(w >> (i * P::SHIFT) & P::MASK);
}
template <typename P> inline typename P::acc px_alpha(typename P::word w) {
    return px_channel<P>(w, 3);
}

template <typename P> inline typename P::acc clamp_factor(uint32_t f) {
    return f > P::M ? P::M : typename P::acc(f);
}

// Colours of top weighted wa and of bottom weighted wb, alpha W / M.
template <typename P>
inline typename P::word px_mix(typename P::word top, typename P::acc wa, typename P::word bottom,
                               typename P::acc wb) {
    using acc = typename P::acc;
    const acc W = wa + wb;
    typename P::word r = typename P::word(W / P::M) << (3 * P::SHIFT);
    // One weight zero: the weighted mean is the other picture's colour
    // exactly; skipping the divisions is the common case of opaque and
    // transparent pixels.
    constexpr typename P::word COLOUR = (typename P::word(1) << (3 * P::SHIFT)) - 1;
    if (wb == 0)
        return r | (top & COLOUR);
    if (wa == 0)
        return r | (bottom & COLOUR);
    for (int i = 0; i < 3; i++)
        r |= typename P::word((wb * px_channel<P>(bottom, i) + wa * px_channel<P>(top, i)) / W)
             << (i * P::SHIFT);
    return r;
}

// Top with alpha a over bottom with alpha b; the transparent word when
// nothing remains.
template <typename P>
inline typename P::word px_over(typename P::word top, typename P::acc a, typename P::word bottom,
                                typename P::acc b) {
    const typename P::acc wb = b * (P::M - a), wa = a * P::M;
    if (wa + wb == 0)
        return P::TRANSPARENT;
    return px_mix<P>(top, wa, bottom, wb);
}

template <typename P>
inline void blend_1over1(VORLIX_THREAD t, const void *top, void *bottom, uint32_t ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const typename P::word tw = pix_line<typename P::word>(top, int(ls), y)[x];
    typename P::word *bw = pix_line<typename P::word>(bottom, int(ls), y) + x;
    *bw = px_over<P>(tw, px_alpha<P>(tw), *bw, px_alpha<P>(*bw));
}

template <typename P>
inline void blend_2to1(VORLIX_THREAD t, const void *a, uint32_t ae, uint32_t ao, const void *b,
                       uint32_t be, uint32_t bo, void *dst, uint32_t ls) {
    using acc = typename P::acc;
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const bool odd = (y & 1) != 0;
    typename P::word aw = 0, bw = 0;
    acc aa = 0, ba = 0;
    if (a) {
        aw = pix_line<typename P::word>(a, int(ls), y)[x];
        aa = px_alpha<P>(aw) * clamp_factor<P>(odd ? ao : ae) / P::M;
    }
    if (b) {
        bw = pix_line<typename P::word>(b, int(ls), y)[x];
        ba = px_alpha<P>(bw) * clamp_factor<P>(odd ? bo : be) / P::M;
    }
    pix_line<typename P::word>(dst, int(ls), y)[x] = px_over<P>(aw, aa, bw, ba);
}

} // namespace

// Layers of the 18-layer compositor, layer 0 on top.
struct cu_blend_layers {
    const void *pic[18];
    uint32_t even[18];
    uint32_t odd[18];
};

namespace {
template <typename P>
inline void blend_18to1(VORLIX_THREAD t, const cu_blend_layers &l, void *dst, uint32_t ls) {
    using acc = typename P::acc;
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const bool odd = (y & 1) != 0;
    // The accumulator's channels are kept apart and packed once at the end:
    // every mean is at most M, so this is the packed word's arithmetic, and
    // the next layer's weights no longer wait for the channel divisions.
    acc c[3] = {0, 0, 0}, acca = 0;
    for (int i = 0; i < 18; i++) {
        if (acca == P::M)
            break; // everything below is hidden
        if (!l.pic[i] || (l.even[i] == 0 && l.odd[i] == 0))
            continue;
        const typename P::word lw = pix_line<typename P::word>(l.pic[i], int(ls), y)[x];
        const acc la = px_alpha<P>(lw) * clamp_factor<P>(odd ? l.odd[i] : l.even[i]);
        if (la < P::M)
            continue;
        const acc wl = la / P::M * (P::M - acca), wacc = acca * P::M, W = wl + wacc;
        for (int k = 0; k < 3; k++) {
            const acc lc = px_channel<P>(lw, k);
            // The first contributing layer is taken as it is.
            c[k] = wacc == 0 ? lc : (wl * lc + wacc * c[k]) / W;
        }
        acca = W / P::M;
    }
    typename P::word w = typename P::word(acca) << (3 * P::SHIFT);
    for (int k = 0; k < 3; k++)
        w |= typename P::word(c[k]) << (k * P::SHIFT);
    pix_line<typename P::word>(dst, int(ls), y)[x] = w;
}
} // namespace

VORLIX_KERNEL void cu_blend_1over1_bgra(VORLIX_THREAD t, const void *top, void *bottom,
                                        uint32_t ls) {
    blend_1over1<px_bgra>(t, top, bottom, ls);
}
VORLIX_KERNEL void cu_blend_1over1_yuva(VORLIX_THREAD t, const void *top, void *bottom,
                                        uint32_t ls) {
    blend_1over1<px_yuva>(t, top, bottom, ls);
}
VORLIX_KERNEL void cu_blend_2to1_bgra(VORLIX_THREAD t, const void *a, uint32_t ae, uint32_t ao,
                                      const void *b, uint32_t be, uint32_t bo, void *dst,
                                      uint32_t ls) {
    blend_2to1<px_bgra>(t, a, ae, ao, b, be, bo, dst, ls);
}
VORLIX_KERNEL void cu_blend_2to1_yuva(VORLIX_THREAD t, const void *a, uint32_t ae, uint32_t ao,
                                      const void *b, uint32_t be, uint32_t bo, void *dst,
                                      uint32_t ls) {
    blend_2to1<px_yuva>(t, a, ae, ao, b, be, bo, dst, ls);
}
VORLIX_KERNEL void cu_blend_18to1_bgra(VORLIX_THREAD t, VORLIX_BY_VALUE(cu_blend_layers) layers,
                                       void *dst, uint32_t ls) {
    blend_18to1<px_bgra>(t, layers, dst, ls);
}
VORLIX_KERNEL void cu_blend_18to1_yuva(VORLIX_THREAD t, VORLIX_BY_VALUE(cu_blend_layers) layers,
                                       void *dst, uint32_t ls) {
    blend_18to1<px_yuva>(t, layers, dst, ls);
}

// ---- row form of the 18-layer compositor (CPU stand-in) ---------------------
//
// The kernel's rule, lane by lane over groups of pixels of one line, in double
// precision. Every value of the rule is an integer below 2^50, so sums and
// products are exact, and each truncating division n / d becomes a product
// that is exact as well: for integers n >= 0 and 0 < d < 2^32 with a quotient
// below 2^17, floor(n / d) = floor((n + 0.5) * fl(1 / d)), since (n + 0.5) / d
// lies at least 0.5 / d >= 2^-33 away from any integer, while the two roundings
// move it by less than 2^-34. One reciprocal per layer serves all channels.
namespace {

constexpr int BLEND_LANES = 8;
typedef double lanes_d __attribute__((vector_size(BLEND_LANES * 8)));
typedef uint64_t lanes_u __attribute__((vector_size(BLEND_LANES * 8)));
typedef int64_t lanes_m __attribute__((vector_size(BLEND_LANES * 8)));

constexpr double TWO52 = 4503599627370496.0;
constexpr uint64_t TWO52_BITS = 0x4330000000000000ull;

// The value of integers below 2^52, and back (the low 52 bits of q + 2^52).
VORLIX_ROW_INLINE lanes_d lanes_from_int(lanes_u v) {
    return lanes_d(v | TWO52_BITS) - TWO52;
}
VORLIX_ROW_INLINE lanes_u lanes_to_int(lanes_d q) {
    return lanes_u(q + TWO52) & ((uint64_t(1) << 52) - 1);
}

// floor(n / d) given inv = fl(1 / d), by the bound above: the product lies
// strictly inside (q, q + 1), so rounding it minus one half to an integer
// gives q. Adding 1.5 x 2^52 rounds to an integer: the sum lies in
// [2^52, 2^53), where doubles are the integers.
VORLIX_ROW_INLINE lanes_d lanes_div(lanes_d n, lanes_d inv) {
    constexpr double ROUND = 1.5 * TWO52;
    return (((n + 0.5) * inv - 0.5) + ROUND) - ROUND;
}

// m ? a : b lane by lane, in bit operations every vector unit has.
VORLIX_ROW_INLINE lanes_d lanes_select(lanes_m m, lanes_d a, lanes_d b) {
    return lanes_d((lanes_u(a) & lanes_u(m)) | (lanes_u(b) & ~lanes_u(m)));
}

// Reductions of a mask by halves, which vector units do in a few steps.
static_assert(BLEND_LANES == 8, "the reductions below halve 8 lanes");
typedef int64_t lanes_m4 __attribute__((vector_size(32)));
typedef int64_t lanes_m2 __attribute__((vector_size(16)));
VORLIX_ROW_INLINE bool lanes_any(lanes_m m) {
    const lanes_m4 a = __builtin_shufflevector(m, m, 0, 1, 2, 3) |
                       __builtin_shufflevector(m, m, 4, 5, 6, 7);
    const lanes_m2 b = __builtin_shufflevector(a, a, 0, 1) | __builtin_shufflevector(a, a, 2, 3);
    return (b[0] | b[1]) != 0;
}
VORLIX_ROW_INLINE bool lanes_all(lanes_m m) {
    const lanes_m4 a = __builtin_shufflevector(m, m, 0, 1, 2, 3) &
                       __builtin_shufflevector(m, m, 4, 5, 6, 7);
    const lanes_m2 b = __builtin_shufflevector(a, a, 0, 1) & __builtin_shufflevector(a, a, 2, 3);
    return (b[0] & b[1]) != 0;
}

// Whole words in and out at once: lane-by-lane stores that are then read as
// one vector stall the CPU.
typedef uint32_t lanes_u32 __attribute__((vector_size(BLEND_LANES * 4)));
VORLIX_ROW_INLINE lanes_u lanes_load(const uint64_t *p) {
    lanes_u v;
    memcpy(&v, p, sizeof v);
    return v;
}
VORLIX_ROW_INLINE lanes_u lanes_load(const uint32_t *p) {
    lanes_u32 v;
    memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, lanes_u);
}
VORLIX_ROW_INLINE void lanes_store(uint64_t *p, lanes_u v) {
    memcpy(p, &v, sizeof v);
}
VORLIX_ROW_INLINE void lanes_store(uint32_t *p, lanes_u v) {
    const lanes_u32 n = __builtin_convertvector(v, lanes_u32);
    memcpy(p, &n, sizeof n);
}

// The compositor's accumulators of one group of pixels.
struct blend_lanes_acc {
    lanes_d c0, c1, c2, a;
};

// Layer words w (factor f) go under the accumulators; lanes whose layer alpha
// x factor is below M stay as they are.
template <typename P>
VORLIX_ROW_INLINE void blend_lanes_under(blend_lanes_acc &acc, lanes_u w, double f) {
    const lanes_d M = lanes_d{} + double(P::M), inv_M = lanes_d{} + 1.0 / double(P::M);
    const lanes_d la = lanes_from_int(w >> (3 * P::SHIFT) & P::MASK) * f;
    const lanes_m use = la >= M;
    const lanes_d wl = lanes_div(la, inv_M) * (M - acc.a), wacc = acc.a * M, W = wl + wacc;
    const lanes_d inv = 1.0 / W;
    acc.c0 = lanes_select(use, lanes_div(wl * lanes_from_int(w & P::MASK) + wacc * acc.c0, inv),
                          acc.c0);
    acc.c1 = lanes_select(
        use, lanes_div(wl * lanes_from_int(w >> P::SHIFT & P::MASK) + wacc * acc.c1, inv), acc.c1);
    acc.c2 = lanes_select(
        use, lanes_div(wl * lanes_from_int(w >> (2 * P::SHIFT) & P::MASK) + wacc * acc.c2, inv),
        acc.c2);
    acc.a = lanes_select(use, lanes_div(W, inv_M), acc.a);
}

// Pixels per run: the layers go one after the other over a whole run, so the
// groups of a run are independent work for the CPU while each group's steps
// wait for each other.
constexpr int BLEND_RUN_GROUPS = 240;

// groups x BLEND_LANES pixels from x0 of line y.
template <typename P>
VORLIX_ROW_CLONES void blend_18to1_run(const cu_blend_layers &l, ptrdiff_t x0, ptrdiff_t y,
                                       int groups, void *dst, uint32_t ls) {
    using word = typename P::word;
    const bool odd = (y & 1) != 0;
    const lanes_d M = lanes_d{} + double(P::M);
    blend_lanes_acc acc[BLEND_RUN_GROUPS];
    for (int g = 0; g < groups; g++)
        acc[g] = blend_lanes_acc{};
    // The layers present, and after each the next one, whose pixels are
    // fetched into the cache ahead under the groups still open.
    int present[18], np = 0;
    for (int i = 0; i < 18; i++)
        if (l.pic[i] && (l.even[i] != 0 || l.odd[i] != 0))
            present[np++] = i;
    for (int q = 0; q < np; q++) {
        const int i = present[q];
        const double f = double(clamp_factor<P>(odd ? l.odd[i] : l.even[i]));
        const word *src = pix_line<word>(l.pic[i], int(ls), y) + x0;
        const word *ahead =
            q + 1 < np ? pix_line<word>(l.pic[present[q + 1]], int(ls), y) + x0 : nullptr;
        bool open = false;
        for (int g = 0; g < groups; g++, src += BLEND_LANES) {
            const lanes_m opaque = acc[g].a == M;
            lanes_u w;
            if (!lanes_any(opaque)) {
                w = lanes_load(src);
            } else if (lanes_all(opaque)) {
                continue; // everything below is hidden
            } else {
                // A pixel under an opaque one is not read; alpha 0 leaves it
                // as it is.
                for (int k = 0; k < BLEND_LANES; k++)
                    w[k] = opaque[k] ? 0 : src[k];
            }
            open = true;
            blend_lanes_under<P>(acc[g], w, f);
            if (ahead && !lanes_all(acc[g].a == M))
                __builtin_prefetch(ahead + g * BLEND_LANES);
        }
        if (!open)
            break;
    }
    word *d = pix_line<word>(dst, int(ls), y) + x0;
    for (int g = 0; g < groups; g++, d += BLEND_LANES)
        lanes_store(d, lanes_to_int(acc[g].c0) | lanes_to_int(acc[g].c1) << P::SHIFT |
                           lanes_to_int(acc[g].c2) << (2 * P::SHIFT) |
                           lanes_to_int(acc[g].a) << (3 * P::SHIFT));
}

template <typename P, auto Kernel>
inline void blend_18to1_row(VORLIX_THREAD t, unsigned n, unsigned lines,
                            const cu_blend_layers &l, void *dst, uint32_t ls) {
    const ptrdiff_t x = pix_thread_x(t);
    const unsigned groups = n / BLEND_LANES;
    for (unsigned j = 0; j < lines; j++) {
        const ptrdiff_t y = pix_thread_y(t) + j;
        for (unsigned g = 0; g < groups; g += BLEND_RUN_GROUPS) {
            const unsigned m = groups - g < BLEND_RUN_GROUPS ? groups - g : BLEND_RUN_GROUPS;
            blend_18to1_run<P>(l, x + g * BLEND_LANES, y, int(m), dst, ls);
        }
        for (unsigned i = groups * BLEND_LANES; i < n; i++)
            Kernel(vorlix_cuda_thread_next_x(vorlix_cuda_thread_next_y(t, j), i), l, dst, ls);
    }
}

} // namespace

VORLIX_KERNEL void cu_blend_18to1_bgra_row(VORLIX_THREAD t, unsigned n, unsigned lines,
                                           VORLIX_BY_VALUE(cu_blend_layers) layers, void *dst,
                                           uint32_t ls) {
    blend_18to1_row<px_bgra, cu_blend_18to1_bgra>(t, n, lines, layers, dst, ls);
}
VORLIX_KERNEL void cu_blend_18to1_yuva_row(VORLIX_THREAD t, unsigned n, unsigned lines,
                                           VORLIX_BY_VALUE(cu_blend_layers) layers, void *dst,
                                           uint32_t ls) {
    blend_18to1_row<px_yuva, cu_blend_18to1_yuva>(t, n, lines, layers, dst, ls);
}

namespace {
// One thread per pixel with the yuva or the bgra kernel. Blend sizes are
// unsigned; sizes past the int range give an empty grid.
inline void blend_geometry(uint32_t width, uint32_t height, dim3 *grid, dim3 *block) {
    pix_launch_geometry(width > 0x7FFFFFFFu ? 0 : int(width),
                        height > 0x7FFFFFFFu ? 0 : int(height), grid, block);
}

template <auto KernelYuva, auto KernelBgra, typename... Args>
inline void blend_launch(uint32_t width, uint32_t height, cudaStream_t stream, int yuva,
                         const Args &...args) {
    dim3 grid, block;
    blend_geometry(width, height, &grid, &block);
    if (yuva)
        vorlix_cuda_launch<KernelYuva>(grid, block, stream, args...);
    else
        vorlix_cuda_launch<KernelBgra>(grid, block, stream, args...);
}
} // namespace

void cuda_blend_1over1(uint32_t width, uint32_t height, const void *top, void *bottom,
                       uint32_t line_size, cudaStream_t stream, int yuva) {
    blend_launch<cu_blend_1over1_yuva, cu_blend_1over1_bgra>(width, height, stream, yuva, top,
                                                             bottom, line_size);
}

void cuda_blend_2to1(uint32_t width, uint32_t height, const void *a, uint32_t a_even,
                     uint32_t a_odd, const void *b, uint32_t b_even, uint32_t b_odd, void *dst,
                     uint32_t line_size, cudaStream_t stream, int yuva) {
    blend_launch<cu_blend_2to1_yuva, cu_blend_2to1_bgra>(width, height, stream, yuva, a, a_even,
                                                         a_odd, b, b_even, b_odd, dst, line_size);
}

#define BLEND_LAYER(n) l.pic[n] = p##n, l.even[n] = f##n##e, l.odd[n] = f##n##o

void cuda_blend_18to1(uint32_t width, uint32_t height, const void *p0, uint32_t f0e, uint32_t f0o,
                      const void *p1, uint32_t f1e, uint32_t f1o, const void *p2, uint32_t f2e,
                      uint32_t f2o, const void *p3, uint32_t f3e, uint32_t f3o, const void *p4,
                      uint32_t f4e, uint32_t f4o, const void *p5, uint32_t f5e, uint32_t f5o,
                      const void *p6, uint32_t f6e, uint32_t f6o, const void *p7, uint32_t f7e,
                      uint32_t f7o, const void *p8, uint32_t f8e, uint32_t f8o, const void *p9,
                      uint32_t f9e, uint32_t f9o, const void *p10, uint32_t f10e, uint32_t f10o,
                      const void *p11, uint32_t f11e, uint32_t f11o, const void *p12, uint32_t f12e,
                      uint32_t f12o, const void *p13, uint32_t f13e, uint32_t f13o, const void *p14,
                      uint32_t f14e, uint32_t f14o, const void *p15, uint32_t f15e, uint32_t f15o,
                      const void *p16, uint32_t f16e, uint32_t f16o, const void *p17, uint32_t f17e,
                      uint32_t f17o, void *dst, uint32_t line_size, cudaStream_t stream, int yuva) {
    cu_blend_layers l;
    BLEND_LAYER(0);
    BLEND_LAYER(1);
    BLEND_LAYER(2);
    BLEND_LAYER(3);
    BLEND_LAYER(4);
    BLEND_LAYER(5);
    BLEND_LAYER(6);
    BLEND_LAYER(7);
    BLEND_LAYER(8);
    BLEND_LAYER(9);
    BLEND_LAYER(10);
    BLEND_LAYER(11);
    BLEND_LAYER(12);
    BLEND_LAYER(13);
    BLEND_LAYER(14);
    BLEND_LAYER(15);
    BLEND_LAYER(16);
    BLEND_LAYER(17);
    dim3 grid, block;
    blend_geometry(width, height, &grid, &block);
    if (yuva)
        vorlix_cuda_launch_rows<cu_blend_18to1_yuva, cu_blend_18to1_yuva_row>(grid, block, stream,
                                                                              l, dst, line_size);
    else
        vorlix_cuda_launch_rows<cu_blend_18to1_bgra, cu_blend_18to1_bgra_row>(grid, block, stream,
                                                                              l, dst, line_size);
}
