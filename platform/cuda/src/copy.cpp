// Copies and fills. Every call completes before it returns, so a pageable
// host source can be reused as soon as the call is back.
#include <cstring>

#include <cuda_runtime_api.h>

#include "platform/cuda/src/parallel.h"

namespace {

// Large copies and fills are split over the kernel worker pool: one core
// does not reach the memory bandwidth of the machine. Below this many bytes
// per piece the hand-off costs more than it gains.
constexpr uint64_t k_parallel_bytes = 1 << 20;

// Shared, read-only description of one copy or fill, handed to the workers as an untyped pointer.
// It lives on the stack of copy_1d, copy_2d or fill_2d, so the parallel call must have finished
// with it before they return. Fills leave src null and spitch 0; copies leave value 0.
struct rows_job {
    unsigned char *dst;
    const unsigned char *src;
    size_t dpitch, spitch, width;
    int value;
};

// Handles the half-open row range [first, end). It uses memcpy, so callers must have ruled out
// overlap between source and destination beforehand.
void copy_rows(void *p, uint64_t first, uint64_t end) {
    const auto &j = *static_cast<const rows_job *>(p);
    // Without padding on either side the rows are contiguous and one memcpy covers the whole
    // range. With padding, the row loop leaves the destination bytes between width and dpitch
    // untouched.
    if (j.dpitch == j.width && j.spitch == j.width) {
        std::memcpy(j.dst + first * j.width, j.src + first * j.width, (end - first) * j.width);
        return;
    }
    for (uint64_t y = first; y < end; ++y) std::memcpy(j.dst + y * j.dpitch, j.src + y * j.spitch, j.width);
}

void fill_rows(void *p, uint64_t first, uint64_t end) {
    const auto &j = *static_cast<const rows_job *>(p);
    if (j.dpitch == j.width) {
        std::memset(j.dst + first * j.width, j.value, (end - first) * j.width);
        return;
    }
    for (uint64_t y = first; y < end; ++y) std::memset(j.dst + y * j.dpitch, j.value, j.width);
}

// Rows of a picture, or pieces of a one-line copy, as items of at least
// k_parallel_bytes together.
uint64_t rows_per_piece(size_t width) {
    // Rounds up so that a piece reaches k_parallel_bytes: rows of 65536 bytes give 16, rows of
    // 1000 bytes give 1049. A width of 0 would divide by zero, so callers return early on empty
    // requests.
    return width >= k_parallel_bytes ? 1 : (k_parallel_bytes + width - 1) / width;
}

// True when the two ranges overlap: such copies stay sequential (memmove).
bool overlaps(const void *d, size_t dn, const void *s, size_t sn) {
    const auto a = reinterpret_cast<uintptr_t>(d), b = reinterpret_cast<uintptr_t>(s);
    // Both ranges are half-open, so buffers that merely touch do not overlap: 16 bytes at 0 and 16
    // bytes at 16 fail the second test.
    return a < b + sn && b < a + dn;
}

// Returns the first error found without recording it; the callers pass it to
// vorlix_cuda_set_last_error. The order of the tests decides which error a call with several bad
// arguments reports.
cudaError_t check_common(const void *a, const void *b, bool any, cudaMemcpyKind kind,
                         cudaStream_t stream) {
    // The unsigned cast turns negative kinds into large values, so one comparison rejects both
    // ends.
    if (unsigned(kind) > unsigned(cudaMemcpyDefault)) return cudaErrorInvalidMemcpyDirection;
    if (!vorlix_cuda_stream_valid(stream)) return cudaErrorInvalidResourceHandle;
    // Null pointers are accepted when there is nothing to copy.
    if (any && (!a || !b)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

cudaError_t copy_1d(void *dst, const void *src, size_t count, cudaMemcpyKind kind,
                    cudaStream_t stream) {
    cudaError_t e = check_common(dst, src, count != 0, kind, stream);
    if (e != cudaSuccess) return vorlix_cuda_set_last_error(e);
    if (!count || dst == src) return cudaSuccess;
    // Under 2 MiB there would not be two full pieces to share out. memmove also covers the
    // overlapping case at any size.
    if (count < 2 * k_parallel_bytes || overlaps(dst, count, src, count)) {
        std::memmove(dst, src, count);
        return cudaSuccess;
    }
    // Pieces of 64 KiB as rows of one picture.
    constexpr size_t k_piece = 64 * 1024;
    rows_job j{static_cast<unsigned char *>(dst), static_cast<const unsigned char *>(src), k_piece,
               k_piece, k_piece, 0};
    // The workers take only whole 64 KiB rows; the remainder is copied on the calling thread. For
    // 3000000 bytes, whole is 45 and the tail is 50880 bytes.
    const size_t whole = count / k_piece;
    vorlix_cuda_parallel(whole, rows_per_piece(k_piece), copy_rows, &j);
    if (count % k_piece)
        std::memcpy(j.dst + whole * k_piece, j.src + whole * k_piece, count % k_piece);
    return cudaSuccess;
}

cudaError_t copy_2d(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                    size_t height, cudaMemcpyKind kind, cudaStream_t stream) {
    const bool any = width != 0 && height != 0;
    cudaError_t e = check_common(dst, src, any, kind, stream);
    if (e != cudaSuccess) return vorlix_cuda_set_last_error(e);
    constexpr size_t k_max_pitch = 2147483647;
    // Pitches are checked before the empty case, so a copy with height 0 still fails if its width
    // exceeds a pitch. The upper limit equals the memPitch reported by make_props in device.cpp.
    if (width > dpitch || width > spitch || dpitch > k_max_pitch || spitch > k_max_pitch)
        return vorlix_cuda_set_last_error(cudaErrorInvalidPitchValue);
    if (!any) return cudaSuccess;
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<const unsigned char *>(src);
    // The last row counts only its width, not its padding: pitch 256, width 100 and height 3 span
    // 612 bytes. Height is at least 1 here, so height - 1 cannot wrap. Regions lying side by side
    // in one pitched buffer count as overlapping and are copied row by row.
    const size_t dspan = dpitch * (height - 1) + width, sspan = spitch * (height - 1) + width;
    if (overlaps(d, dspan, s, sspan)) {
        // Overlapping pictures: row order that never reads a row already
        // overwritten.
        if (d <= s)
            for (size_t y = 0; y < height; ++y) std::memmove(d + y * dpitch, s + y * spitch, width);
        else
            for (size_t y = height; y-- > 0;) std::memmove(d + y * dpitch, s + y * spitch, width);
        return cudaSuccess;
    }
    rows_job j{d, s, dpitch, spitch, width, 0};
    vorlix_cuda_parallel(height, rows_per_piece(width), copy_rows, &j);
    return cudaSuccess;
}

cudaError_t fill_2d(void *dst, size_t pitch, int value, size_t width, size_t height,
                    cudaStream_t stream) {
    if (!vorlix_cuda_stream_valid(stream))
        return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);
    if (width > pitch) return vorlix_cuda_set_last_error(cudaErrorInvalidPitchValue);
    if (width == 0 || height == 0) return cudaSuccess;
    if (!dst) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    // memset stores only the low byte of the value, so 0x1ff fills with 0xff.
    rows_job j{static_cast<unsigned char *>(dst), nullptr, pitch, 0, width, value & 0xff};
    if (height == 1 && width >= 2 * k_parallel_bytes) {
        // One long line (cudaMemset): pieces of 64 KiB.
        constexpr size_t k_piece = 64 * 1024;
        // Equal pitch and width let fill_rows clear each range with one memset. The parameter
        // width keeps the full length for the tail: 2100000 bytes make 32 pieces and a tail of
        // 2848.
        j.dpitch = j.width = k_piece;
        const size_t whole = width / k_piece;
        vorlix_cuda_parallel(whole, rows_per_piece(k_piece), fill_rows, &j);
        if (width % k_piece) std::memset(j.dst + whole * k_piece, j.value, width % k_piece);
        return cudaSuccess;
    }
    vorlix_cuda_parallel(height, rows_per_piece(width), fill_rows, &j);
    return cudaSuccess;
}

}  // namespace

// The kind is only validated; it does not change how the bytes are moved.
cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
    return copy_1d(dst, src, count, kind, nullptr);
}

// The stream is only checked for validity; the copy runs on the caller's behalf before the return,
// as in cudaMemcpy.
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

// A linear fill is a single row whose pitch equals its width, so the pitch test in fill_2d cannot
// fail.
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
