// LUT kernels: one per slot, identical but for the textures they read.
#include "gpu/lut/lut_slots.h"

#include <cstdint>

#include "gpu/pix/pix_launch.h"
#include "vorlix_cuda_texture.h"

namespace {

// Element read mode makes a fetch return the stored 16-bit integer itself, not a value scaled to
// 0..1, so table entries go into the output word unchanged.
typedef texture<unsigned short, cudaTextureType1D, cudaReadModeElementType> lut_tex1;
typedef texture<unsigned short, cudaTextureType2D, cudaReadModeElementType> lut_tex2;

// Pointers to one slot's texture references, so that bind and unbind can pick a reference by
// run-time index although the kernels name theirs at compile time.
struct lut_slot_textures {
    lut_tex1 *t1[3];
    lut_tex2 *t2[3];
};

// One pixel: c0 through 1D table 0; c1, c2 through 1D tables 1, 2 or both
// through the 2D tables at row c2 >> 6, column c1 >> 6; alpha copied.
inline void lut_pixel(VORLIX_THREAD t, const lut_tex1 &a, const lut_tex1 &b, const lut_tex1 &c,
                      const lut_tex2 &b2, const lut_tex2 &c2, const void *src, int sls, void *dst,
                      int dls, int two_d) {
    const ptrdiff_t x = pix_thread_x(t), y = pix_thread_y(t);
    const uint64_t w = pix_line<uint64_t>(src, sls, y)[x];
    const unsigned p0 = unsigned(w & 0xFFFF), p1 = unsigned(w >> 16 & 0xFFFF),
                   p2 = unsigned(w >> 32 & 0xFFFF);
    const uint64_t o0 = tex1Dfetch(a, int(p0));
    uint64_t o1, o2;
    if (two_d) {
        // The six low bits stay as a fraction, which point sampling with unnormalised coordinates,
        // the default of a texture reference, drops. p1 = 32,831 gives 512.98 and reads column
        // 512; the top value 65,535 gives 1,023.98, still inside the 1,024 columns.
        const float u = float(double(p1) * (1.0 / 64.0));
        const float v = float(double(p2) * (1.0 / 64.0));
        o1 = tex2D(b2, u, v);
        o2 = tex2D(c2, u, v);
    } else {
        o1 = tex1Dfetch(b, int(p1));
        o2 = tex1Dfetch(c, int(p2));
    }
    // The table values are 16 bits wide but held in 64-bit variables, so the shifts lose no bits
    // and the fields cannot overlap.
    pix_line<uint64_t>(dst, dls, y)[x] = o0 | o1 << 16 | o2 << 32 | (w & 0xFFFF000000000000ull);
}

} // namespace

// A texture reference is a file-scope object and the kernel is a template argument of the launch,
// so neither can be chosen at run time; the macro therefore makes references, kernel and launch
// function together for slot n.
#define LUT_SLOT(n)                                                                                \
    static lut_tex1 _tex_0_##n, _tex_1_##n, _tex_2_##n;                                            \
    static lut_tex2 _tex2_0_##n, _tex2_1_##n, _tex2_2_##n;                                         \
    VORLIX_KERNEL void _lut_apply_##n(VORLIX_THREAD t, const void *src, int sls, void *dst,       \
                                      int dls, int two_d) {                                        \
        lut_pixel(t, _tex_0_##n, _tex_1_##n, _tex_2_##n, _tex2_1_##n, _tex2_2_##n, src, sls, dst,  \
                  dls, two_d);                                                                     \
    }                                                                                              \
    static void lut_launch_##n(dim3 g, dim3 b, cudaStream_t s, const void *src, int sls,          \
                               void *dst, int dls, int two_d) {                                    \
        vorlix_cuda_launch<_lut_apply_##n>(g, b, s, src, sls, dst, dls, two_d);                    \
    }

// These lines and the two tables below must run from 0 to LUT_SLOTS - 1: if only LUT_SLOTS grew,
// the added table entries would be null pointers.
LUT_SLOT(0)
LUT_SLOT(1)
LUT_SLOT(2)
LUT_SLOT(3)
LUT_SLOT(4)
LUT_SLOT(5)
LUT_SLOT(6)
LUT_SLOT(7)
LUT_SLOT(8)
LUT_SLOT(9)
LUT_SLOT(10)
LUT_SLOT(11)
LUT_SLOT(12)
LUT_SLOT(13)
LUT_SLOT(14)
LUT_SLOT(15)

#define LUT_TEXTURES(n)                                                                            \
    {{&_tex_0_##n, &_tex_1_##n, &_tex_2_##n}, {&_tex2_0_##n, &_tex2_1_##n, &_tex2_2_##n}}

namespace {

const lut_slot_textures lut_textures[LUT_SLOTS] = {
    LUT_TEXTURES(0),  LUT_TEXTURES(1),  LUT_TEXTURES(2),  LUT_TEXTURES(3),
    LUT_TEXTURES(4),  LUT_TEXTURES(5),  LUT_TEXTURES(6),  LUT_TEXTURES(7),
    LUT_TEXTURES(8),  LUT_TEXTURES(9),  LUT_TEXTURES(10), LUT_TEXTURES(11),
    LUT_TEXTURES(12), LUT_TEXTURES(13), LUT_TEXTURES(14), LUT_TEXTURES(15),
};

typedef void (*lut_launch_fn)(dim3, dim3, cudaStream_t, const void *, int, void *, int, int);
// Indexed by slot, so the order of the entries is what ties a slot to its kernel.
const lut_launch_fn lut_launches[LUT_SLOTS] = {
    lut_launch_0,  lut_launch_1,  lut_launch_2,  lut_launch_3, lut_launch_4,  lut_launch_5,
    lut_launch_6,  lut_launch_7,  lut_launch_8,  lut_launch_9, lut_launch_10, lut_launch_11,
    lut_launch_12, lut_launch_13, lut_launch_14, lut_launch_15,
};

bool lut_slot_ok(int slot, int k) {
    return slot >= 0 && slot < LUT_SLOTS && k >= 0 && k < 3;
}

} // namespace

cudaError_t cu_lut_bind_1d(int slot, int k, const void *table, size_t size) {
    if (!lut_slot_ok(slot, k))
        return cudaErrorInvalidValue;
    return cudaBindTexture(nullptr, *lut_textures[slot].t1[k], table, size);
}

cudaError_t cu_lut_bind_2d(int slot, int k, const void *table) {
    if (!lut_slot_ok(slot, k))
        return cudaErrorInvalidValue;
    // Rows follow each other without padding: 1,024 texels of 2 bytes make the pitch of 2,048, so
    // the table must hold 2,097,152 bytes.
    return cudaBindTexture2D(nullptr, *lut_textures[slot].t2[k], table, 1024, 1024, 2048);
}

cudaError_t cu_lut_unbind(int slot, int k, int two_d) {
    if (!lut_slot_ok(slot, k))
        return cudaErrorInvalidValue;
    // two_d has to match the bind call: the 1D and 2D references of one slot and k are separate,
    // and the wrong flag would leave the table bound.
    if (two_d)
        return cudaUnbindTexture(*lut_textures[slot].t2[k]);
    return cudaUnbindTexture(*lut_textures[slot].t1[k]);
}

void cu_lut_launch(int slot, dim3 grid, dim3 block, cudaStream_t stream, const void *src,
                   int src_line_size, void *dst, int dst_line_size, int two_d) {
    if (slot < 0 || slot >= LUT_SLOTS)
        return;
    lut_launches[slot](grid, block, stream, src, src_line_size, dst, dst_line_size, two_d);
}
