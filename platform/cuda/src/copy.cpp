// Copies and fills. Every call completes before it returns, so a pageable
// host source can be reused as soon as the call is back.
#include <cstring>

#include <cuda_runtime_api.h>

namespace {

cudaError_t check_common(const void *a, const void *b, bool any, cudaMemcpyKind kind,
                         cudaStream_t stream) {
    if (unsigned(kind) > unsigned(cudaMemcpyDefault)) return cudaErrorInvalidMemcpyDirection;
    if (!vorlix_cuda_stream_valid(stream)) return cudaErrorInvalidResourceHandle;
    if (any && (!a || !b)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

cudaError_t copy_1d(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                    cudaStream_t stream) {
    cudaError_t e = check_common(dst, src, count != 0, kind, stream);
    if (e != cudaSuccess) return vorlix_cuda_set_last_error(e);
    if (count && dst != src) std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t copy_2d(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                    size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
    const bool any = width != 0 && height != 0;
    cudaError_t e = check_common(dst, src, any, kind, stream);
    if (e != cudaSuccess) return vorlix_cuda_set_last_error(e);
    constexpr size_t k_max_pitch = 2147483647;
    if (width > dpitch || width > spitch || dpitch > k_max_pitch || spitch > k_max_pitch)
        return vorlix_cuda_set_last_error(cudaErrorInvalidPitchValue);
    if (!any) return cudaSuccess;
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    if (dpitch == width && spitch == width) {
        std::memmove(d, s, width * height);
        return cudaSuccess;
    }
    for (size_t y = 0; y < height; ++y) std::memmove(d + y * dpitch, s + y * spitch, width);
    return cudaSuccess;
}

cudaError_t fill_2d(void *dst, size_t pitch, int value, size_t width, size_t height,
                    cudaStream_t stream) {
    if (!vorlix_cuda_stream_valid(stream))
        return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);
    if (width > pitch) return vorlix_cuda_set_last_error(cudaErrorInvalidPitchValue);
    if (width == 0 || height == 0) return cudaSuccess;
    if (!dst) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    auto *d = static_cast<unsigned char *>(dst);
    if (pitch == width) {
        std::memset(d, value & 0xff, width * height);
        return cudaSuccess;
    }
    for (size_t y = 0; y < height; ++y) std::memset(d + y * pitch, value & 0xff, width);
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
    return copy_1d(dst, src, count, kind, nullptr);
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                            cudaStream_t stream) {
    return copy_1d(dst, src, count, kind, stream);
}

cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind) {
    return copy_2d(dst, dpitch, src, spitch, width, height, kind, nullptr);
}

cudaError_t cudaMemcpy2DAsync(void *dst, size_t dpitch, const void *src, size_t spitch,
                              size_t width, size_t height, cudaMemcpyKind kind,
                              cudaStream_t stream) {
    return copy_2d(dst, dpitch, src, spitch, width, height, kind, stream);
}

cudaError_t cudaMemset(void *devPtr, int value, size_t count) {
    return fill_2d(devPtr, count, value, count, 1, nullptr);
}

cudaError_t cudaMemsetAsync(void *devPtr, int value, size_t count, cudaStream_t stream) {
    return fill_2d(devPtr, count, value, count, 1, stream);
}

cudaError_t cudaMemset2D(void *devPtr, size_t pitch, int value, size_t width, size_t height) {
    return fill_2d(devPtr, pitch, value, width, height, nullptr);
}

cudaError_t cudaMemset2DAsync(void *devPtr, size_t pitch, int value, size_t width, size_t height,
                              cudaStream_t stream) {
    return fill_2d(devPtr, pitch, value, width, height, stream);
}
