// The factory of the qel services, the module's registration and the
// library's silent logger.
#include <sched.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cuda.h>

#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "io/mlt/mlt_qel.h"
#include "matrix/client/matrix_pacer.h"
#include "matrix/client/vorlix_matrix.h"

extern "C" {
// Runs one shared context for the qel services: a single thread maps the matrix, owns the CUDA
// context and buffers, and calls the attached callback once per matrix tick. Registration settles
// the host buffer count; creating a service then parses its resource and either starts that thread
// or shares the running one. A service attaches its callback afterwards and has to detach it
// before its data is freed. The context pointer and the callback pair are guarded by g_mutex. When
// the library is unloaded, the destructor stops the thread and frees the record.
int32_t MAX_HOST_BUFS = 0;
}

// Inside MLT there is no logger thread: the library code's lines are dropped
// (the plug-in's own lines go to MLT's log).
int logger_printf(int, const char *, ...) {
    return 0;
}
int logger_vprintf(int, const char *, va_list) {
    return 0;
}
int logger_printf_at(int, const char *, int, const char *, const char *, ...) {
    return 0;
}
int logger_vprintf_at(int, const char *, int, const char *, const char *, va_list) {
    return 0;
}

namespace {

// The context thread holds this for the whole callback, so code run from a tick must not call a
// function that locks it again, such as factory_qel_current: the mutex is not recursive and the
// thread would wait for itself.
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
factory_qel_ctx *g_ctx = nullptr;

// Bounds the count to the table size, so loops over it stay inside host_image and host_alpha: -3
// gives 0, and a value above QEL_HOST_SLOTS gives QEL_HOST_SLOTS.
int slots() {
    int n = MAX_HOST_BUFS;
    return n < 0 ? 0 : n > QEL_HOST_SLOTS ? QEL_HOST_SLOTS : n;
}

// Sets up, ticks and tears down on one thread, because the CUDA context created here is current to
// that thread. An early return leaves ready at 0 and the record in place for factory_qel_release
// to join and free.
void *context_proc(void *arg) {
    static const char *fn = "factory_qel_context_proc";
    auto *ctx = static_cast<factory_qel_ctx *>(arg);
    QLOG(MLT_LOG_DEBUG, "%s: entering\n", fn);
    const int device = vorlix_device();
    if (cudaError_t e = cudaSetDevice(device); e != cudaSuccess) {
        QLOG(MLT_LOG_ERROR, "%s: cudaSetDevice failed: %s (%d)", fn, cuda_error_name(e), int(e));
        return nullptr;
    }
    if (cuInit(0) != CUDA_SUCCESS) {
        QLOG(MLT_LOG_ERROR, "%s: cuInit failed", fn);
        return nullptr;
    }
    CUcontext cu = nullptr;
    if (CUresult r = cuCtxCreate(&cu, CU_CTX_SCHED_BLOCKING_SYNC, device); r != CUDA_SUCCESS) {
        QLOG(MLT_LOG_ERROR, "%s: cuCtxCreate failed: %s", fn, cuda_error_name(r));
        return nullptr;
    }
    matrix_segment *seg = ctx->segment;
    if (int r = vorlix_matrix_map(seg, ctx->frames); r != 0) {
        QLOG(MLT_LOG_ERROR, "%s: failed to attach to map matrix(%s) %d (%s)\n", fn,
             ctx->matrix_path, r, strerror(-r));
        if (cuCtxDestroy(cu) != CUDA_SUCCESS)
            QLOG(MLT_LOG_ERROR, "%s: cuCtxDestroy failed: %s\n", fn, "");
        return nullptr;
    }
    cudaStreamCreate(&ctx->stream);
    vorlix_matrix_cuda_threads_init(0);
    // Sized from the matrix: a 2160-line matrix works both ways.
    const size_t w = seg->width > QEL_MIN_BUF_WIDTH ? size_t(seg->width) : QEL_MIN_BUF_WIDTH;
    const size_t h = seg->height > QEL_MIN_BUF_HEIGHT ? size_t(seg->height) : QEL_MIN_BUF_HEIGHT;
    ctx->buf_image_size = w * h * 8;
    ctx->buf_alpha_size = w * h;
    for (void *&b : ctx->buf_image)
        if (cudaMalloc(&b, ctx->buf_image_size) != cudaSuccess)
            b = nullptr;
    if (cudaMalloc(&ctx->buf_alpha, ctx->buf_alpha_size) != cudaSuccess)
        ctx->buf_alpha = nullptr;
    const int is16 = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA ? 1 : 0;
    cuda_pix_scale_ctx_create(&ctx->scaler[0], 0, 0, 0, 0, is16);
    cuda_pix_scale_ctx_create(&ctx->scaler[1], 0, 0, 0, 0, is16);
    // A null entry means taken or not allocated, and take skips it, so a failed allocation lowers
    // the number of buffers on offer without stopping the thread.
    for (int i = 0; i < slots(); i++) {
        if (cudaError_t e = cudaHostAlloc(&ctx->host_image[i], QEL_HOST_IMAGE_BYTES,
                                          cudaHostAllocMapped);
            e != cudaSuccess) {
            QLOG(MLT_LOG_ERROR, "%s: cudaHostAlloc(%d) failed: %s", fn, QEL_HOST_IMAGE_BYTES,
                 cuda_error_name(e));
            ctx->host_image[i] = nullptr;
        }
        if (cudaError_t e = cudaHostAlloc(&ctx->host_alpha[i], QEL_HOST_ALPHA_BYTES,
                                          cudaHostAllocMapped);
            e != cudaSuccess) {
            QLOG(MLT_LOG_ERROR, "%s: cudaHostAlloc(%d) failed: %s", fn, QEL_HOST_ALPHA_BYTES,
                 cuda_error_name(e));
            ctx->host_alpha[i] = nullptr;
        }
    }
    ctx->frame_idx = MATRIX_NO_FRAME;
    // One below the top real-time priority, 98 on Linux where the maximum is 99. A refusal, for
    // instance for lack of privilege, is logged and the thread runs on at its normal priority.
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - 1;
    if (int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp); r != 0)
        QLOG(MLT_LOG_ERROR, "%s: pthread_setschedparam failed, r=%d (%s)\n", fn, r, strerror(r));
    // Stored with release order after the buffers are in place, so a reader that loads 1 with
    // acquire order also sees them.
    __atomic_store_n(&ctx->ready, 1, __ATOMIC_RELEASE);

    // The matrix pacer measures and waits; the lines are MLT's own.
    matrix_pacer pace{seg, fn, MATRIX_PACER_SILENT};
    while (!__atomic_load_n(&ctx->f_exit, __ATOMIC_ACQUIRE)) {
        const int r = vorlix_matrix_pacer_wait(&pace);
        ctx->overrun = pace.overrun;
        if (ctx->overrun > 0)
            QLOG(MLT_LOG_ERROR, "%s: overrun = %ld ns\n", fn, long(ctx->overrun));
        if (r < 0) {
            QLOG(MLT_LOG_ERROR, "%s: the matrix server is gone\n", fn);
            break;
        }
        ctx->tick_count = pace.tick_count;
        ctx->tick_time = pace.tick_time;
        // Holding the lock across the call makes factory_qel_detach a barrier: once it returns,
        // the detached callback is not running and will not be started again, so its owner may
        // free its data.
        pthread_mutex_lock(&g_mutex);
        if (ctx->cb)
            ctx->cb(ctx, ctx->cb_arg);
        pthread_mutex_unlock(&g_mutex);
    }
    __atomic_store_n(&ctx->ready, 0, __ATOMIC_RELEASE);

    QLOG(MLT_LOG_WARNING, "%s:%d ctx->f_exit=%d\n", fn, __LINE__, ctx->f_exit);
    cuda_pix_scale_ctx_destroy(&ctx->scaler[0]);
    cuda_pix_scale_ctx_destroy(&ctx->scaler[1]);
    for (void *&b : ctx->buf_image) {
        if (b)
            cudaFree(b);
        b = nullptr;
    }
    if (ctx->buf_alpha)
        cudaFree(ctx->buf_alpha);
    ctx->buf_alpha = nullptr;
    // Walks the full table rather than slots(): calloc left the unused entries null, so they are
    // skipped and the loop does not depend on MAX_HOST_BUFS.
    for (int i = 0; i < QEL_HOST_SLOTS; i++) {
        if (ctx->host_image[i])
            cudaFreeHost(ctx->host_image[i]);
        if (ctx->host_alpha[i])
            cudaFreeHost(ctx->host_alpha[i]);
        ctx->host_image[i] = ctx->host_alpha[i] = nullptr;
    }
    if (ctx->frame_idx >= 0) {
        QLOG(MLT_LOG_WARNING, "%s:%d ctx->frame_idx=%d\n", fn, __LINE__, ctx->frame_idx);
        vorlix_matrix_frame_decref(seg, ctx->frame_idx);
        ctx->frame_idx = MATRIX_NO_FRAME;
    }
    cudaStreamDestroy(ctx->stream);
    vorlix_matrix_unmap(seg, ctx->frames);
    if (CUresult r = cuCtxDestroy(cu); r != CUDA_SUCCESS)
        QLOG(MLT_LOG_ERROR, "%s: cuCtxDestroy failed: %s\n", fn, cuda_error_name(r));
    QLOG(MLT_LOG_WARNING, "%s: exiting\n", fn);
    return nullptr;
}

// Empties the entry it hands out, so the caller owns the buffer until it gives it back. Null means
// that no buffer is left.
void *take(void **slot_table) {
    for (int i = 0; i < slots(); i++)
        if (slot_table[i]) {
            void *b = slot_table[i];
            slot_table[i] = nullptr;
            return b;
        }
    return nullptr;
}

// Uses the first empty entry, which need not be the one the buffer came from. With no empty entry
// it returns -12 (-ENOMEM) and the caller still holds the buffer.
int give(void **slot_table, void *buf) {
    for (int i = 0; i < slots(); i++)
        if (!slot_table[i]) {
            slot_table[i] = buf;
            return 0;
        }
    return -12;
}

void *create_service(mlt_profile profile, mlt_service_type type, const char *id, void *arg) {
    QLOG(MLT_LOG_WARNING, "%s: entering id=[%s]\n", "create_service", id ? id : "");
    if (type == mlt_service_consumer_type)
        return consumer_qel_init(profile, type, id, arg);
    if (type == mlt_service_producer_type)
        return producer_qel_init(profile, type, id, arg);
    return nullptr;
}

} // namespace

// Splits "path@in/out" at the last '@', so the path may contain one itself: "/m@1@3/5" gives path
// "/m@1", in 3 and out 5. Without a slash, as in "/m@3", out keeps the caller's value. A null
// resource or a missing '@' returns -22 (-EINVAL) with nothing written.
extern "C" int qel_parse_resource(const char *resource, char *path, size_t size, int *in,
                                  int *out) {
    if (!resource)
        return -22;
    std::string r = resource;
    size_t at = r.rfind('@');
    if (at == std::string::npos)
        return -22;
    std::string rest = r.substr(at + 1);
    strlcpy(path, r.substr(0, at).c_str(), size);
    size_t slash = rest.rfind('/');
    if (slash != std::string::npos) {
        if (out)
            *out = atoi(rest.c_str() + slash + 1);
        rest.resize(slash);
    }
    if (in)
        *in = atoi(rest.c_str());
    return 0;
}

// Presets both indices to -1, since the parser leaves out untouched when the resource has no
// slash; a missing output thus differs from output 0.
int qel_service_factory(const char *fn, const char *id, const void *arg, int *in, int *out) {
    const char *resource = static_cast<const char *>(arg);
    QLOG(MLT_LOG_WARNING, "%s: entering id=[%s], arg=[%s]\n", fn, id ? id : "",
         resource ? resource : "");
    *in = *out = -1;
    int r = factory_qel_init(resource, in, out);
    if (r != 0)
        QLOG(MLT_LOG_ERROR, "%s: factory_qel_init(%s) failed, r=%d\n", fn,
             resource ? resource : "", r);
    return r;
}

// Takes the frame's own count, or derives one from the frame rate when there is no frame or its
// count is not positive. At an audio rate of 48000 and 30000/1001 frames per second that is 48000
// * 1001 / 30000 = 1601, rounded down. The cap bounds what a caller copies.
int qel_frame_samples(const matrix_segment *seg, const matrix_frame *f) {
    int n = f ? vorlix_matrix_frame_audio_samples(f) : 0;
    if (n <= 0 && seg->rate_num > 0)
        n = int(int64_t(MATRIX_AUDIO_RATE) * seg->rate_den / seg->rate_num);
    return n < MATRIX_AUDIO_SAMPLES ? n : MATRIX_AUDIO_SAMPLES;
}

// The first successful call creates the context; a later one for the same path returns 0 and
// shares it, and one for another path gets -17 (-EEXIST). The indices are parsed before that test,
// so services sharing a context still get their own. A result of 0 does not mean the thread is
// ready: the ready flag tells that.
extern "C" int factory_qel_init(const char *resource, int *in, int *out) {
    static const char *fn = "factory_qel_init";
    char path[4096];
    if (qel_parse_resource(resource, path, sizeof path, in, out) != 0) {
        QLOG(MLT_LOG_ERROR, "%s: failed to parse [%s]\n", fn, resource ? resource : "");
        return -22;
    }
    // Held until the new record is stored, so two services created at once cannot both find g_ctx
    // null and start two threads.
    pthread_mutex_lock(&g_mutex);
    if (g_ctx) {
        int r = 0;
        if (strcmp(g_ctx->matrix_path, path) != 0) {
            QLOG(MLT_LOG_ERROR, "%s: mismatch matrix, existing=[%s], asked=[%s]\n", fn,
                 g_ctx->matrix_path, path);
            r = -17;
        }
        pthread_mutex_unlock(&g_mutex);
        return r;
    }
    vorlix_matrix_predelay();
    matrix_segment *seg = nullptr;
    if (int r = vorlix_matrix_attach(&seg, path); r != 0) {
        QLOG(MLT_LOG_ERROR, "%s: failed to attach to attach matrix(%s) %d (%s)\n", fn, path, r,
             strerror(-r));
        pthread_mutex_unlock(&g_mutex);
        return r;
    }
    auto *ctx = static_cast<factory_qel_ctx *>(calloc(1, sizeof(factory_qel_ctx)));
    if (!ctx) {
        vorlix_matrix_detach(seg);
        pthread_mutex_unlock(&g_mutex);
        return -12;
    }
    strlcpy(ctx->matrix_path, path, sizeof ctx->matrix_path);
    ctx->segment = seg;
    ctx->frame_idx = MATRIX_NO_FRAME;
    pthread_create(&ctx->thread, nullptr, context_proc, ctx);
    g_ctx = ctx;
    pthread_mutex_unlock(&g_mutex);
    return 0;
}

extern "C" __attribute__((destructor)) void factory_qel_release(void) {
    static const char *fn = "factory_qel_release";
    QLOG(MLT_LOG_WARNING, "%s: entering....\n", fn);
    pthread_mutex_lock(&g_mutex);
    factory_qel_ctx *ctx = g_ctx;
    // Cleared first, so a later attach gets -22. The lock must be released before the join,
    // because the thread takes it for its callback and could otherwise not reach its exit test.
    g_ctx = nullptr;
    pthread_mutex_unlock(&g_mutex);
    if (ctx) {
        QLOG(MLT_LOG_WARNING, "%s: stopping thread...\n", fn);
        __atomic_store_n(&ctx->f_exit, 1, __ATOMIC_RELEASE);
        pthread_join(ctx->thread, nullptr);
        vorlix_matrix_detach(ctx->segment);
        QLOG(MLT_LOG_WARNING, "%s: stopped thread\n", fn);
        free(ctx);
    }
    QLOG(MLT_LOG_WARNING, "%s: finished\n", fn);
}

// One callback holds the ticks at a time: -17 while one is attached, -22 without a context. It
// does not wait for ready, so the first tick may come later.
extern "C" int factory_qel_attach(factory_qel_callback cb, void *arg) {
    pthread_mutex_lock(&g_mutex);
    int r = 0;
    if (!g_ctx)
        r = -22;
    else if (g_ctx->cb)
        r = -17;
    else {
        g_ctx->cb = cb;
        g_ctx->cb_arg = arg;
    }
    pthread_mutex_unlock(&g_mutex);
    return r;
}

// Waits for a running callback to finish. The result is 0 even when nothing matched, so a service
// may call it after a refused attach.
extern "C" int factory_qel_detach(factory_qel_callback cb, void *arg) {
    pthread_mutex_lock(&g_mutex);
    // Only the caller's own callback: a service whose attach was refused
    // must not take the ticks away from the one that holds them when it
    // stops or is closed.
    if (g_ctx && g_ctx->cb == cb && g_ctx->cb_arg == arg) {
        g_ctx->cb = nullptr;
        g_ctx->cb_arg = nullptr;
    }
    pthread_mutex_unlock(&g_mutex);
    return 0;
}

extern "C" factory_qel_ctx *factory_qel_current(void) {
    pthread_mutex_lock(&g_mutex);
    factory_qel_ctx *c = g_ctx;
    pthread_mutex_unlock(&g_mutex);
    return c;
}

extern "C" void *factory_qel_buf_host_image_alloc(void) {
    factory_qel_ctx *c = factory_qel_current();
    return c ? take(c->host_image) : nullptr;
}
extern "C" void *factory_qel_buf_host_alpha_alloc(void) {
    factory_qel_ctx *c = factory_qel_current();
    return c ? take(c->host_alpha) : nullptr;
}
extern "C" int factory_qel_buf_host_image_release(void *buf) {
    factory_qel_ctx *c = factory_qel_current();
    return c ? give(c->host_image, buf) : -12;
}
extern "C" int factory_qel_buf_host_alpha_release(void *buf) {
    factory_qel_ctx *c = factory_qel_current();
    return c ? give(c->host_alpha, buf) : -12;
}

extern "C" MLT_REPOSITORY {
    static const char *fn = "mlt_register";
    // Text that is not a number reads as 0 and, like zero or a negative number, becomes 12; 40 is
    // kept.
    if (const char *v = getenv("MAX_HOST_BUFS"))
        MAX_HOST_BUFS = atoi(v);
    if (MAX_HOST_BUFS <= 0)
        MAX_HOST_BUFS = 12;
    // The record holds 100 pairs; the feeder needs at least one frame of room.
    if (MAX_HOST_BUFS > QEL_HOST_SLOTS)
        MAX_HOST_BUFS = QEL_HOST_SLOTS;
    QLOG(MLT_LOG_WARNING, "%s: registering VorlixIOMLT 1.0.0\n", fn);
    QLOG(MLT_LOG_WARNING, "%s: MAX_HOST_BUFS=%d\n", fn, MAX_HOST_BUFS);
    MLT_REGISTER(mlt_service_consumer_type, "qel", create_service);
    MLT_REGISTER(mlt_service_producer_type, "qel", create_service);
    QLOG(MLT_LOG_WARNING, "%s: registered\n", fn);
}
