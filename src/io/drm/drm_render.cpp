/*
 * Builds one picture for a display slot as a chain of up to three GPU steps on the caller's
 * stream: scale, convert, copy to host memory. Each step that runs leaves its result in src and
 * src_pitch, so the next one need not know which ran before it. The intermediate buffers stay in
 * the slot's work record between frames until drm_slot_work_release frees them. The destination
 * holds the finished picture only once the caller has synchronised the stream.
 */
#include "io/drm/drm_render.h"

#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"

namespace {

// Rounds up to a multiple of 512: a row of 1366 pixels at 4 bytes is 5464 bytes and gets 5632.
size_t pitch_512(size_t bytes) {
    return (bytes + 511) / 512 * 512;
}

bool ensure_buffer(void **buf, size_t *allocated, size_t size) {
    // Only an exact match is kept, so a smaller size reallocates too. After a failed allocation
    // pointer and size are both cleared, and the next call tries again.
    if (*buf && *allocated == size)
        return true;
    if (*buf)
        cudaFree(*buf);
    *buf = nullptr;
    *allocated = 0;
    if (cudaMalloc(buf, size) != cudaSuccess) {
        *buf = nullptr;
        logger_printf(LOGGER_ERROR, "main: cudaMalloc of %zu bytes failed", size);
        return false;
    }
    *allocated = size;
    return true;
}

} // namespace

void drm_render_picture(drm_slot_work *w, const void *src, int32_t src_pitch, int src_width,
                        int src_height, bool yuva, void *dst, int32_t dst_pitch, int width,
                        int height, cudaStream_t stream) {
    if (width != src_width || height != src_height) {
        if (!w->scaler && cuda_pix_scale_ctx_create(&w->scaler, 0, 0, 0, 0, yuva ? 1 : 0) != 0) {
            logger_printf(LOGGER_ERROR, "main: no scaler context");
            return;
        }
        size_t pitch = pitch_512(size_t(width) * (yuva ? 8 : 4));
        if (!ensure_buffer(&w->scaled, &w->scaled_size, pitch * size_t(height)))
            return;
        w->scaled_pitch = int32_t(pitch);
        cuda_pix_scale_src_with_offset(w->scaler, src, 0, src_width, src_height, src_pitch,
                                       w->scaled, width, height, w->scaled_pitch, stream);
        src = w->scaled;
        src_pitch = w->scaled_pitch;
    }
    if (yuva) {
        size_t pitch = pitch_512(size_t(width) * 4);
        if (!ensure_buffer(&w->converted, &w->converted_size, pitch * size_t(height)))
            return;
        w->converted_pitch = int32_t(pitch);
        cuda_pix_conv_yuva_to_bgra(width, height, src, src_pitch, w->converted,
                                   w->converted_pitch, stream);
        src = w->converted;
        src_pitch = w->converted_pitch;
    }
    cudaError_t e = cudaMemcpy2DAsync(dst, size_t(dst_pitch), src, size_t(src_pitch),
                                      size_t(width) * 4, size_t(height), cudaMemcpyDeviceToHost,
                                      stream);
    if (e != cudaSuccess)
        logger_printf(LOGGER_ERROR, "%s:%d: cudaMemcpy2DAsync failed: %s", "main", __LINE__,
                      cuda_error_name(e));
}

void drm_slot_work_release(drm_slot_work *w) {
    if (w->scaled)
        cudaFree(w->scaled);
    if (w->converted)
        cudaFree(w->converted);
    if (w->scaler)
        cuda_pix_scale_ctx_destroy(&w->scaler);
    *w = drm_slot_work{};
    // Zeroing alone would leave 0 here, which is a valid buffer index.
    w->chosen = -1;
}
