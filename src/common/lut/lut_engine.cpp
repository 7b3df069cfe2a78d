// LUT contexts: slots, pinned host tables, device tables and their textures.
#include <cstdlib>

#include "common/lut/cuda_pix_lut.h"
#include "common/runtime/logger.h"
#include "gpu/lut/lut_slots.h"
#include "matrix/client/vorlix_matrix.h"

namespace {
// Bit s set while slot s is taken. Contexts are made and destroyed on one
// thread (the frame thread), so no lock.
uint32_t lut_slots_used;
} // namespace

// A failed CUDA call is only logged and the function still returns 0, so code using the context
// has to test the host and device pointers one by one.
int cuda_pix_lut_ctx_create(cuda_pix_lut_ctx **out, int two_d) {
    if (!out)
        return -22;
    int slot = 0;
    // Takes the lowest clear bit: with slots 0, 1 and 3 in use the result is 2.
    while (slot < LUT_SLOTS && (lut_slots_used & (1u << slot)))
        slot++;
    if (slot == LUT_SLOTS)
        return -16;
    // Zeroed memory leaves dirty at 0, so apply uploads nothing until a builder has filled the
    // host tables.
    auto *c = static_cast<cuda_pix_lut_ctx *>(calloc(1, sizeof(cuda_pix_lut_ctx)));
    if (!c)
        return -12;
    // The slot is marked only after the allocation succeeded, so the -12 return does not use one
    // up.
    lut_slots_used |= 1u << slot;
    c->slot = slot;
    c->two_d = two_d ? 1 : 0;
    for (int k = 0; k < 3; k++) {
        const bool table2d = c->two_d && k > 0;
        c->size[k] = table2d ? LUT_2D_BYTES : LUT_1D_BYTES;
        void *h = nullptr;
        // Page-locked memory lets cudaMemcpyAsync in apply read the table directly while the
        // stream runs.
        cudaError_t e = cudaHostAlloc(&h, size_t(c->size[k]), cudaHostAllocMapped);
        if (e != cudaSuccess) {
            logger_printf(LOGGER_ERROR, "%s: cudaHostAlloc failes, e=%d (%s)",
                          "cuda_pix_lut_ctx_create", int(e), cudaGetErrorString(e));
            h = nullptr;
        }
        c->host[k] = static_cast<uint16_t *>(h);
        e = cudaMalloc(&c->dev[k], size_t(c->size[k]));
        if (e != cudaSuccess) {
            logger_printf(LOGGER_ERROR, "%s: cudaMalloc failes, e=%d (%s)",
                          "cuda_pix_lut_ctx_create", int(e), cudaGetErrorString(e));
            c->dev[k] = nullptr;
            // Without device memory there is nothing to bind a texture to.
            continue;
        }
        e = table2d ? cu_lut_bind_2d(slot, k, c->dev[k])
                    : cu_lut_bind_1d(slot, k, c->dev[k], size_t(c->size[k]));
        if (e != cudaSuccess)
            logger_printf(LOGGER_ERROR, "%s: cudaBindTexture failes, e=%d (%s)",
                          "cuda_pix_lut_ctx_create", int(e), cudaGetErrorString(e));
    }
    *out = c;
    return 0;
}

// Clearing the caller's pointer makes a second destroy return -22 instead of freeing twice.
int cuda_pix_lut_ctx_destroy(cuda_pix_lut_ctx **ctx) {
    if (!ctx || !*ctx)
        return -22;
    cuda_pix_lut_ctx *c = *ctx;
    *ctx = nullptr;
    lut_slots_used &= ~(1u << c->slot);
    for (int k = 0; k < 3; k++) {
        if (c->host[k])
            cudaFreeHost(c->host[k]);
        if (c->dev[k]) {
            // The texture is unbound before its memory is freed, and the last argument repeats the
            // choice made at creation.
            cu_lut_unbind(c->slot, k, c->two_d && k > 0);
            cudaFree(c->dev[k]);
        }
    }
    free(c);
    return 0;
}

void cuda_pix_lut_apply(cuda_pix_lut_ctx *c, int width, int height, const void *src,
                        int src_line_size, void *dst, int dst_line_size, cudaStream_t stream) {
    if (!c)
        return;
    int lx = 0, ly = 0, lz = 0;
    vorlix_matrix_cuda_threads_dim(width, height, &lx, &ly, &lz);
    // The matrix client returns base-2 logarithms, hence the shifts. With lx = 5 a block is 32
    // wide, and a width of 1930 gives 60 blocks, leaving ten pixels out.
    const dim3 block(1u << lx, 1u << ly, 1u << lz);
    const dim3 grid(width > 0 ? unsigned(width) / block.x : 0u,
                    height > 0 ? unsigned(height) / block.y : 0u, 1);
    // Copies and kernel share one stream, so the kernel sees the new tables. The copies may still
    // be pending on return, and rebuilding the host tables before they finish can change what is
    // uploaded.
    if (c->dirty) {
        for (int k = 0; k < 3; k++) {
            if (!c->host[k] || !c->dev[k])
                continue;
            const cudaError_t e = cudaMemcpyAsync(c->dev[k], c->host[k], size_t(c->size[k]),
                                                  cudaMemcpyHostToDevice, stream);
            if (e != cudaSuccess)
                logger_printf(LOGGER_ERROR, "%s: cudaMemcpyAsync failed, e=%d (%s)",
                              "cuda_pix_lut_apply", int(e), cudaGetErrorString(e));
        }
        c->dirty = 0;
    }
    // Placed after the upload, so a picture smaller than one block still brings the device tables
    // up to date.
    if (grid.x == 0 || grid.y == 0)
        return;
    cu_lut_launch(c->slot, grid, block, stream, src, src_line_size, dst, dst_line_size, c->two_d);
}
