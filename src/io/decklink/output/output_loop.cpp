// The playout program's device loop: find the device and the mode of the
// matrix, keep a few frames buffered on the card (start, preroll, play,
// restart when too few are left, drop when too many are), fed by a reader
// thread that takes the matrix output once per frame.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/runtime/logger.h"
#include "common/runtime/signals.h"
#include "io/decklink/host_memory.h"
#include "io/decklink/output/output.h"
#include "matrix/client/vorlix_matrix.h"

int32_t verbose_logging = 0;
// The loop also raises this itself after every 1,500 frames sent, and clears it when it begins the
// dump.
int32_t dump_request = 0;

namespace {

const char *const fn = "output_dev_loop";

// Flips the flag in one atomic step, so the loop and the reader thread can test it at any time.
void sig_usr1(int sig) {
    int32_t v = __atomic_xor_fetch(&verbose_logging, 1, __ATOMIC_ACQ_REL);
    sighandler_post_note("sig_usr1", sig, "verbose_logging", v);
}

// Stores 1 rather than counting, so several signals before the loop's next pass lead to a single
// dump.
void sig_usr2(int) {
    __atomic_store_n(&dump_request, 1, __ATOMIC_RELEASE);
}

// Replaces sig_usr1 when the loop ends. A late SIGUSR1 then changes nothing, whereas the default
// action would terminate the process.
void sig_ign(int sig) {
    sighandler_post_note("sig_ign", sig, nullptr, 0);
}

// The stop value is a counter, and anything but zero ends the loop. The reader thread raises it
// too when the matrix fails.
bool stopping(instance *inst) {
    return stop_count(inst->base.opts.stop) != 0;
}

// Waits for each matrix frame, fetches the index for this output and queues it. Each queued index
// carries a frame reference that must be given back exactly once: here when the queue is trimmed,
// in the loop after use, or in the teardown.
void *output_dev_loop_matrix_proc(void *arg) {
    static const char *const me = "output_dev_loop_matrix_proc";
    auto *ctx = static_cast<output_ctx *>(arg);
    instance *inst = ctx->inst;
    matrix_segment *seg = inst->base.segment;
    logger_printf(LOGGER_INFO, "%s:%d: Entering...", me, __LINE__);
    int64_t cnt = 0, last = 0, overrun = 0;
    bool first = true;
    while (!__atomic_load_n(&ctx->stop, __ATOMIC_ACQUIRE)) {
        // Before the first wait, last is still 0 and gives no time to measure an overrun from.
        if (!first) {
            int64_t o = vorlix_matrix_overrun_frame(seg, last);
            if (o > 0) {
                overrun = o;
                logger_printf(LOGGER_ERROR, "%s:%d: overrun %ld ns", me, __LINE__, long(o));
            }
        }
        first = false;
        // A successful wait returns with the segment locked, so the output index is read for the
        // frame that cnt and last describe. The lock is released before the queue mutex is taken,
        // and the two are not held together here.
        int r = vorlix_matrix_wait_frame_lock(seg, 0, &cnt, &last);
        if (r < 0) {
            // The matrix server is gone: nothing more will come.
            logger_printf(LOGGER_ERROR, "%s:%d: matrix wait failed (%d), stopping", me, __LINE__, r);
            __atomic_add_fetch(inst->base.opts.stop, 1, __ATOMIC_ACQ_REL);
            // The loop tests the stop counter while holding this mutex. Broadcasting under it
            // ensures that the wake-up cannot fall between that test and the wait, which would
            // leave the loop asleep for good.
            pthread_mutex_lock(&ctx->mutex);
            pthread_cond_broadcast(&ctx->cond);
            pthread_mutex_unlock(&ctx->mutex);
            break;
        }
        int frame_idx = vorlix_matrix_get_output(seg, inst->output);
        vorlix_matrix_unlock(seg);

        pthread_mutex_lock(&ctx->mutex);
        size_t size = ctx->queue.size();
        pthread_mutex_unlock(&ctx->mutex);
        // MATRIX_NO_FRAME is the normal answer when there is nothing to show and stays quiet;
        // other negative indexes are logged even without debugging.
        if (verbose_logging || inst->base.opts.debug || (frame_idx < 0 && frame_idx != MATRIX_NO_FRAME))
            logger_printf(LOGGER_ERROR, "%s:%d: frame_idx=%d, cnt=%ld, last=%ld, size=%lu", me,
                          __LINE__, frame_idx, long(cnt), long(last), static_cast<unsigned long>(size));

        pthread_mutex_lock(&ctx->mutex);
        if (frame_idx >= 0) {
            output_queue_entry e{};
            e.frame_idx = frame_idx;
            gettimeofday(&e.arrived, nullptr);
            e.cnt = cnt;
            e.last = last;
            e.overrun = overrun;
            ctx->queue.push_back(e);
            // The queue holds at most three frames and gives up the oldest first: when a fourth
            // arrives, the first is released and the newer three stay. A stalled loop thus ties up
            // few matrix frames and resumes with recent pictures.
            while (ctx->queue.size() > 3) {
                logger_printf(LOGGER_INFO, "%s:%d: overrun queue (size=%lu)", me, __LINE__,
                              static_cast<unsigned long>(ctx->queue.size()));
                vorlix_matrix_frame_decref(seg, ctx->queue.front().frame_idx);
                ctx->queue.pop_front();
            }
        }
        // The loop is woken even when no frame was queued, so it can notice a stop requested from
        // elsewhere.
        pthread_cond_broadcast(&ctx->cond);
        pthread_mutex_unlock(&ctx->mutex);
    }
    logger_printf(LOGGER_INFO, "%s:%d: Exiting...", me, __LINE__);
    return nullptr;
}

// Accepts null and clears the pointer, which lets the shared exit path run however far the set-up
// got. The label of the same name in output_dev_loop does not clash, because labels have their own
// name space.
template <typename T> void release(T *&p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

// Called on each pass of the loop, so values are logged only when they differ from the last ones,
// which the caller keeps. Failed reads are logged each time.
void poll_status(IDeckLinkStatus *status, IDeckLinkOutput *out, int64_t *last_locked,
                 int64_t *last_flags, uint32_t *last_ref) {
    if (!status)
        return;
    bool locked = false;
    HRESULT hr = status->GetFlag(bmdDeckLinkStatusReferenceSignalLocked, &locked);
    if (hr != S_OK)
        logger_printf(LOGGER_ERROR, "%s: failed to get bmdDeckLinkStatusReferenceSignalLocked, hr=%.8X",
                      fn, unsigned(hr));
    else if (int64_t(locked) != *last_locked) {
        *last_locked = locked;
        logger_printf(LOGGER_INFO, "%s: bmdDeckLinkStatusReferenceSignalLocked=%ld", fn, long(locked));
    }
    int64_t flags = 0;
    hr = status->GetInt(bmdDeckLinkStatusReferenceSignalFlags, &flags);
    if (hr != S_OK)
        logger_printf(LOGGER_INFO, "%s: failed to get bmdDeckLinkStatusReferenceSignalFlags, hr=%.8X",
                      fn, unsigned(hr));
    else if (flags != *last_flags)
        logger_printf(LOGGER_INFO, "%s: m_bmdDeckLinkStatusReferenceSignalFlags=%ld", fn, long(flags));
    BMDReferenceStatus ref = 0;
    if (out->GetReferenceStatus(&ref) == S_OK && ref != *last_ref) {
        logger_printf(LOGGER_INFO, "%s: GetReferenceStatus: %s %s", fn,
                      (ref & bmdReferenceNotSupportedByHardware) ? "NOT_SUPPORTED" : "SUPPORTED",
                      (ref & bmdReferenceLocked) ? "LOCKED" : "NOT_LOCKED");
        *last_ref = ref;
    }
    *last_flags = flags;
}

// Unlike poll_status, this logs the values whether or not they have changed.
void dump_status(IDeckLinkStatus *status) {
    if (!status)
        return;
    int64_t t = 0;
    HRESULT hr = status->GetInt(bmdDeckLinkStatusDeviceTemperature, &t);
    if (hr == S_OK)
        logger_printf(LOGGER_INFO, "%s: StatusDeviceTemperature=%ld", fn, long(t));
    else
        logger_printf(LOGGER_ERROR, "%s: failed to get bmdDeckLinkStatusDeviceTemperature, hr=%.8X", fn,
                      unsigned(hr));
    bool locked = false;
    hr = status->GetFlag(bmdDeckLinkStatusReferenceSignalLocked, &locked);
    if (hr == S_OK)
        logger_printf(LOGGER_INFO, "%s: StatusReferenceSignalLocked=%d", fn, int(locked));
    else
        logger_printf(LOGGER_ERROR, "%s: failed to get bmdDeckLinkStatusReferenceSignalLocked, hr=%.8X",
                      fn, unsigned(hr));
}

} // namespace

// Active keying overrides the matrix format, because the key needs an alpha channel and so BGRA.
// Otherwise YUVA goes out as 10-bit and the rest as 8-bit YUV.
output_format output_choose_format(const matrix_segment *seg, int32_t keyer, bool keying) {
    output_format f{};
    const int32_t w = seg->width, h = seg->height;
    uint32_t table;
    if (keying) {
        f.pixel_format = bmdFormat8BitBGRA;
        f.row_bytes = w * 4;
    } else if (seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA) {
        f.pixel_format = bmdFormat10BitYUV;
        // 10-bit YUV packs 48 pixels into 128 bytes and rows are filled up to a whole group: width
        // 1920 gives 40 groups or 5120 bytes, width 1280 gives 27 groups or 3456 bytes.
        f.row_bytes = ((w + 47) / 48) * 128;
    } else {
        f.pixel_format = bmdFormat8BitYUV;
        f.row_bytes = w * 2;
    }
    // The choice follows the keyer option, not whether keying could be enabled, so a requested but
    // unavailable keyer still gets the largest fixed size.
    if (keyer != 0)
        table = 17694720;
    else if (seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA)
        table = 13271040;
    else
        table = 8847360;
    // The fixed sizes hold every SD and HD picture; larger ones get their own.
    uint32_t need = uint32_t(f.row_bytes) * uint32_t(h);
    // In 8-bit YUV, 1920x1080 needs 4,147,200 bytes and gets the fixed 8,847,360, while 3840x2160
    // needs 16,588,800 and gets exactly that.
    f.buffer_size = need > table ? need : table;
    return f;
}

// With preroll 4 and low_preroll 5 playback would start at 7 frames, but frames are dropped from 6
// on, so the pair is refused. Equal values pass: with 4 and 4 both are 6, and at 5 buffered frames
// one more is still accepted, which reaches the start level.
int output_check_options(instance *inst) {
    int64_t start = output_start_level(inst->preroll, inst->low_preroll);
    uint32_t lim = output_lim(inst->preroll);
    if (start > int64_t(lim)) {
        logger_printf(LOGGER_ERROR,
                      "main: --preroll %u with --low-preroll %u can never play: playback would "
                      "start at %ld buffered frames but frames are dropped from %u on",
                      inst->preroll, inst->low_preroll, long(start), lim);
        return -1;
    }
    return 0;
}

// Sets up the card, then runs a cycle of OP_START, OP_PREROLL and OP_PLAYING driven by the number
// of frames buffered on the card. Failures after the first two checks leave through the labels at
// the end, which undo the set-up.
int output_dev_loop(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;

    IDeckLink *dev = decklink_find_device(inst, fn);
    if (!dev)
        return -2;
    IDeckLinkOutput *out = nullptr;
    if (dev->QueryInterface(IID_IDeckLinkOutput, reinterpret_cast<void **>(&out)) != S_OK || !out) {
        logger_printf(LOGGER_ERROR, "%s: QueryInterface(IID_IDeckLinkOutput) for %d failed", fn,
                      inst->device);
        dev->Release();
        return -2;
    }
    // The handlers are installed only once the output interface is there, so the early returns
    // above have none to undo.
    sighandler_set(SIGUSR1, sig_usr1);
    sighandler_set(SIGUSR2, sig_usr2);

    IDeckLinkStatus *status = nullptr;
    IDeckLinkNotification *notification = nullptr;
    IDeckLinkProfileAttributes *attributes = nullptr;
    IDeckLinkKeyer *keyer = nullptr;
    IDeckLinkDisplayModeIterator *modes = nullptr;
    IDeckLinkDisplayMode *mode = nullptr;
    // Status, notification and attributes are optional: a failed query leaves a null pointer and
    // playout goes on without that feature.
    if (dev->QueryInterface(IID_IDeckLinkStatus, reinterpret_cast<void **>(&status)) != S_OK) {
        status = nullptr;
        logger_printf(LOGGER_ERROR, "%s: failed to query IDeckLinkStatus", fn);
    }
    if (dev->QueryInterface(IID_IDeckLinkNotification, reinterpret_cast<void **>(&notification)) !=
        S_OK) {
        notification = nullptr;
        logger_printf(LOGGER_ERROR, "%s: failed to query IID_IDeckLinkNotification", fn);
    }
    // Both flags stay false if the attributes cannot be read, which rules out keying below.
    bool internal = false, external = false;
    if (dev->QueryInterface(IID_IDeckLinkProfileAttributes, reinterpret_cast<void **>(&attributes)) !=
        S_OK) {
        attributes = nullptr;
        logger_printf(LOGGER_ERROR, "%s: QueryInterface(IID_IDeckLinkAttributes) for %d failed", fn,
                      inst->device);
    } else {
        attributes->GetFlag(BMDDeckLinkSupportsInternalKeying, &internal);
        attributes->GetFlag(BMDDeckLinkSupportsExternalKeying, &external);
        if (internal)
            logger_printf(LOGGER_ERROR, "%s: BMDDeckLinkSupportsInternalKeying=%d", fn, 1);
        if (external)
            logger_printf(LOGGER_ERROR, "%s: BMDDeckLinkSupportsExternalKeying=%d", fn, 1);
    }
    logger_printf(LOGGER_ERROR, "%s: instance->keyer=%d", fn, inst->keyer);
    bool keying = false;
    // Option value 1 asks for external keying and 2 for internal, each only if the card supports
    // it. Otherwise keying stays false and the output is plain YUV.
    if ((inst->keyer == 1 && external) || (inst->keyer == 2 && internal)) {
        if (dev->QueryInterface(IID_IDeckLinkKeyer, reinterpret_cast<void **>(&keyer)) != S_OK ||
            !keyer) {
            keyer = nullptr;
            logger_printf(LOGGER_ERROR, "%s: QueryInterface(IID_IDeckLinkKeyer) for %d failed", fn,
                          inst->device);
        } else {
            // Enable takes true for external keying, and level 255 is full opacity.
            keyer->Enable(inst->keyer == 1);
            keyer->SetLevel(255);
            keying = true;
        }
    }

    // What the exit labels use is declared before the first goto, since C++ forbids jumping over
    // an initialisation into its scope. The run further down has its own block for the same
    // reason.
    int result = 0;
    output_ctx ctx{};
    HostMemoryAllocatorProvider *provider = nullptr;
    IDeckLinkVideoBufferAllocator *allocator = nullptr;
    decklink_output_callback *cb = nullptr;
    bool subscribed = false;
    output_format format{};

    if (out->GetDisplayModeIterator(&modes) != S_OK || !modes) {
        modes = nullptr;
        logger_printf(LOGGER_ERROR, "%s: GetDisplayModeIterator for %d failed", fn, inst->device);
        result = -22;
        goto release;
    }
    mode = decklink_find_mode(modes, seg, fn);
    if (!mode) {
        logger_printf(LOGGER_ERROR, "%s: output mode not found", fn);
        goto release;
    }

    // Output set-up.
    format = output_choose_format(seg, inst->keyer, keying);
    provider = new HostMemoryAllocatorProvider(inst);
    provider->preallocate(inst->prealloc, format.buffer_size);
    provider->GetVideoBufferAllocator(format.buffer_size, 0, uint32_t(seg->width),
                                      uint32_t(seg->height), 0, &allocator);
    cb = new decklink_output_callback(inst, out, status);
    // The result is remembered because the exit path may only unsubscribe what was subscribed.
    if (notification)
        subscribed = notification->Subscribe(bmdStatusChanged, cb) == S_OK;
    if (out->EnableVideoOutput(mode->GetDisplayMode(),
                               bmdVideoOutputVANC | bmdVideoOutputVITC | bmdVideoOutputRP188) != S_OK) {
        logger_printf(LOGGER_ERROR, "%s: EnableVideoOutput failed", fn);
        goto unsubscribe;
    }
    out->SetScheduledFrameCompletionCallback(cb);
    // ctx.audio_callback stays null without this option, and the loop then skips the queue reset
    // at each start.
    if (inst->audio_callback) {
        out->SetAudioCallback(cb);
        ctx.audio_callback = cb;
        logger_printf(LOGGER_INFO, "%s: Audio callback will be used", fn);
    }
    // Eight 16-bit channels at 48 kHz match the layout of the audio queue. The timestamped mode
    // makes each block carry its own stream time, which the pull supplies from the queue's head.
    if (out->EnableAudioOutput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 8,
                               bmdAudioOutputStreamTimestamped) != S_OK) {
        logger_printf(LOGGER_ERROR, "%s: EnableAudioOutput failed", fn);
        out->DisableVideoOutput();
        if (inst->audio_callback)
            out->SetAudioCallback(nullptr);
        // The card must forget the callback object before the exit path deletes it.
        out->SetScheduledFrameCompletionCallback(nullptr);
        goto unsubscribe;
    }

    {
        mode->GetFrameRate(&ctx.m_duration, &ctx.m_timescale);
        cudaError_t ce = cudaStreamCreate(&ctx.stream);
        if (ce != cudaSuccess)
            logger_printf(LOGGER_ERROR, "%s:%d: cudaStreamCreate failed: %s (%d)", fn, __LINE__,
                          cuda_error_name(ce), int(ce));
        ctx.inst = inst;
        ctx.stop = 0;
        pthread_mutexattr_t ma;
        pthread_mutexattr_init(&ma);
        pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
        // The mutex is recursive, but a condition wait gives up only one level, so the loop must
        // hold it exactly once when it waits.
        pthread_mutexattr_settype(&ma, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&ctx.mutex, &ma);
        pthread_mutexattr_destroy(&ma);
        pthread_condattr_t ca;
        pthread_condattr_init(&ca);
        pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
        pthread_cond_init(&ctx.cond, &ca);
        pthread_condattr_destroy(&ca);
        // The reader uses the context at once, so its instance, stop flag, mutex and condition
        // have to be ready before this call.
        pthread_create(&ctx.thread, nullptr, output_dev_loop_matrix_proc, &ctx);

        output_loop_state st{0, -1, format.pixel_format, format.row_bytes, out, allocator};
        int op = OP_START;
        // No lock state equals -1, so the first pass logs the state it finds.
        int64_t last_locked = -1, last_flags = -1;
        uint32_t last_ref = 15;
        // With preroll 8 and low_preroll 2, playback starts at 5 buffered frames, restarts when 2
        // or fewer are left and drops new frames from 12 on.
        const int64_t start_level = output_start_level(inst->preroll, inst->low_preroll);
        const uint32_t lim = output_lim(inst->preroll);

        while (!stopping(inst)) {
            uint32_t vbf = 0, abf = 0;
            out->GetBufferedVideoFrameCount(&vbf);
            out->GetBufferedAudioSampleFrameCount(&abf);
            if (verbose_logging)
                logger_printf(LOGGER_INFO, "%s: op=%d, vbf=%d, abf=%d", fn, op, int(vbf), int(abf));
            if (__atomic_load_n(&dump_request, __ATOMIC_ACQUIRE)) {
                pthread_mutex_lock(&ctx.mutex);
                size_t qs = ctx.queue.size();
                pthread_mutex_unlock(&ctx.mutex);
                // The figure in brackets compares video with audio at 1,920 samples a frame, which
                // is 48 kHz at 25 frames per second: 5 frames and 9,600 samples give 0, and a
                // negative value means more audio than video.
                logger_printf(LOGGER_INFO, "%s: op=%d, vbf=%d, abf=%d [%d], ctx->queue.size()=%lu", fn,
                              op, int(vbf), int(abf), int(vbf * 1920 - abf),
                              static_cast<unsigned long>(qs));
                __atomic_store_n(&dump_request, 0, __ATOMIC_RELEASE);
                dump_status(status);
            }
            poll_status(status, out, &last_locked, &last_flags, &last_ref);

            if (op == OP_PLAYING && vbf <= inst->low_preroll) {
                logger_printf(LOGGER_INFO, "%s: op == OP_PLAYING && vbf=%d <= low_preroll=%d", fn,
                              int(vbf), int(inst->low_preroll));
                logger_printf(LOGGER_ERROR, "%s: Too low buffered frames", fn);
                logger_printf(LOGGER_INFO, "%s: vbf=%d, abf=%d", fn, int(vbf), int(abf));
                // The flag is cleared before playback stops, so completions arriving during the
                // stop no longer steer the clock and the drift window is reset.
                __atomic_store_n(&cb->playing, 0, __ATOMIC_RELEASE);
                if (out->StopScheduledPlayback(0, nullptr, 0) != S_OK)
                    logger_printf(LOGGER_ERROR, "%s: StopScheduledPlayback failed", fn);
                // The new state is handled in this same pass, so the restart does not wait for
                // another frame.
                op = OP_START;
            }
            if (op == OP_START) {
                logger_printf(LOGGER_INFO, "%s: op == OP_START", fn);
                // The audio times and the queue are cleared before the audio preroll begins, so a
                // pull finds no samples from the previous run.
                ctx.apts_prev = ctx.adur_prev = 0;
                if (ctx.audio_callback)
                    ctx.audio_callback->audio_queue_reset();
                if (out->BeginAudioPreroll() != S_OK)
                    logger_printf(LOGGER_ERROR, "%s: BeginAudioPreroll failed", fn);
                st.i = 0;
                op = OP_PREROLL;
                // The frames of the stopped run were flushed: counted afresh.
                out->GetBufferedVideoFrameCount(&vbf);
            }
            // The level reread at a start is tested here, so a fresh run has to fill up again
            // before it plays. Audio preroll ends before the clock starts, and playing is set last
            // so that steering begins only after the start call.
            if (op == OP_PREROLL && int64_t(vbf) >= start_level) {
                logger_printf(LOGGER_INFO,
                              "%s: op == OP_PREROLL && bf=%d >= (instance->preroll=%d - INTERNAL_PREROLL=%d)",
                              fn, int(vbf), int(inst->preroll), INTERNAL_PREROLL);
                if (out->EndAudioPreroll() != S_OK)
                    logger_printf(LOGGER_ERROR, "%s: EndAudioPreroll failed", fn);
                // Stream time starts at 0 and counts in the mode's time scale.
                if (out->StartScheduledPlayback(0, ctx.m_timescale, 1.0) != S_OK)
                    logger_printf(LOGGER_ERROR, "%s: StartScheduledPlayback failed", fn);
                logger_printf(LOGGER_INFO, "%s: vbf=%u, abf=%u", fn, vbf, abf);
                logger_printf(LOGGER_INFO, "%s: op == OP_PLAYING", fn);
                op = OP_PLAYING;
                __atomic_store_n(&cb->playing, 1, __ATOMIC_RELEASE);
            }

            output_queue_entry entry{};
            // An index of -1 means that nothing was taken, as when the wait ended because of a
            // stop; the pass then ends and the loop condition decides.
            entry.frame_idx = -1;
            pthread_mutex_lock(&ctx.mutex);
            while (ctx.queue.empty() && !stopping(inst))
                pthread_cond_wait(&ctx.cond, &ctx.mutex);
            if (!ctx.queue.empty()) {
                entry = ctx.queue.front();
                ctx.queue.pop_front();
            }
            pthread_mutex_unlock(&ctx.mutex);
            if (verbose_logging)
                logger_printf(LOGGER_ERROR, "%s:%d frame_idx=%d, vbf=%u, lim=%u", fn, __LINE__,
                              entry.frame_idx, vbf, lim);
            if (entry.frame_idx < 0)
                continue;
            // The limit is tested against the count taken earlier in this pass. A dropped frame
            // does not advance st.i, so the numbering of sent frames has no gap, but its reference
            // is still given back below.
            if (vbf >= lim) {
                logger_printf(LOGGER_ERROR, "%s: preroll overrun: frame_idx=%d, vbf=%d, lim=%d", fn,
                              entry.frame_idx, int(vbf), int(lim));
            } else {
                send_frame(&ctx, &st, entry);
                st.i++;
                // At 25 frames per second this requests a status dump once a minute.
                if (st.i % 1500 == 0)
                    __atomic_add_fetch(&dump_request, 1, __ATOMIC_ACQ_REL);
            }
            // The queue's reference ends here for sent and dropped frames alike, so send_frame may
            // use the picture afterwards only under a reference of its own.
            vorlix_matrix_frame_decref(seg, entry.frame_idx);
        }

        // Teardown.
        __atomic_store_n(&ctx.stop, 1, __ATOMIC_RELEASE);
        // The reader tests its stop flag once per matrix frame, so the join can last until its
        // current wait returns. It has to finish before the mutex is destroyed and the queue is
        // read without a lock.
        pthread_join(ctx.thread, nullptr);
        pthread_mutex_destroy(&ctx.mutex);
        pthread_cond_destroy(&ctx.cond);
        // Frames still waiting hold matrix references that nobody else would give back.
        for (const output_queue_entry &e : ctx.queue)
            vorlix_matrix_frame_decref(seg, e.frame_idx);
        ctx.queue.clear();
        if (ctx.scratch)
            cudaFree(ctx.scratch);
        cudaStreamDestroy(ctx.stream);
        if (out->StopScheduledPlayback(0, nullptr, 0) != S_OK)
            logger_printf(LOGGER_ERROR, "%s: StopScheduledPlayback failed", fn);
        out->DisableAudioOutput();
        out->DisableVideoOutput();
        // Both callbacks are removed once the outputs are disabled and before the object they
        // point to is deleted.
        if (inst->audio_callback)
            out->SetAudioCallback(nullptr);
        out->SetScheduledFrameCompletionCallback(nullptr);
    }

unsubscribe:
    // The callback object does not count references, so a subscription left in place would point
    // to freed memory.
    if (subscribed)
        notification->Unsubscribe(bmdStatusChanged, cb);
    delete cb;
    // The allocator came from the provider and is released before the provider is deleted.
    release(allocator);
    delete provider;
release:
    // Exits from before the output set-up arrive here directly, as no provider or callback exists
    // yet. The device goes last, after the interfaces queried from it.
    release(notification);
    release(status);
    release(mode);
    release(modes);
    release(keyer);
    release(attributes);
    release(out);
    release(dev);
    sighandler_set(SIGUSR1, sig_ign);
    logger_printf(LOGGER_INFO, "%s: exiting", fn);
    return result;
}
