// The capture program's device loop: find the device and the matrix's mode,
// capture in passes (a format change restarts the pass in the new mode), and
// per matrix frame publish the frame converted in the previous pass, convert
// the one uploaded then, and pop and upload the next.
#include <pthread.h>

#include <cstdlib>
#include <string>

#include "common/runtime/logger.h"
#include "io/decklink/host_memory.h"
#include "io/decklink/input/input.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// A captured frame moves one stage for each matrix frame: it is popped and uploaded, then
// converted into a pool frame, then published, two steps after its pop. input_frames holds the two
// stages in flight, and the last stage is served first so that a slot is empty before it is
// filled. The callback hands over frames and mode changes, while the stop counter ends both this
// loop and the status thread, and restart_mode ends that thread alone. Callback, provider,
// surfaces and GPU streams live across a restart; the card's video, audio and streaming are
// enabled anew in each pass.
const char *const fn = "input_dev_loop";

bool stopping(instance *inst) {
    return stop_count(inst->base.opts.stop) != 0;
}

// Runs beside the capture loop for one pass and logs the card's lock states when they change. It
// ends on a stop, on a failed matrix wait or once restart_mode is set, and the capture loop relies
// on this when it joins the thread.
void *status_reference_proc(void *arg) {
    static const char *const me = "status_reference_proc";
    auto *inst = static_cast<instance *>(arg);
    matrix_segment *seg = inst->base.segment;
    // The remembered states start at -1, a value a flag cannot take, so the first successful
    // reading of each flag is logged.
    int64_t cnt = 0, last = 0, last_locked = -1, last_visl = -1, last_flags = -1;
    bool first = true;
    while (!stopping(inst)) {
        // The overrun is measured against the time of the previous wait, which does not exist on
        // the first round.
        if (!first) {
            int64_t o = vorlix_matrix_overrun_frame(seg, last);
            if (o > 0)
                logger_printf(LOGGER_ERROR, "%s:%d: overrun %ld ns", me, __LINE__, long(o));
        }
        first = false;
        if (vorlix_matrix_wait_frame_lock(seg, 0, &cnt, &last) != 0)
            break;
        // A successful wait returns with the matrix locked. Just the tick is needed here, so the
        // lock is dropped before the slower calls to the card.
        vorlix_matrix_unlock(seg);
        if (__atomic_load_n(&inst->restart_mode, __ATOMIC_ACQUIRE))
            break;
        auto *status = static_cast<IDeckLinkStatus *>(inst->decklink_status);
        // The card is asked on every 40th frame count, which is every 1.6 seconds at 25 frames a
        // second.
        if (cnt % 40 != 0 || !status)
            continue;
        bool flag = false;
        HRESULT hr = status->GetFlag(bmdDeckLinkStatusReferenceSignalLocked, &flag);
        if (hr != S_OK)
            logger_printf(LOGGER_ERROR, "%s: failed to get bmdDeckLinkStatusReferenceSignalLocked, hr=%.8X", me,
                          unsigned(hr));
        else if (int64_t(flag) != last_locked)
            logger_printf(LOGGER_INFO, "%s: bmdDeckLinkStatusReferenceSignalLocked=%ld", me,
                          long(last_locked = flag));
        hr = status->GetFlag(bmdDeckLinkStatusVideoInputSignalLocked, &flag);
        if (hr != S_OK)
            logger_printf(LOGGER_ERROR, "%s: failed to get bmdDeckLinkStatusVideoInputSignalLocked, hr=%.8X", me,
                          unsigned(hr));
        else if (int64_t(flag) != last_visl)
            logger_printf(LOGGER_INFO, "%s: bmdDeckLinkStatusVideoInputSignalLocked=%ld", me,
                          long(last_visl = flag));
        int64_t flags = 0;
        hr = status->GetInt(bmdDeckLinkStatusReferenceSignalFlags, &flags);
        if (hr != S_OK)
            logger_printf(LOGGER_INFO, "%s: failed to get bmdDeckLinkStatusReferenceSignalFlags, hr=%.8X", me,
                          unsigned(hr));
        else if (flags != last_flags)
            logger_printf(LOGGER_INFO, "%s: m_bmdDeckLinkStatusReferenceSignalFlags=%ld", me,
                          long(last_flags = flags));
    }
    return nullptr;
}

// Takes the pointer by reference and clears it, so a null or an already released pointer passes
// without effect.
template <typename T> void release(T *&p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

} // namespace

// Returns -2 without a device or its input interface, -22 without a mode iterator, and 0 when no
// mode matches or after the capture loop has ended. Each early return first releases the device
// interfaces obtained so far.
int input_dev_loop(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    const bool debug = inst->base.opts.debug != 0;

    IDeckLink *dev = decklink_find_device(inst, fn);
    if (!dev)
        return -2;
    IDeckLinkInput *in = nullptr;
    if (dev->QueryInterface(IID_IDeckLinkInput, reinterpret_cast<void **>(&in)) != S_OK || !in) {
        logger_printf(LOGGER_ERROR, "%s: QueryInterface(IID_IDeckLinkInput) for %d failed", fn, inst->device);
        dev->Release();
        return -2;
    }
    IDeckLinkStatus *status = nullptr;
    // Status is optional: without it capture still runs, and the status thread skips its readings.
    if (dev->QueryInterface(IID_IDeckLinkStatus, reinterpret_cast<void **>(&status)) != S_OK) {
        status = nullptr;
        logger_printf(LOGGER_ERROR, "%s: failed to query IDeckLinkStatus", fn);
    }
    IDeckLinkProfileAttributes *attributes = nullptr;
    bool detection = false;
    if (dev->QueryInterface(IID_IDeckLinkProfileAttributes, reinterpret_cast<void **>(&attributes)) != S_OK) {
        attributes = nullptr;
        logger_printf(LOGGER_ERROR, "%s: QueryInterface(IID_IDeckLinkAttributes) for %d failed", fn, inst->device);
    } else if (attributes->GetFlag(BMDDeckLinkSupportsInputFormatDetection, &detection) != S_OK) {
        detection = false;
    }
    int result = 0;
    IDeckLinkDisplayModeIterator *modes = nullptr;
    IDeckLinkDisplayMode *mode = nullptr;
    if (in->GetDisplayModeIterator(&modes) != S_OK || !modes) {
        logger_printf(LOGGER_ERROR, "%s: GetDisplayModeIterator for %d failed", fn, inst->device);
        release(status);
        release(attributes);
        release(in);
        release(dev);
        return -22;
    }
    mode = decklink_find_mode(modes, seg, fn);
    release(modes);
    if (!mode) {
        logger_printf(LOGGER_ERROR, "%s: input mode not found", fn);
        release(status);
        release(attributes);
        release(in);
        release(dev);
        return 0;
    }

    const bool yuva = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    const BMDPixelFormat fmt = yuva ? bmdFormat10BitYUV : bmdFormat8BitYUV;
    // Both objects outlive all passes, because queued frames and lent buffers refer to them; the
    // teardown fixes the order in which they go.
    auto *cb = new decklink_input_callback(inst);
    auto *provider = new HostMemoryAllocatorProvider(inst);
    provider->preallocate(inst->prealloc, yuva ? 6291456 : 4718592);
    // Surfaces hold at least the matrix's own picture in its capture format.
    const size_t own_row = yuva ? size_t(seg->width + 47) / 48 * 128 : size_t(seg->width) * 2;
    surfaces_init(own_row * size_t(seg->height));
    in->SetCallback(cb);
    // Uploads and conversions have a stream each, so the copy of one frame can overlap the
    // conversion of the one before it. Nothing orders the two streams except the explicit
    // synchronize calls.
    cudaStream_t upload_stream = nullptr, convert_stream = nullptr;
    cudaStreamCreate(&upload_stream);
    cudaStreamCreate(&convert_stream);
    // Slot 0 holds the frame being uploaded and slot 1 the frame being converted; null means the
    // stage is empty.
    decklink_input_frame *input_frames[2] = {nullptr, nullptr};
    cuda_pix_scale_ctx *scalers[2] = {nullptr, nullptr};
    // A progressive matrix ticks once per frame: every tick is a boundary.
    const bool interlaced = seg->interlaced != 0;

    for (;;) {
        // These record how far the start got, so the end of the pass undoes just the steps that
        // succeeded.
        bool video_on = false, audio_on = false, streams_on = false;
        logger_printf(LOGGER_INFO, "%s: EnableVideoInputWithAllocatorProvider()...", fn);
        if (in->EnableVideoInputWithAllocatorProvider(mode->GetDisplayMode(), fmt,
                                                      detection ? BMDVideoInputFlags(bmdVideoInputEnableFormatDetection) : BMDVideoInputFlags(0),
                                                      provider) != S_OK) {
            logger_printf(LOGGER_ERROR, "%s: EnableVideoInput failed", fn);
            break;
        }
        video_on = true;
        logger_printf(LOGGER_INFO, "%s: EnableAudioInput()...", fn);
        // setup_audio counts on this layout: 8 channels of 2 bytes make its 16 bytes for each
        // sample frame.
        if (in->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 8) != S_OK) {
            logger_printf(LOGGER_ERROR, "%s: EnableAudioInput failed", fn);
        } else {
            audio_on = true;
            logger_printf(LOGGER_INFO, "%s: StartStreams()...", fn);
            if (in->StartStreams() != S_OK)
                logger_printf(LOGGER_ERROR, "%s: StartStreams failed", fn);
            else
                streams_on = true;
        }
        if (streams_on) {
            const char *name = nullptr;
            mode->GetName(&name);
            logger_printf(LOGGER_INFO, "%s: StartStreams(%s) OK", fn, name ? name : "");
            free(const_cast<char *>(name));
            // Must be cleared before the thread starts, or a value left from the last restart
            // would end it at once. The status pointer is set before the start for the same
            // reason: the thread reads it.
            __atomic_store_n(&inst->restart_mode, nullptr, __ATOMIC_RELEASE);
            inst->decklink_status = status;
            pthread_t status_thread;
            pthread_create(&status_thread, nullptr, status_reference_proc, inst);
            bool warmup = true, even_seen = true, first = true, dropped_logged = false;
            int64_t cnt = 0, last = 0;
            for (;;) {
                if (stopping(inst))
                    break;
                // The mode is only looked at here; its reference stays in new_mode until the
                // exchange after the streams have stopped. While it is pending, the callback
                // discards further changes.
                if (IDeckLinkDisplayMode *nm = __atomic_load_n(&cb->new_mode, __ATOMIC_ACQUIRE)) {
                    logger_printf(LOGGER_INFO, "%s: new mode flag detected", fn);
                    // Tells the status thread to leave, since the join after this loop would
                    // otherwise wait for a stop.
                    __atomic_store_n(&inst->restart_mode, static_cast<void *>(nm), __ATOMIC_RELEASE);
                    break;
                }
                if (!first) {
                    int64_t o = vorlix_matrix_overrun_frame(seg, last);
                    if (o > 0)
                        logger_printf(LOGGER_ERROR, "%s:%d: overrun %ld ns", fn, __LINE__, long(o));
                    if (debug)
                        logger_printf(LOGGER_ERROR, "%s:%d: ovr=%ld", fn, __LINE__, long(o));
                }
                first = false;
                bool gone = false;
                for (;;) {
                    if (vorlix_matrix_wait_field_lock(seg, 0, &cnt, &last) != 0) {
                        gone = true; // the matrix server has ended
                        break;
                    }
                    vorlix_matrix_unlock(seg);
                    if (debug)
                        logger_printf(LOGGER_ERROR, "%s:%d: cnt=%ld, last=%ld", fn, __LINE__, long(cnt), long(last));
                    // On an interlaced matrix the work is done once per pair of fields, on even
                    // counts. In the run 10, 11, 12 the odd tick is skipped; in 10, 11, 13 the
                    // second odd tick in a row shows that 12 was missed, so 13 is used in its
                    // place and no frame step is lost.
                    if (!interlaced || cnt % 2 == 0) {
                        even_seen = true;
                        break;
                    }
                    if (even_seen) {
                        even_seen = false;
                        continue;
                    }
                    logger_printf(LOGGER_ERROR, "%s: field0 lost, cnt=%ld, last=%ld", fn, long(cnt), long(last));
                    break;
                }
                if (gone) {
                    logger_printf(LOGGER_ERROR, "%s: matrix wait failed, stopping", fn);
                    // Raising the shared stop count also ends the status thread and prevents a
                    // restart, even when a new mode is pending.
                    __atomic_add_fetch(inst->base.opts.stop, 1, __ATOMIC_ACQ_REL);
                    break;
                }
                if (decklink_input_frame *f = input_frames[1]) {
                    // The picture must be finished on the GPU before it is published, or the
                    // matrix could show a half-drawn frame.
                    cudaStreamSynchronize(convert_stream);
                    if (f->frame_idx >= 0) {
                        f->setup_audio();
                        f->setup_meta();
                        vorlix_matrix_set_input(seg, inst->input, f->frame_idx);
                        if (debug)
                            logger_printf(LOGGER_ERROR, "%s:%d: input_frames[1]->frame_idx=%d", fn, __LINE__,
                                          f->frame_idx);
                    }
                    // Deleting the frame returns its surfaces and gives up its count on the pool
                    // frame, which is why this follows the publishing.
                    delete f;
                    input_frames[1] = nullptr;
                }
                if (decklink_input_frame *f = input_frames[0]) {
                    input_frames[0] = nullptr;
                    // The conversion runs on the other stream, so the copy must be complete before
                    // it may read the surface.
                    cudaStreamSynchronize(upload_stream);
                    int idx = vorlix_matrix_frame_pool(seg);
                    if (debug)
                        logger_printf(LOGGER_ERROR, "%s:%d: frame_idx=%d", fn, __LINE__, idx);
                    if (idx < 0) {
                        logger_printf(LOGGER_ERROR, "%s: vorlix_matrix_frame_pool failed, frame_idx=%d", fn, idx);
                        // No pool index was stored in the frame, so this delete returns just the
                        // surface and the card's objects.
                        delete f;
                    } else if (!f->convert(idx, convert_stream, scalers)) {
                        // Logged once in a pass, since a picture that is too large would otherwise
                        // repeat the message on every matrix frame.
                        if (!dropped_logged)
                            logger_printf(LOGGER_ERROR,
                                          "%s: %ldx%ld picture (%ld bytes a line) does not fit a %zu-byte "
                                          "surface, frames dropped",
                                          fn, f->video_frame->GetWidth(), f->video_frame->GetHeight(),
                                          f->video_frame->GetRowBytes(), surface_size());
                        dropped_logged = true;
                        delete f;
                    } else {
                        input_frames[1] = f;
                        // Frames that piled up during the first conversion of a pass are thrown
                        // away, so capture does not run on with that delay. If the queue is
                        // emptied, the pop below gives null and the next push starts a fresh
                        // prefill.
                        if (warmup) {
                            logger_printf(LOGGER_ERROR, "%s:%d: convert() warmup", fn, __LINE__);
                            logger_printf(LOGGER_ERROR, "%s: cb->queue_clear()...", fn);
                            cb->queue_clear();
                            logger_printf(LOGGER_ERROR, "%s: done", fn);
                            warmup = false;
                        }
                    }
                }
                // Null is normal while the queue prefills or has run dry; slot 0 then stays empty,
                // and two steps later nothing new is published.
                if (decklink_input_frame *f = cb->queue_pop()) {
                    input_frames[0] = f;
                    f->upload(upload_stream);
                } else if (debug) {
                    logger_printf(LOGGER_ERROR, "%s: queue_pop returns NULL", fn);
                }
            }
            // The thread must be gone before the pass ends, because the next pass resets
            // restart_mode and starts another one.
            pthread_join(status_thread, nullptr);
            logger_printf(LOGGER_INFO, "%s: endin streams...", fn);
            in->StopStreams();
        }
        if (audio_on)
            in->DisableAudioInput();
        // Everything queued goes, also what waited while prefilling. At the
        // end the frames in flight go too, so every card frame and buffer is
        // back before video input is disabled; across a restart they are
        // published in the next pass.
        cb->queue_clear_all();
        // The exchange takes over the callback's reference and empties the slot, so a later format
        // change can be recorded again.
        IDeckLinkDisplayMode *nm = __atomic_exchange_n(&cb->new_mode, nullptr, __ATOMIC_ACQ_REL);
        const bool restart = nm && !stopping(inst);
        if (!restart) {
            // Both streams must be idle before the deletes, which hand back surfaces and host
            // buffers that queued copies or conversions may still use.
            cudaStreamSynchronize(upload_stream);
            cudaStreamSynchronize(convert_stream);
            for (decklink_input_frame *&f : input_frames) {
                delete f;
                f = nullptr;
            }
        }
        if (video_on)
            in->DisableVideoInput();
        if (!restart) {
            // A change that arrived together with a stop is not used, but its reference is now
            // held here.
            if (nm)
                nm->Release();
            break;
        }
        logger_printf(LOGGER_INFO, "%s: will restart capturing...", fn);
        // The old mode's reference is dropped and that of the new one is taken over without an
        // AddRef, so mode owns one reference in every pass.
        mode->Release();
        mode = nm;
        // Disabling video input may drop the card's hold on the callback:
        // register it again, or the new mode would deliver to nobody.
        in->SetCallback(cb);
    }

    // Teardown.
    in->SetCallback(nullptr);
    // A failed start of video input leaves the loop without the cleanup at the end of a pass, so
    // frames carried over from the last pass may still be in flight. After a normal end both slots
    // are null and the deletes do nothing.
    cudaStreamSynchronize(upload_stream);
    cudaStreamSynchronize(convert_stream);
    delete input_frames[0];
    delete input_frames[1];
    // Comes after the deletes above, because only surfaces that are back in the pool are freed.
    // Frames still queued in the callback hold none, since a surface is taken in upload.
    surfaces_release();
    cudaStreamDestroy(upload_stream);
    cudaStreamDestroy(convert_stream);
    // The callback goes first: its frames return their buffers to a live provider.
    delete cb;
    // Drops the reference held since creation.
    provider->Release();
    // The contexts are created only when a picture had to be rescaled, so either may be null. The
    // convert stream was synchronized above, so no scaling is still running on them.
    for (cuda_pix_scale_ctx *&s : scalers)
        if (s)
            cuda_pix_scale_ctx_destroy(&s);
    release(mode);
    release(status);
    release(attributes);
    release(in);
    release(dev);
    logger_printf(LOGGER_INFO, "%s: exiting", fn);
    return result;
}
