// Scaler contexts and the process-wide registry of texture slots.
#include "common/picture/cuda_pix_scale.h"

#include <cstdlib>
#include <mutex>

#include "common/runtime/logger.h"
#include "gpu/scale/scale_slots.h"

namespace {

// Bit n of a mask set: slot n of that texel type is taken.
struct cuda_pix_scale_slots {
    // One mutex guards both masks; create holds it from choosing an index to setting its bit, and
    // destroy takes it to clear the bit.
    std::mutex mutex;
    uint32_t used_uchar4 = 0;
    uint32_t used_ushort4 = 0;
};
cuda_pix_scale_slots slots;

// Searches upwards from bit 0, so the lowest free slot is reused first: mask 0b1011 gives 2.
// Returns -1 once CUDA_PIX_SCALE_SLOTS slots are taken.
int lowest_clear_bit(uint32_t mask) {
    for (int i = 0; i < CUDA_PIX_SCALE_SLOTS; i++)
        if (!(mask & (1u << i)))
            return i;
    return -1;
}

} // namespace

// Returns -12 with *pctx null when no slot or no memory for the record is left. A failed
// cudaMalloc or binding is only logged: the call still returns 0 with a context that holds its
// slot and has bound 0.
int32_t cuda_pix_scale_ctx_create(cuda_pix_scale_ctx **pctx, size_t size, int32_t width,
                                  int32_t height, int32_t line_size, int32_t is16) {
    if (!pctx)
        return -22;
    // Held to the end, across the CUDA calls: the bit is set last, and an earlier unlock would let
    // two callers pick the same index.
    std::lock_guard<std::mutex> lock(slots.mutex);
    // The two texel types are counted apart, so one index can be in use in both at once.
    uint32_t &mask = is16 ? slots.used_ushort4 : slots.used_uchar4;
    const int idx = lowest_clear_bit(mask);
    cuda_pix_scale_ctx *ctx = nullptr;
    if (idx >= 0)
        ctx = static_cast<cuda_pix_scale_ctx *>(calloc(1, sizeof(cuda_pix_scale_ctx)));
    *pctx = ctx;
    if (!ctx)
        return -12;
    ctx->idx = idx;
    ctx->is16 = is16;
    // Widened before multiplying, so large pictures don't overflow 32 bits: 7680 x 1080 gives
    // 8294400 bytes. If size is still 0, the context owns no buffer and only reserves its slot.
    if (size == 0 && line_size > 0 && height > 0)
        size = size_t(line_size) * size_t(height);
    if (size != 0) {
        cudaError_t e = cudaMalloc(&ctx->buf, size);
        if (e != cudaSuccess) {
            ctx->buf = nullptr;
            logger_printf(LOGGER_ERROR, "%s: cudaMalloc failed, e=%d", __func__, int(e));
        } else if ((e = cu_img_scale_bind(is16, idx, ctx->buf, size_t(width), size_t(height),
                                          size_t(line_size), nullptr)) != cudaSuccess) {
            logger_printf(LOGGER_ERROR, "%s: cudaBindTexture2D failed, e=%d", __func__, int(e));
        } else {
            ctx->width = width;
            ctx->height = height;
            ctx->line_size = line_size;
            ctx->bound = 1;
        }
    }
    // Set on each path that hands out a context, since destroy clears the bit without asking
    // whether the CUDA calls worked.
    mask |= 1u << idx;
    return 0;
}

// The slot is given back only after the unbind, so a new context can't bind the same texture while
// this one is still using it. CUDA failures are logged and the release goes on.
int32_t cuda_pix_scale_ctx_destroy(cuda_pix_scale_ctx **pctx) {
    if (!pctx || !*pctx)
        return -22;
    cuda_pix_scale_ctx *ctx = *pctx;
    *pctx = nullptr;
    if (ctx->bound) {
        const cudaError_t e = cu_img_scale_unbind(ctx->is16, ctx->idx);
        if (e != cudaSuccess)
            logger_printf(LOGGER_ERROR, "%s: cudaUnbindTexture failed, e=%d", __func__, int(e));
        ctx->bound = 0;
    }
    if (ctx->buf) {
        const cudaError_t e = cudaFree(ctx->buf);
        if (e != cudaSuccess)
            logger_printf(LOGGER_ERROR, "%s: cudaFree failed, e=%d", __func__, int(e));
        ctx->buf = nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(slots.mutex);
        uint32_t &mask = ctx->is16 ? slots.used_ushort4 : slots.used_uchar4;
        mask &= ~(1u << ctx->idx);
    }
    free(ctx);
    return 0;
}

// Rebinds the context's texture to the caller's memory and scales a rectangle of it. The context's
// own buffer, if it has one, stays allocated until destroy.
void cuda_pix_scale_src_with_offset(cuda_pix_scale_ctx *ctx, const void *src, int32_t offset,
                                    int32_t src_width, int32_t src_height, int32_t src_line_size,
                                    void *dst, int32_t dst_width, int32_t dst_height,
                                    int32_t dst_line_size, cudaStream_t stream) {
    if (!ctx)
        return;
    if (ctx->bound) {
        const cudaError_t e = cu_img_scale_unbind(ctx->is16, ctx->idx);
        if (e != cudaSuccess)
            logger_printf(LOGGER_ERROR, "%s: cudaUnbindTexture failed, e=%d (%s)", __func__, int(e),
                          cudaGetErrorString(e));
        ctx->bound = 0;
    }
    // The texture is bound to the picture's base, which keeps the binding's
    // alignment rules; the offset is applied by the kernel. A valid source
    // (positive sizes, lines long enough, an offset of whole texels) binds
    // every line the rectangle touches at the full line width; anything else
    // is handed to the binding as it is, which refuses it (negative sizes
    // become huge).
    const int32_t ps = ctx->is16 ? 8 : 4;
    // These raw values reach the binding only for an invalid source with offset 0.
    size_t bind_w = size_t(src_width), bind_h = size_t(src_height);
    int32_t row = src_width;
    const bool valid = src_width > 0 && src_height > 0 && src_line_size > 0 && offset >= 0 &&
                       src_line_size % ps == 0 && offset % ps == 0 &&
                       int64_t(src_width) * ps <= src_line_size;
    if (valid) {
        row = src_line_size / ps;
        // Index of the rectangle's last texel, counted from the base. With 4-byte texels, a line
        // size of 7680, offset 768160 and a 640x360 source: row is 1920, the offset 192040 texels,
        // last 192040 + 359 x 1920 + 639 = 881959, and bind_h 459 + 1 = 460 lines.
        const int64_t last = int64_t(offset / ps) + int64_t(src_height - 1) * row + src_width - 1;
        bind_w = size_t(row);
        bind_h = size_t(last / row + 1);
    }
    size_t reported = 0;
    // An invalid source with a non-zero offset never reaches the binding: it becomes
    // cudaErrorInvalidValue here, as the binding is not given the offset and could accept the
    // rest.
    const cudaError_t e = valid || offset == 0
                              ? cu_img_scale_bind(ctx->is16, ctx->idx, src, bind_w, bind_h,
                                                  size_t(src_line_size), &reported)
                              : vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    if (e == cudaSuccess)
        ctx->bound = 1;
    // Kept for later cuda_pix_scale calls, which take the source size from the context.
    ctx->width = src_width;
    ctx->height = src_height;
    if (e != cudaSuccess) {
        logger_printf(LOGGER_ERROR,
                      "%s:%d: cudaBindTexture2D failed, e=%d (%s), ctx->idx=%d, ptr=%p, "
                      "src_width=%d, src_height=%d, src_line_size=%d",
                      __func__, __LINE__, int(e), cudaGetErrorString(e), ctx->idx, src, src_width,
                      src_height, src_line_size);
        return;
    }
    // The byte offset is passed on in texels, next to the line length in texels.
    cu_img_scale_launch(ctx->is16, ctx->idx, dst, dst_width, dst_height, dst_line_size, src_width,
                        src_height, offset / ps, row, stream);
}

// Scales from whatever the slot's texture was last bound to, starting at offset 0.
void cuda_pix_scale(cuda_pix_scale_ctx *ctx, void *dst, int32_t dst_width, int32_t dst_height,
                    int32_t dst_line_size, cudaStream_t stream) {
    if (!ctx)
        return;
    cu_img_scale_launch(ctx->is16, ctx->idx, dst, dst_width, dst_height, dst_line_size, ctx->width,
                        ctx->height, 0, ctx->width, stream);
}
