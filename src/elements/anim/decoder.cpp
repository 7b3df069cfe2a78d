/*
 * Decodes clips on background threads and hands out their frames one at a time without waiting for
 * the decoder. A request to the loader makes its thread open a clip with open_clip, which creates
 * the record, opens file and decoder, and starts a feeder thread. The feeder fills the clip's
 * short queue, and decoder_get_frame takes from it or, while the clip holds, shares its head. The
 * loader's mutex guards the current clip and the clip's own mutex guards queue and flags; where
 * both are needed, the loader's is taken first. FFmpeg's log output is gathered into lines and
 * sent to the program's logger.
 */
#include "elements/anim/decoder.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client/oxtel/oxtel_layer.h"
#include "common/loader/request_loader.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace {

// Scoped lock for the pthread mutexes in the loader and clip records, so that each early return or
// break unlocks. Copying is disabled because a copy would unlock the same mutex twice.
struct lock_guard {
    explicit lock_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~lock_guard() { pthread_mutex_unlock(m_); }
    lock_guard(const lock_guard &) = delete;
    lock_guard &operator=(const lock_guard &) = delete;
    pthread_mutex_t *m_;
};

// FFmpeg's log lines, whole lines only.
std::mutex g_av_log_mutex;
// Holds text that has not reached its newline yet, since FFmpeg may deliver one line over several
// calls. The buffer is shared by all threads that log, hence the mutex.
char g_av_log_buf[32768];
size_t g_av_log_len = 0;

void decoder_av_log_callback(void *, int level, const char *fmt, va_list vl) {
    // FFmpeg's levels rise with verbosity, so this drops verbose and debug output.
    if (level > AV_LOG_INFO)
        return;
    std::lock_guard<std::mutex> l(g_av_log_mutex);
    // At least 2: a remainder of 32767 bytes is flushed below, so no more than 32766 are carried
    // into the next call.
    const size_t room = sizeof g_av_log_buf - g_av_log_len;
    const int n = vsnprintf(g_av_log_buf + g_av_log_len, room, fmt, vl);
    // vsnprintf returns the length it wanted, not what it wrote. With room 100, a result of 40
    // adds 40, while 250 adds 99, the bytes stored before the terminator.
    if (n > 0)
        g_av_log_len += size_t(n) < room ? size_t(n) : room - 1;
    char *start = g_av_log_buf;
    for (;;) {
        // Searches just the filled part. For "a\nb\nc" the loop logs a and b, and c is moved to
        // the front to wait for its newline.
        char *nl = static_cast<char *>(memchr(start, '\n', g_av_log_len - size_t(start - g_av_log_buf)));
        if (!nl)
            break;
        *nl = '\0';
        logger_printf(LOGGER_INFO, "FFMPEG: %s", start);
        start = nl + 1;
    }
    size_t rest = g_av_log_len - size_t(start - g_av_log_buf);
    // A line that fills the whole buffer is logged as it is.
    if (rest >= sizeof g_av_log_buf - 1) {
        g_av_log_buf[sizeof g_av_log_buf - 1] = '\0';
        logger_printf(LOGGER_INFO, "FFMPEG: %s", start);
        rest = 0;
    }
    memmove(g_av_log_buf, start, rest);
    g_av_log_len = rest;
}

// Called by FFmpeg with the formats it can offer. opaque leads back to the clip, and returning
// AV_PIX_FMT_NONE makes decoding fail instead of going on in an unexpected format.
enum AVPixelFormat decoder_get_format(AVCodecContext *ctx, const enum AVPixelFormat *offered) {
    auto *an = static_cast<decoder_animation *>(ctx->opaque);
    const enum AVPixelFormat f = hwdec_get_format(ctx, offered, an->hw_format);
    if (f == AV_PIX_FMT_NONE)
        logger_printf(LOGGER_ERROR, "%s: %s not offered by the decoder", __func__,
                      av_get_pix_fmt_name(an->hw_format));
    return f;
}

// Each pass first asks the decoder for a finished frame and reads another packet only when it
// wants input. The thread ends at the end of the clip, on an error or on f_exit; frames already
// queued stay there for decoder_get_frame.
void *decoder_animation_feeder_proc(void *arg) {
    auto *an = static_cast<decoder_animation *>(arg);
    const char *func = __func__;
    logger_printf(LOGGER_ERROR, "%s: name=[%s]", func, an->path);
    AVPacket *pkt = av_packet_alloc();
    bool flushed = false;
    while (pkt) {
        {
            lock_guard g(&an->mutex);
            // Tested in a loop because a wait can wake without cause and because the broadcasts
            // also signal other changes. The wait releases the mutex, so frames can be taken
            // meanwhile.
            while (!an->f_exit && an->count >= DECODER_QUEUE_FILL)
                pthread_cond_wait(&an->cond, &an->mutex);
            if (an->f_exit)
                break;
        }
        // Decoding runs without the mutex, so a slow file or decoder does not hold up
        // decoder_get_frame.
        AVFrame *fr = av_frame_alloc();
        if (!fr)
            break;
        int r = avcodec_receive_frame(an->dec_ctx, fr);
        if (r == 0) {
            hwdec_frame *hf = nullptr;
            r = hwdec_frame_from(fr, &hf);
            // Freed before the result is checked, so that both outcomes release it.
            av_frame_free(&fr);
            if (r != 0) {
                logger_printf(LOGGER_ERROR, "%s:%d: hwdec_frame_from returns %d", func, __LINE__,
                              r);
                break;
            }
            lock_guard g(&an->mutex);
            // No second bounds check is needed: this thread alone adds frames, so since the wait
            // above count can only have fallen. The index is 2 at most.
            an->queue[an->count++] = hf;
            continue;
        }
        av_frame_free(&fr);
        if (r == AVERROR_EOF)
            break; // drained: every delayed frame is out
        // EAGAIN is the normal case here: the decoder has no frame ready and needs another packet.
        if (r != AVERROR(EAGAIN)) {
            logger_printf(LOGGER_ERROR, "%s:%d: avcodec_receive_frame returns %d", func, __LINE__,
                          r);
            break;
        }
        // After the flush there is no more input to give, so a decoder that still asks for some
        // ends the loop.
        if (flushed)
            break;
        r = av_read_frame(an->fmt, pkt);
        // A read error is treated like the end of the file: the frames still inside the decoder
        // are brought out before the thread ends.
        if (r < 0) {
            if (r != AVERROR_EOF)
                logger_printf(LOGGER_ERROR, "%s: av_read_frame returns %d", func, r);
            // The end of the input: flush the decoder, whatever stream came last.
            avcodec_send_packet(an->dec_ctx, nullptr);
            flushed = true;
            continue;
        }
        // Packets of other streams, such as audio, are skipped but still unreferenced below.
        if (pkt->stream_index == an->video_index) {
            r = avcodec_send_packet(an->dec_ctx, pkt);
            if (r < 0 && r != AVERROR(EAGAIN)) {
                logger_printf(LOGGER_ERROR, "%s: avcodec_send_packet returns %d", func, r);
                avcodec_send_packet(an->dec_ctx, nullptr);
                flushed = true;
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    logger_printf(LOGGER_ERROR, "%s: FINISHED", func);
    return nullptr;
}

// The record is in *out from the first step on, so after a later failure the partly opened clip is
// still there for decoder_animation_destroy, which copes with each stage.
int open_clip(decoder_loader *ctx, const char *path, decoder_animation **out) {
    if (int r = decoder_animation_create(out, path))
        return r;
    if (int r = decoder_animation_load(*out, ctx->device))
        return r;
    return decoder_animation_start(*out);
}

void *decoder_animation_loader_proc(void *arg) {
    request_loader_run<decoder_loader, decoder_animation>(
        static_cast<decoder_loader *>(arg), __func__, open_clip, decoder_animation_destroy);
    return nullptr;
}

int op_load(void *t, const char *path) {
    return decoder_trigger_load(static_cast<decoder_loader *>(t), path);
}
int op_unload(void *t) {
    return decoder_trigger_unload(static_cast<decoder_loader *>(t));
}
int op_set_playing(void *t, int v) {
    return decoder_set_playing(static_cast<decoder_loader *>(t), v);
}

} // namespace

// Positional: load, unload and set-playing, then two operations this decoder does not provide.
const oxtel_layer_ops decoder_layer_ops = {op_load, op_unload, op_set_playing, nullptr, nullptr};

int decoder_init(decoder_loader **out) {
    if (!out)
        return -22;
    auto *ctx = static_cast<decoder_loader *>(calloc(1, sizeof(decoder_loader)));
    if (!ctx)
        return -12;
    *out = ctx;
    // The mutex and condition exist whatever happens next, so a loader
    // without a device is still safe to use and to destroy.
    pthread_mutex_init(&ctx->mutex, nullptr);
    pthread_cond_init(&ctx->cond, nullptr);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    av_log_set_callback(decoder_av_log_callback);
    avformat_network_init();
    // On failure thread_started stays 0, which makes the two trigger functions answer -2.
    if (int r = hwdec_device_create(&ctx->device); r < 0) {
        logger_printf(LOGGER_ERROR, "%s: av_hwdevice_ctx_create failed, r=%d", __func__, r);
        return r;
    }
    // pthread_create returns a positive error number instead of setting errno; it is negated to
    // match the other codes.
    if (int e = pthread_create(&ctx->thread, nullptr, decoder_animation_loader_proc, ctx))
        return -e;
    ctx->thread_started = 1;
    return 0;
}

// The loader thread must be stopped before the current clip is destroyed, as it works on the same
// record. The clip goes before the loader's device reference, and the mutex and condition go last.
int decoder_destroy(decoder_loader **pctx) {
    if (!pctx || !*pctx)
        return -22;
    decoder_loader *ctx = *pctx;
    *pctx = nullptr;
    if (ctx->thread_started)
        request_loader_stop(ctx);
    decoder_animation_destroy(&ctx->current);
    av_buffer_unref(&ctx->device);
    pthread_cond_destroy(&ctx->cond);
    pthread_mutex_destroy(&ctx->mutex);
    free(ctx);
    return 0;
}

int decoder_trigger_load(decoder_loader *ctx, const char *path) {
    if (!ctx || !path)
        return -22;
    // With no thread to serve it, a request would never be carried out, so it is refused at once.
    if (!ctx->thread_started)
        return -2;
    return request_loader_load(ctx, path);
}

int decoder_trigger_unload(decoder_loader *ctx) {
    if (!ctx)
        return -22;
    if (!ctx->thread_started)
        return -2;
    return request_loader_unload(ctx);
}

// Returns -2 while no clip is loaded; the value is not remembered for the next clip, whose record
// starts with playing at 0.
int decoder_set_playing(decoder_loader *ctx, int value) {
    if (!ctx)
        return -22;
    lock_guard g(&ctx->mutex);
    decoder_animation *an = ctx->current;
    if (!an)
        return -2;
    lock_guard g2(&an->mutex);
    an->playing = value;
    pthread_cond_broadcast(&an->cond);
    return 0;
}

// Never waits for decoding: an empty queue gives -105 at once, both before the first frame is
// ready and after the last one was taken.
int decoder_get_frame(decoder_loader *ctx, hwdec_frame **frame) {
    if (!frame)
        return -22;
    *frame = nullptr;
    if (!ctx)
        return -2;
    lock_guard g(&ctx->mutex);
    decoder_animation *an = ctx->current;
    if (!an)
        return -2;
    lock_guard g2(&an->mutex);
    int r = 0;
    if (an->count == 0) {
        r = -105;
    } else if (an->playing) {
        *frame = an->queue[0];
        // Moves the three later slots down, so [a, b, c, null] becomes [b, c, null, null] and
        // count goes from 3 to 2. Unused slots stay null, which decoder_animation_destroy relies
        // on when it walks the whole array.
        memmove(&an->queue[0], &an->queue[1], sizeof(an->queue[0]) * (DECODER_QUEUE_SLOTS - 1));
        an->queue[DECODER_QUEUE_SLOTS - 1] = nullptr;
        an->count--;
    } else {
        *frame = hwdec_frame_ref(an->queue[0]);
    }
    // Taking a frame may bring count below DECODER_QUEUE_FILL, and this wakes the feeder to
    // refill. While the clip holds, count is unchanged and a full queue sends the feeder back to
    // waiting.
    pthread_cond_broadcast(&an->cond);
    return r;
}

// calloc leaves pointers null and flags 0, so the record can be destroyed at any later stage, and
// a new clip holds on its first frame until playing is set. A path of 4096 characters or more is
// cut to 4095.
int decoder_animation_create(decoder_animation **out, const char *path) {
    auto *an = static_cast<decoder_animation *>(calloc(1, sizeof(decoder_animation)));
    if (!an)
        return -12;
    strlcpy(an->path, path, sizeof an->path);
    an->video_index = -1;
    an->hw_format = AV_PIX_FMT_NONE;
    pthread_mutex_init(&an->mutex, nullptr);
    pthread_cond_init(&an->cond, nullptr);
    *out = an;
    return 0;
}

// On failure, what was opened so far stays in the record for decoder_animation_destroy to release.
int decoder_animation_load(decoder_animation *an, AVBufferRef *device) {
    const char *func = __func__;
    int r = avformat_open_input(&an->fmt, an->path, nullptr, nullptr);
    if (r < 0) {
        logger_printf(LOGGER_ERROR, "%s: Cannot open input file '%s'", func, an->path);
        return r;
    }
    if ((r = avformat_find_stream_info(an->fmt, nullptr)) < 0) {
        logger_printf(LOGGER_ERROR, "%s: Cannot find input stream information in file '%s'",
                      func, an->path);
        return r;
    }
    r = av_find_best_stream(an->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &an->dec, 0);
    if (r < 0) {
        logger_printf(LOGGER_ERROR, "%s: Cannot find a video stream in the input file '%s'", func,
                      an->path);
        return r;
    }
    an->video_index = r;
    an->stream = an->fmt->streams[r];
    logger_printf(LOGGER_INFO, "%s: file [%s] video stream index %d", func, an->path, r);
    // The list has no count; avcodec_get_hw_config returns null past its last entry, which ends
    // the search.
    for (int i = 0;; i++) {
        const AVCodecHWConfig *cfg = avcodec_get_hw_config(an->dec, i);
        if (!cfg) {
            logger_printf(LOGGER_INFO, "%s: Decoder %s does not support device type %s.", func,
                          an->dec->name, av_hwdevice_get_type_name(AV_HWDEVICE_TYPE_CUDA));
            return -95;
        }
        if ((cfg->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) &&
            cfg->device_type == AV_HWDEVICE_TYPE_CUDA) {
            an->hw_format = cfg->pix_fmt;
            break;
        }
    }
    an->dec_ctx = avcodec_alloc_context3(an->dec);
    if (!an->dec_ctx) {
        logger_printf(LOGGER_ERROR, "%s: avcodec_alloc_context3 failed", func);
        return -12;
    }
    if ((r = avcodec_parameters_to_context(an->dec_ctx, an->stream->codecpar)) < 0) {
        logger_printf(LOGGER_ERROR, "%s: avcodec_parameters_to_context failed", func);
        return r;
    }
    // Must be set before avcodec_open2, since decoder_get_format casts opaque back to the clip
    // when FFmpeg calls it.
    an->dec_ctx->opaque = an;
    an->dec_ctx->get_format = decoder_get_format;
    if ((r = hwdec_context_setup(an->dec_ctx, device, an->hw_format)) < 0) {
        logger_printf(LOGGER_ERROR, "%s: hwdec_context_setup failed", func);
        return r;
    }
    if ((r = avcodec_open2(an->dec_ctx, an->dec, nullptr)) < 0) {
        logger_printf(LOGGER_ERROR, "%s: avcodec_open2 failed", func);
        return r;
    }
    logger_printf(LOGGER_INFO, "%s: loaded animation [%s]", func, an->path);
    return 0;
}

// Needs a fully loaded clip, because the feeder uses fmt and dec_ctx as soon as it runs.
int decoder_animation_start(decoder_animation *an) {
    if (int e = pthread_create(&an->feeder, nullptr, decoder_animation_feeder_proc, an))
        return -e;
    an->feeder_started = 1;
    return 0;
}

// The feeder uses the contexts and the queue, so it is joined before they are freed.
void decoder_animation_destroy(decoder_animation **pan) {
    if (!pan || !*pan)
        return;
    decoder_animation *an = *pan;
    *pan = nullptr;
    if (an->feeder_started) {
        pthread_mutex_lock(&an->mutex);
        // Set under the mutex so that the feeder cannot miss the broadcast between testing f_exit
        // and starting to wait, which would block the join for good.
        an->f_exit = 1;
        pthread_cond_broadcast(&an->cond);
        pthread_mutex_unlock(&an->mutex);
        pthread_join(an->feeder, nullptr);
    }
    avcodec_free_context(&an->dec_ctx);
    avformat_close_input(&an->fmt);
    for (auto &f : an->queue)
        hwdec_frame_free(&f);
    pthread_cond_destroy(&an->cond);
    pthread_mutex_destroy(&an->mutex);
    free(an);
}
