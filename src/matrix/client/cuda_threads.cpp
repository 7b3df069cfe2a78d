// CUDA device choice, the main thread's context and thread-block geometry.
#include <atomic>
#include <cstdlib>

#include <cuda.h>
#include <cuda_runtime_api.h>

#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// maxThreadsPerBlock of device 0; 0 until vorlix_matrix_cuda_threads_init.
std::atomic<int> max_threads_per_block{0};

// Zero needs its own case because __builtin_ctz(0) is undefined. 1920 is 15 * 128 and gives 7;
// 1080 is 135 * 8 and gives 3.
int trailing_zeros(int v) {
    return v == 0 ? 0 : __builtin_ctz((unsigned)v);
}

} // namespace

int vorlix_device(void) {
    const char *v = getenv("VORLIX_DEVICE");
    // Text that does not start with a number makes atoi return 0, the same device as an unset
    // variable.
    return v ? atoi(v) : 0;
}

int vorlix_cuda_select_device(void) {
    const int device = vorlix_device();
    // A failure is only logged. The device number is returned either way, so the caller cannot
    // tell from the result.
    if (cudaError_t e = cudaSetDevice(device); e != cudaSuccess)
        logger_printf(LOGGER_ERROR, "%s: cudaSetDevice failed: %s (%d)", "main", cuda_error_name(e),
                      static_cast<int>(e));
    return device;
}

int vorlix_cuda_context_create(int device, CUcontext *ctx) {
    *ctx = nullptr;
    // The driver API must be initialised before any other cu* call.
    if (cuInit(0) != CUDA_SUCCESS) {
        logger_printf(LOGGER_ERROR, "%s: cuInit failed", "main");
        return -1;
    }
    // With blocking sync the CPU thread sleeps while it waits for the GPU instead of spinning.
    if (CUresult e = cuCtxCreate(ctx, CU_CTX_SCHED_BLOCKING_SYNC, device); e != CUDA_SUCCESS) {
        *ctx = nullptr;
        logger_printf(LOGGER_ERROR, "%s: cuCtxCreate failed: %s", "main",
                      cuda_error_name(static_cast<int>(e)));
        return -1;
    }
    return 0;
}

void vorlix_cuda_context_destroy(CUcontext ctx) {
    if (CUresult e = cuCtxDestroy(ctx); e != CUDA_SUCCESS)
        logger_printf(LOGGER_ERROR, "%s: cuCtxDestroy failed: %s", "main",
                      cuda_error_name(static_cast<int>(e)));
}

int vorlix_matrix_cuda_threads_init(int device) {
    (void)device; // every program uses device 0's properties
    cudaDeviceProp prop{};
    const cudaError_t e = cudaGetDeviceProperties(&prop, 0);
    if (e != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s:%d cudaGetDeviceProperties failed: %s (%d)", __func__,
                      __LINE__, cuda_error_name(e), (int)e);
        // This is a positive CUDA error code, not a negative errno value, so callers must test for
        // nonzero.
        return e;
    }
    max_threads_per_block.store(prop.maxThreadsPerBlock);
    logger_printf(LOGGER_INFO,
                  "%s:%d maxThreadsPerBlock=%d, maxThreadsDim=[%d, %d, %d], warpSize=%d, "
                  "textureAlignment=%d",
                  __func__, __LINE__, prop.maxThreadsPerBlock, prop.maxThreadsDim[0],
                  prop.maxThreadsDim[1], prop.maxThreadsDim[2], prop.warpSize,
                  (int)prop.textureAlignment);
    return 0;
}

// The results are exponents: a block is (1 << lx) by (1 << ly) threads and divides the picture
// exactly. With a limit of 1024, 1920x1080 gives 7 and 3, which fits at once, while 1280x1024
// starts at 8 and 10 and shrinks to 5 and 5. Before the init call the limit is 0, so both
// exponents fall to 0 and 0 is returned.
int vorlix_matrix_cuda_threads_dim(int width, int height, int *lx, int *ly, int *lz) {
    const int max = max_threads_per_block.load();
    int x = trailing_zeros(width);
    int y = trailing_zeros(height);
    // Shrink the larger side first (y on a tie) until the block fits; a block
    // of one thread is as small as it gets.
    while (x + y > 0 && (int64_t)max < ((int64_t)1 << (x + y))) {
        if (x > y)
            x--;
        else
            y--;
    }
    if (lx)
        *lx = x;
    if (ly)
        *ly = y;
    if (lz)
        *lz = 0;
    return max;
}
