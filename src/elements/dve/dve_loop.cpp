// The frame loop: embedded commands, a cleared pool frame, the source
// picture placed by the sequencer, the feed or the fixed rectangles, the
// audio and the opacity, then publication.
#include <cmath>
#include <cstring>

#include "common/picture/cuda_blend.h"
#include "common/runtime/logger.h"
#include "elements/dve/dve.h"
#include "gpu/dve/alpha_premul.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"

namespace {

// Truncation toward zero that saturates instead of overflowing.
int32_t to_i32(float v) {
    // Only NaN differs from itself, and converting it to an integer would be undefined.
    if (!(v == v))
        return 0;
    // Compared as double because a float cannot hold INT32_MAX exactly; it would round up to
    // 2147483648.
    const double t = std::trunc(double(v));
    if (t <= double(INT32_MIN))
        return INT32_MIN;
    if (t >= double(INT32_MAX))
        return INT32_MAX;
    return int32_t(t);
}

int16_t audio_scale(int16_t s, float alpha) {
    const float v = float(s) * alpha;
    if (!(v == v))
        return 0;
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32768.0f)
        return -32768;
    return int16_t(v);
}

void log_slice(const char *what, int r, const flash_remote_sample &s) {
    logger_printf(LOGGER_TRACE,
                  "%s: %s: r=%d, slice.idx=%d /  [%d] [%.2f, %.2f, %.2f, %.2f, %.2f], [%.2f, "
                  "%.2f, %.2f, %.2f, %.2f]",
                  "loop", what, r, int(s.idx), s.mode, s.field1.x, s.field1.y, s.field1.w,
                  s.field1.h, s.field1.alpha, s.field2.x, s.field2.y, s.field2.w, s.field2.h,
                  s.field2.alpha);
}

} // namespace

// Scales a source rectangle into a destination rectangle. In fields, 1 selects the even lines, 2
// the odd lines and 4 the whole frame; a progressive segment is always scaled whole. Returns -34
// with nothing drawn when no part of the destination is visible. The work is queued on the stream,
// so the caller must synchronize before the frame is used.
int put_it_on(instance *inst, int src_frame, int32_t src_x, int32_t src_y, int32_t src_width,
              int32_t src_height, int dst_frame, int32_t dst_x, int32_t dst_y, int32_t dst_width,
              int32_t dst_height, int fields, cuda_pix_scale_ctx *scaler, cudaStream_t stream) {
    matrix_segment *seg = inst->base.segment;
    const int64_t W = seg->width, H = seg->height;
    const bool interlaced = seg->interlaced != 0;
    if (inst->base.opts.debug)
        logger_printf(LOGGER_ERROR,
                      "%s: src_frame_idx=%d, src_x=%d, src_y=%d, src_width=%d, src_height=%d, "
                      "dst_frame_idx=%d, dst_x=%d, dst_y=%d, dst_width=%d, dst_height=%d",
                      __func__, src_frame, src_x, src_y, src_width, src_height, dst_frame, dst_x,
                      dst_y, dst_width, dst_height);
    // 64-bit arithmetic throughout: the sums of outside values never overflow.
    int64_t sx = src_x, sy = src_y, sw = src_width, sh = src_height;
    int64_t dx = dst_x, dy = dst_y, dw = dst_width, dh = dst_height;
    if (interlaced) {
        // Toward minus infinity: -3 becomes -4.
        sy &= ~int64_t(1);
        // With an even first line, dst starts on a line of the first field and dst + ls on one of
        // the second. An odd start would swap the two.
        dy &= ~int64_t(1);
    }
    // A negative size is a distance from the far edge: with W = 1920, sx = 100 and sw = -10 the
    // width becomes 1810, ending 10 pixels before the right edge.
    if (sw < 0)
        sw = sw + W - sx;
    if (sh < 0)
        sh = sh + H - sy;
    // A rectangle that fails any of these tests is replaced by the whole picture. put_slice relies
    // on this when it passes four zeros.
    if (sx < 0 || sy <= 0 || sw <= 0 || sh <= 0 || sx + sw >= W || sy + sh >= H) {
        sx = 0;
        sy = 0;
        sw = W;
        sh = H;
    }
    if (dw < 0 || dh < 0 || dx + dw <= 0 || dy + dh <= 0 || sx >= W || sy >= H)
        return -34;
    // Clips at the left edge: dx = -100 with dw = 500 becomes dx = 0 with dw = 400. The source
    // rectangle is not changed, so the same picture is scaled into the smaller width.
    if (dx < 0) {
        dw += dx;
        dx = 0;
    }
    if (dy < 0) {
        dh += dy;
        dy = 0;
    }
    if (dx + dw > W)
        dw = W - dx;
    if (dy + dh > H)
        dh = H - dy;
    // Catches rectangles wholly to the right of or below the frame: dx = 2000 with W = 1920 has
    // just made dw = -80. Zero sizes end here too.
    if (dw <= 0 || dh <= 0)
        return -34;
    if (inst->base.opts.debug)
        logger_printf(LOGGER_ERROR,
                      "%s: src_x=%d, src_y=%d, src_width=%d, src_height=%d, dst_x=%d, dst_y=%d, "
                      "dst_width=%d, dst_height=%d",
                      __func__, int(sx), int(sy), int(sw), int(sh), int(dx), int(dy), int(dw),
                      int(dh));
    // The source frame's stride is used for the destination as well, so both frames must have the
    // same one.
    const int32_t ls = seg->frames[src_frame].stride;
    const int64_t ps = inst->is16 ? 8 : 4;
    // Byte offset of the first source pixel: sy = 2, sx = 10, a stride of 7680 and 4-byte pixels
    // give 15400.
    const int64_t src_off = sy * ls + sx * ps;
    const void *src = inst->base.frames[src_frame];
    uint8_t *dst = static_cast<uint8_t *>(inst->base.frames[dst_frame]) + dy * ls + dx * ps;
    if ((fields & 4) || !interlaced) {
        cuda_pix_scale_src_with_offset(scaler, src, int32_t(src_off), int32_t(sw), int32_t(sh), ls,
                                       dst, int32_t(dw), int32_t(dh), ls, stream);
        return 0;
    }
    // Twice the stride steps over the other field's lines, so each field is scaled as a picture of
    // half the height: 1080 lines become 540.
    if (fields & 1)
        cuda_pix_scale_src_with_offset(scaler, src, int32_t(src_off), int32_t(sw),
                                       int32_t(sh / 2), 2 * ls, dst, int32_t(dw), int32_t(dh / 2),
                                       2 * ls, stream);
    if (fields & 2)
        cuda_pix_scale_src_with_offset(scaler, src, int32_t(src_off + ls), int32_t(sw),
                                       int32_t(sh / 2), 2 * ls, dst + ls, int32_t(dw),
                                       int32_t(dh / 2), 2 * ls, stream);
    return 0;
}

// Places the whole source picture. On an interlaced segment each field gets its own rectangle, so
// movement advances twice per frame; a progressive one uses field 1 only. The results of put_it_on
// are ignored: a field that lies outside the frame simply stays transparent.
int put_slice(instance *inst, int dst_frame, int src_frame, const flash_remote_sample *slice,
              cuda_pix_scale_ctx *scaler, cudaStream_t stream) {
    const flash_remote_field &a = slice->field1, &b = slice->field2;
    if (inst->base.segment->interlaced) {
        put_it_on(inst, src_frame, 0, 0, 0, 0, dst_frame, to_i32(a.x), to_i32(a.y), to_i32(a.w),
                  to_i32(a.h), 1, scaler, stream);
        put_it_on(inst, src_frame, 0, 0, 0, 0, dst_frame, to_i32(b.x), to_i32(b.y), to_i32(b.w),
                  to_i32(b.h), 2, scaler, stream);
    } else {
        put_it_on(inst, src_frame, 0, 0, 0, 0, dst_frame, to_i32(a.x), to_i32(a.y), to_i32(a.w),
                  to_i32(a.h), 4, scaler, stream);
    }
    return 0;
}

// Builds one frame's slice from the newest feed sample and the one rendered before it. Field 1 is
// the midpoint and field 2 the newest position: moving x from 100 to 120 gives 110, then 120. With
// no new sample both are equal and the picture stands still; samples that were overtaken between
// two frames are skipped.
int render_slices(instance *inst, flash_remote_sample *slice) {
    pthread_mutex_lock(&inst->base.lock);
    const flash_remote_sample newest = inst->flash_history[DVE_FEED_HISTORY - 1];
    const flash_remote_sample last = inst->flash_last;
    // Read and replaced under one lock, so the feed thread cannot shift the history halfway
    // through the copy.
    inst->flash_last = newest;
    pthread_mutex_unlock(&inst->base.lock);
    slice->mode = newest.mode;
    const flash_remote_field &l = last.field1, &n = newest.field1;
    slice->field1 = flash_remote_field{(l.x + n.x) / 2.0f, (l.y + n.y) / 2.0f, (l.w + n.w) / 2.0f,
                                       (l.h + n.h) / 2.0f, (l.alpha + n.alpha) / 2.0f};
    slice->field2 = n;
    return 0;
}

// After a failure whatever was already created stays in the instance, where dve_loop_teardown
// finds it.
int dve_loop_setup(instance *inst) {
    matrix_segment *seg = inst->base.segment;
    inst->is16 = seg->pixel_format == 1;
    if (cudaStreamCreate(&inst->stream) != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s: cudaStreamCreate failed", "loop");
        return -12;
    }
    vorlix_matrix_cuda_threads_init(0);
    if (cuda_pix_scale_ctx_create(&inst->scaler, 0, 0, 0, 0, inst->is16) != 0) {
        logger_printf(LOGGER_ERROR, "%s: cuda_pix_scale_ctx_create failed", "loop");
        return -12;
    }
    return 0;
}

// Tests each handle, so it also works after a set-up that failed partway.
void dve_loop_teardown(instance *inst) {
    if (inst->scaler)
        cuda_pix_scale_ctx_destroy(&inst->scaler);
    if (inst->stream) {
        cudaStreamDestroy(inst->stream);
        inst->stream = nullptr;
    }
}

// Makes and publishes one frame. Without a source picture, or when the sequencer has nothing to
// show, the frame still goes out, transparent and silent; without a pool frame nothing is
// published.
int dve_loop_frame(instance *inst) {
    matrix_segment *seg = inst->base.segment;
    cudaStream_t stream = inst->stream;

    // Embedded commands run before this frame is made.
    if (inst->matrix_output_oxt != 0)
        oxtel_embedded_run(&inst->oxtel_rx, seg, inst->matrix_output_oxt, false, "loop");

    vorlix_matrix_frame_ref dst(seg, vorlix_matrix_frame_pool(seg));
    const int W = seg->width, H = seg->height;
    if (dst) {
        void *pic = inst->base.frames[dst.index()];
        const int32_t ls = seg->frames[dst.index()].stride;
        if (inst->is16)
            cuda_pix_draw_bar_yuva(W, H, pic, ls, 0, 0, W, H, 0x0000800080001000ull, stream);
        else
            cuda_pix_draw_bar_bgra(W, H, pic, ls, 0, 0, W, H, 0, stream);
        // Silence is the default: the sequencer path and feed mode 0 write no audio after this.
        memset(seg->frames[dst.index()].audio, 0, sizeof seg->frames[dst.index()].audio);
    }
    vorlix_matrix_frame_ref src(seg, vorlix_matrix_get_output(seg, inst->matrix_output));
    if (dst && src) {
        matrix_frame &d = seg->frames[dst.index()];
        const matrix_frame &s = seg->frames[src.index()];
        void *pic = inst->base.frames[dst.index()];
        const int32_t ls = d.stride;
        flash_remote_sample &slice = inst->slice;
        if (inst->oxtel_port != 0) {
            const int r = sequencer_pop_frame(inst->loader, &slice);
            if (inst->base.opts.debug)
                log_slice("sequencer_pop_frame", r, slice);
            if (r >= 0) {
                put_slice(inst, dst.index(), src.index(), &slice, inst->scaler, stream);
                // Queued after the scaling on the same stream, so it acts on the placed picture,
                // with a separate opacity for each field.
                cuda_alpha_premul(W, H, pic, ls, inst->is16, stream, slice.field1.alpha,
                                  slice.field2.alpha);
            }
        } else if (inst->flash_port == 0) {
            pthread_mutex_lock(&inst->base.lock);
            const dve_state st = inst->state;
            pthread_mutex_unlock(&inst->base.lock);
            // The value 4 scales the frame as a whole even on an interlaced segment. This path
            // applies no opacity and passes the audio through unchanged.
            put_it_on(inst, src.index(), st.src_x, st.src_y, st.src_width, st.src_height,
                      dst.index(), st.dst_x, st.dst_y, st.dst_width, st.dst_height, 4,
                      inst->scaler, stream);
            memcpy(d.audio, s.audio, sizeof d.audio);
        } else {
            const int r = render_slices(inst, &slice);
            if (inst->base.opts.debug)
                log_slice("render_slices", r, slice);
            put_slice(inst, dst.index(), src.index(), &slice, inst->scaler, stream);
            if (slice.mode == 1) {
                memcpy(d.audio, s.audio, sizeof d.audio);
            } else if (slice.mode == 2) {
                const int n = 1920 * MATRIX_AUDIO_CHANNELS;
                // Field 1's opacity is the mean of the last two rendered samples, so a jump from 0
                // to 1 plays one frame at half volume.
                for (int i = 0; i < n; i++)
                    d.audio[i] = audio_scale(s.audio[i], slice.field1.alpha);
            }
            cuda_alpha_premul(W, H, pic, ls, inst->is16, stream, slice.field1.alpha,
                              slice.field2.alpha);
        }
    }
    // The picture must be finished before it is published, or readers of the matrix input could
    // see a half-drawn frame.
    cudaStreamSynchronize(stream);
    if (dst)
        vorlix_matrix_set_input(seg, inst->matrix_input, dst.index());
    return 0;
}
