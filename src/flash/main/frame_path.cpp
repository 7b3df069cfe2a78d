// Frame path of the template player: every picture the plug-in finishes goes
// into a pool frame in the matrix's pixel format and onto matrix input
// `input_idx`. Progressive: turned upright and published at once.
// Interlaced: queued for the field tick it was rendered for; the interlacer
// thread weaves the two fields of each frame into one upright frame. The same
// file paces the renderer with the wait for the next field tick.
#include "flash/main/frame_path.h"

#include <time.h>

#include <cstring>

#include <cuda.h>
#include <cuda_runtime.h>

#include "common/picture/cuda_pix_conv.h"
#include "flash/main/app_parts.h"
#include "flash/main/log.h"
#include "gpu/flash/cuda_interlace.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// Moves each rendered picture to the matrix through reference-counted pool frames. app_buffer_swap
// copies a picture into a frame and either flips and publishes it or queues it for a coming field
// tick, counted from the tick_count that app_vsync_wait stores. The interlacer thread wakes on
// even ticks, polls the queue for that tick and the next, weaves the two results and publishes
// them. Queue entries own one frame reference each and are guarded by frames.lock. The exit
// counter must be set before app_interlacer_stop, whose join waits for the thread to notice it.
const int32_t g_no_exit = 0;

// Never returns null: without options or a counter it points at a constant zero, so waits can take
// the result unchecked.
const int32_t *exit_flag(const struct app *app) {
    return app->options && app->options->exit_counter ? app->options->exit_counter : &g_no_exit;
}

bool exiting(const struct app *app) {
    return __atomic_load_n(exit_flag(app), __ATOMIC_ACQUIRE) != 0;
}

// Takes less than 1000 ms, since the seconds stay 0 and nanosleep rejects a nanosecond part of a
// full second; 100 gives 100000000 ns.
void sleep_ms(int ms) {
    timespec ts{0, long(ms) * 1000000L};
    nanosleep(&ts, nullptr);
}

// This path writes only pictures, so without clearing, a frame would go out with whatever sound
// its slot still held.
void clear_audio(struct app *app, int f) {
    memset(app->matrix->frames[f].audio, 0, sizeof(app->matrix->frames[f].audio));
}

int release(struct app *app, int f) {
    return vorlix_matrix_frame_decref(app->matrix, f);
}

// Drops the head of the queue (its frame reference too); under the lock.
void queue_drop_head(struct app *app) {
    auto &q = app->frames;
    release(app, q.queue_data[0].idx);
    // Moving the rest down keeps the head at index 0; the queue must not be empty on entry.
    for (int i = 1; i < q.count; i++)
        q.queue_data[i - 1] = q.queue_data[i];
    q.count--;
    q.queue_data[q.count] = app_queue_item{0, -1};
}

// Field wait that also ends at the exit counter. 0 on a tick (count and time
// stored), 1 on exit, negative on failure, after a logged pause so that a
// caller looping on it never spins (the matrix server may be gone).
int wait_tick(struct app *app, int64_t *cnt, int64_t *time) {
    const int r = vorlix_matrix_wait_field_stop(app->matrix, exit_flag(app), cnt, time);
    if (r < 0) {
        FLASH_LOG(0, "vorlix_matrix_wait_field_stop failed: %d", r);
        sleep_ms(100);
    }
    return r;
}

} // namespace

// Returns 0 even when the picture is dropped, so failures show only in the log and the renderer
// carries on.
int app_buffer_swap(struct app *app, void *source, size_t size, void *stream_p) {
    auto stream = static_cast<cudaStream_t>(stream_p);
    FLASH_LOG(30, "src=%p, size=%ld", source, long(size));
    const int64_t t0 = vorlix_matrix_now();
    int64_t t1 = t0, t2 = t0;
    const int w = app->width, h = app->height;
    // Four bytes per pixel: 1920 by 1080 needs 8294400 bytes.
    const size_t picture = size_t(w) * size_t(h) * 4;
    const int f = vorlix_matrix_frame_pool(app->matrix);
    FLASH_LOG(30, "vorlix_matrix_frame_pool: f=%d", f);
    if (f < 0) {
        FLASH_LOG(0, "vorlix_matrix_frame_pool failed: %d", f);
    } else if (size < picture || !app->frame_ptrs[f]) {
        // A read-back smaller than the picture would be read past its end.
        FLASH_LOG(0, "picture of %ld bytes, %ld expected, frame %d %s", long(size), long(picture), f,
                  app->frame_ptrs[f] ? "mapped" : "not mapped");
        release(app, f);
    } else {
        clear_audio(app, f);
        t1 = vorlix_matrix_now();
        const int stride = app->matrix->frames[f].stride;
        void *dst = app->frame_ptrs[f];
        if (app->matrix->pixel_format == MATRIX_PIXEL_FORMAT_YUVA) {
            cuda_pix_conv_bgra_to_yuva(w, h, source, w * 4, dst, stride, stream);
        } else {
            const cudaError_t e = cudaMemcpy2DAsync(dst, size_t(stride), source, size_t(w) * 4,
                                                    size_t(w) * 4, size_t(h),
                                                    cudaMemcpyDeviceToDevice, stream);
            if (e != cudaSuccess)
                FLASH_LOG(0, "cudaMemcpy2D failed: %s (%d)", cuda_error_name(int(e)), int(e));
        }
        // The copy is only queued until here. It must finish before another thread or the flip
        // reads the frame, and before the caller reuses the source.
        cudaStreamSynchronize(stream);
        t2 = vorlix_matrix_now();
        if (app->interlaced) {
            pthread_mutex_lock(&app->frames.lock);
            if (app->frames.count < FLASH_QUEUE_MAX) {
                // Stamped five ticks ahead of the last one seen, so at tick 100 the picture is due
                // at 105, which gives the interlacer time to reach it.
                const int64_t cnt = __atomic_load_n(&app->tick_count, __ATOMIC_ACQUIRE) + 5;
                // The pool reference passes to the queue here, so there is no release on this
                // branch.
                app->frames.queue_data[app->frames.count++] = app_queue_item{cnt, f};
            } else {
                // A full queue drops the new picture and keeps the older ones.
                release(app, f);
                FLASH_LOG(0, "Frames queue limit overrun");
            }
            pthread_mutex_unlock(&app->frames.lock);
        } else {
            // The flip needs a second frame, because copying rows in place would overwrite rows
            // not yet read.
            const int g = vorlix_matrix_frame_pool(app->matrix);
            if (g < 0 || !app->frame_ptrs[g]) {
                FLASH_LOG(0, "vorlix_matrix_frame_pool failed: %d", g);
                if (g >= 0)
                    release(app, g);
                release(app, f);
            } else {
                clear_audio(app, g);
                const auto *from = static_cast<const uint8_t *>(app->frame_ptrs[f]);
                auto *to = static_cast<uint8_t *>(app->frame_ptrs[g]);
                // Row i comes from row h - 1 - i: with 1080 rows, row 0 takes row 1079. Whole
                // strides are copied, padding included.
                for (int i = 0; i < h; i++)
                    cudaMemcpyAsync(to + ptrdiff_t(i) * stride,
                                    from + ptrdiff_t(h - 1 - i) * stride, size_t(stride),
                                    cudaMemcpyDeviceToDevice, stream);
                cudaStreamSynchronize(stream);
                // The source may return to the pool only after the row copies have finished.
                release(app, f);
                const int r = vorlix_matrix_set_input(app->matrix, app->options->input_idx, g);
                FLASH_LOG(30, "vorlix_matrix_set_input(%d, %d)=%d", app->options->input_idx, g, r);
                release(app, g);
            }
        }
    }
    const int64_t t3 = vorlix_matrix_now();
    // In order: total, conversion, getting the frame, and flip or queueing. Without a usable frame
    // the middle two stay 0.
    FLASH_LOG(30, "done %ld/%ld/%ld/%ld ns", long(t3 - t0), long(t2 - t1), long(t1 - t0),
              long(t3 - t2));
    return 0;
}

int32_t app_vsync_wait(struct app *app) {
    const int64_t last = __atomic_load_n(&app->tick_time, __ATOMIC_ACQUIRE);
    const int64_t over = vorlix_matrix_overrun_field(app->matrix, last);
    if (over > 0)
        FLASH_LOG(30, "overrun %ld ns", long(over));
    int64_t cnt = 0, time = 0;
    const int r = wait_tick(app, &cnt, &time);
    // The tick is stored only on success, so after an exit or failure the last good values stay in
    // use.
    if (r == 0) {
        __atomic_store_n(&app->tick_time, time, __ATOMIC_RELEASE);
        __atomic_store_n(&app->tick_count, cnt, __ATOMIC_RELEASE);
    }
    return r;
}

// Returns the frame due at tick cnt with an extra reference that the caller must release, or -2 if
// none is due.
int app_poll_frame(struct app *app, int64_t cnt) {
    auto &q = app->frames;
    pthread_mutex_lock(&q.lock);
    int result = -2;
    while (q.count > 0) {
        app_queue_item &head = q.queue_data[0];
        if (head.cnt > cnt)
            break;
        if (head.cnt < cnt) {
            // A late head is moved up to cnt if no other entry is due by then, else dropped. At
            // tick 10, stamps 8 and 12 turn 8 into 10; stamps 8 and 9 drop 8 and then move 9 up.
            if (q.count == 1 || q.queue_data[1].cnt > cnt) {
                FLASH_LOG(0, "Strange situation... cnt=%ld, app->frames.queue_data[0].cnt=%ld",
                          long(cnt), long(head.cnt));
                head.cnt = cnt;
            } else {
                queue_drop_head(app);
            }
            continue;
        }
        result = head.idx;
        // Taken before the head may be dropped, as that release could otherwise free the frame
        // being returned.
        vorlix_matrix_frame_incref(app->matrix, result);
        // The head stays for the next tick unless a successor is due then: at tick 10 with 12
        // next, it becomes 11 and is repeated; with 11 next, it is dropped. A lone last picture
        // repeats indefinitely.
        if (q.count == 1 || head.cnt + 1 < q.queue_data[1].cnt)
            head.cnt++;
        else
            queue_drop_head(app);
        break;
    }
    pthread_mutex_unlock(&q.lock);
    return result;
}

void *app_loop_proc(void *arg) {
    auto *app = static_cast<struct app *>(arg);
    CUcontext ctx = nullptr;
    if (cuInit(0) != CUDA_SUCCESS) {
        FLASH_LOG(0, "cuInit failed");
        return nullptr;
    }
    // Creates a context that is current on this thread, for the stream and copies below. Blocking
    // sync lets the thread sleep while the GPU works.
    const CUresult cr = cuCtxCreate(&ctx, CU_CTX_SCHED_BLOCKING_SYNC, 0);
    if (cr != CUDA_SUCCESS) {
        FLASH_LOG(0, "cuCtxCreate failed: %s", cuda_error_name(int(cr)));
        return nullptr;
    }
    cudaStream_t stream = nullptr;
    cudaStreamCreate(&stream);
    int64_t last = vorlix_matrix_now();
    while (!exiting(app)) {
        const int64_t over = vorlix_matrix_overrun_frame(app->matrix, last);
        if (over > 0)
            FLASH_LOG(0, "%s:%d: overrun %ld ns", __func__, __LINE__, long(over));
        int64_t cnt = 0, time = 0;
        // Exit and failure both go back to the loop condition; wait_tick has already paused after
        // a failure.
        if (wait_tick(app, &cnt, &time) != 0)
            continue;
        if (cnt & 1) // the second field's tick: frames open on even ticks
            continue;
        last = time;
        // Both fields are taken at the even tick: at 10 it asks for 10 and 11. One picture may
        // serve both, and then holds two extra references.
        const int a = app_poll_frame(app, cnt);
        const int b = app_poll_frame(app, cnt + 1);
        if (a < 0 && b < 0)
            continue;
        const int o = vorlix_matrix_frame_pool(app->matrix);
        FLASH_LOG(30, "vorlix_matrix_frame_pool: interlaced_idx=%d", o);
        if (o < 0 || !app->frame_ptrs[o]) {
            FLASH_LOG(0, "vorlix_matrix_frame_pool failed: %d", o);
            if (o >= 0)
                release(app, o);
            if (a >= 0)
                release(app, a);
            if (b >= 0)
                release(app, b);
            continue;
        }
        // A lone field is woven with itself, so it comes out upright too.
        const int fa = a >= 0 ? a : b, fb = b >= 0 ? b : a;
        FLASH_LOG(30, "cuda_interlace_frames(%d/%p, %d/%p, %d/%p)", fa, app->frame_ptrs[fa], fb,
                  app->frame_ptrs[fb], o, app->frame_ptrs[o]);
        const int64_t t0 = vorlix_matrix_now();
        const int stride = app->matrix->frames[o].stride;
        // The stride is passed in 32-bit pixels, hence the division by 4.
        cuda_interlace_frames(static_cast<const uint32_t *>(app->frame_ptrs[fa]),
                              static_cast<const uint32_t *>(app->frame_ptrs[fb]),
                              static_cast<uint32_t *>(app->frame_ptrs[o]), stride / 4, app->height,
                              stream);
        // The weave must be done before the result is published and the source fields are
        // released.
        const cudaError_t e = cudaStreamSynchronize(stream);
        if (e != cudaSuccess)
            FLASH_LOG(0, "cudaStreamSynchronize failed: %s (%d)", cuda_error_name(int(e)), int(e));
        clear_audio(app, o);
        const int64_t t1 = vorlix_matrix_now();
        const int r = vorlix_matrix_set_input(app->matrix, app->options->input_idx, o);
        FLASH_LOG(30, "vorlix_matrix_set_input(%d, %d)=%d, (%ld ns)", app->options->input_idx, o, r,
                  long(t1 - t0));
        int d = release(app, o);
        FLASH_LOG(30, "vorlix_matrix_frame_decref(interlaced_idx=%d)=%d", o, d);
        if (a >= 0) {
            d = release(app, a);
            FLASH_LOG(30, "vorlix_matrix_frame_decref(field_idx0=%d)=%d", a, d);
        }
        // Released separately even if both fields are the same frame, since each poll added a
        // reference.
        if (b >= 0)
            release(app, b);
    }
    if (stream)
        cudaStreamDestroy(stream);
    const CUresult dr = cuCtxDestroy(ctx);
    if (dr != CUDA_SUCCESS)
        FLASH_LOG(0, "cuCtxDestroy failed: %s", cuda_error_name(int(dr)));
    return nullptr;
}

// Clears the queue before the thread can read it. For a progressive matrix it succeeds without a
// thread, leaving the handle 0 for app_interlacer_stop to test.
int app_interlacer_start(struct app *app) {
    app->frames.count = 0;
    app->frames.thread = 0;
    if (!app->interlaced)
        return 0;
    if (pthread_create(&app->frames.thread, nullptr, app_loop_proc, app) != 0) {
        app->frames.thread = 0;
        FLASH_LOG(0, "interlacer thread not started");
        return -1;
    }
    return 0;
}

void app_interlacer_stop(struct app *app) {
    if (app->frames.thread) {
        pthread_join(app->frames.thread, nullptr);
        app->frames.thread = 0;
    }
    pthread_mutex_lock(&app->frames.lock);
    // With the thread gone, entries still queued hold frame references that nobody else will give
    // back.
    for (int i = 0; i < app->frames.count; i++)
        if (app->frames.queue_data[i].idx >= 0)
            release(app, app->frames.queue_data[i].idx);
    for (auto &item : app->frames.queue_data)
        item = app_queue_item{0, -1};
    app->frames.count = 0;
    pthread_mutex_unlock(&app->frames.lock);
}
