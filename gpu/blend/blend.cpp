// Blend kernels (straight alpha) for both matrix formats and their launchers.
#include "common/picture/cuda_blend.h"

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

namespace {
// One thread per pixel with the yuva or the bgra kernel. Blend sizes are
// unsigned; sizes past the int range give an empty grid.
template <auto KernelYuva, auto KernelBgra, typename... Args>
inline void blend_launch(uint32_t width, uint32_t height, cudaStream_t stream, int yuva,
                         const Args &...args) {
    dim3 grid, block;
    pix_launch_geometry(width > 0x7FFFFFFFu ? 0 : int(width),
                        height > 0x7FFFFFFFu ? 0 : int(height), &grid, &block);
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
    blend_launch<cu_blend_18to1_yuva, cu_blend_18to1_bgra>(width, height, stream, yuva, l, dst,
                                                           line_size);
}
