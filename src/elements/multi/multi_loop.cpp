// The multiviewer's compositor: per frame, the current preset's sources
// scaled into their windows of a fresh pool frame with borders, and the
// labels, overlays and player states drawn into an overlay frame that one
// blend lays over the mosaic, published on --PRV.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/picture/cuda_blend.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "common/tiles/frame_tiles.h"
#include "elements/multi/audiobars.h"
#include "elements/multi/multi.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

const char *const kLoop = "loop";
constexpr uint64_t kTransparentYuva = 0x0000800080001000ull;
constexpr uint32_t kText = 0xFFFFFFFFu, kBox = 0xFF000000u, kOutline = 0xFF000000u;

bool is_yuva(const instance *inst) {
    return inst->base.segment->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
}

// Queues the fill on the given stream and returns without waiting, so a reader on another stream
// or on the CPU needs a synchronize first. A frame without a mapped pointer is left as it is.
void clear(instance *inst, int f, cudaStream_t stream) {
    matrix_segment *seg = inst->base.segment;
    void *p = inst->base.frames[f];
    if (!p)
        return;
    if (is_yuva(inst))
        cuda_pix_draw_bar_yuva(seg->width, seg->height, p, seg->frames[f].stride, 0, 0, seg->width,
                               seg->height, kTransparentYuva, stream);
    else
        cuda_pix_draw_bar_bgra(seg->width, seg->height, p, seg->frames[f].stride, 0, 0, seg->width,
                               seg->height, 0, stream);
}

// The name is copied with strcpy, so it must fit the name field of the font with its NUL.
std::unique_ptr<text_renderer_font> font(const char *name, int size) {
    auto f = std::make_unique<text_renderer_font>();
    strcpy(f->name, name);
    f->size = size;
    f->weight = 10;
    return f;
}

// A label of the segment, read within its 16 bytes.
std::string label(const char (&l)[MATRIX_LABEL_LEN]) {
    return std::string(l, utils_strnlen(l, MATRIX_LABEL_LEN));
}

// The window label made from the matrix labels (segment lock held).
void make_label(const matrix_segment *seg, int s, char *umd) {
    // A positive s is a matrix output: the label joins the name of the input that feeds it with
    // the output's own name, such as "CAM1 @ OUT5". Zero or a negative s is input -s, so -3 reads
    // inputs_label[3]. An output fed by no valid input keeps only the " @ " part and its own name.
    std::string text;
    if (s > 0) {
        const int in = seg->inputs_src[s];
        text = (in >= 0 && in < MATRIX_INPUTS ? label(seg->inputs_label[in]) : std::string()) +
               " @ " + label(seg->outputs_label[s]);
    } else {
        text = label(seg->inputs_label[-s]);
    }
    snprintf(umd, MV_UMD_LEN, "%s", text.c_str());
}

// The data of the last metadata slot of a type, within its field ("" when none).
bool last_meta(const matrix_frame &f, int type, char *out, size_t size) {
    // The loop doesn't stop at the first match, so a later slot of the same type overwrites an
    // earlier one. out is written only when a slot matches, so callers must test the result before
    // they use the text.
    bool found = false;
    for (const matrix_meta &m : f.meta)
        if (m.type == type) {
            const size_t n = utils_strnlen(m.data, MATRIX_META_DATA_LEN);
            // Cuts to size - 1 bytes to leave room for the NUL, through the UTF-8 helper so that a
            // long text doesn't end inside a character.
            const size_t k = utils_utf8_cut(m.data, n, size - 1);
            memcpy(out, m.data, k);
            out[k] = '\0';
            found = true;
        }
    return found;
}

// Draws window i of the snapshot: picture and border go into the frame out on pic_stream, while
// label, texts and bars go into the overlay on ovl_stream. multi_loop_frame must have filled snap
// and sources first, and it joins the two streams afterwards.
void draw_window(instance *inst, int i, int out, int *last_audio) {
    matrix_segment *seg = inst->base.segment;
    const mv_preset &p = inst->snap;
    const mv_window &S = p.windows[i];
    const int f = inst->sources[i];
    int32_t x, y, w, h;
    mv_window_rect(p.window_layout_idx, i, seg->width, seg->height, &x, &y, &w, &h);

    frame_copy_into_rect(inst, out, f, x, y, w, h, inst->pic_stream, inst->scale[i]);
    // The window chosen for audio gets the thicker border and gives the mosaic its sound. If aud
    // names no window of the layout, the mosaic keeps the silence that multi_loop_frame wrote.
    if (i == p.aud) {
        frame_draw_border(inst, out, 0xFFFF0000u, x, y, w, h, 6, inst->pic_stream);
        if (f != *last_audio && f >= 0) {
            memcpy(seg->frames[out].audio, seg->frames[f].audio, sizeof seg->frames[out].audio);
            *last_audio = f;
        }
    } else {
        frame_draw_border(inst, out, 0xFFDDDDDDu, x, y, w, h, 2, inst->pic_stream);
    }
    frame_draw_label(inst, inst->overlay, x + w / 2, y + h, S.umd, inst->ovl_stream);

    if (S.osd != 0 && f >= 0) {
        char text[MATRIX_META_DATA_LEN];
        const matrix_frame &fr = seg->frames[f];
        // osd 1 shows the timecode, 2 the object name, 3 both. A missing timecode is drawn as
        // dashes, while a missing name draws nothing.
        if (S.osd == 1 || S.osd == 3) {
            // Built on the first use and kept for the life of the process, so later frames and
            // other windows share it.
            static const auto tc_font = font("Tahoma", 72);
            if (!last_meta(fr, MATRIX_META_TC, text, sizeof text))
                strcpy(text, "--:--:--:--");
            frame_draw_text_outlined(inst, inst->overlay, tc_font.get(), x + w / 2, y + h - 150,
                                     text, 15, 5, kText, kBox, kOutline, 2, inst->ovl_stream);
        }
        if ((S.osd == 2 || S.osd == 3) &&
            last_meta(fr, MATRIX_META_OBJECT_NAME, text, sizeof text))
            frame_draw_text_outlined(inst, inst->overlay, nullptr, x + w / 2, y + 20, text, 15, 5,
                                     kText, kBox, kOutline, 2, inst->ovl_stream);
    }
    if (S.korvaneio != 0) {
        auto status = std::make_unique<korvane_status>();
        // This call also keeps the poller of that port active, see status_poller_get. A port
        // outside the pollers' range gives a negative r, which is drawn as OFFLINE.
        const int r = status_poller_get(S.korvaneio, status.get());
        frame_draw_player_state(inst, inst->overlay, x + 130, y + 100, status.get(), r,
                                inst->ovl_stream);
    }

    const int32_t bars[4] = {S.bar0, S.bar1, S.bar2, S.bar3};
    // No strip for this window height means no bars are drawn, but the audio is still submitted to
    // the meter below.
    if (const audiobars_strip *strip = audiobars_find(h, 0)) {
        const int step = strip->step;
        // Two bars stand at the left edge and two at the right, each pair 4 pixels in. With x = 0,
        // w = 960 and a step of 20 they start at 4, 24, 916 and 936.
        const int32_t bx[4] = {x + 4, x + 4 + step, x + w - 2 * step - 4, x + w - step - 4};
        void *ov = inst->base.frames[inst->overlay];
        const int32_t line = seg->frames[inst->overlay].stride;
        for (int k = 0; k < 4; k++)
            if (bars[k] != 0)
                audiobars_draw(h, ov, line, bx[k], y, k, audio_meter_get(&inst->meters[i], bars[k]),
                               inst->ovl_stream);
    }
    // One bit for each metered channel, counted from 1: bars of 1, 2, 0, 0 give mask 3. Values
    // outside 1..MV_BAR_MAX set no bit, which also keeps the shift from going negative.
    int mask = 0;
    for (int32_t v : bars)
        if (v > 0 && v <= MV_BAR_MAX)
            mask |= 1 << (v - 1);
    // Submitted after the bars were read, so the levels drawn in this frame come from audio of
    // earlier frames.
    if (f >= 0)
        audio_meter_submit(&inst->meters[i], seg->frames[f].audio, 1920, mask);
}

// Gives back the references that multi_loop_frame took. Each slot is set to -1, so a second call,
// such as the one from teardown, drops nothing twice.
void release_sources(instance *inst) {
    for (int32_t &f : inst->sources) {
        if (f >= 0)
            vorlix_matrix_frame_decref(inst->base.segment, f);
        f = -1;
    }
}

} // namespace

int multi_loop_setup(instance *inst) {
    matrix_segment *seg = inst->base.segment;
    const bool yuva = is_yuva(inst);
    // Marked as not taken before anything can fail, so that multi_loop_teardown releases only the
    // frames this function really got.
    inst->black = inst->overlay = -1;
    for (int32_t &f : inst->sources)
        f = -1;
    cudaStreamCreate(&inst->pic_stream);
    cudaStreamCreate(&inst->ovl_stream);
    for (int i = 0; i < MV_WINDOWS; i++) {
        logger_printf(LOGGER_INFO, "%s: initializing audio level meter context %d", kLoop, i);
        audio_meter_init(&inst->meters[i], MATRIX_AUDIO_CHANNELS, MATRIX_AUDIO_RATE);
        // A failed context is logged and setup goes on; teardown skips the contexts that are null.
        if (cuda_pix_scale_ctx_create(&inst->scale[i], 0, 0, 0, 0, yuva) != 0)
            logger_printf(LOGGER_ERROR, "%s: cuda_pix_scale_ctx_create failed", kLoop);
    }
    inst->meters_ready = 1;
    // The black, silent frame that stands in for a source without a picture. It is held until
    // teardown.
    inst->black = vorlix_matrix_frame_pool(seg);
    logger_printf(LOGGER_INFO, "%s: black_idx=%d", kLoop, inst->black);
    if (inst->black < 0)
        return -1;
    clear(inst, inst->black, inst->ovl_stream);
    memset(seg->frames[inst->black].audio, 0, sizeof seg->frames[inst->black].audio);
    inst->overlay = vorlix_matrix_frame_pool(seg);
    if (inst->overlay < 0) {
        logger_printf(LOGGER_ERROR, "%s: no pool frame for the overlay", kLoop);
        return -1;
    }
    audiobars_init(inst->ovl_stream, yuva);
    // The black frame was cleared on ovl_stream but is read as a source on pic_stream, so the
    // clear must be finished before the first frame.
    cudaStreamSynchronize(inst->ovl_stream);
    return 0;
}

// Makes one mosaic: copy the preset and take the sources under the locks, draw with the locks
// released, then publish. A missing pool frame skips this mosaic and still returns 0.
int multi_loop_frame(instance *inst) {
    matrix_segment *seg = inst->base.segment;
    int last_audio = -1;

    // The preset and the sources, under the segment lock (labels too).
    vorlix_matrix_lock(seg);
    // The segment lock is taken before base.lock; code that needs both must keep this order to
    // avoid a deadlock.
    pthread_mutex_lock(&inst->base.lock);
    // Working on a copy lets the drawing run without base.lock, and the labels made below go into
    // the copy and not into the saved presets.
    inst->snap = inst->state.presets[inst->state.curr];
    pthread_mutex_unlock(&inst->base.lock);
    for (int i = 0; i < MV_WINDOWS; i++) {
        mv_window &S = inst->snap.windows[i];
        int s = S.matrix_output;
        // An out-of-range source falls back to input 0. Otherwise the sign selects the side: 5 is
        // output 5, -3 is input 3.
        if (s < -MV_SOURCE_MAX || s > MV_SOURCE_MAX)
            s = 0;
        int f = s > 0 ? vorlix_matrix_get_output(seg, s) : vorlix_matrix_get_input(seg, -s);
        if (f < 0) {
            f = inst->black;
            // The extra reference makes the black frame look like any other source, so
            // release_sources can drop one reference for each window alike.
            vorlix_matrix_frame_incref(seg, f);
        }
        inst->sources[i] = f;
        // Only an empty label is replaced, so a text set in the preset wins over the matrix
        // labels.
        if (!S.umd[0])
            make_label(seg, s, S.umd);
    }
    vorlix_matrix_unlock(seg);

    clear(inst, inst->overlay, inst->ovl_stream);
    const int out = vorlix_matrix_frame_pool(seg);
    if (out < 0) {
        // Logged once for a run of failures; the next frame that succeeds sets the flag back.
        if (!inst->pool_short)
            logger_printf(LOGGER_ERROR, "%s: vorlix_matrix_frame_pool failed, r=%d", kLoop, out);
        inst->pool_short = 1;
        // The clear of the overlay is already queued, so it is waited for even though nothing will
        // be blended.
        cudaStreamSynchronize(inst->ovl_stream);
        release_sources(inst);
        return 0;
    }
    inst->pool_short = 0;
    const int64_t t0 = vorlix_matrix_now();
    clear(inst, out, inst->pic_stream);
    memset(seg->frames[out].audio, 0, sizeof seg->frames[out].audio);

    const mv_layout &layout = mv_layouts[inst->snap.window_layout_idx];
    for (int i = 0; i < layout.count && i < MV_WINDOWS; i++)
        draw_window(inst, i, out, &last_audio);

    // The blend runs on pic_stream and reads what ovl_stream drew. The streams have no order
    // between them, so the overlay must be complete here.
    cudaStreamSynchronize(inst->ovl_stream);
    void *ov = inst->base.frames[inst->overlay], *op = inst->base.frames[out];
    if (ov && op)
        cuda_blend_1over1(seg->width, seg->height, ov, op, seg->frames[out].stride,
                          inst->pic_stream, is_yuva(inst));
    // Waits for the scaling, borders and blend, so readers of the matrix input get a finished
    // picture. It also ends the GPU's use of the source frames, which is why they are released
    // only after this.
    cudaStreamSynchronize(inst->pic_stream);
    const int r = vorlix_matrix_set_input(seg, inst->prv, out);
    if (inst->base.opts.debug > 0)
        logger_printf(LOGGER_TRACE, "%s:%d: {%ldns} vorlix_matrix_set_input(%d, %d)=%d", kLoop, 447,
                      long(vorlix_matrix_now() - t0), inst->prv, out, r);
    release_sources(inst);
    // Drops the reference that came with the pool frame.
    vorlix_matrix_frame_decref(seg, out);
    return 0;
}

void multi_loop_teardown(instance *inst) {
    matrix_segment *seg = inst->base.segment;
    release_sources(inst);
    if (inst->black >= 0)
        vorlix_matrix_frame_decref(seg, inst->black);
    if (inst->overlay >= 0)
        vorlix_matrix_frame_decref(seg, inst->overlay);
    inst->black = inst->overlay = -1;
    // The flag is set once the meters are initialized, so contexts that setup never reached are
    // not released.
    if (inst->meters_ready)
        for (audio_meter_ctx &m : inst->meters)
            audio_meter_release(&m);
    inst->meters_ready = 0;
    for (auto &ctx : inst->scale)
        if (ctx)
            cuda_pix_scale_ctx_destroy(&ctx);
    audiobars_release();
    if (inst->pic_stream)
        cudaStreamDestroy(inst->pic_stream);
    if (inst->ovl_stream)
        cudaStreamDestroy(inst->ovl_stream);
    inst->pic_stream = inst->ovl_stream = nullptr;
}
