/*
 * Fills and publishes one pool frame per tick for an element. Set-up makes the CUDA stream and a
 * standing black frame; each tick then goes through frame_pass_begin, which picks a source and
 * queues its copy, and frame_pass_publish, which waits for that work and hands the frame to the
 * matrix. Picture work is queued on the caller's stream while audio and metadata are written at
 * once by the CPU, so a frame is complete only once the stream has been synchronised.
 */
#include "common/frame_pass/frame_pass.h"

#include <cstring>

#include "common/picture/cuda_blend.h"
#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"

namespace {
constexpr uint64_t kTransparentBlackYuva = 0x0000800080001000ull;
}

void frame_pass_clear(element_base *b, int f, cudaStream_t stream) {
    matrix_segment *seg = b->segment;
    matrix_frame &fr = seg->frames[f];
    // Black is not all zero bytes on a yuva matrix, so it is drawn as a bar covering the whole
    // picture; otherwise a plain fill of stride times height does.
    if (seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA)
        cuda_pix_draw_bar_yuva(seg->width, seg->height, b->frames[f], fr.stride, 0, 0, seg->width,
                               seg->height, kTransparentBlackYuva, stream);
    else
        cudaMemsetAsync(b->frames[f], 0, static_cast<size_t>(fr.stride) * seg->height, stream);
    memset(fr.audio, 0, sizeof fr.audio);
}

void frame_pass_zero(element_base *b, int f, cudaStream_t stream) {
    matrix_segment *seg = b->segment;
    matrix_frame &fr = seg->frames[f];
    cudaMemsetAsync(b->frames[f], 0, static_cast<size_t>(fr.stride) * seg->height, stream);
    memset(fr.audio, 0, sizeof fr.audio);
}

namespace {

// A pool frame cleared and waited for, or the pool's negative result.
int black_take(element_base *b, cudaStream_t stream, bool zero) {
    const int f = vorlix_matrix_frame_pool(b->segment);
    if (f < 0)
        return f;
    if (zero)
        frame_pass_zero(b, f, stream);
    else
        frame_pass_clear(b, f, stream);
    // The clear is only queued until here; after the wait the frame can be read from other streams
    // too.
    cudaStreamSynchronize(stream);
    return f;
}

int black_create(element_base *b, cudaStream_t stream, bool zero) {
    const int f = black_take(b, stream, zero);
    if (f < 0) {
        logger_printf(LOGGER_ERROR, "%s: no pool frame for the black frame, r=%d", "main", f);
        return -1;
    }
    return f;
}

} // namespace

int frame_pass_black_create(element_base *b, cudaStream_t stream) {
    return black_create(b, stream, false);
}

bool frame_pass_black_ensure(element_base *b, cudaStream_t stream, int32_t *black, bool zero) {
    if (*black < 0) {
        // A failed take is stored as -1, so the next call tries the pool again.
        const int f = black_take(b, stream, zero);
        *black = f < 0 ? -1 : f;
    }
    return *black >= 0;
}

void frame_pass_teardown(element_base *b, cudaStream_t *stream, int32_t *black) {
    if (*black >= 0 && b->segment)
        vorlix_matrix_frame_decref(b->segment, *black);
    *black = -1;
    if (*stream) {
        cudaStreamDestroy(*stream);
        *stream = nullptr;
    }
}

int frame_pass_source(element_base *b, int32_t inp, int black) {
    matrix_segment *seg = b->segment;
    // The sign selects the side: -3 reads input 3, 0 reads input 0 and 2 reads output 2.
    int s = inp <= 0 ? vorlix_matrix_get_input(seg, -inp) : vorlix_matrix_get_output(seg, inp);
    if (s >= 0)
        return s;
    // The extra reference lets the caller release the result the same way whether it is a source
    // or the black frame.
    if (black >= 0 && vorlix_matrix_frame_incref(seg, black) > 0)
        return black;
    return -1;
}

void frame_pass_copy(element_base *b, int dst, int src, cudaStream_t stream) {
    matrix_segment *seg = b->segment;
    const matrix_frame &f = seg->frames[src];
    matrix_frame &d = seg->frames[dst];
    // Rows are not re-pitched: the size comes from the source's stride, so both frames must have
    // the same one.
    cudaMemcpyAsync(b->frames[dst], b->frames[src], static_cast<size_t>(f.stride) * seg->height,
                    cudaMemcpyDeviceToDevice, stream);
    memcpy(d.audio, f.audio, sizeof d.audio);
    memcpy(d.meta, f.meta, sizeof d.meta);
}

int frame_pass_setup(element_base *b, cudaStream_t *stream, int32_t *black, bool zero) {
    if (cudaStreamCreate(stream) != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s: cudaStreamCreate failed", "main");
        *black = -1;
        return -1;
    }
    *black = black_create(b, *stream, zero);
    // A missing black frame is no failure here: *black is then -1 and frame_pass_black_ensure can
    // fill it later.
    return 0;
}

bool frame_pass_begin(element_base *b, int32_t inp, int black, cudaStream_t stream,
                      int32_t *failing, vorlix_matrix_frame_ref &src, vorlix_matrix_frame_ref &dst) {
    matrix_segment *seg = b->segment;
    src = vorlix_matrix_frame_ref(seg, frame_pass_source(b, inp, black));
    dst = vorlix_matrix_frame_ref(seg, vorlix_matrix_frame_pool(seg));
    if (!dst) {
        if (!*failing)
            logger_printf(LOGGER_ERROR, "%s: no free pool frame, frames skipped", "main");
        *failing = 1;
        return false;
    }
    if (*failing)
        logger_printf(LOGGER_INFO, "%s: pool frames available again", "main");
    *failing = 0;
    if (src)
        frame_pass_copy(b, dst.index(), src.index(), stream);
    else
        frame_pass_clear(b, dst.index(), stream);
    return true;
}

void frame_pass_publish(element_base *b, int32_t out, int dst, cudaStream_t stream) {
    // The wait must come before publishing, or readers could pick up a half-copied picture.
    cudaStreamSynchronize(stream);
    if (out != 0)
        vorlix_matrix_set_input(b->segment, out < 0 ? -out : out, dst);
}
