// The producer qel: at every matrix frame tick the frame of matrix output
// `out` is republished on input `in`, converted for MLT on the GPU and
// queued with its audio and metadata as an MLT frame; MLT pulls the queue.
#include <sys/time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "common/picture/cuda_pix_conv.h"
#include "io/mlt/mlt_qel.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// Turns matrix frames into MLT frames, with a queue between two threads. On the factory's context
// thread the tick callback takes the matrix frame, republishes it, converts it on the GPU, copies
// it to host memory and queues it. MLT's thread calls get_frame, which hands out the oldest queued
// frame, or a black one if none came in time. The queue is shared under priv->mutex, while the
// pixel format, set through the bitdepth property, passes between threads as an atomic. Closing
// detaches from the ticks before the queue is freed.
constexpr int kQueueMax = 4;

// Stored as the producer's child and freed by producer_qel_close. The mutex guards the queue and
// cond announces changes to it, while format is accessed with atomics and applies to frames made
// from then on. After creation, last_idx and dup belong to the tick callback.
struct producer_qel_priv {
    mlt_producer parent;
    int32_t running;
    int32_t stop;
    int32_t in, out;
    int32_t format;
    mlt_deque queue;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t last_idx;
    int32_t dup;
};

// Applied twice to a queued frame, in the callback and again in get_frame, where the second call
// overwrites the same keys. A black frame gets them in get_frame alone. The width picks the
// colorspace: 720 gives 601, 1280 gives 709.
void producer_qel_frame_props(mlt_frame frame, mlt_profile profile, int format) {
    mlt_properties p = MLT_FRAME_PROPERTIES(frame);
    mlt_properties_set_int(p, "progressive", profile->progressive);
    mlt_properties_set_int(p, "meta.media.progressive", profile->progressive);
    mlt_properties_set_int(p, "top_field_first", 1);
    mlt_properties_set_double(p, "aspect_ratio", mlt_profile_sar(profile));
    mlt_properties_set_int(p, "meta.media.sample_aspect_num", profile->sample_aspect_num);
    mlt_properties_set_int(p, "meta.media.sample_aspect_den", profile->sample_aspect_den);
    mlt_properties_set_int(p, "meta.media.frame_rate_num", profile->frame_rate_num);
    mlt_properties_set_int(p, "meta.media.frame_rate_den", profile->frame_rate_den);
    mlt_properties_set_int(p, "width", profile->width);
    mlt_properties_set_int(p, "meta.media.width", profile->width);
    mlt_properties_set_int(p, "height", profile->height);
    mlt_properties_set_int(p, "meta.media.height", profile->height);
    mlt_properties_set_int(p, "format", format);
    // MLT 7 reads 601 and 709 (its avformat consumer takes 708 for BT.601).
    const int cs = profile->width <= 720 ? 601 : 709;
    mlt_properties_set_int(p, "colorspace", cs);
    mlt_properties_set_int(p, "meta.media.colorspace", cs);
}

int64_t now_us() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Copies the slots into frame properties, because the matrix reference is dropped before MLT reads
// the frame. With several timecode slots the last one wins here, whereas producer_qel_vitc_bcd
// takes the first that parses. VANC packets are numbered from 0 in slot order.
void set_meta_props(mlt_frame frame, const matrix_frame *f) {
    mlt_properties p = MLT_FRAME_PROPERTIES(frame);
    int vanc = 0;
    int64_t arrived = 0;
    for (const matrix_meta &m : f->meta) {
        if (m.type == MATRIX_META_TC) {
            mlt_properties_set(p, "meta.attr.vitc.markup",
                               std::string(m.data, strnlen(m.data, sizeof m.data)).c_str());
        } else if (m.type == MATRIX_META_ARRIVED) {
            arrived = strtoll(std::string(m.data, strnlen(m.data, sizeof m.data)).c_str(),
                              nullptr, 10);
            mlt_properties_set_int64(p, "arrived", arrived);
        } else if (m.type == MATRIX_META_VANC) {
            auto *b = reinterpret_cast<const uint8_t *>(m.data);
            // Little-endian length: bytes 0x10 0x02 give 16 + 512 = 528.
            int size = b[4] | b[5] << 8;
            // A slot holds 4,090 payload bytes whatever the size field claims.
            if (size > QEL_VANC_PAYLOAD_MAX)
                size = QEL_VANC_PAYLOAD_MAX;
            char name[64];
            snprintf(name, sizeof name, "meta.attr.vanc.%d.did", vanc);
            mlt_properties_set_int(p, name, b[0]);
            snprintf(name, sizeof name, "meta.attr.vanc.%d.sdid", vanc);
            mlt_properties_set_int(p, name, b[1]);
            snprintf(name, sizeof name, "meta.attr.vanc.%d.line", vanc);
            mlt_properties_set_int(p, name, b[2] | b[3] << 8);
            snprintf(name, sizeof name, "meta.attr.vanc.%d.size", vanc);
            mlt_properties_set_int(p, name, size);
            // An empty packet still gets one byte, so its data property has a real pointer. The
            // frame owns the copy and frees it through mlt_pool_release.
            void *data = mlt_pool_alloc(size > 0 ? size : 1);
            memcpy(data, b + QEL_VANC_HEADER, size_t(size));
            snprintf(name, sizeof name, "meta.attr.vanc.%d.data", vanc);
            mlt_properties_set_data(p, name, data, size, mlt_pool_release, nullptr);
            vanc++;
        }
    }
    mlt_properties_set_int(p, "meta.attr.vanc.cnt", vanc);
    if (arrived == 0)
        mlt_properties_set_int64(p, "arrived", now_us());
}

} // namespace

// The BCD hh mm ss ff of the frame's first parsable type-1 slot; 0 without.
extern "C" uint32_t producer_qel_vitc_bcd(const matrix_frame *f) {
    if (!f)
        return 0;
    for (const matrix_meta &m : f->meta) {
        if (m.type != MATRIX_META_TC)
            continue;
        unsigned h, mi, s, fr;
        std::string t(m.data, strnlen(m.data, sizeof m.data));
        if (sscanf(t.c_str(), "%u:%u:%u:%u", &h, &mi, &s, &fr) != 4)
            continue;
        // Two decimal digits per byte, so 10:20:30:12 becomes 0x10203012 and comparing two results
        // as numbers orders them by time. A third digit is lost: 123 becomes 0x23.
        auto bcd = [](unsigned v) { return ((v / 10) % 10) << 4 | v % 10; };
        return bcd(h) << 24 | bcd(mi) << 16 | bcd(s) << 8 | bcd(fr);
    }
    return 0;
}

namespace {

// Runs on the context thread with the factory lock held, so it must not call factory functions
// that take that lock and works on ctx as passed. The frame reference that comes with the output
// index has to be dropped on every path out, including the early return at the cue.
void producer_qel_callback(factory_qel_ctx *ctx, void *arg) {
    static const char *fn = "producer_qel_callback";
    auto producer = static_cast<mlt_producer>(arg);
    auto *priv = static_cast<producer_qel_priv *>(producer->child);
    matrix_segment *seg = ctx->segment;
    mlt_profile profile = mlt_service_profile(MLT_PRODUCER_SERVICE(producer));
    mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
    // Read once, so that plane layout, conversion, image size and label agree even if bitdepth
    // changes during the tick.
    const int fmt = __atomic_load_n(&priv->format, __ATOMIC_ACQUIRE);

    // 1. The device layout at the matrix size.
    uint8_t *dplanes[4] = {};
    int dstrides[4] = {};
    mlt_image_format_planes(mlt_image_format(fmt), seg->width, seg->height, ctx->buf_image[0],
                            dplanes, dstrides);
    // 2.
    int idx = vorlix_matrix_get_output(seg, priv->out);
    vorlix_matrix_set_input(seg, priv->in, idx);
    if (idx >= 0 && !ctx->frames[idx]) {
        vorlix_matrix_frame_decref(seg, idx);
        idx = -1;
    }
    // 3.
    if (idx != priv->last_idx) {
        if (priv->dup > 0)
            QLOG(MLT_LOG_WARNING, "%s: frame %d duplicated %d times (cnt=%ld, last=%ld)\n", fn,
                 priv->last_idx, priv->dup, long(ctx->tick_count), long(ctx->tick_time));
        priv->dup = 0;
    } else {
        if (priv->dup == 0)
            QLOG(MLT_LOG_WARNING, "%s: duplicating frame %d (cnt=%ld, last=%ld)...\n", fn, idx,
                 long(ctx->tick_count), long(ctx->tick_time));
        priv->dup++;
    }
    priv->last_idx = idx;
    const matrix_frame *f = idx >= 0 ? &seg->frames[idx] : nullptr;

    // 4. The cue.
    const int32_t vitc_in = mlt_properties_get_int(props, "vitc_in");
    if (vitc_in) {
        const uint32_t src = producer_qel_vitc_bcd(f);
        QLOG(MLT_LOG_WARNING, "%s: vitc_in=%.8X, vitc_src=%.8X\n", fn, unsigned(vitc_in), src);
        if (src != 0 && int32_t(src) < vitc_in) {
            pthread_mutex_lock(&priv->mutex);
            pthread_cond_broadcast(&priv->cond);
            pthread_mutex_unlock(&priv->mutex);
            if (idx >= 0)
                vorlix_matrix_frame_decref(seg, idx);
            return;
        }
        if (src != 0)
            mlt_properties_set_int(props, "vitc_in", 0);
    }

    // 5. Audio: the frame's own sample count.
    mlt_frame frame = mlt_frame_init(MLT_PRODUCER_SERVICE(producer));
    const int samples = qel_frame_samples(seg, f);
    // Two bytes per 16-bit sample: 1920 samples in 2 channels would take 1920 * 2 * 2 = 7680
    // bytes. A count of 0 still allocates 16 bytes below, so the frame gets a real buffer.
    const int abytes = samples * MATRIX_AUDIO_CHANNELS * 2;
    auto *pcm = static_cast<int16_t *>(mlt_pool_alloc(abytes > 0 ? abytes : 16));
    if (f)
        memcpy(pcm, f->audio, size_t(abytes));
    else
        memset(pcm, 0, size_t(abytes));
    mlt_frame_set_audio(frame, pcm, mlt_audio_s16, abytes, mlt_pool_release);
    mlt_properties fp = MLT_FRAME_PROPERTIES(frame);
    mlt_properties_set_int(fp, "audio_samples", samples);
    mlt_properties_set_int(fp, "audio_frequency", MATRIX_AUDIO_RATE);
    mlt_properties_set_int(fp, "audio_channels", MATRIX_AUDIO_CHANNELS);

    // 6, 7, 8. The image.
    const int size = mlt_image_format_size(mlt_image_format(fmt), profile->width, profile->height,
                                           nullptr);
    auto *image = static_cast<uint8_t *>(mlt_pool_alloc(size));
    const bool yuva = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    if (f) {
        set_meta_props(frame, f);
        const void *src = ctx->frames[idx];
        const int stride = f->stride;
        bool converted = true;
        if (fmt == mlt_image_yuv422 && yuva)
            cuda_pix_conv_yuva_to_Y0CbY1Cr(seg->width, seg->height, src, stride, dplanes[0],
                                           dstrides[0], ctx->stream);
        else if (fmt == mlt_image_yuv422)
            cuda_pix_conv_bgra_to_YUYV709(seg->width, seg->height, dplanes[0], dstrides[0], src,
                                          stride, ctx->stream);
        else if (fmt == mlt_image_yuv422p16 && yuva)
            cuda_pix_conv_yuva_to_yuv422p16(seg->width, seg->height, src, stride, dplanes[0],
                                            dstrides[0], dplanes[1], dstrides[1], dplanes[2],
                                            dstrides[2], ctx->stream);
        else {
            QLOG(MLT_LOG_ERROR, "%s:%d: NOT IMPLEMENTED\n", fn, __LINE__);
            converted = false;
        }
        if (converted) {
            uint8_t *hplanes[4] = {};
            int hstrides[4] = {};
            mlt_image_format_planes(mlt_image_format(fmt), profile->width, profile->height, image,
                                    hplanes, hstrides);
            // Crops rather than scales: a 1080-line matrix in a 720-line profile delivers its top
            // 720 rows. One row count fits each plane because 4:2:2 halves chroma horizontally,
            // not vertically.
            const int rows = seg->height < profile->height ? seg->height : profile->height;
            for (int p = 0; p < 4; p++) {
                if (!hplanes[p] || !dplanes[p])
                    continue;
                const int len = hstrides[p] < dstrides[p] ? hstrides[p] : dstrides[p];
                cudaMemcpy2DAsync(hplanes[p], size_t(hstrides[p]), dplanes[p], size_t(dstrides[p]),
                                  size_t(len), size_t(rows), cudaMemcpyDeviceToHost, ctx->stream);
            }
        }
        // The copies are only queued on the stream, so this wait has to come before the reference
        // is dropped and the image handed on: until then the GPU may still read the matrix frame
        // and write the image.
        cudaStreamSynchronize(ctx->stream);
        vorlix_matrix_frame_decref(seg, idx);
    } else if (fmt == mlt_image_yuv422) {
        for (int i = 0; i + 3 < size; i += 4) {
            image[i] = 16;
            image[i + 1] = 128;
            image[i + 2] = 16;
            image[i + 3] = 128;
        }
    } else {
        QLOG(MLT_LOG_ERROR, "%s: NOT IMPLEMENTED\n", fn);
    }
    mlt_frame_set_image(frame, image, size, mlt_pool_release);
    producer_qel_frame_props(frame, profile, fmt);

    // 10.
    pthread_mutex_lock(&priv->mutex);
    int dropped = 0;
    // Bounds memory and delay when MLT pulls too slowly: with 4 waiting, the oldest is closed and
    // the new one makes it 4 again.
    while (mlt_deque_count(priv->queue) >= kQueueMax) {
        mlt_frame_close(static_cast<mlt_frame>(mlt_deque_pop_front(priv->queue)));
        dropped++;
    }
    if (dropped)
        QLOG(MLT_LOG_WARNING, "%s: dropped %d frames\n", fn, dropped);
    mlt_deque_push_back(priv->queue, frame);
    pthread_cond_broadcast(&priv->cond);
    pthread_mutex_unlock(&priv->mutex);
}

// A video-black silent frame at the profile size.
mlt_frame black_frame(mlt_producer producer, int fmt) {
    mlt_profile profile = mlt_service_profile(MLT_PRODUCER_SERVICE(producer));
    mlt_frame frame = mlt_frame_init(MLT_PRODUCER_SERVICE(producer));
    const int size = mlt_image_format_size(mlt_image_format(fmt), profile->width, profile->height,
                                           nullptr);
    auto *image = static_cast<uint8_t *>(mlt_pool_alloc(size));
    if (fmt == mlt_image_yuv422) {
        for (int i = 0; i + 3 < size; i += 4) {
            image[i] = image[i + 2] = 16;
            image[i + 1] = image[i + 3] = 128;
        }
    } else {
        memset(image, 0, size_t(size));
    }
    mlt_frame_set_image(frame, image, size, mlt_pool_release);
    return frame;
}

// Hands MLT one frame for the position read on entry, and the caller owns it. The frame is
// delivered even when the result is -1, which reports that the producer is no longer running.
int get_frame(mlt_producer producer, mlt_frame_ptr out, int) {
    static const char *fn = "get_frame";
    auto *priv = static_cast<producer_qel_priv *>(producer->child);
    mlt_profile profile = mlt_service_profile(MLT_PRODUCER_SERVICE(producer));
    const mlt_position position = mlt_producer_position(producer);
    QLOG(MLT_LOG_DEBUG, "%s: entering, position=%d\n", fn, int(position));
    // At most two frame periods: a matrix that ended or a context thread that
    // failed must not hang MLT's thread (melt then still stops on SIGINT).
    const double fps = profile->frame_rate_den ? double(profile->frame_rate_num) /
                                                     profile->frame_rate_den
                                               : 25.0;
    // At 25 frames per second this is 2e9 / 25 = 80,000,000 ns. Rates of 1 or less count as 1,
    // which also avoids a division by zero.
    const long wait_ns = long(2e9 / (fps > 1 ? fps : 1));
    mlt_frame frame = nullptr;
    pthread_mutex_lock(&priv->mutex);
    for (;;) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_nsec += wait_ns;
        // Carries whole seconds, as tv_nsec must stay below 1e9: 950,000,000 + 80,000,000 becomes
        // one second and 30,000,000 ns.
        deadline.tv_sec += deadline.tv_nsec / 1000000000;
        deadline.tv_nsec %= 1000000000;
        // Waits for two frames, so that one stays in reserve when ticks and pulls drift; after a
        // timeout a single queued frame is still used.
        while (priv->running && mlt_deque_count(priv->queue) < 2) {
            if (pthread_cond_timedwait(&priv->cond, &priv->mutex, &deadline) == ETIMEDOUT)
                break;
        }
        const bool paused_preview = mlt_producer_get_speed(producer) == 0.0 &&
                                    mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(producer), "preview");
        // While paused with preview set, MLT's thread stays in this loop with a fresh deadline per
        // round, until the speed changes, preview is cleared or close resets running. Meanwhile
        // the callback drops the oldest frames, so the queue stays current.
        if (priv->running && paused_preview) {
            pthread_cond_timedwait(&priv->cond, &priv->mutex, &deadline);
            continue;
        }
        break;
    }
    frame = static_cast<mlt_frame>(mlt_deque_pop_front(priv->queue));
    pthread_mutex_unlock(&priv->mutex);
    int fmt = __atomic_load_n(&priv->format, __ATOMIC_ACQUIRE);
    if (!frame)
        frame = black_frame(producer, fmt);
    else
        // A frame queued before a "bitdepth" change keeps the format its
        // image was made in: relabelled, MLT would read it as the other
        // format (and past its end for the 16-bit one).
        fmt = mlt_properties_get_int(MLT_FRAME_PROPERTIES(frame), "format");
    producer_qel_frame_props(frame, profile, fmt);
    mlt_frame_set_position(frame, position);
    mlt_producer_prepare_next(producer);
    *out = frame;
    if (priv->running)
        return 0;
    QLOG(MLT_LOG_ERROR, "%s: not running...\n", fn);
    return -1;
}

// MLT reports changes of other properties here too, hence the filter on the name. A bitdepth of 10
// selects 16-bit planar 4:2:2; 8, 0 or another number selects the 8-bit packed format. Frames
// already queued are not converted.
void on_property_changed(mlt_properties, mlt_producer producer, mlt_event_data data) {
    const char *name = mlt_event_data_to_string(data);
    if (!name || strcmp(name, "bitdepth") != 0)
        return;
    auto *priv = static_cast<producer_qel_priv *>(producer->child);
    const int depth = mlt_properties_get_int(MLT_PRODUCER_PROPERTIES(producer), "bitdepth");
    QLOG(MLT_LOG_WARNING, "%s:%s bitdepth=%d\n", __FILE__, __func__, depth);
    __atomic_store_n(&priv->format, depth == 10 ? int(mlt_image_yuv422p16) : int(mlt_image_yuv422),
                     __ATOMIC_RELEASE);
}

// Also the error path of producer_qel_init after a refused attach, where the detach leaves the
// other holder alone. It frees both priv and the producer, so neither may be used afterwards.
void producer_qel_close(mlt_producer producer) {
    static const char *fn = "producer_qel_close";
    auto *priv = static_cast<producer_qel_priv *>(producer->child);
    QLOG(MLT_LOG_DEBUG, "%s: entering\n", fn);
    pthread_mutex_lock(&priv->mutex);
    priv->stop = 1;
    priv->running = 0;
    pthread_cond_broadcast(&priv->cond);
    pthread_mutex_unlock(&priv->mutex);
    // Called after the mutex is released, because a tick holds the factory lock and then takes
    // priv->mutex; taking them here in the opposite order could deadlock. Once it returns, no tick
    // can touch priv, so the callback no longer competes for the queue emptied below.
    if (int r = factory_qel_detach(producer_qel_callback, producer); r != 0)
        QLOG(MLT_LOG_ERROR, "%s: factory_qel_detach failed, r=%d\n", fn, r);
    priv->stop = 0;
    while (mlt_deque_count(priv->queue) > 0)
        mlt_frame_close(static_cast<mlt_frame>(mlt_deque_pop_front(priv->queue)));
    mlt_deque_close(priv->queue);
    pthread_mutex_destroy(&priv->mutex);
    pthread_cond_destroy(&priv->cond);
    free(priv);
    // Reset so that mlt_producer_close tears down the base object instead of calling this function
    // again.
    producer->close = nullptr;
    mlt_producer_close(producer);
    free(producer);
    QLOG(MLT_LOG_DEBUG, "%s: exiting\n", fn);
}

} // namespace

extern "C" mlt_producer producer_qel_init(mlt_profile, mlt_service_type, const char *id,
                                          const void *arg) {
    static const char *fn = "producer_qel_init";
    int in, out;
    if (qel_service_factory(fn, id, arg, &in, &out) != 0)
        return nullptr;
    auto *priv = static_cast<producer_qel_priv *>(calloc(1, sizeof(producer_qel_priv)));
    auto producer = static_cast<mlt_producer>(calloc(1, sizeof(struct mlt_producer_s)));
    if (!priv || !producer || mlt_producer_init(producer, priv) != 0) {
        free(priv);
        free(producer);
        return nullptr;
    }
    priv->parent = producer;
    priv->format = mlt_image_yuv422;
    priv->in = in;
    priv->out = out;
    priv->last_idx = -1;
    QLOG(MLT_LOG_WARNING, "%s: input_idx=%d, output_idx=%d\n", fn, in, out);
    pthread_mutex_init(&priv->mutex, nullptr);
    pthread_cond_init(&priv->cond, nullptr);
    priv->queue = mlt_deque_init();
    producer->get_frame = get_frame;
    producer->close = reinterpret_cast<mlt_destructor>(producer_qel_close);
    mlt_properties props = MLT_PRODUCER_PROPERTIES(producer);
    mlt_properties_set_int(props, "length", 2147483647);
    mlt_properties_set_int(props, "out", 2147483646);
    mlt_properties_set(props, "eof", "loop");
    mlt_event listener = mlt_events_listen(props, producer, "property-changed",
                                           reinterpret_cast<mlt_listener>(on_property_changed));
    mlt_properties_set_data(props, "list-devices-event", listener, 0, nullptr, nullptr);
    // Set before the attach, as a tick can arrive at once; the queue, mutex and condition variable
    // must exist by then too.
    priv->running = 1;
    if (int r = factory_qel_attach(producer_qel_callback, producer); r != 0) {
        // Another qel service of this process holds the factory: this one
        // would never get a frame, so its creation fails.
        QLOG(MLT_LOG_ERROR, "%s: factory_qel_attach failed, r=%d\n", fn, r);
        producer_qel_close(producer);
        return nullptr;
    }
    return producer;
}
