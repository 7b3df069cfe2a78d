// Binding of texture references to linear device memory, with the device's
// alignment and size rules.
#include "vorlix_cuda_texture.h"

#include <mutex>

namespace {

// Checks a request to bind linear memory to a texture reference and, if it passes, stores address,
// extent and pitch in the reference's vorlix_binding. Both bind calls first match the descriptor
// with the reference's own format, then apply limits read once from device 0. A failed bind leaves
// an earlier binding in place, and unbinding overwrites it with zeros. The values below are
// fallbacks for limits the device query does not give.
struct texture_limits {
    size_t alignment = 512;
    size_t pitch_alignment = 32;
    size_t max_1d_linear = size_t(1) << 27;
    size_t max_2d_width = 131072;
    size_t max_2d_height = 65000;
    size_t max_2d_pitch = 2097120;
};

const texture_limits &limits() {
    static texture_limits l;
    static std::once_flag once;
    // Runs on the first bind that passes the descriptor check. A failed query is not repeated: the
    // fallbacks then stay for the life of the process.
    std::call_once(once, [] {
        cudaDeviceProp p{};
        if (cudaGetDeviceProperties(&p, 0) != cudaSuccess)
            return;
        if (p.textureAlignment)
            l.alignment = p.textureAlignment;
        if (p.texturePitchAlignment)
            l.pitch_alignment = p.texturePitchAlignment;
        if (p.maxTexture1DLinear > 0)
            l.max_1d_linear = size_t(p.maxTexture1DLinear);
        // The three 2D limits are taken together or not at all, so they never mix device values
        // with fallbacks.
        if (p.maxTexture2DLinear[0] > 0 && p.maxTexture2DLinear[1] > 0 &&
            p.maxTexture2DLinear[2] > 0) {
            l.max_2d_width = size_t(p.maxTexture2DLinear[0]);
            l.max_2d_height = size_t(p.maxTexture2DLinear[1]);
            l.max_2d_pitch = size_t(p.maxTexture2DLinear[2]);
        }
    });
    return l;
}

bool valid_channel_bits(int b) {
    return b == 0 || b == 8 || b == 16 || b == 32;
}

// Bytes per texel of a descriptor, 0 when it is not a valid format.
size_t texel_size(const cudaChannelFormatDesc &d) {
    if (!valid_channel_bits(d.x) || !valid_channel_bits(d.y) || !valid_channel_bits(d.z) ||
        !valid_channel_bits(d.w) || d.x == 0)
        return 0;
    if (d.f != cudaChannelFormatKindSigned && d.f != cudaChannelFormatKindUnsigned &&
        d.f != cudaChannelFormatKindFloat)
        return 0;
    // The channel widths are in bits: 8, 8, 8, 8 gives 4 bytes, and so does 32, 0, 0, 0.
    return size_t(d.x + d.y + d.z + d.w) / 8;
}

// The descriptor must give texels of the reference's element type.
cudaError_t check_desc(const textureReference *texref, const cudaChannelFormatDesc *desc,
                       size_t *size) {
    if (!desc)
        return cudaErrorInvalidChannelDescriptor;
    const size_t n = texel_size(*desc);
    // Zero is tested first, as two invalid formats would otherwise match each other.
    if (n == 0 || n != texel_size(texref->channelDesc) || desc->f != texref->channelDesc.f)
        return cudaErrorInvalidChannelDescriptor;
    *size = n;
    return cudaSuccess;
}

} // namespace

cudaError_t cudaBindTexture(size_t *offset, const textureReference *texref, const void *devPtr,
                            const cudaChannelFormatDesc *desc, size_t size) {
    if (offset)
        *offset = 0;
    if (!texref)
        return vorlix_cuda_set_last_error(cudaErrorInvalidTexture);
    size_t texel = 0;
    if (cudaError_t e = check_desc(texref, desc, &texel); e != cudaSuccess)
        return vorlix_cuda_set_last_error(e);
    const texture_limits &l = limits();
    const uintptr_t p = reinterpret_cast<uintptr_t>(devPtr);
    if (!devPtr || size == 0)
        return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    const size_t misalign = p % l.alignment;
    // The binding starts at the aligned address below devPtr, so the caller must be able to
    // receive the difference. With alignment 512, address 4624 binds at 4608 and reports an offset
    // of 16.
    if (misalign && !offset)
        return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    // The default size means "as much as the device can address".
    size_t texels = size / texel;
    // The division drops a partial last texel, and a range above the limit is shortened here,
    // whereas the 2D bind refuses one.
    if (texels > l.max_1d_linear)
        texels = l.max_1d_linear;
    if (offset)
        *offset = misalign;
    texref->vorlix_binding = vorlix_texture_binding{reinterpret_cast<const void *>(p - misalign),
                                                    texels, 1, texels * texel, 1};
    return cudaSuccess;
}

cudaError_t cudaBindTexture2D(size_t *offset, const textureReference *texref, const void *devPtr,
                              const cudaChannelFormatDesc *desc, size_t width, size_t height,
                              size_t pitch) {
    if (offset)
        *offset = 0;
    if (!texref)
        return vorlix_cuda_set_last_error(cudaErrorInvalidTexture);
    size_t texel = 0;
    if (cudaError_t e = check_desc(texref, desc, &texel); e != cudaSuccess)
        return vorlix_cuda_set_last_error(e);
    const texture_limits &l = limits();
    const uintptr_t p = reinterpret_cast<uintptr_t>(devPtr);
    // A misaligned pointer is refused here even when offset is given, so the reported offset is
    // always 0. The width limit is tested before the multiplication, which keeps the product
    // small. With 4-byte texels, a width of 100 needs a pitch of at least 400; at a pitch
    // alignment of 32 the first that fits is 416.
    if (!devPtr || p % l.alignment != 0 || pitch % l.pitch_alignment != 0 || width == 0 ||
        height == 0 || width > l.max_2d_width || height > l.max_2d_height ||
        pitch > l.max_2d_pitch || width * texel > pitch)
        return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    texref->vorlix_binding = vorlix_texture_binding{devPtr, width, height, pitch, 1};
    return cudaSuccess;
}

cudaError_t cudaUnbindTexture(const textureReference *texref) {
    if (!texref)
        return vorlix_cuda_set_last_error(cudaErrorInvalidTexture);
    texref->vorlix_binding = vorlix_texture_binding{nullptr, 0, 0, 0, 0};
    return cudaSuccess;
}
