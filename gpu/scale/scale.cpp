// Scaler kernels: four point-filtered taps around the centre of each
// destination pixel in the source, averaged with rounding. The sampling
// arithmetic is single-precision and must not be contracted into fused
// multiply-adds (the build compiles this file with -ffp-contract=off).
#include "gpu/scale/scale_slots.h"

#include <cstring>

#include "gpu/pix/pix_launch.h"
#include "vorlix_cuda_texture.h"

namespace {

VORLIX_ROW_INLINE uchar4 scale_mean(uchar4 a, uchar4 b, uchar4 c, uchar4 d) {
    return make_uchar4(
        uint8_t((a.x + b.x + c.x + d.x + 2) >> 2), uint8_t((a.y + b.y + c.y + d.y + 2) >> 2),
        uint8_t((a.z + b.z + c.z + d.z + 2) >> 2), uint8_t((a.w + b.w + c.w + d.w + 2) >> 2));
}
VORLIX_ROW_INLINE ushort4 scale_mean(ushort4 a, ushort4 b, ushort4 c, ushort4 d) {
    return make_ushort4(
        uint16_t((a.x + b.x + c.x + d.x + 2) >> 2), uint16_t((a.y + b.y + c.y + d.y + 2) >> 2),
        uint16_t((a.z + b.z + c.z + d.z + 2) >> 2), uint16_t((a.w + b.w + c.w + d.w + 2) >> 2));
}

// Tap distance from the centre for a reduction ratio r: 0 up to 1:1, 0.5 at
// 2:1, 2/3 from 3:1 on.
inline float scale_tap(float r) {
    float o = (r - 1.0f) * 0.5f;
    o = o < 0.0f ? 0.0f : o > 1.0f ? 1.0f : o;
    return o / (o + 0.5f);
}

// One tap: texel (floor(u), floor(v)) of the source clamped to its size,
// read at off_row lines and off_col texels into the bound picture (rows of
// `row` texels). The offset may reach past the end of a line (an odd field
// read with a doubled line size starts half a doubled line in), so the
// column carries into the following rows.
// A tap's texel along one axis of n source texels.
VORLIX_ROW_INLINE long scale_tap_index(float u, int n) {
    return u < 0.0f ? 0 : u >= float(n) ? long(n) - 1 : long(u);
}

template <typename T, typename Tex>
inline T scale_tap_read(const Tex &tex, float u, float v, int sw, int sh, int off_col, int off_row,
                        int row) {
    long i = scale_tap_index(u, sw);
    long j = scale_tap_index(v, sh);
    i += off_col;
    j += off_row;
    if (i >= row) {
        j += i / row;
        i %= row;
    }
    return tex2D(tex, float(i) + 0.5f, float(j) + 0.5f);
}

template <typename T, typename Tex>
inline void scale_pixel(VORLIX_THREAD t, const Tex &tex, void *dst, int dw, int dh, int dls, int sw,
                        int sh, int off_col, int off_row, int row) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    if (x >= dw || y >= dh)
        return;
    const float rx = float(sw) / float(dw), ry = float(sh) / float(dh);
    const float dx = scale_tap(rx), dy = scale_tap(ry);
    const float cx = (float(x) + 0.5f) * rx, cy = (float(y) + 0.5f) * ry;
    const T t0 = scale_tap_read<T>(tex, cx - dx, cy - dy, sw, sh, off_col, off_row, row);
    const T t1 = scale_tap_read<T>(tex, cx + dx, cy - dy, sw, sh, off_col, off_row, row);
    const T t2 = scale_tap_read<T>(tex, cx - dx, cy + dy, sw, sh, off_col, off_row, row);
    const T t3 = scale_tap_read<T>(tex, cx + dx, cy + dy, sw, sh, off_col, off_row, row);
    static_cast<T *>(dst)[ptrdiff_t(y) * dls + x] = scale_mean(t0, t1, t2, t3);
}

// The rounded mean of the kernel on whole texel words: every other channel
// in turn is spread over twice its width, where four of them and the
// rounding add up without carrying into the next.
template <typename W, typename T> VORLIX_ROW_INLINE T scale_mean_words(T a, T b, T c, T d) {
    static_assert(sizeof(W) == sizeof(T), "one word per texel");
    constexpr int CH = int(sizeof(W)) * 2; // bits per channel
    constexpr W SPREAD = W(~W(0)) / W((W(1) << CH) + 1), TWO = SPREAD / W((W(1) << CH) - 1) * 2;
    W w[4];
    memcpy(&w[0], &a, sizeof(W)), memcpy(&w[1], &b, sizeof(W));
    memcpy(&w[2], &c, sizeof(W)), memcpy(&w[3], &d, sizeof(W));
    const W lo = W((w[0] & SPREAD) + (w[1] & SPREAD) + (w[2] & SPREAD) + (w[3] & SPREAD) + TWO);
    const W hi = W((w[0] >> CH & SPREAD) + (w[1] >> CH & SPREAD) + (w[2] >> CH & SPREAD) +
                   (w[3] >> CH & SPREAD) + TWO);
    const W r = W((lo >> 2 & SPREAD) | (hi >> 2 & SPREAD) << CH);
    T t;
    memcpy(&t, &r, sizeof(W));
    return t;
}
VORLIX_ROW_INLINE uchar4 scale_mean_words(uchar4 a, uchar4 b, uchar4 c, uchar4 d) {
    return scale_mean_words<uint32_t>(a, b, c, d);
}
VORLIX_ROW_INLINE ushort4 scale_mean_words(ushort4 a, ushort4 b, ushort4 c, ushort4 d) {
    return scale_mean_words<uint64_t>(a, b, c, d);
}

// The means of m texel pairs of two source lines, each pair from its two
// neighbouring texels, in code the CPU's vector units run.
template <typename T>
VORLIX_ROW_CLONES void scale_means_of_pairs(T *d, int m, const T *a, const T *b) {
    for (int k = 0; k < m; k++)
        d[k] = scale_mean_words(a[2 * k], a[2 * k + 1], b[2 * k], b[2 * k + 1]);
}

// Row form for the CPU stand-in: the kernel's sampling, with the columns of
// the taps found once per piece of a run for all its lines and the two
// source lines once per destination line. A piece whose taps carry past the
// end of a bound line (a read that starts inside a line) goes through the
// kernel, as does a texel outside the binding (never, with clamped
// addressing).
template <typename T, auto Kernel, typename Tex>
inline void scale_row(VORLIX_THREAD t, unsigned count, unsigned lines, const Tex &tex, void *dst,
                      int dw, int dh, int dls, int sw, int sh, int off_col, int off_row, int row) {
    const ptrdiff_t x0 = pix_thread_x(t), y0 = pix_thread_y(t);
    if (x0 >= dw || y0 >= dh)
        return;
    const ptrdiff_t end = x0 + ptrdiff_t(count) < dw ? x0 + ptrdiff_t(count) : dw;
    const ptrdiff_t y_end = y0 + ptrdiff_t(lines) < dh ? y0 + ptrdiff_t(lines) : dh;
    const float rx = float(sw) / float(dw), ry = float(sh) / float(dh);
    const float dx = scale_tap(rx), dy = scale_tap(ry);
    constexpr int PIECE = 256;
    long i0[PIECE], i1[PIECE];
    for (ptrdiff_t p = x0; p < end; p += PIECE) {
        const int m = end - p < PIECE ? int(end - p) : PIECE;
        bool by_kernel = false;
        for (int k = 0; k < m; k++) {
            const float cx = (float(p + k) + 0.5f) * rx;
            const long u0 = scale_tap_index(cx - dx, sw) + off_col;
            const long u1 = scale_tap_index(cx + dx, sw) + off_col;
            by_kernel |= u0 >= row || u1 >= row;
            i0[k] = vorlix_tex2D_column(tex, float(u0) + 0.5f);
            i1[k] = vorlix_tex2D_column(tex, float(u1) + 0.5f);
            by_kernel |= (i0[k] | i1[k]) < 0;
        }
        // Taps on neighbouring texels, pair after pair (a 2:1 reduction).
        bool pairs = true;
        for (int k = 0; k < m; k++)
            pairs &= i0[k] == i0[0] + 2 * k && i1[k] == i0[k] + 1;
        for (ptrdiff_t y = y0; y < y_end; y++) {
            const float cy = (float(y) + 0.5f) * ry;
            const long j0 = scale_tap_index(cy - dy, sh) + off_row;
            const long j1 = scale_tap_index(cy + dy, sh) + off_row;
            const T *l0 = vorlix_tex2D_line(tex, float(j0) + 0.5f);
            const T *l1 = vorlix_tex2D_line(tex, float(j1) + 0.5f);
            if (by_kernel || !l0 || !l1) {
                const vorlix_cuda_thread ty = vorlix_cuda_thread_next_y(t, unsigned(y - y0));
                for (int k = 0; k < m; k++)
                    Kernel(vorlix_cuda_thread_next_x(ty, unsigned(p + k - x0)), dst, dw, dh, dls,
                           sw, sh, off_col, off_row, row);
                continue;
            }
            T *d = static_cast<T *>(dst) + y * dls + p;
            if (pairs)
                scale_means_of_pairs(d, m, l0 + i0[0], l1 + i0[0]);
            else
                for (int k = 0; k < m; k++)
                    d[k] = scale_mean_words(l0[i0[k]], l0[i1[k]], l1[i0[k]], l1[i1[k]]);
        }
    }
}

typedef void (*scale_launch_fn)(dim3, dim3, cudaStream_t, void *, int, int, int, int, int, int,
                                int, int);

template <auto Kernel, auto Row>
void scale_launch(dim3 grid, dim3 block, cudaStream_t stream, void *dst, int dw, int dh, int dls,
                  int sw, int sh, int off_col, int off_row, int row) {
    vorlix_cuda_launch_rows<Kernel, Row>(grid, block, stream, dst, dw, dh, dls, sw, sh, off_col,
                                         off_row, row);
}

} // namespace

#define SCALE_SLOT(T, n)                                                                           \
    static texture<T, cudaTextureType2D, cudaReadModeElementType> cu_img_scale_##T##_tex_##n(      \
        0, cudaFilterModePoint, cudaAddressModeClamp);                                             \
    VORLIX_KERNEL void cu_img_scale_##T##_proc_##n(VORLIX_THREAD t, void *dst, int dw, int dh,     \
                                                   int dls, int sw, int sh, int off_col,           \
                                                   int off_row, int row) {                         \
        scale_pixel<T>(t, cu_img_scale_##T##_tex_##n, dst, dw, dh, dls, sw, sh, off_col, off_row,  \
                       row);                                                                       \
    }                                                                                              \
    VORLIX_KERNEL void cu_img_scale_##T##_proc_##n##_row(                                          \
        VORLIX_THREAD t, unsigned count, unsigned lines, void *dst, int dw, int dh, int dls,       \
        int sw, int sh, int off_col, int off_row, int row) {                                       \
        scale_row<T, cu_img_scale_##T##_proc_##n>(t, count, lines, cu_img_scale_##T##_tex_##n,     \
                                                  dst, dw, dh, dls, sw, sh, off_col, off_row,      \
                                                  row);                                            \
    }

// clang-format off
#define SCALE_SLOTS(T)                                                                             \
    SCALE_SLOT(T, 0)  SCALE_SLOT(T, 1)  SCALE_SLOT(T, 2)  SCALE_SLOT(T, 3)                         \
    SCALE_SLOT(T, 4)  SCALE_SLOT(T, 5)  SCALE_SLOT(T, 6)  SCALE_SLOT(T, 7)                         \
    SCALE_SLOT(T, 8)  SCALE_SLOT(T, 9)  SCALE_SLOT(T, 10) SCALE_SLOT(T, 11)                        \
    SCALE_SLOT(T, 12) SCALE_SLOT(T, 13) SCALE_SLOT(T, 14) SCALE_SLOT(T, 15)                        \
    SCALE_SLOT(T, 16) SCALE_SLOT(T, 17) SCALE_SLOT(T, 18) SCALE_SLOT(T, 19)                        \
    SCALE_SLOT(T, 20) SCALE_SLOT(T, 21) SCALE_SLOT(T, 22) SCALE_SLOT(T, 23)                        \
    SCALE_SLOT(T, 24) SCALE_SLOT(T, 25) SCALE_SLOT(T, 26) SCALE_SLOT(T, 27)                        \
    SCALE_SLOT(T, 28) SCALE_SLOT(T, 29) SCALE_SLOT(T, 30) SCALE_SLOT(T, 31)
// clang-format on

SCALE_SLOTS(uchar4)
SCALE_SLOTS(ushort4)

#define SCALE_ENTRY(T, n)                                                                          \
    { &cu_img_scale_##T##_tex_##n,                                                                 \
      scale_launch<cu_img_scale_##T##_proc_##n, cu_img_scale_##T##_proc_##n##_row> }
// clang-format off
#define SCALE_ENTRIES(T)                                                                           \
    SCALE_ENTRY(T, 0),  SCALE_ENTRY(T, 1),  SCALE_ENTRY(T, 2),  SCALE_ENTRY(T, 3),                 \
    SCALE_ENTRY(T, 4),  SCALE_ENTRY(T, 5),  SCALE_ENTRY(T, 6),  SCALE_ENTRY(T, 7),                 \
    SCALE_ENTRY(T, 8),  SCALE_ENTRY(T, 9),  SCALE_ENTRY(T, 10), SCALE_ENTRY(T, 11),                \
    SCALE_ENTRY(T, 12), SCALE_ENTRY(T, 13), SCALE_ENTRY(T, 14), SCALE_ENTRY(T, 15),                \
    SCALE_ENTRY(T, 16), SCALE_ENTRY(T, 17), SCALE_ENTRY(T, 18), SCALE_ENTRY(T, 19),                \
    SCALE_ENTRY(T, 20), SCALE_ENTRY(T, 21), SCALE_ENTRY(T, 22), SCALE_ENTRY(T, 23),                \
    SCALE_ENTRY(T, 24), SCALE_ENTRY(T, 25), SCALE_ENTRY(T, 26), SCALE_ENTRY(T, 27),                \
    SCALE_ENTRY(T, 28), SCALE_ENTRY(T, 29), SCALE_ENTRY(T, 30), SCALE_ENTRY(T, 31)
// clang-format on

namespace {
struct scale_slot {
    const textureReference *tex;
    scale_launch_fn launch;
};
const scale_slot slots_uchar4[32] = {SCALE_ENTRIES(uchar4)};
const scale_slot slots_ushort4[32] = {SCALE_ENTRIES(ushort4)};

const scale_slot *slot(int is16, int idx) {
    if (idx < 0 || idx >= 32)
        return nullptr;
    return is16 ? &slots_ushort4[idx] : &slots_uchar4[idx];
}
} // namespace

cudaError_t cu_img_scale_bind(int is16, int idx, const void *ptr, size_t width, size_t height,
                              size_t pitch, size_t *offset) {
    const scale_slot *s = slot(is16, idx);
    if (!s)
        return vorlix_cuda_set_last_error(cudaErrorInvalidTexture);
    const cudaChannelFormatDesc desc =
        is16 ? cudaCreateChannelDesc<ushort4>() : cudaCreateChannelDesc<uchar4>();
    return cudaBindTexture2D(offset, s->tex, ptr, &desc, width, height, pitch);
}

cudaError_t cu_img_scale_unbind(int is16, int idx) {
    const scale_slot *s = slot(is16, idx);
    if (!s)
        return vorlix_cuda_set_last_error(cudaErrorInvalidTexture);
    return cudaUnbindTexture(s->tex);
}

void cu_img_scale_launch(int is16, int idx, void *dst, int dst_width, int dst_height,
                         int dst_line_size, int src_width, int src_height, int src_offset,
                         int src_row, cudaStream_t stream) {
    const scale_slot *s = slot(is16, idx);
    if (!s)
        return;
    dim3 grid, block;
    pix_launch_geometry(dst_width, dst_height, &grid, &block);
    const int row = src_row > 0 ? src_row : 1;
    s->launch(grid, block, stream, dst, dst_width, dst_height, dst_line_size / (is16 ? 8 : 4),
              src_width, src_height, src_offset % row, src_offset / row, row);
}
