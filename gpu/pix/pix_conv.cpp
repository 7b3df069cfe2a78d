// Pixel-format conversion kernels and their launchers. Each kernel handles one
// work item (pixel, 4:2:2 pair, v210 group, NV12 block) and carries no bounds
// check: the launch grid covers exactly the whole work items of the picture.
#include "common/picture/cuda_pix_conv.h"

#include "gpu/pix/pix_launch.h"

namespace {

// Packs Y into the lowest 16 bits, then Cb, Cr and alpha, which is also their order in memory on a
// little-endian machine. The arguments are not masked, so a value above 65,535 would spill into
// the next component.
constexpr uint64_t yuva_word(uint32_t y, uint32_t cb, uint32_t cr, uint32_t a) {
    return uint64_t(y) | uint64_t(cb) << 16 | uint64_t(cr) << 32 | uint64_t(a) << 48;
}

// BT.709, video levels, coefficients in 1/4096; 8-bit RGB in, 16-bit out.
inline uint64_t yuva_from_rgb8(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    // 65,536 is 16 in 1/4096 units. Dropping 4 bits instead of 12 leaves the result 256 times the
    // 8-bit level: black gives 4,096, and white gives 962,116 >> 4 = 60,132.
    const uint32_t y = (749 * r + 2514 * g + 253 * b + 65536) >> 4;
    // The differences may wrap below zero in unsigned arithmetic, but adding 524,288 brings them
    // back: the lowest case, r = g = 255 and b = 0, ends at 66,053 and gives 4,128. The offset
    // itself becomes 32,768, neutral chroma.
    const uint32_t cb = (1798 * b - 413 * r - 1384 * g + 524288) >> 4;
    const uint32_t cr = (1798 * r - 1634 * g - 163 * b + 524288) >> 4;
    // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65,535 exactly and 128
    // becomes 32,896.
    return yuva_word(y, cb, cr, a * 257);
}

// The word holds blue in its low byte, then green, red and alpha. The shift by 24 already isolates
// alpha, so it needs no mask.
inline uint64_t yuva_from_bgra_word(uint32_t c) {
    return yuva_from_rgb8((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF, c >> 24);
}

// YUV to RGB sums shared by every conversion out of YUV: y, cb, cr are already
// offset to zero black and neutral chroma.
struct rgb_sums {
    // Sums carry 12 fractional bits and may be negative or too large until a clamp function brings
    // them into range. With 16-bit input the greatest, for blue, is about 576 million, so int32_t
    // does not overflow.
    int32_t r, g, b;
};
inline rgb_sums yuv_to_rgb_sums(int32_t y, int32_t cb, int32_t cr) {
    return {4767 * y + 7344 * cr, 4767 * y - 872 * cb - 2187 * cr, 4767 * y + 8652 * cb};
}

// Clamped shifts, written branch-free: a sum below 0 gives 0, a sum above
// the top of the range (2^28 - 1 or 2^20 - 1) gives the maximum, anything
// else its shifted value.
inline uint32_t clamp_shift(int32_t s, int shift, int32_t max) {
    // Shifting before clamping lets both limits be compared in output units. A negative sum keeps
    // its sign through the shift, so -1 stays -1 and then becomes 0.
    int32_t v = s >> shift;
    v = v < 0 ? 0 : v;
    return uint32_t(v > max ? max : v);
}
// Sum to 8 bits from 16-bit yuva input.
inline uint32_t clamp_sum8(int32_t s) {
    // 20 is the 12 fractional bits plus the 8 bits between 16-bit and 8-bit levels. Luma 60,160
    // with neutral chroma sums to 267,257,088 and gives 254, because the shift rounds down.
    return clamp_shift(s, 20, 255);
}
// Sum to 16 bits from 16-bit yuva input.
inline uint32_t clamp_sum16(int32_t s) {
    // Here just the fractional bits go, since input and output are both 16 bits wide: the same
    // 267,257,088 gives 65,248.
    return clamp_shift(s, 12, 65535);
}
// Sum to 8 bits from 8-bit 4:2:2 input.
inline uint32_t clamp_sum8_422(int32_t s) {
    // 8-bit input has no extra 8 bits to drop, so the shift is 12 although the output is 8 bits
    // wide: luma 235 gives 219 * 4,767 >> 12 = 254.
    return clamp_shift(s, 12, 255);
}

// Removes the 16-bit offsets, 4,096 for black and 32,768 for neutral chroma. Luma below black goes
// in negative and is not raised first, unlike in the 8-bit 4:2:2 kernel; the clamp after the sum
// handles it.
inline rgb_sums yuva_rgb_sums(uint64_t w) {
    return yuv_to_rgb_sums(int32_t(w & 0xFFFF) - 4096, int32_t((w >> 16) & 0xFFFF) - 32768,
                           int32_t((w >> 32) & 0xFFFF) - 32768);
}

// Same weights as yuva_from_rgb8, but shifted down to 8 bits: black gives 16 and white 962,116 >>
// 12 = 234.
inline uint32_t luma8(uint32_t c) {
    return (749 * ((c >> 16) & 0xFF) + 2514 * ((c >> 8) & 0xFF) + 253 * (c & 0xFF) + 65536) >> 12;
}
// As in yuva_from_rgb8, the offset undoes the unsigned wrap. The result runs from 16 to 239, so
// callers can pack it into a byte without a mask.
inline uint32_t cb8(uint32_t c) {
    return (1798 * (c & 0xFF) - 413 * ((c >> 16) & 0xFF) - 1384 * ((c >> 8) & 0xFF) + 524288) >> 12;
}
// Weights for Cr, with blue and green subtracted; the range is again 16 to 239.
inline uint32_t cr8(uint32_t c) {
    return (1798 * ((c >> 16) & 0xFF) - 1634 * ((c >> 8) & 0xFF) - 163 * (c & 0xFF) + 524288) >> 12;
}

// Key level to alpha. High equal to low is a hard threshold: above the level
// is opaque.
inline uint32_t alpha_from_key(int32_t a, int32_t low, int32_t high) {
    // Must come before the division, which would otherwise divide by zero.
    if (high == low)
        return a > low ? 65535u : 0u;
    // 64 bits are needed because the product passes the int32_t range once a - low exceeds 32,768.
    // With low 16 and high 235, a = 125 gives 109 * 65,535 / 219 = 32,617. A high below low turns
    // the ramp round: low 235 and high 16 make level 16 opaque and level 235 transparent.
    const int64_t v = (int64_t(a) - low) * 65535 / (int64_t(high) - low);
    return v < 0 ? 0u : v > 65535 ? 65535u : uint32_t(v);
}

// One 10-bit component; a v210 word carries three of them, at bits 0, 10 and 20.
constexpr uint32_t V210_MASK = 0x3FF;

} // namespace

// ---- kernels ----------------------------------------------------------------

// mode 0: bytes Y0 Cb Y1 Cr; mode 1: Cb Y0 Cr Y1.
VORLIX_KERNEL void cu_pix_conv_422_709_to_bgra(VORLIX_THREAD t, const void *src, int src_ls,
                                               void *dst, int dst_ls, int mode) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    // x counts pairs: 4 source bytes become two 4-byte pixels, hence 4 * x bytes here and 2 * x
    // words at the destination.
    const uint8_t *s = pix_line<uint8_t>(src, src_ls, y) + 4 * x;
    int32_t y0, y1, cb, cr;
    if (mode == 0) {
        y0 = s[0], cb = s[1], y1 = s[2], cr = s[3];
    } else {
        cb = s[0], y0 = s[1], cr = s[2], y1 = s[3];
    }
    // Luma below video black is raised to 16, so its offset value is never negative and cannot
    // darken what the chroma adds. Luma above 235 passes and is limited by the output clamp.
    y0 = y0 < 16 ? 16 : y0;
    y1 = y1 < 16 ? 16 : y1;
    const rgb_sums p0 = yuv_to_rgb_sums(y0 - 16, cb - 128, cr - 128);
    // Both pixels use the pair's one Cb and Cr as they are, without interpolation from
    // neighbouring pairs.
    const rgb_sums p1 = yuv_to_rgb_sums(y1 - 16, cb - 128, cr - 128);
    uint32_t *d = pix_line<uint32_t>(dst, dst_ls, y) + 2 * x;
    d[0] =
        clamp_sum8_422(p0.b) | clamp_sum8_422(p0.g) << 8 | clamp_sum8_422(p0.r) << 16 | 0xFF000000u;
    d[1] =
        clamp_sum8_422(p1.b) | clamp_sum8_422(p1.g) << 8 | clamp_sum8_422(p1.r) << 16 | 0xFF000000u;
}

// Cb from the even pixel, Cr from the odd pixel; mode as above.
VORLIX_KERNEL void cu_pix_conv_bgra_to_422_709(VORLIX_THREAD t, void *dst, int dst_ls,
                                               const void *src, int src_ls, int mode) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint32_t *s = pix_line<uint32_t>(src, src_ls, y) + 2 * x;
    const uint32_t c0 = s[0], c1 = s[1];
    // Chroma is sampled, not averaged: Cb ignores the odd pixel and Cr ignores the even one. The
    // four values fit in a byte, so the packing below needs no masks.
    const uint32_t y0 = luma8(c0), y1 = luma8(c1), cb = cb8(c0), cr = cr8(c1);
    uint32_t *d = pix_line<uint32_t>(dst, dst_ls, y) + x;
    *d = mode == 0 ? (y0 | cb << 8 | y1 << 16 | cr << 24) : (cb | y0 << 8 | cr << 16 | y1 << 24);
}

// Writes a 32-bit flag rather than a colour: 1 when blue, green or red is non-zero, else 0. Alpha
// is masked out, so opaque black, 0xFF000000, gives 0.
VORLIX_KERNEL void cu_pix_conv_bgra_to_argb(VORLIX_THREAD t, void *dst, int dst_ls, const void *src,
                                            int src_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint32_t c = pix_line<uint32_t>(src, src_ls, y)[x];
    pix_line<uint32_t>(dst, dst_ls, y)[x] = (c & 0x00FFFFFFu) != 0 ? 1u : 0u;
}

VORLIX_KERNEL void cu_pix_conv_bgra_to_yuva(VORLIX_THREAD t, const void *src, int src_ls, void *dst,
                                            int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    pix_line<uint64_t>(dst, dst_ls, y)[x] =
        yuva_from_bgra_word(pix_line<uint32_t>(src, src_ls, y)[x]);
}

// Upper-case BGRA stands here for four 16-bit words per pixel, while lower-case bgra is four
// bytes; the kernel names differ in nothing but that case.
VORLIX_KERNEL void cu_pix_conv_BGRA_to_yuva(VORLIX_THREAD t, const void *src, int src_ls, void *dst,
                                            int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint16_t *s = pix_line<uint16_t>(src, src_ls, y) + 4 * x;
    const uint32_t b = s[0], g = s[1], r = s[2], a = s[3];
    // The offsets are 4,096 and 32,768 shifted up by 12, because 16-bit input needs the full
    // 12-bit shift to stay at 16 bits. The largest luma sum, 247,198,276, fits in 32 bits and
    // gives 60,351.
    const uint32_t yy = (749 * r + 2514 * g + 253 * b + 16777216) >> 12;
    // As with 8-bit input, a negative difference wraps and the offset restores it: the lowest sum
    // is 16,451,333.
    const uint32_t cb = (1798 * b - 413 * r - 1384 * g + 134217728) >> 12;
    const uint32_t cr = (1798 * r - 1634 * g - 163 * b + 134217728) >> 12;
    pix_line<uint64_t>(dst, dst_ls, y)[x] = yuva_word(yy, cb, cr, a);
}

VORLIX_KERNEL void cu_pix_conv_yuva_to_bgra(VORLIX_THREAD t, const void *src, int src_ls, void *dst,
                                            int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint64_t w = pix_line<uint64_t>(src, src_ls, y)[x];
    const rgb_sums s = yuva_rgb_sums(w);
    // Alpha keeps its upper byte. A value made by multiplying a byte by 257 therefore comes back
    // as exactly that byte.
    pix_line<uint32_t>(dst, dst_ls, y)[x] =
        clamp_sum8(s.b) | clamp_sum8(s.g) << 8 | clamp_sum8(s.r) << 16 | uint32_t(w >> 56) << 24;
}

VORLIX_KERNEL void cu_pix_conv_yuva_to_BGRA(VORLIX_THREAD t, const void *src, int src_ls, void *dst,
                                            int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint64_t w = pix_line<uint64_t>(src, src_ls, y)[x];
    const rgb_sums s = yuva_rgb_sums(w);
    // The sums are widened to 64 bits before shifting, since a 32-bit value cannot be shifted by
    // 32. Alpha stays at full precision in its place.
    pix_line<uint64_t>(dst, dst_ls, y)[x] =
        uint64_t(clamp_sum16(s.b)) | uint64_t(clamp_sum16(s.g)) << 16 |
        uint64_t(clamp_sum16(s.r)) << 32 | (w & 0xFFFF000000000000ull);
}

// Same arithmetic as the packed 8-bit output, but the components go to four separate planes, one
// byte per pixel, and each plane has its own line size.
VORLIX_KERNEL void cu_pix_conv_yuva_to_bgra_planar(VORLIX_THREAD t, const void *src, int src_ls,
                                                   uint8_t *pb, int lb, uint8_t *pg, int lg,
                                                   uint8_t *pr, int lr, uint8_t *pa, int la) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint64_t w = pix_line<uint64_t>(src, src_ls, y)[x];
    const rgb_sums s = yuva_rgb_sums(w);
    pix_line<uint8_t>(pb, lb, y)[x] = uint8_t(clamp_sum8(s.b));
    pix_line<uint8_t>(pg, lg, y)[x] = uint8_t(clamp_sum8(s.g));
    pix_line<uint8_t>(pr, lr, y)[x] = uint8_t(clamp_sum8(s.r));
    pix_line<uint8_t>(pa, la, y)[x] = uint8_t(w >> 56);
}

VORLIX_KERNEL void cu_pix_conv_bgra_to_bgra_planar(VORLIX_THREAD t, const void *src, int src_ls,
                                                   uint8_t *pb, int lb, uint8_t *pg, int lg,
                                                   uint8_t *pr, int lr, uint8_t *pa, int la) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    // Splits the pixel bytewise without any colour conversion; the byte order in memory, blue,
    // green, red, alpha, decides which plane gets which byte.
    const uint8_t *p = pix_line<uint8_t>(src, src_ls, y) + 4 * x;
    pix_line<uint8_t>(pb, lb, y)[x] = p[0];
    pix_line<uint8_t>(pg, lg, y)[x] = p[1];
    pix_line<uint8_t>(pr, lr, y)[x] = p[2];
    pix_line<uint8_t>(pa, la, y)[x] = p[3];
}

VORLIX_KERNEL void cu_pix_conv_v210_to_yuva(VORLIX_THREAD t, const void *src, int src_ls, void *dst,
                                            int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    // One group is four words, 16 bytes, and expands to six pixels of 8 bytes.
    const uint32_t *s = pix_line<uint32_t>(src, src_ls, y) + 4 * x;
    const uint32_t w0 = s[0], w1 = s[1], w2 = s[2], w3 = s[3];
    // Shifting left by 6 puts the 10-bit level at the top of the 16-bit range: 64 becomes 4,096
    // and 940 becomes 60,160. The low six bits stay zero, so 1,023 gives 65,472, not 65,535.
    const uint32_t cb0 = (w0 & V210_MASK) << 6, y0 = (w0 >> 10 & V210_MASK) << 6,
                   cr0 = (w0 >> 20 & V210_MASK) << 6;
    const uint32_t y1 = (w1 & V210_MASK) << 6, cb1 = (w1 >> 10 & V210_MASK) << 6,
                   y2 = (w1 >> 20 & V210_MASK) << 6;
    const uint32_t cr1 = (w2 & V210_MASK) << 6, y3 = (w2 >> 10 & V210_MASK) << 6,
                   cb2 = (w2 >> 20 & V210_MASK) << 6;
    const uint32_t y4 = (w3 & V210_MASK) << 6, cr2 = (w3 >> 10 & V210_MASK) << 6,
                   y5 = (w3 >> 20 & V210_MASK) << 6;
    uint64_t *d = pix_line<uint64_t>(dst, dst_ls, y) + 6 * x;
    // The group has three Cb and Cr pairs for six lumas, so two neighbouring pixels repeat one
    // pair. v210 has no alpha, and the pixels are made opaque.
    d[0] = yuva_word(y0, cb0, cr0, 0xFFFF);
    d[1] = yuva_word(y1, cb0, cr0, 0xFFFF);
    d[2] = yuva_word(y2, cb1, cr1, 0xFFFF);
    d[3] = yuva_word(y3, cb1, cr1, 0xFFFF);
    d[4] = yuva_word(y4, cb2, cr2, 0xFFFF);
    d[5] = yuva_word(y5, cb2, cr2, 0xFFFF);
}

VORLIX_KERNEL void cu_pix_conv_yuva_to_v210(VORLIX_THREAD t, const void *src, int src_ls, void *dst,
                                            int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint64_t *s = pix_line<uint64_t>(src, src_ls, y) + 6 * x;
    // The three readers cut 16 bits down to 10 by dropping the low six, without rounding: 60,160
    // gives 940. This exactly undoes the left shift of the v210 reader.
    const auto Y = [&](int i) { return uint32_t(s[i] & 0xFFFF) >> 6; };
    const auto Cb = [&](int i) { return uint32_t(s[i] >> 16 & 0xFFFF) >> 6; };
    const auto Cr = [&](int i) { return uint32_t(s[i] >> 32 & 0xFFFF) >> 6; };
    uint32_t *d = pix_line<uint32_t>(dst, dst_ls, y) + 4 * x;
    // Three 10-bit fields fill bits 0 to 29 of each word, and the top two bits stay zero. Luma and
    // chroma alternate through the group, so their positions change from word to word.
    d[0] = Cb(0) | Y(0) << 10 | Cr(0) << 20;
    d[1] = Y(1) | Cb(2) << 10 | Y(2) << 20;
    d[2] = Cr(3) | Y(3) << 10 | Cb(4) << 20;
    d[3] = Y(4) | Cr(5) << 10 | Y(5) << 20;
}

namespace {
// One 8-bit 4:2:2 pair to two opaque yuva pixels; the byte positions of Y0,
// Cb, Y1 and Cr in the pair's 32-bit word give its packing.
template <int Y0, int CB, int Y1, int CR>
inline void pair_422_to_yuva(VORLIX_THREAD t, const void *src, int src_ls, void *dst, int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint32_t w = pix_line<uint32_t>(src, src_ls, y)[x];
    // Takes byte i counted from the low end and makes it the upper half of a 16-bit level: 16
    // becomes 4,096 and 235 becomes 60,160. The shift right is done before the mask.
    const auto byte = [w](int i) { return (w >> (8 * i) & 0xFF) << 8; };
    const uint32_t cb = byte(CB), cr = byte(CR);
    uint64_t *d = pix_line<uint64_t>(dst, dst_ls, y) + 2 * x;
    d[0] = yuva_word(byte(Y0), cb, cr, 0xFFFF);
    d[1] = yuva_word(byte(Y1), cb, cr, 0xFFFF);
}
} // namespace

VORLIX_KERNEL void cu_pix_conv_CbY0CrY1_to_yuva(VORLIX_THREAD t, const void *src, int src_ls,
                                                void *dst, int dst_ls) {
    // The template arguments are in the order Y0, Cb, Y1, Cr, so Y0 is byte 1, Cb byte 0, Y1 byte
    // 3 and Cr byte 2.
    pair_422_to_yuva<1, 0, 3, 2>(t, src, src_ls, dst, dst_ls);
}

VORLIX_KERNEL void cu_pix_conv_Y0CbY1Cr_to_yuva(VORLIX_THREAD t, const void *src, int src_ls,
                                                void *dst, int dst_ls) {
    pair_422_to_yuva<0, 1, 2, 3>(t, src, src_ls, dst, dst_ls);
}

VORLIX_KERNEL void cu_pix_conv_ALPHA_to_yuva(VORLIX_THREAD t, const void *src, int src_ls,
                                             void *dst, int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint8_t a = pix_line<uint8_t>(src, src_ls, y)[x];
    // Writes just the fourth word and leaves the colour alone. The kernels here that produce yuva
    // colour store whole pixels, alpha included, so this one has to run after them to have an
    // effect. A byte of 255 becomes 65,535.
    pix_line<uint16_t>(dst, dst_ls, y)[4 * x + 3] = uint16_t(a * 257);
}

VORLIX_KERNEL void cu_pix_conv_yuva_to_Y0CbY1Cr(VORLIX_THREAD t, const void *src, int src_ls,
                                                void *dst, int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint64_t *s = pix_line<uint64_t>(src, src_ls, y) + 2 * x;
    // Both chroma values come from the even pixel; the odd one gives nothing but its luma. Each
    // component is cut to its upper byte, and alpha is dropped.
    const uint64_t e = s[0], o = s[1];
    pix_line<uint32_t>(dst, dst_ls, y)[x] =
        uint32_t(e >> 8 & 0xFF) | uint32_t(e >> 24 & 0xFF) << 8 | uint32_t(o >> 8 & 0xFF) << 16 |
        uint32_t(e >> 40 & 0xFF) << 24;
}

VORLIX_KERNEL void cu_pix_conv_yuva_to_yuv422p16(VORLIX_THREAD t, const void *src, int src_ls,
                                                 void *py, int ly, void *pcb, int lcb, void *pcr,
                                                 int lcr) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint64_t w = pix_line<uint64_t>(src, src_ls, y)[x];
    pix_line<uint16_t>(py, ly, y)[x] = uint16_t(w);
    // Neighbouring pixels share the chroma work: pixel 6 writes Cb sample 3 and pixel 7 writes Cr
    // sample 3. No two threads store to the same sample. A complete Cr plane needs an even width,
    // because its last sample is written by an odd pixel.
    if ((x & 1) == 0)
        pix_line<uint16_t>(pcb, lcb, y)[x / 2] = uint16_t(w >> 16);
    else
        pix_line<uint16_t>(pcr, lcr, y)[x / 2] = uint16_t(w >> 32);
}

// Shared body of the four NV12 kernels. Frame line 4y+k (interlaced) or 2y+k
// (progressive) is read from the luma/alpha source line and byte offset given
// by the caller's tables.
namespace {
// Source planes of one NV12 picture, passed as a unit to the block functions. The low and high
// levels are compared with alpha bytes, so they are on the 0..255 scale. Kernels without alpha
// pass a null plane, which is never read.
struct nv12_src {
    const void *luma;
    int luma_ls;
    const void *chroma;
    int chroma_ls;
    const void *alpha;
    int alpha_ls;
    int32_t low, high;
};

// One output line of a 2-pixel-wide block: luma/alpha from (src_line, off), chroma
// from (chroma_line, coff).
template <bool WITH_ALPHA>
inline void nv12_block_line(const nv12_src &s, ptrdiff_t x, ptrdiff_t src_line, ptrdiff_t off,
                            ptrdiff_t chroma_line, ptrdiff_t coff, uint64_t *d) {
    const uint8_t *l = pix_line<uint8_t>(s.luma, s.luma_ls, src_line) + off + 2 * x;
    // A chroma line interleaves Cb and Cr, one byte pair for two luma pixels, so the same step of
    // 2 * x bytes serves both planes.
    const uint8_t *c = pix_line<uint8_t>(s.chroma, s.chroma_ls, chroma_line) + coff + 2 * x;
    const uint32_t cb = uint32_t(c[0]) << 8, cr = uint32_t(c[1]) << 8;
    uint32_t a0 = 0xFFFF, a1 = 0xFFFF;
    // Decided at compile time, so the variants without alpha contain no read of the null alpha
    // plane and keep the opaque values set above.
    if constexpr (WITH_ALPHA) {
        // The alpha plane is laid out like the luma plane: same source line, same byte offset. Its
        // bytes are key levels and go through the ramp.
        const uint8_t *a = pix_line<uint8_t>(s.alpha, s.alpha_ls, src_line) + off + 2 * x;
        a0 = alpha_from_key(a[0], s.low, s.high);
        a1 = alpha_from_key(a[1], s.low, s.high);
    }
    d[2 * x] = yuva_word(uint32_t(l[0]) << 8, cb, cr, a0);
    d[2 * x + 1] = yuva_word(uint32_t(l[1]) << 8, cb, cr, a1);
}

template <bool WITH_ALPHA>
inline void nv12_block(VORLIX_THREAD t, const nv12_src &s, void *dst, int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    for (int k = 0; k < 2; k++)
        nv12_block_line<WITH_ALPHA>(s, x, 2 * y + k, 0, y, 0,
                                    pix_line<uint64_t>(dst, dst_ls, 2 * y + k));
}

// Frame line 2j + f is source line j at byte offset f x width; chroma line y
// serves lines 4y, 4y+2 from its first half and 4y+1, 4y+3 from its second.
template <bool WITH_ALPHA>
inline void nv12i_block(VORLIX_THREAD t, const nv12_src &s, int width, void *dst, int dst_ls) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    for (int k = 0; k < 4; k++) {
        const ptrdiff_t line = 4 * y + k, f = line & 1;
        nv12_block_line<WITH_ALPHA>(s, x, line >> 1, f * width, y, f * width,
                                    pix_line<uint64_t>(dst, dst_ls, line));
    }
}
} // namespace

VORLIX_KERNEL void cu_pix_conv_NV12_to_yuva(VORLIX_THREAD t, const void *luma, int luma_ls,
                                            const void *chroma, int chroma_ls, void *dst,
                                            int dst_ls) {
    // The null alpha plane and zero levels just fill the struct; the false template argument keeps
    // them unused.
    nv12_block<false>(t, {luma, luma_ls, chroma, chroma_ls, nullptr, 0, 0, 0}, dst, dst_ls);
}

VORLIX_KERNEL void cu_pix_conv_NV12i_to_yuva(VORLIX_THREAD t, const void *luma, int luma_ls,
                                             const void *chroma, int chroma_ls, int width,
                                             void *dst, int dst_ls) {
    // width is the byte distance from the first field to the second within a source line; it does
    // not limit the loop.
    nv12i_block<false>(t, {luma, luma_ls, chroma, chroma_ls, nullptr, 0, 0, 0}, width, dst, dst_ls);
}

VORLIX_KERNEL void cu_pix_conv_NV12a_to_yuva(VORLIX_THREAD t, const void *luma, int luma_ls,
                                             const void *chroma, int chroma_ls, const void *alpha,
                                             int alpha_ls, int32_t low, int32_t high, void *dst,
                                             int dst_ls) {
    nv12_block<true>(t, {luma, luma_ls, chroma, chroma_ls, alpha, alpha_ls, low, high}, dst,
                     dst_ls);
}

VORLIX_KERNEL void cu_pix_conv_NV12ia_to_yuva(VORLIX_THREAD t, const void *luma, int luma_ls,
                                              const void *chroma, int chroma_ls, const void *alpha,
                                              int alpha_ls, int32_t low, int32_t high, int width,
                                              void *dst, int dst_ls) {
    nv12i_block<true>(t, {luma, luma_ls, chroma, chroma_ls, alpha, alpha_ls, low, high}, width, dst,
                      dst_ls);
}

// ---- launchers --------------------------------------------------------------

uint64_t pix_conv_bgra_to_yuva(uint32_t colour) {
    // Converts a single colour on the caller's side with the same function as the kernel, so a
    // fill colour matches a converted picture bit for bit.
    return yuva_from_bgra_word(colour);
}

namespace {
// Launch over a work size of wx x wy items; a refused configuration runs nothing.
template <auto Kernel, typename... Args>
inline void pix_launch(int wx, int wy, cudaStream_t stream, Args... args) {
    // The sizes count work items, not pixels, so callers divide by what one item covers. The
    // launch result is not passed on, and the public launchers that use this return void.
    dim3 grid, block;
    pix_launch_geometry(wx, wy, &grid, &block);
    vorlix_cuda_launch<Kernel>(grid, block, stream, args...);
}
} // namespace

void cuda_pix_conv_YUYV709_to_bgra(int width, int height, const void *src, int src_line_size,
                                   void *dst, int dst_line_size, cudaStream_t stream) {
    // An item is a pair, so an odd last column is not converted: width 7 gives 3 items and 6
    // pixels. The final 0 selects luma first in the byte order.
    pix_launch<cu_pix_conv_422_709_to_bgra>(width / 2, height, stream, src, src_line_size, dst,
                                            dst_line_size, 0);
}

void cuda_pix_conv_UYVY709_to_bgra(int width, int height, const void *src, int src_line_size,
                                   void *dst, int dst_line_size, cudaStream_t stream) {
    // Same kernel and same shape as for YUYV; the final 1 puts the chroma byte first.
    pix_launch<cu_pix_conv_422_709_to_bgra>(width / 2, height, stream, src, src_line_size, dst,
                                            dst_line_size, 1);
}

void cuda_pix_conv_bgra_to_YUYV709(int width, int height, void *dst, int dst_line_size,
                                   const void *src, int src_line_size, cudaStream_t stream) {
    // In this direction the destination comes before the source, in the launcher as well as in the
    // kernel. Both are untyped pointers, so the compiler would not notice a swap.
    pix_launch<cu_pix_conv_bgra_to_422_709>(width / 2, height, stream, dst, dst_line_size, src,
                                            src_line_size, 0);
}

void cuda_pix_conv_bgra_to_UYVY709(int width, int height, void *dst, int dst_line_size,
                                   const void *src, int src_line_size, cudaStream_t stream) {
    pix_launch<cu_pix_conv_bgra_to_422_709>(width / 2, height, stream, dst, dst_line_size, src,
                                            src_line_size, 1);
}

void cuda_pix_conv_bgra_to_argb(int width, int height, void *dst, int dst_line_size,
                                const void *src, int src_line_size, cudaStream_t stream) {
    pix_launch<cu_pix_conv_bgra_to_argb>(width, height, stream, dst, dst_line_size, src,
                                         src_line_size);
}

// For kernels that take source then destination. wx is an expression over the width parameter of
// the generated function and gives the number of items per line.
#define PIX_CONV_LAUNCHER(name, wx, kernel)                                                        \
    void name(int width, int height, const void *src, int src_line_size, void *dst,                \
              int dst_line_size, cudaStream_t stream) {                                            \
        pix_launch<kernel>(wx, height, stream, src, src_line_size, dst, dst_line_size);            \
    }

// The second argument must match the pixels one item of the kernel covers: 1 for single pixels, 2
// for pairs, 6 for v210 groups. At width 1,280 the v210 launchers run 213 groups, 1,278 pixels,
// and the last two columns stay as they were.
PIX_CONV_LAUNCHER(cuda_pix_conv_bgra_to_yuva, width, cu_pix_conv_bgra_to_yuva)
PIX_CONV_LAUNCHER(cuda_pix_conv_BGRA_to_yuva, width, cu_pix_conv_BGRA_to_yuva)
PIX_CONV_LAUNCHER(cuda_pix_conv_yuva_to_bgra, width, cu_pix_conv_yuva_to_bgra)
PIX_CONV_LAUNCHER(cuda_pix_conv_yuva_to_BGRA, width, cu_pix_conv_yuva_to_BGRA)
PIX_CONV_LAUNCHER(cuda_pix_conv_v210_to_yuva, width / 6, cu_pix_conv_v210_to_yuva)
PIX_CONV_LAUNCHER(cuda_pix_conv_yuva_to_v210, width / 6, cu_pix_conv_yuva_to_v210)
PIX_CONV_LAUNCHER(cuda_pix_conv_CbY0CrY1_to_yuva, width / 2, cu_pix_conv_CbY0CrY1_to_yuva)
PIX_CONV_LAUNCHER(cuda_pix_conv_Y0CbY1Cr_to_yuva, width / 2, cu_pix_conv_Y0CbY1Cr_to_yuva)
PIX_CONV_LAUNCHER(cuda_pix_conv_ALPHA_to_yuva, width, cu_pix_conv_ALPHA_to_yuva)
PIX_CONV_LAUNCHER(cuda_pix_conv_yuva_to_Y0CbY1Cr, width / 2, cu_pix_conv_yuva_to_Y0CbY1Cr)

void cuda_pix_conv_yuva_to_yuv422p16(int width, int height, const void *src, int src_line_size,
                                     void *dst_y, int y_line_size, void *dst_cb, int cb_line_size,
                                     void *dst_cr, int cr_line_size, cudaStream_t stream) {
    // Runs over the full width although chroma is halved, because every pixel has its own luma
    // sample; the kernel halves the chroma position itself.
    pix_launch<cu_pix_conv_yuva_to_yuv422p16>(width, height, stream, src, src_line_size, dst_y,
                                              y_line_size, dst_cb, cb_line_size, dst_cr,
                                              cr_line_size);
}

void cuda_pix_conv_yuva_to_bgra_planar(int width, int height, const void *src, int src_line_size,
                                       uint8_t *const planes[4], const int32_t line_sizes[4],
                                       cudaStream_t stream) {
    // The planes are in the order blue, green, red, alpha. The array elements are read here and
    // passed as single values, so the kernel never follows the two host arrays.
    pix_launch<cu_pix_conv_yuva_to_bgra_planar>(
        width, height, stream, src, src_line_size, planes[0], int(line_sizes[0]), planes[1],
        int(line_sizes[1]), planes[2], int(line_sizes[2]), planes[3], int(line_sizes[3]));
}

void cuda_pix_conv_bgra_to_bgra_planar(int width, int height, const void *src, int src_line_size,
                                       uint8_t *const planes[4], const int32_t line_sizes[4],
                                       cudaStream_t stream) {
    pix_launch<cu_pix_conv_bgra_to_bgra_planar>(
        width, height, stream, src, src_line_size, planes[0], int(line_sizes[0]), planes[1],
        int(line_sizes[1]), planes[2], int(line_sizes[2]), planes[3], int(line_sizes[3]));
}

void cuda_pix_conv_NV12_to_yuva(int width, int height, const void *luma, int luma_line_size,
                                const void *chroma, int chroma_line_size, void *dst,
                                int dst_line_size, cudaStream_t stream) {
    // A block is 2 x 2 pixels: 1,920 x 1,080 gives 960 x 540 items. An odd last line or column is
    // left out.
    pix_launch<cu_pix_conv_NV12_to_yuva>(width / 2, height / 2, stream, luma, luma_line_size,
                                         chroma, chroma_line_size, dst, dst_line_size);
}

void cuda_pix_conv_NV12i_to_yuva(int width, int height, const void *luma, int luma_line_size,
                                 const void *chroma, int chroma_line_size, void *dst,
                                 int dst_line_size, cudaStream_t stream) {
    // A block is 2 pixels wide and 4 lines high, two lines of each field, so 1,080 lines give 270
    // rows of items and up to three lines beyond a multiple of 4 are not written.
    pix_launch<cu_pix_conv_NV12i_to_yuva>(width / 2, height / 4, stream, luma, luma_line_size,
                                          chroma, chroma_line_size, width, dst, dst_line_size);
}

void cuda_pix_conv_NV12a_to_yuva(int width, int height, const void *luma, int luma_line_size,
                                 const void *chroma, int chroma_line_size, const void *alpha,
                                 int alpha_line_size, int32_t low, int32_t high, void *dst,
                                 int dst_line_size, cudaStream_t stream) {
    // low and high reach the kernel unchecked; equal values select the hard threshold.
    pix_launch<cu_pix_conv_NV12a_to_yuva>(width / 2, height / 2, stream, luma, luma_line_size,
                                          chroma, chroma_line_size, alpha, alpha_line_size, low,
                                          high, dst, dst_line_size);
}

void cuda_pix_conv_NV12ia_to_yuva(int width, int height, const void *luma, int luma_line_size,
                                  const void *chroma, int chroma_line_size, const void *alpha,
                                  int alpha_line_size, int32_t low, int32_t high, void *dst,
                                  int dst_line_size, cudaStream_t stream) {
    // Combines the interlaced shape, height / 4, with the key levels; the full width goes along as
    // the field offset for luma, chroma and alpha alike.
    pix_launch<cu_pix_conv_NV12ia_to_yuva>(width / 2, height / 4, stream, luma, luma_line_size,
                                           chroma, chroma_line_size, alpha, alpha_line_size, low,
                                           high, width, dst, dst_line_size);
}
