// The consumer qel: a feeder thread pulls rendered MLT frames into a small
// queue ahead of the matrix clock; at every matrix frame tick the factory's
// context thread turns one into a pool frame (picture converted and scaled
// on the GPU, audio, metadata) and publishes it on matrix input `in` at the
// next tick.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/utils.h"
#include "io/mlt/mlt_qel.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// State of one consumer, zeroed by calloc in consumer_qel_init. The MLT consumer is embedded as
// parent, and its child pointer leads back here, which is how the MLT entry points and the tick
// callback find it. The feeder thread and the callback exchange items through the two queues,
// under mutex.
struct consumer_qel_priv {
    struct mlt_consumer_s parent;
    int32_t running;
    int32_t stop;
    int32_t in, out;
    pthread_t feeder;
    // Filled items, oldest at the front: the feeder pushes at the back, the callback pops one per
    // tick.
    mlt_deque ready;
    // Used items waiting for reuse. They may still own their frame and host buffers, which are
    // given back when the feeder takes the item again or when the consumer stops.
    mlt_deque free_q;
    pthread_mutex_t mutex;
    // Wakes the feeder: signalled by the callback at each tick, broadcast by consumer_qel_stop.
    pthread_cond_t cond;
    int32_t preroll;
    // Ticks in a row that found the ready queue empty. Only the first is logged, and the total
    // follows when frames come again.
    int32_t misses;
    int32_t req_width, req_height;
    int32_t oversize_logged;
};

// One rendered frame on its way from the feeder to the callback. The audio, image and alpha
// pointers come from the MLT frame, so the frame must stay open while they are in use. host_image
// and host_alpha are copies in the factory's host buffers, and null when no copy was made.
struct consumer_qel_item {
    mlt_frame frame;
    mlt_audio_format audio_format;
    int32_t frequency, channels, samples;
    int16_t *audio;
    mlt_image_format image_format;
    int32_t width, height;
    uint8_t *image;
    uint8_t *host_image;
    uint8_t *alpha;
    uint8_t *host_alpha;
    int32_t rescale_none;
};

// Closes the item's frame and gives its host buffers back.
void item_clear(consumer_qel_item *it) {
    if (it->frame)
        mlt_frame_close(it->frame);
    if (it->host_image)
        factory_qel_buf_host_image_release(it->host_image);
    if (it->host_alpha)
        factory_qel_buf_host_alpha_release(it->host_alpha);
    // Zeroing makes a second clear harmless. That happens to items the feeder drops after a
    // failure: they are cleared before going to the free queue and again when reused.
    memset(it, 0, sizeof *it);
}

void consumer_qel_item_free(consumer_qel_item *it) {
    item_clear(it);
    mlt_pool_release(it);
}

// Feeder thread: waits for room in the ready queue, takes a frame from MLT, has its audio and
// image produced, copies the picture into host buffers and queues the item. Rendering thus happens
// here, and the callback on the context thread finds finished pictures.
void *consumer_qel_feeder(void *arg) {
    static const char *fn = "consumer_qel_feeder";
    auto *priv = static_cast<consumer_qel_priv *>(arg);
    mlt_consumer consumer = &priv->parent;
    mlt_properties cprops = MLT_CONSUMER_PROPERTIES(consumer);
    // The preroll is held between 1 and MAX_HOST_BUFS - 2, because queued pictures occupy host
    // buffers. It is read once here, so a changed property takes effect at the next start.
    int limit = MAX_HOST_BUFS - 2;
    if (priv->preroll < limit)
        limit = priv->preroll;
    if (limit < 1)
        limit = 1;
    QLOG(MLT_LOG_WARNING, "%s: entering, preroll=%d (req=%d)\n", fn, limit, priv->preroll);
    factory_qel_ctx *ctx = factory_qel_current();
    while (!priv->stop) {
        pthread_mutex_lock(&priv->mutex);
        // Sleeps only when the count is above the limit: with a limit of 3 the feeder stops at 4
        // queued items and goes on once a pop leaves 3. The loop checks again after each wakeup,
        // since a signal also comes from ticks that popped nothing.
        while (!priv->stop && mlt_deque_count(priv->ready) > limit)
            pthread_cond_wait(&priv->cond, &priv->mutex);
        pthread_mutex_unlock(&priv->mutex);
        if (priv->stop)
            break;
        mlt_frame frame = mlt_consumer_rt_frame(consumer);
        // No frame is not an error; going round the loop checks the stop flag again.
        if (!frame)
            continue;
        // A frame MLT did not mark as rendered is closed here, as this thread owns it, and never
        // reaches the queue.
        if (!mlt_properties_get_int(MLT_FRAME_PROPERTIES(frame), "rendered")) {
            mlt_frame_close(frame);
            continue;
        }
        pthread_mutex_lock(&priv->mutex);
        auto *it = static_cast<consumer_qel_item *>(mlt_deque_pop_front(priv->free_q));
        pthread_mutex_unlock(&priv->mutex);
        // A reused item may still hold its last frame and host buffers. They are released on this
        // thread, which spares the context thread the work during a tick.
        if (it)
            item_clear(it);
        else
            it = static_cast<consumer_qel_item *>(mlt_pool_alloc(sizeof(consumer_qel_item)));
        // Memory from the MLT pool is not zeroed, and the code below and item_clear rely on null
        // pointers.
        memset(it, 0, sizeof *it);
        it->frame = frame;
        // The values from here to the height are requests. MLT gets their addresses and may change
        // them, so the callback checks format, rate and channels again before using the data.
        it->audio_format = mlt_audio_s16;
        it->frequency = 48000;
        it->channels = 8;
        matrix_segment *seg = ctx ? ctx->segment : nullptr;
        // Samples per matrix frame, rounded down: 25/1 gives 1920, 30000/1001 gives 1601 (from
        // 1601.6). Without a segment or a valid rate 1920 is assumed.
        it->samples = seg && seg->rate_num > 0
                          ? int(int64_t(48000) * seg->rate_den / seg->rate_num)
                          : 1920;
        it->image_format = mlt_image_yuv422;
        it->width = priv->req_width;
        it->height = priv->req_height;
        const char *rescale = mlt_properties_get(cprops, "rescale");
        it->rescale_none = rescale && strcmp(rescale, "none") == 0;

        void *audio = nullptr;
        bool ok = mlt_frame_get_audio(frame, &audio, &it->audio_format, &it->frequency,
                                      &it->channels, &it->samples) == 0;
        if (!ok)
            QLOG(MLT_LOG_ERROR, "%s: mlt_frame_get_audio failed\n", fn);
        it->audio = static_cast<int16_t *>(audio);
        // The image is asked for only if the audio call succeeded; either failure drops the whole
        // frame.
        if (ok && mlt_frame_get_image(frame, &it->image, &it->image_format, &it->width,
                                      &it->height, 0) != 0) {
            QLOG(MLT_LOG_ERROR, "%s: mlt_frame_get_image failed\n", fn);
            ok = false;
        }
        if (!ok) {
            item_clear(it);
            pthread_mutex_lock(&priv->mutex);
            mlt_deque_push_back(priv->free_q, it);
            pthread_mutex_unlock(&priv->mutex);
            continue;
        }
        uint8_t *planes[4] = {};
        int strides[4] = {};
        mlt_image_format_planes(it->image_format, it->width, it->height, it->image, planes,
                                strides);
        it->alpha = mlt_frame_get_alpha(frame);
        // Packed yuv422 lies in a single plane, so the first stride times the height covers the
        // picture: 1920x1080 has a stride of 3840 and takes 4,147,200 bytes.
        const size_t image_bytes = size_t(strides[0]) * size_t(it->height);
        // A picture too large for a host buffer, or one that gets no buffer, is still queued.
        // host_image stays null and the callback uploads from the frame's own memory.
        if (image_bytes <= QEL_HOST_IMAGE_BYTES) {
            it->host_image = static_cast<uint8_t *>(factory_qel_buf_host_image_alloc());
            if (it->host_image)
                memcpy(it->host_image, it->image, image_bytes);
        }
        const size_t alpha_bytes = size_t(it->width) * size_t(it->height);
        if (it->alpha && alpha_bytes <= QEL_HOST_ALPHA_BYTES) {
            it->host_alpha = static_cast<uint8_t *>(factory_qel_buf_host_alpha_alloc());
            if (it->host_alpha)
                memcpy(it->host_alpha, it->alpha, alpha_bytes);
        }
        // The item must be complete before it is pushed, because the callback may take it at once.
        pthread_mutex_lock(&priv->mutex);
        mlt_deque_push_back(priv->ready, it);
        pthread_mutex_unlock(&priv->mutex);
        // The frame is still open here even if the callback has already used the item: only this
        // thread, or a stop that has joined it, clears items.
        mlt_events_fire(cprops, "consumer-frame-show", mlt_event_data_from_frame(frame));
    }
    QLOG(MLT_LOG_WARNING, "%s: exiting\n", fn);
    return nullptr;
}

// Enqueues upload, conversion and scaling of the item's picture into the current pool frame.
// Nothing here waits for the GPU, so the item's host memory must stay untouched until the callback
// has synchronised the stream.
void consumer_qel_video(factory_qel_ctx *ctx, consumer_qel_priv *priv, consumer_qel_item *it) {
    static const char *fn = "consumer_qel_video";
    matrix_segment *seg = ctx->segment;
    const int f = ctx->frame_idx;
    void *dst = ctx->frames[f];
    const int stride = seg->frames[f].stride;
    const int mw = seg->width, mh = seg->height, w = it->width, h = it->height;
    if (it->image_format != mlt_image_yuv422) {
        QLOG(MLT_LOG_ERROR, "%s: NOT IMPLEMENTED\n", fn);
        return;
    }
    uint8_t *planes[4] = {};
    int strides[4] = {};
    mlt_image_format_planes(it->image_format, w, h, it->image, planes, strides);
    const size_t image_bytes = size_t(strides[0]) * size_t(h);
    const size_t alpha_bytes = size_t(w) * size_t(h);
    // Row size of the converted picture at 8 bytes per pixel, rounded up to 512: a width of 720
    // needs 5760 bytes and gets 6144.
    const size_t target_pitch = (size_t(w) * 8 + 511) / 512 * 512;
    // Only a yuva matrix is scaled to. With any other pixel format, or with rescale set to none,
    // the picture keeps its size and is cut where it exceeds the matrix.
    const bool scale = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA && !it->rescale_none &&
                       (w != mw || h != mh);
    // A picture the device buffers cannot hold is dropped, said once a run
    // (unscaled, only the upload must fit: the picture is then cut).
    if (image_bytes > ctx->buf_image_size ||
        (scale && target_pitch * size_t(h) > ctx->buf_image_size) ||
        (it->alpha && alpha_bytes > ctx->buf_alpha_size) || !ctx->buf_image[0] ||
        !ctx->buf_image[1] || !ctx->buf_alpha) {
        if (!priv->oversize_logged)
            QLOG(MLT_LOG_ERROR, "%s: picture %dx%d too large, dropped\n", fn, w, h);
        priv->oversize_logged = 1;
        return;
    }
    const bool alpha = it->alpha != nullptr;
    if (alpha)
        cudaMemcpyAsync(ctx->buf_alpha, it->host_alpha ? it->host_alpha : it->alpha, alpha_bytes,
                        cudaMemcpyHostToDevice, ctx->stream);
    cudaMemcpyAsync(ctx->buf_image[0], it->host_image ? it->host_image : it->image, image_bytes,
                    cudaMemcpyHostToDevice, ctx->stream);

    // This path writes straight to the pool frame, limited to the area both sizes share: a
    // 1920x1080 picture on a 1280x720 matrix is cut to 1280x720. Alpha is not used.
    if (seg->pixel_format != MATRIX_PIXEL_FORMAT_YUVA) {
        cuda_pix_conv_YUYV709_to_bgra(w < mw ? w : mw, h < mh ? h : mh, ctx->buf_image[0],
                                      strides[0], dst, stride, ctx->stream);
        return;
    }
    // When scaling, the picture is first converted at its own size into the second device buffer
    // and scaled from there; otherwise the conversion writes directly into the pool frame.
    void *target = scale ? ctx->buf_image[1] : dst;
    const int tpitch = scale ? int(target_pitch) : stride;
    int cw = w, ch = h;
    if (!scale) {
        // Unscaled: placed at the top left, cut to the matrix.
        cw = w < mw ? w : mw;
        ch = h < mh ? h : mh;
        // The bar covers the whole matrix frame, so it has to be drawn before the picture. It
        // replaces whatever the pool frame held outside a smaller picture.
        if (w != mw || h != mh)
            cuda_pix_draw_bar_yuva(mw, mh, dst, stride, 0, 0, mw, mh, 0x0000800080001000ull,
                                   ctx->stream);
    }
    cuda_pix_conv_Y0CbY1Cr_to_yuva(cw, ch, ctx->buf_image[0], strides[0], target, tpitch,
                                   ctx->stream);
    // Alpha joins the picture in the same target before scaling, so both are scaled together.
    if (alpha)
        cuda_pix_conv_ALPHA_to_yuva(cw, ch, ctx->buf_alpha, w, target, tpitch, ctx->stream);
    if (!scale)
        return;
    // Field by field, so the two fields never mix; in one pass when asked.
    const int n = getenv("KorvaneIO_force_progressive_scaler") ? 1 : 2;
    for (int field = 0; field < n; field++) {
        const auto *src = static_cast<const uint8_t *>(target) + size_t(field) * size_t(tpitch);
        auto *out = static_cast<uint8_t *>(dst) + size_t(field) * size_t(stride);
        cuda_pix_scale_src_with_offset(ctx->scaler[field], src, 0, w, h / n, n * tpitch, out, mw,
                                       mh / n, n * stride, ctx->stream);
    }
}

// Fills the pool frame's audio. The area is silenced first and samples are copied only at normal
// speed and in the expected layout, so every early return leaves silence there.
void consumer_qel_audio(factory_qel_ctx *ctx, consumer_qel_priv *, consumer_qel_item *it) {
    static const char *fn = "consumer_qel_audio";
    matrix_frame *f = &ctx->segment->frames[ctx->frame_idx];
    // Counts 16-bit values over all channels: 1920 samples of 8 channels make 15,360 values, or
    // 30,720 bytes. Negative counts become 0, and the total is cut to the size of the frame's
    // array.
    size_t n = size_t(it->samples > 0 ? it->samples : 0) * size_t(it->channels > 0 ? it->channels : 0);
    if (n > sizeof f->audio / sizeof f->audio[0])
        n = sizeof f->audio / sizeof f->audio[0];
    memset(f->audio, 0, n * 2);
    const double speed = mlt_properties_get_double(MLT_FRAME_PROPERTIES(it->frame), "_speed");
    // Any speed other than 1, such as pause, reverse or fast play, stays silent.
    if (!(speed == 1.0))
        return;
    if (it->frequency != 48000 || it->channels != 8 || it->samples > 1920 || !it->audio) {
        QLOG(MLT_LOG_ERROR, "%s:%d, samples=%d, channels=%d, freq=%d\n", fn, __LINE__,
             it->samples, it->channels, it->frequency);
        return;
    }
    memcpy(f->audio, it->audio, size_t(it->samples) * 8 * 2);
}

// Appends one record; false when the frame's 32 slots are full.
bool add_record(matrix_frame *f, int *slot, int type, const void *data, size_t len) {
    if (*slot >= MATRIX_META_SLOTS)
        return false;
    matrix_meta &m = f->meta[(*slot)++];
    m.type = type;
    memset(m.data, 0, sizeof m.data);
    // Longer data is cut to the slot. Shorter data is followed by the zeros just written, so
    // nothing of an earlier record in this pool frame remains.
    memcpy(m.data, data, len < sizeof m.data ? len : sizeof m.data);
    return true;
}

// Cuts the text one byte short of the slot, so that the zero fill in add_record always leaves a
// terminator.
bool add_text(matrix_frame *f, int *slot, int type, const char *text) {
    size_t len = strnlen(text, MATRIX_META_DATA_LEN - 1);
    return add_record(f, slot, type, text, len);
}

// Value of one hex digit in either case. Other characters count as 0, so the pair "G1" becomes
// 01h.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Turns the frame's MLT properties into metadata records, filling the slots from 0 upwards in the
// order of the code. When slots run out the later records are lost, so the order is also the
// priority, with VANC packets last.
void consumer_qel_meta(factory_qel_ctx *ctx, consumer_qel_priv *, consumer_qel_item *it) {
    static const char *fn = "consumer_qel_meta";
    matrix_segment *seg = ctx->segment;
    matrix_frame *f = &seg->frames[ctx->frame_idx];
    mlt_properties p = MLT_FRAME_PROPERTIES(it->frame);
    int slot = 0;
    bool full = false;
    // Remembers the first refusal, which ends the VANC loop and triggers the one log line at the
    // end.
    auto put = [&](bool ok) { full = full || !ok; };
    // The sample count is recorded only when frames cannot all have the same number of samples.
    // 25/1 divides evenly into 1920 and gets no record; 30000/1001 leaves a remainder and gets
    // one.
    if (seg->rate_num > 0 && (int64_t(48000) * seg->rate_den) % seg->rate_num != 0) {
        const std::string n = std::to_string(it->samples);
        put(add_text(f, &slot, MATRIX_META_AUDIO_SAMPLES, n.c_str()));
    }
    if (const char *obj = mlt_properties_get(p, "meta.attr.korvane.object")) {
        put(add_text(f, &slot, MATRIX_META_FILE_NAME, obj));
        const char *base = strrchr(obj, '/');
        // The object name is the part after the last slash, or the whole text without one:
        // "a/b/clip.mov" gives "clip.mov".
        put(add_text(f, &slot, MATRIX_META_OBJECT_NAME, base ? base + 1 : obj));
    }
    const char *tc = mlt_properties_get(p, "meta.attr.vitc.markup");
    QLOG(MLT_LOG_DEBUG, "%s:%d: buf=[%s]\n", fn, __LINE__, tc ? tc : "NULL");
    if (tc)
        put(add_text(f, &slot, MATRIX_META_TC, tc));
    const char *ox = mlt_properties_get(p, "meta.attr.oxtel.markup");
    QLOG(MLT_LOG_DEBUG, "%s:%d: buf=[%s]\n", fn, __LINE__, ox ? ox : "NULL");
    if (ox) {
        QLOG(MLT_LOG_ERROR, "%s:%d: buf=[%s]\n", fn, __LINE__, ox);
        put(add_text(f, &slot, MATRIX_META_OXTEL, ox));
    }
    const char *amap = mlt_properties_get(p, "meta.attr.amap.markup");
    QLOG(MLT_LOG_DEBUG, "%s:%d: buf=[%s]\n", fn, __LINE__, amap ? amap : "NULL");
    if (amap)
        put(add_text(f, &slot, MATRIX_META_AMAP, amap));
    int cnt = mlt_properties_get_int(p, "meta.attr.vanc.cnt");
    if (cnt < 0)
        cnt = 0;
    for (int i = 0; i < cnt && !full; i++) {
        char name[64];
        uint8_t rec[MATRIX_META_DATA_LEN] = {};
        snprintf(name, sizeof name, "meta.attr.vanc.%d.did", i);
        rec[0] = uint8_t(mlt_properties_get_int(p, name));
        snprintf(name, sizeof name, "meta.attr.vanc.%d.sdid", i);
        rec[1] = uint8_t(mlt_properties_get_int(p, name));
        snprintf(name, sizeof name, "meta.attr.vanc.%d.line", i);
        const int line = mlt_properties_get_int(p, name);
        snprintf(name, sizeof name, "meta.attr.vanc.%d.size", i);
        int size = mlt_properties_get_int(p, name);
        // A slot holds 4,090 payload bytes.
        if (size < 0)
            size = 0;
        if (size > QEL_VANC_PAYLOAD_MAX)
            size = QEL_VANC_PAYLOAD_MAX;
        // Line and size are stored low byte first: a size of 300 becomes 2Ch, 01h. The payload
        // follows at QEL_VANC_HEADER.
        rec[2] = uint8_t(line);
        rec[3] = uint8_t(line >> 8);
        rec[4] = uint8_t(size);
        rec[5] = uint8_t(size >> 8);
        snprintf(name, sizeof name, "meta.attr.vanc.%d.data", i);
        int data_size = 0;
        const auto *data = static_cast<const uint8_t *>(mlt_properties_get_data(p, name, &data_size));
        snprintf(name, sizeof name, "meta.attr.vanc.%d.data_hex", i);
        const char *hex = mlt_properties_get(p, name);
        // Binary data takes precedence over the hex text. Data shorter than the stated size is
        // copied at its own length, and the rest of the payload stays zero.
        if (data) {
            const int n = data_size > 0 && data_size < size ? data_size : size;
            memcpy(rec + QEL_VANC_HEADER, data, size_t(n));
        } else if (hex) {
            // Stops at the end of the text or at an unpaired digit: "4A0F1" gives 4Ah and 0Fh. The
            // first digit is tested before the second, so nothing past the terminator is read.
            for (int b = 0; b < size && hex[2 * b] && hex[2 * b + 1]; b++)
                rec[QEL_VANC_HEADER + b] =
                    uint8_t(hex_digit(hex[2 * b]) << 4 | hex_digit(hex[2 * b + 1]));
        } else {
            QLOG(MLT_LOG_ERROR,
                 "%s:%d: meta.attr.vanc.%d.data or meta.attr.vanc.%d.data_hex is NULL\n", fn,
                 __LINE__, i, i);
        }
        put(add_record(f, &slot, MATRIX_META_VANC, rec, sizeof rec));
        QLOG(MLT_LOG_ERROR, "%s:%d: VANC[%d]: DID=%.02Xh SDID=%.02Xh size=%d, line=%d\n", fn,
             __LINE__, i, rec[0], rec[1], size, line);
    }
    if (full)
        QLOG(MLT_LOG_ERROR, "%s: more than %d metadata records, the rest dropped\n", fn,
             MATRIX_META_SLOTS);
}

// Runs at each matrix tick on the factory's context thread, in two halves: publish the frame built
// at the previous tick, then build the next one. The tick in between gives the GPU work time to
// finish before the picture is due.
void consumer_qel_callback(factory_qel_ctx *ctx, void *arg) {
    static const char *fn = "consumer_qel_callback";
    auto *priv = static_cast<consumer_qel_priv *>(static_cast<mlt_consumer>(arg)->child);
    matrix_segment *seg = ctx->segment;
    if (ctx->frame_idx >= 0) {
        // The frame goes to the input while the context still holds its reference, and only then
        // is that reference dropped.
        vorlix_matrix_set_input(seg, priv->in, ctx->frame_idx);
        vorlix_matrix_frame_decref(seg, ctx->frame_idx);
        ctx->frame_idx = MATRIX_NO_FRAME;
    }
    pthread_mutex_lock(&priv->mutex);
    auto *it = static_cast<consumer_qel_item *>(mlt_deque_pop_front(priv->ready));
    pthread_cond_signal(&priv->cond);
    pthread_mutex_unlock(&priv->mutex);
    if (!it) {
        if (priv->misses == 0)
            QLOG(MLT_LOG_ERROR, "%s: no buffered frames\n", fn);
        priv->misses++;
        // frame_idx stays at MATRIX_NO_FRAME, so the next tick has nothing to publish.
        return;
    }
    if (priv->misses) {
        QLOG(MLT_LOG_ERROR, "%s: no buffered frames were %d\n", fn, priv->misses);
        priv->misses = 0;
    }
    ctx->frame_idx = vorlix_matrix_frame_pool(seg);
    if (ctx->frame_idx >= 0 && ctx->frames[ctx->frame_idx]) {
        consumer_qel_video(ctx, priv, it);
        consumer_qel_audio(ctx, priv, it);
        consumer_qel_meta(ctx, priv, it);
        // The wait must come before the item is queued as free below: the feeder may then clear it
        // at once, closing the frame and releasing the buffers the uploads read from.
        cudaStreamSynchronize(ctx->stream);
    } else {
        QLOG(MLT_LOG_ERROR, "%s: vorlix_matrix_frame_pool=%d, fatal?\n", fn, ctx->frame_idx);
        if (ctx->frame_idx >= 0)
            vorlix_matrix_frame_decref(seg, ctx->frame_idx);
        // Without a usable pool frame the picture is lost, but its item is still recycled below.
        ctx->frame_idx = MATRIX_NO_FRAME;
    }
    pthread_mutex_lock(&priv->mutex);
    mlt_deque_push_back(priv->free_q, it);
    pthread_mutex_unlock(&priv->mutex);
}

// Starts the feeder and attaches the tick callback. On a consumer that is already running it only
// refreshes the field order property and returns 0.
int consumer_qel_start(mlt_consumer consumer) {
    static const char *fn = "consumer_qel_start";
    auto *priv = static_cast<consumer_qel_priv *>(consumer->child);
    mlt_properties props = MLT_CONSUMER_PROPERTIES(consumer);
    QLOG(MLT_LOG_WARNING, "%s: entering\n", fn);
    mlt_profile profile = mlt_service_profile(MLT_CONSUMER_SERVICE(consumer));
    mlt_properties_set_int(props, "top_field_first", profile && !profile->progressive ? 1 : 0);
    int r = 0;
    if (!priv->running) {
        // The stop flag and the preroll must be set before the thread is created, because the
        // feeder reads both as it begins.
        priv->stop = 0;
        priv->running = 1;
        priv->preroll = mlt_properties_get_int(props, "preroll");
        if (priv->preroll <= 0)
            priv->preroll = 3;
        // The feeder starts before the callback is attached, which gives the queue a lead over the
        // first tick.
        pthread_create(&priv->feeder, nullptr, consumer_qel_feeder, priv);
        r = factory_qel_attach(consumer_qel_callback, consumer);
        if (r != 0)
            QLOG(MLT_LOG_ERROR, "%s: factory_qel_attach failed, r=%d\n", fn, r);
    }
    QLOG(MLT_LOG_WARNING, "%s: exiting\n", fn);
    return r;
}

// Takes the two users of the queues away before emptying them: first the feeder is joined, then
// the callback is detached. A consumer that is not running is left alone, so a repeated stop does
// no harm.
int consumer_qel_stop(mlt_consumer consumer) {
    static const char *fn = "consumer_qel_stop";
    auto *priv = static_cast<consumer_qel_priv *>(consumer->child);
    QLOG(MLT_LOG_WARNING, "%s: entering\n", fn);
    int r = 0;
    if (priv->running) {
        // Holding the mutex keeps the broadcast from falling between the feeder's check of the
        // flag and its wait, where it would be missed and the join would hang.
        pthread_mutex_lock(&priv->mutex);
        priv->stop = 1;
        pthread_cond_broadcast(&priv->cond);
        pthread_mutex_unlock(&priv->mutex);
        pthread_join(priv->feeder, nullptr);
        r = factory_qel_detach(consumer_qel_callback, consumer);
        if (r != 0)
            QLOG(MLT_LOG_ERROR, "%s: factory_qel_detach failed, r=%d\n", fn, r);
        priv->running = 0;
        QLOG(MLT_LOG_WARNING, "%s: cleanup queue\n", fn);
        pthread_mutex_lock(&priv->mutex);
        // Both queues are drained, since used items can own frames and host buffers too.
        for (mlt_deque q : {priv->ready, priv->free_q})
            while (mlt_deque_count(q) > 0)
                consumer_qel_item_free(static_cast<consumer_qel_item *>(mlt_deque_pop_front(q)));
        pthread_mutex_unlock(&priv->mutex);
    }
    QLOG(MLT_LOG_WARNING, "%s: exiting\n", fn);
    return r;
}

int consumer_qel_is_stopped(mlt_consumer consumer) {
    return static_cast<consumer_qel_priv *>(consumer->child)->running ? 0 : 1;
}

// Stops first, which drains the queues, then closes the MLT base, and frees the state last because
// the consumer itself is embedded in it.
void consumer_qel_close(mlt_consumer consumer) {
    static const char *fn = "consumer_qel_close";
    auto *priv = static_cast<consumer_qel_priv *>(consumer->child);
    QLOG(MLT_LOG_WARNING, "%s: entering\n", fn);
    mlt_consumer_stop(consumer);
    // With close cleared, mlt_consumer_close does its own cleanup instead of calling this function
    // again.
    consumer->close = nullptr;
    mlt_consumer_close(consumer);
    mlt_deque_close(priv->ready);
    mlt_deque_close(priv->free_q);
    pthread_mutex_destroy(&priv->mutex);
    pthread_cond_destroy(&priv->cond);
    free(priv);
    QLOG(MLT_LOG_WARNING, "%s: exiting\n", fn);
}

} // namespace

extern "C" mlt_consumer consumer_qel_init(mlt_profile profile, mlt_service_type, const char *id,
                                          const void *arg) {
    static const char *fn = "consumer_qel_init";
    int in, out;
    if (qel_service_factory(fn, id, arg, &in, &out) != 0)
        return nullptr;
    auto *priv = static_cast<consumer_qel_priv *>(calloc(1, sizeof(consumer_qel_priv)));
    if (!priv)
        return nullptr;
    mlt_consumer consumer = &priv->parent;
    // Passing priv as the child is what lets the other functions get back from the consumer to
    // this state.
    if (mlt_consumer_init(consumer, priv, profile) != 0) {
        free(priv);
        return nullptr;
    }
    priv->in = in;
    priv->out = out;
    // The profile's own width and height are what MLT is asked for.
    priv->req_width = profile ? profile->width : 1920;
    priv->req_height = profile ? profile->height : 1080;
    consumer->start = consumer_qel_start;
    consumer->stop = consumer_qel_stop;
    consumer->is_stopped = consumer_qel_is_stopped;
    consumer->close = consumer_qel_close;
    mlt_properties props = MLT_CONSUMER_PROPERTIES(consumer);
    mlt_properties_set(props, "deinterlacer", "onefield");
    // MLT 7 consumers default to stereo; the matrix carries 8 channels.
    mlt_properties_set_int(props, "channels", 8);
    // consumer_qel_audio copies only 48000 Hz with 8 channels; other values here would end in
    // silence.
    mlt_properties_set_int(props, "frequency", 48000);
    pthread_mutex_init(&priv->mutex, nullptr);
    pthread_cond_init(&priv->cond, nullptr);
    priv->ready = mlt_deque_init();
    priv->free_q = mlt_deque_init();
    return consumer;
}
