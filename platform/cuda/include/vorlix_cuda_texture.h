// Texture references of the CUDA 10.2 runtime on the CPU stand-in.
//
// A `texture<T, dim, readMode>` is a global object that kernels read with
// tex1Dfetch / tex2D and host code binds to linear device memory with
// cudaBindTexture / cudaBindTexture2D. Binding follows the device's rules:
// the base address must be a multiple of textureAlignment (512) and a 2D
// pitch a multiple of texturePitchAlignment (32), within the linear-texture
// size limits; a failed binding changes nothing and records its error as the
// thread's last error. Reads are element-type reads (no conversion to
// float) with point filtering; coordinates are unnormalised unless the
// reference says otherwise, and each axis is addressed by its address mode
// (clamp by default).
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "cuda_runtime_api.h"

#define cudaTextureType1D 0x01
#define cudaTextureType2D 0x02

enum cudaTextureAddressMode {
    cudaAddressModeWrap = 0,
    cudaAddressModeClamp = 1,
    cudaAddressModeMirror = 2,
    cudaAddressModeBorder = 3
};

enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };

enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };

// What a binding made available to the kernels: linear memory of `width` x
// `height` texels, lines `pitch` bytes apart (1D bindings have height 1).
struct vorlix_texture_binding {
    const void *base;
    size_t width;
    size_t height;
    size_t pitch;
    int bound;
};

struct textureReference {
    int normalized;
    enum cudaTextureFilterMode filterMode;
    enum cudaTextureAddressMode addressMode[3];
    struct cudaChannelFormatDesc channelDesc;
    int sRGB;
    unsigned int maxAnisotropy;
    // Kept by the stand-in runtime; bindings go through const references as
    // in the CUDA API.
    mutable vorlix_texture_binding vorlix_binding;
};

// Channel descriptors of the element types.
template <typename T> struct vorlix_channel_format;
#define VORLIX_CHANNEL_FORMAT(T, bits, n, kind)                                                    \
    template <> struct vorlix_channel_format<T> {                                                  \
        static constexpr cudaChannelFormatDesc desc{bits, n > 1 ? bits : 0, n > 2 ? bits : 0,      \
                                                    n > 3 ? bits : 0, kind};                       \
    };
VORLIX_CHANNEL_FORMAT(char, 8, 1, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(signed char, 8, 1, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(unsigned char, 8, 1, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(char1, 8, 1, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(uchar1, 8, 1, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(char2, 8, 2, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(uchar2, 8, 2, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(char4, 8, 4, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(uchar4, 8, 4, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(short, 16, 1, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(unsigned short, 16, 1, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(short1, 16, 1, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(ushort1, 16, 1, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(short2, 16, 2, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(ushort2, 16, 2, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(short4, 16, 4, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(ushort4, 16, 4, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(int, 32, 1, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(unsigned int, 32, 1, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(int2, 32, 2, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(uint2, 32, 2, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(int4, 32, 4, cudaChannelFormatKindSigned)
VORLIX_CHANNEL_FORMAT(uint4, 32, 4, cudaChannelFormatKindUnsigned)
VORLIX_CHANNEL_FORMAT(float, 32, 1, cudaChannelFormatKindFloat)
VORLIX_CHANNEL_FORMAT(float2, 32, 2, cudaChannelFormatKindFloat)
VORLIX_CHANNEL_FORMAT(float4, 32, 4, cudaChannelFormatKindFloat)
#undef VORLIX_CHANNEL_FORMAT

template <typename T> static inline cudaChannelFormatDesc cudaCreateChannelDesc(void) {
    return vorlix_channel_format<T>::desc;
}

template <typename T, int dim = cudaTextureType1D,
          enum cudaTextureReadMode mode = cudaReadModeElementType>
struct texture : public textureReference {
    texture(int norm = 0, enum cudaTextureFilterMode fMode = cudaFilterModePoint,
            enum cudaTextureAddressMode aMode = cudaAddressModeClamp) {
        normalized = norm;
        filterMode = fMode;
        addressMode[0] = addressMode[1] = addressMode[2] = aMode;
        channelDesc = cudaCreateChannelDesc<T>();
        sRGB = 0;
        maxAnisotropy = 0;
        vorlix_binding = vorlix_texture_binding{nullptr, 0, 0, 0, 0};
    }
};

// Binds 1D linear memory of `size` bytes. A base address off the texture
// alignment is bound at the aligned address below it and the distance
// returned in *offset; without an offset pointer such a binding fails.
cudaError_t cudaBindTexture(size_t *offset, const struct textureReference *texref,
                            const void *devPtr, const struct cudaChannelFormatDesc *desc,
                            size_t size = UINT_MAX);
// Binds pitched 2D linear memory; *offset is always 0 (the base must be aligned).
cudaError_t cudaBindTexture2D(size_t *offset, const struct textureReference *texref,
                              const void *devPtr, const struct cudaChannelFormatDesc *desc,
                              size_t width, size_t height, size_t pitch);
cudaError_t cudaUnbindTexture(const struct textureReference *texref);

template <typename T, int dim, enum cudaTextureReadMode mode>
static inline cudaError_t cudaBindTexture(size_t *offset, const struct texture<T, dim, mode> &tex,
                                          const void *devPtr, size_t size = UINT_MAX) {
    return cudaBindTexture(offset, &tex, devPtr, &tex.channelDesc, size);
}
template <typename T, int dim, enum cudaTextureReadMode mode>
static inline cudaError_t cudaBindTexture2D(size_t *offset, const struct texture<T, dim, mode> &tex,
                                            const void *devPtr, size_t width, size_t height,
                                            size_t pitch) {
    return cudaBindTexture2D(offset, &tex, devPtr, &tex.channelDesc, width, height, pitch);
}
template <typename T, int dim, enum cudaTextureReadMode mode>
static inline cudaError_t cudaUnbindTexture(const struct texture<T, dim, mode> &tex) {
    return cudaUnbindTexture(&tex);
}

// The addressing modes other than clamp, out of the way of the common one.
static inline long vorlix_texel_index_unclamped(float c, size_t n,
                                                enum cudaTextureAddressMode mode);

// Texel index along one axis of n texels for a point-filtered coordinate;
// -1 means outside (border addressing).
static inline __attribute__((always_inline)) long
vorlix_texel_index(float c, size_t n, int normalized, enum cudaTextureAddressMode mode) {
    if (normalized)
        c *= float(n);
    if (mode == cudaAddressModeClamp) {
        // Truncation equals floor for c >= 0, and every c < 0 (or NaN) reads
        // the first texel.
        if (!(c >= 0.0f))
            return 0;
        return c >= float(n) ? long(n) - 1 : long(c);
    }
    return vorlix_texel_index_unclamped(c, n, mode);
}

static inline long vorlix_texel_index_unclamped(float c, size_t n,
                                                enum cudaTextureAddressMode mode) {
    float f = floorf(c);
    if (!(f == f))
        f = 0.0f; // NaN reads the first texel
    const float fn = float(n);
    switch (mode) {
    case cudaAddressModeBorder:
        return (f < 0.0f || f >= fn) ? -1 : long(f);
    case cudaAddressModeWrap: {
        const float w = f - fn * floorf(f / fn);
        return w >= fn ? 0 : long(w);
    }
    case cudaAddressModeMirror: {
        float w = f - 2.0f * fn * floorf(f / (2.0f * fn));
        if (w >= fn)
            w = 2.0f * fn - 1.0f - w;
        return w < 0.0f ? 0 : w >= fn ? long(n) - 1 : long(w);
    }
    default:
        return f < 0.0f ? 0 : f >= fn ? long(n) - 1 : long(f);
    }
}

template <typename T>
static inline T tex1Dfetch(const texture<T, cudaTextureType1D, cudaReadModeElementType> &tex,
                           int x) {
    const vorlix_texture_binding &b = tex.vorlix_binding;
    if (!b.bound || x < 0 || size_t(x) >= b.width)
        return T{};
    return static_cast<const T *>(b.base)[x];
}

// A 2D read split by axis, for row forms of kernels (vorlix_cuda_kernel.h)
// that read many texels of a line: the texel line a y coordinate addresses
// (null when nothing is bound or y falls outside under border addressing),
// and the texel index an x coordinate addresses (-1 when outside).
template <typename T>
static inline const T *
vorlix_tex2D_line(const texture<T, cudaTextureType2D, cudaReadModeElementType> &tex, float y) {
    const vorlix_texture_binding &b = tex.vorlix_binding;
    if (!b.bound)
        return nullptr;
    const long j = vorlix_texel_index(y, b.height, tex.normalized, tex.addressMode[1]);
    if (j < 0)
        return nullptr;
    return reinterpret_cast<const T *>(static_cast<const uint8_t *>(b.base) + size_t(j) * b.pitch);
}
template <typename T>
static inline __attribute__((always_inline)) long
vorlix_tex2D_column(const texture<T, cudaTextureType2D, cudaReadModeElementType> &tex, float x) {
    return vorlix_texel_index(x, tex.vorlix_binding.width, tex.normalized, tex.addressMode[0]);
}

template <typename T>
static inline T tex2D(const texture<T, cudaTextureType2D, cudaReadModeElementType> &tex, float x,
                      float y) {
    const T *line = vorlix_tex2D_line(tex, y);
    const long i = vorlix_tex2D_column(tex, x);
    if (!line || i < 0)
        return T{};
    return line[i];
}
