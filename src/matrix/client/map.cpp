// Mapping the pool frames' pictures into this process through CUDA IPC.
#include <cstdio>
#include <cstdlib>

#include <cuda_runtime_api.h>

#include "common/runtime/logger.h"
#include "matrix/client/matrix_internal.h"
#include "matrix/client/vorlix_matrix.h"

using namespace vorlix_matrix_detail;

namespace {

// Copies every mapped picture once, so that a bad mapping shows at start-up
// rather than in the middle of a frame loop.
void read_mapped(const matrix_segment *seg, void *const *frames, int n) {
    cudaStream_t stream = nullptr;
    cudaError_t e = cudaStreamCreate(&stream);
    if (e != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s:%d cudaStreamCreate() failed: %s (%d)", __func__, __LINE__,
                      cuda_error_name(e), (int)e);
        return;
    }
    // Four bytes per pixel: 1920x1080 needs 8294400 bytes. Negative dimensions count as 0, since
    // casting them to size_t would give a huge size.
    const size_t size =
        (size_t)(seg->width > 0 ? seg->width : 0) * 4 * (size_t)(seg->height > 0 ? seg->height : 0);
    void *buf = nullptr;
    e = cudaMalloc(&buf, size);
    if (e != cudaSuccess || !buf) {
        logger_printf(LOGGER_ERROR, "%s:%d failed to allocate %d bytes", __func__, __LINE__,
                      (int)size);
    } else {
        for (int f = 0; f < n; f++) {
            if (!frames[f])
                continue;
            e = cudaMemcpyAsync(buf, frames[f], size, cudaMemcpyDeviceToDevice, stream);
            if (e != cudaSuccess)
                logger_printf(LOGGER_ERROR, "%s:%d cudaMemcpyAsync() failed: %s (%d)", __func__,
                              __LINE__, cuda_error_name(e), (int)e);
            // Each copy is finished before the next frame is read, as all of them write to the
            // same buffer.
            cudaStreamSynchronize(stream);
        }
        e = cudaFree(buf);
        if (e != cudaSuccess)
            logger_printf(LOGGER_ERROR, "%s:%d cudaFree(%p) failed: %s (%d)", __func__, __LINE__,
                          buf, cuda_error_name(e), (int)e);
    }
    cudaStreamDestroy(stream);
}

} // namespace

// The caller's array must have room for MATRIX_FRAMES_MAX pointers, because all of them are
// cleared even when the pool is smaller. The pointers are valid in this process only and stay
// mapped until vorlix_matrix_unmap.
int vorlix_matrix_map(matrix_segment *seg, void **frames) {
    if (!seg || !frames)
        return -22;
    const int n = pool_count(seg);
    for (int f = 0; f < MATRIX_FRAMES_MAX; f++)
        frames[f] = nullptr;
    for (int f = 0; f < n; f++) {
        void *p = nullptr;
        const cudaError_t e =
            cudaIpcOpenMemHandle(&p, seg->frames[f].ipc_handle, cudaIpcMemLazyEnablePeerAccess);
        // One frame that cannot be opened does not stop the others. Its entry stays null and the
        // function still returns 0, so callers must check each pointer before use.
        if (e != cudaSuccess) {
            logger_printf(LOGGER_ERROR, "%s:%d cudaIpcOpenMemHandle(%d) failed: %s (%d)", __func__,
                          __LINE__, f, cuda_error_name(e), (int)e);
            p = nullptr;
        }
        frames[f] = p;
    }
    // Only the presence of the variable counts; setting it to 0 also turns the test copy on.
    if (getenv("VORLIX_READ_MAPPED"))
        read_mapped(seg, frames, n);
    return 0;
}

// Closes what vorlix_matrix_map opened, skipping null entries. Since each entry is nulled
// afterwards, a second call finds nothing left to close. A failed close is printed but does not
// change the result of 0.
int vorlix_matrix_unmap(matrix_segment *seg, void **frames) {
    if (!seg || !frames)
        return -22;
    const int n = pool_count(seg);
    for (int f = 0; f < n; f++) {
        if (!frames[f])
            continue;
        const cudaError_t e = cudaIpcCloseMemHandle(frames[f]);
        if (e != cudaSuccess)
            fprintf(stderr, "%s:%d cudaIpcCloseMemHandle(%d/%p) failed: %s (%d)", __func__,
                    __LINE__, f, frames[f], cuda_error_name(e), (int)e);
        // Closed or not, the pointer must not be used any more.
        frames[f] = nullptr;
    }
    return 0;
}
