/*
 * Copies software-decoded 4:2:0 pictures into pooled device buffers and shares them by reference
 * count. A decoder is prepared with the device token and the format answer, then each decoded
 * frame goes through hwdec_frame_from, which returns a picture holding one reference. When the
 * last reference is dropped, the buffer goes back to one process-wide pool, where the next picture
 * of the same byte size picks it up. Other pixel formats pass through as a header without planes,
 * so callers must look at sw_format before touching them.
 */
#include "platform/hwdec/hwdec.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <cuda_runtime.h>

extern "C" {
#include <libavutil/pixdesc.h>
}

namespace {

// Device buffers are reused: a clip allocates a handful of equal pictures.
struct buffer_pool {
    std::mutex mutex;
    // Idle buffers with their byte sizes. Inside this struct the name hides the C library's free.
    std::vector<std::pair<size_t, void *>> free;
    // Only an exact size matches, and a reused buffer still holds its old picture. The inner block
    // ends the lock before cudaMalloc, so a slow allocation does not hold up other threads. Null
    // means the allocation failed.
    void *get(size_t size) {
        {
            std::lock_guard<std::mutex> l(mutex);
            for (size_t i = 0; i < free.size(); i++)
                if (free[i].first == size) {
                    void *p = free[i].second;
                    free.erase(free.begin() + long(i));
                    return p;
                }
        }
        void *p = nullptr;
        return cudaMalloc(&p, size) == cudaSuccess ? p : nullptr;
    }
    // The size must be the one passed to get, because it is the key for the next match. At most 16
    // idle buffers are kept; a further one is freed at once.
    void put(size_t size, void *p) {
        std::lock_guard<std::mutex> l(mutex);
        if (free.size() < 16) {
            free.emplace_back(size, p);
            return;
        }
        cudaFree(p);
    }
};
// The pool is never destroyed, so a frame released while static objects are being torn down still
// finds it.
buffer_pool &pool() {
    static buffer_pool *p = new buffer_pool; // lives until the process ends
    return *p;
}

struct frame_priv {
    void *buf;
    size_t size;
};

// Rounds up to a multiple of a, for v not negative and a positive: 1920 with 256 gives 2175 / 256
// * 256 = 2048.
int align_up(int v, int a) {
    return (v + a - 1) / a * a;
}

} // namespace

int hwdec_device_create(AVBufferRef **device) {
    if (!device)
        return AVERROR(EINVAL);
    *device = nullptr;
    // Unset, empty or "0" leaves the device available; other values make creation fail.
    const char *fail = getenv("VORLIX_HWDEC_FAIL");
    if (fail && *fail && strcmp(fail, "0") != 0)
        return AVERROR(ENODEV);
    // No CUDA device for FFmpeg here: the device is a token the decoder
    // contexts hold a reference to.
    *device = av_buffer_allocz(1);
    return *device ? 0 : AVERROR(ENOMEM);
}

int hwdec_context_setup(AVCodecContext *ctx, AVBufferRef *device, enum AVPixelFormat) {
    if (!ctx || !device)
        return AVERROR(EINVAL);
    // The software decoder runs on its own threads, as the hardware one
    // would run beside the feeder.
    ctx->thread_count = 0;
    return 0;
}

enum AVPixelFormat hwdec_get_format(AVCodecContext *ctx, const enum AVPixelFormat *offered,
                                    enum AVPixelFormat hw_format) {
#ifdef VORLIX_HWDEC_CUDA
    // The hardware format, found by what the decoder offers, or none.
    (void)ctx;
    // The offered list ends with AV_PIX_FMT_NONE, which is the loop's only stop.
    for (const enum AVPixelFormat *p = offered; *p != AV_PIX_FMT_NONE; p++)
        if (*p == hw_format)
            return *p;
    return AV_PIX_FMT_NONE;
#else
    // The software decoder lists hw_format too, but without a device it
    // cannot make such frames: the first software format is what it decodes
    // to here.
    (void)hw_format;
    return avcodec_default_get_format(ctx, offered);
#endif
}

int hwdec_frame_from(const AVFrame *frame, hwdec_frame **out) {
    *out = nullptr;
    auto *f = static_cast<hwdec_frame *>(calloc(1, sizeof(hwdec_frame)));
    if (!f)
        return AVERROR(ENOMEM);
    f->width = frame->width;
    f->height = frame->height;
    f->refs = 1;
    const auto fmt = static_cast<enum AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    // The descriptor is null for an unknown format, hence the first test. Three components rule
    // out alpha, and big-endian samples are refused because the copy below shifts them as native
    // words.
    const bool planar420 = d && !(d->flags & AV_PIX_FMT_FLAG_RGB) && d->nb_components == 3 &&
                           d->log2_chroma_w == 1 && d->log2_chroma_h == 1 &&
                           (d->flags & AV_PIX_FMT_FLAG_PLANAR) && !(d->flags & AV_PIX_FMT_FLAG_BE);
    // This still counts as success: the planes, pitches and priv stay null or zero from calloc,
    // and the frame is released in the usual way.
    if (!planar420) {
        f->sw_format = fmt; // the hardware decoder makes no such pictures
        *out = f;
        return 0;
    }
    const int depth = d->comp[0].depth;
    const bool deep = depth > 8;
    f->sw_format = deep ? AV_PIX_FMT_P010 : AV_PIX_FMT_NV12;
    const int bps = deep ? 2 : 1;
    // Chroma sizes round up, so an odd last column or line keeps its chroma sample: 5 luma columns
    // have 3 chroma columns.
    const int w = frame->width, h = frame->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    // The pitch also has room for the chroma pair of an odd width, since 256 is even: width 255
    // needs 256 chroma bytes and gets a pitch of 256.
    const int pitch = align_up(w * bps, 256);
    // Both planes share one buffer, chroma right after luma. For 1920x1080 at 8 bits that is 2048
    // * (1080 + 540) = 3317760 bytes, with chroma starting at 2211840.
    const size_t size = size_t(pitch) * size_t(h + ch);
    auto *priv = static_cast<frame_priv *>(calloc(1, sizeof(frame_priv)));
    // A failed priv allocation skips the pool, so the one test below covers both failures.
    void *buf = priv ? pool().get(size) : nullptr;
    if (!buf) {
        free(priv);
        free(f);
        return AVERROR(ENOMEM);
    }
    *priv = frame_priv{buf, size};
    f->priv = priv;
    f->planes[0] = buf;
    f->planes[1] = static_cast<uint8_t *>(buf) + size_t(pitch) * h;
    f->pitches[0] = f->pitches[1] = pitch;
    // Device memory is host memory on the stand-in: written in place, the
    // samples unchanged (P010 keeps them in the high bits).
    uint8_t *Y = static_cast<uint8_t *>(f->planes[0]);
    uint8_t *UV = static_cast<uint8_t *>(f->planes[1]);
    if (!deep) {
        for (int y = 0; y < h; y++)
            memcpy(Y + size_t(y) * pitch, frame->data[0] + size_t(y) * frame->linesize[0],
                   size_t(w));
        for (int y = 0; y < ch; y++) {
            const uint8_t *u = frame->data[1] + size_t(y) * frame->linesize[1];
            const uint8_t *v = frame->data[2] + size_t(y) * frame->linesize[2];
            uint8_t *o = UV + size_t(y) * pitch;
            for (int x = 0; x < cw; x++) {
                o[2 * x] = u[x];
                o[2 * x + 1] = v[x];
            }
        }
    } else {
        // Moves the samples to the top of 16 bits: at 10 bits the shift is 6 and 1023 becomes
        // 65472.
        const int shift = 16 - depth;
        for (int y = 0; y < h; y++) {
            const auto *s = reinterpret_cast<const uint16_t *>(frame->data[0] +
                                                               size_t(y) * frame->linesize[0]);
            auto *o = reinterpret_cast<uint16_t *>(Y + size_t(y) * pitch);
            for (int x = 0; x < w; x++)
                o[x] = uint16_t(s[x] << shift);
        }
        for (int y = 0; y < ch; y++) {
            const auto *u = reinterpret_cast<const uint16_t *>(frame->data[1] +
                                                               size_t(y) * frame->linesize[1]);
            const auto *v = reinterpret_cast<const uint16_t *>(frame->data[2] +
                                                               size_t(y) * frame->linesize[2]);
            auto *o = reinterpret_cast<uint16_t *>(UV + size_t(y) * pitch);
            for (int x = 0; x < cw; x++) {
                o[2 * x] = uint16_t(u[x] << shift);
                o[2 * x + 1] = uint16_t(v[x] << shift);
            }
        }
    }
    *out = f;
    return 0;
}

// The caller must already hold a reference, or the picture could be freed during the call. Null
// passes through.
hwdec_frame *hwdec_frame_ref(hwdec_frame *f) {
    if (f)
        __atomic_add_fetch(&f->refs, 1, __ATOMIC_ACQ_REL);
    return f;
}

void hwdec_frame_free(hwdec_frame **pf) {
    if (!pf || !*pf)
        return;
    hwdec_frame *f = *pf;
    *pf = nullptr;
    // Acquire-release order makes every other holder's use of the picture finish before the last
    // one recycles its buffer.
    if (__atomic_sub_fetch(&f->refs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    if (auto *priv = static_cast<frame_priv *>(f->priv)) {
        pool().put(priv->size, priv->buf);
        free(priv);
    }
    free(f);
}
