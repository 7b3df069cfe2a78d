// The capture program's card callback: a queue of captured frames that
// prefills to its limit and trims at three times it, signal loss and return,
// format changes for the engine, and the steering of the matrix clock to the
// card's frame period.
#include <cstdio>

#include "common/runtime/logger.h"
#include "io/decklink/input/input.h"
#include "matrix/client/vorlix_matrix.h"

// Frames come in through VideoInputFrameArrived and queue_push and leave through queue_pop on the
// engine's side, with the mutex guarding the queue between them. queue_pop holds frames back until
// the queue has filled to queue_limit, and prefilling starts again once a push finds the queue
// empty. A format change travels separately, as one referenced mode in new_mode that the engine
// takes by atomic exchange. The queue size seen at arrival also sets the direction of the clock
// correction.
decklink_input_callback::decklink_input_callback(instance *i)
    : inst(i), queue_limit(i->preroll ? i->preroll : 3) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive because queue_clear holds the mutex while it calls queue_pop, which locks it
    // again; a plain mutex would deadlock there.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    if (pthread_mutex_init(&mutex, &a) != 0)
        logger_printf(LOGGER_INFO, "%s: pthread_mutex_init failed", "decklink_input_callback");
    pthread_mutexattr_destroy(&a);
}

decklink_input_callback::~decklink_input_callback() {
    queue_clear_all();
    // A mode still pending here was not taken over by the engine, so the reference added in
    // VideoInputFormatChanged is given back.
    if (IDeckLinkDisplayMode *m = __atomic_exchange_n(&new_mode, nullptr, __ATOMIC_ACQ_REL))
        m->Release();
    pthread_mutex_destroy(&mutex);
}

HRESULT decklink_input_callback::QueryInterface(REFIID, void **) {
    return E_NOINTERFACE;
}

ULONG decklink_input_callback::AddRef() {
    return ULONG(__atomic_add_fetch(&refcount, 1, __ATOMIC_ACQ_REL));
}

ULONG decklink_input_callback::Release() {
    int32_t n = __atomic_sub_fetch(&refcount, 1, __ATOMIC_ACQ_REL);
    if (n == 0)
        delete this;
    return ULONG(n);
}

uint32_t decklink_input_callback::queue_push(decklink_input_frame *f) {
    static const char *const fn = "queue_push";
    if (pthread_mutex_lock(&mutex) != 0)
        logger_printf(LOGGER_INFO, "%s: pthread_mutex_lock failed", fn);
    // An empty queue means the reader has caught up, so popping is suspended until a reserve is
    // built again. With a limit of 3, the first two pushes stay hidden and the third makes all
    // three available.
    if (queue_data.empty() && !prefilling) {
        logger_printf(LOGGER_ERROR, "%s: queue prefilling started...", fn);
        prefilling = 1;
        push_count = 0;
    }
    queue_data.push_back(f);
    uint32_t n = uint32_t(queue_data.size());
    if (n >= queue_limit && prefilling) {
        logger_printf(LOGGER_ERROR, "%s: queue prefilling finished...", fn);
        prefilling = 0;
        push_count = 1;
    } else if (++push_count % 250 == 0) {
        logger_printf(LOGGER_ERROR, "%s: queue_data.size()=%lu", fn, static_cast<unsigned long>(n));
    }
    // The trim drops the oldest frames to cut latency: with a limit of 3, the push that makes nine
    // deletes six and keeps the newest three. n was taken before the trim, so the caller gets 9.
    if (queue_data.size() >= 3 * size_t(queue_limit)) {
        logger_printf(LOGGER_ERROR, "%s: queue_data.size() >= %d", fn, int(queue_limit));
        while (queue_data.size() > queue_limit) {
            delete queue_data.front();
            queue_data.pop_front();
        }
    }
    pthread_mutex_unlock(&mutex);
    return n;
}

decklink_input_frame *decklink_input_callback::queue_pop() {
    if (pthread_mutex_lock(&mutex) != 0)
        logger_printf(LOGGER_INFO, "%s: pthread_mutex_lock failed", "queue_pop");
    decklink_input_frame *f = nullptr;
    if (!prefilling && !queue_data.empty()) {
        f = queue_data.front();
        queue_data.pop_front();
    }
    pthread_mutex_unlock(&mutex);
    return f;
}

int decklink_input_callback::queue_clear() {
    if (pthread_mutex_lock(&mutex) != 0)
        logger_printf(LOGGER_INFO, "%s: pthread_mutex_lock failed", "queue_clear");
    // Stops at the first null, so while prefilling it removes nothing and the frames collected so
    // far stay queued.
    while (decklink_input_frame *f = queue_pop())
        delete f;
    pthread_mutex_unlock(&mutex);
    return 0;
}

int decklink_input_callback::queue_clear_all() {
    pthread_mutex_lock(&mutex);
    for (decklink_input_frame *f : queue_data)
        delete f;
    queue_data.clear();
    prefilling = 0;
    pthread_mutex_unlock(&mutex);
    return 0;
}

HRESULT decklink_input_callback::VideoInputFormatChanged(BMDVideoInputFormatChangedEvents events,
                                                         IDeckLinkDisplayMode *mode,
                                                         BMDDetectedVideoInputFormatFlags) {
    static const char *const fn = "VideoInputFormatChanged";
    logger_printf(LOGGER_INFO, "%s:", fn);
    if (events & bmdVideoInputDisplayModeChanged) {
        logger_printf(LOGGER_INFO, "%s: DisplayModeChanged", fn);
        IDeckLinkDisplayMode *none = nullptr;
        if (mode) {
            // The reference is taken before the pointer is published, since the engine may pick
            // the mode up at once and releases it when done.
            mode->AddRef();
            if (__atomic_compare_exchange_n(&new_mode, &none, mode, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                logger_printf(LOGGER_INFO, "%s: DisplayModeChanged flaged", fn);
            else
                mode->Release(); // one change is pending already
        }
    }
    if (events & bmdVideoInputFieldDominanceChanged)
        logger_printf(LOGGER_INFO, "%s: FieldDominanceChanged", fn);
    if (events & bmdVideoInputColorspaceChanged)
        logger_printf(LOGGER_INFO, "%s: ColorspaceChanged", fn);
    return S_OK;
}

HRESULT decklink_input_callback::VideoInputFrameArrived(IDeckLinkVideoInputFrame *video,
                                                        IDeckLinkAudioInputPacket *audio) {
    static const char *const fn = "VideoInputFrameArrived";
    // Frames without a source are not queued, so during a signal loss the engine can drain the
    // queue, and the first good frames then prefill it anew.
    if (!video || (video->GetFlags() & bmdFrameHasNoInputSource)) {
        if (!signal_lost) {
            signal_lost = 1;
            logger_printf(LOGGER_INFO, "%s: signal lost", fn);
        }
        return S_OK;
    }
    uint32_t queue_size = queue_push(new decklink_input_frame(inst, video, audio));
    if (signal_lost) {
        signal_lost = 0;
        logger_printf(LOGGER_INFO, "%s: signal found", fn);
    }
    BMDTimeValue t = 0, d = 0;
    if (video->GetHardwareReferenceTimestamp(1000000000, &t, &d) != S_OK)
        return S_OK;
    int64_t delta = t - last_frame_time;
    last_frame_time = t;
    int64_t err = delta - 40000000;
    // Only gaps within about 10% of 40 ms feed the filter, so an 80 ms gap after a lost frame
    // leaves it untouched. Prefilling is left out too, because the queue is short then by design.
    if (delta >= 36000001 && delta <= 43999999 && !prefilling) {
        // A low-pass with a weight of 1/1000: a steady error of 1000 ns moves lpf from 0 to 1 on
        // the first frame and nears 1000 only after thousands of frames.
        lpf = lpf + 0.001 * (double(err) - lpf);
        int32_t dir = queue_size < queue_limit ? -1 : queue_size > queue_limit ? 1 : 0;
        if (dir != drift_direction) {
            drift_direction = dir;
            logger_printf(LOGGER_INFO, "%s: drift_direction=%d, queue_limit=%d, queue_size=%d", fn, dir,
                          int(queue_limit), int(queue_size));
        }
        if (inst->master_drift != 0) {
            matrix_segment *seg = inst->base.segment;
            if (vorlix_matrix_lock(seg) == 0) {
                // The queue length bends the measured error by a fraction of itself: with lpf 200
                // and master_drift 10, a queue over its limit gives 180, one under it 220 and an
                // exact one 200. A master_drift of zero turns steering off, which also keeps this
                // division valid.
                seg->drift = int64_t(lpf - (lpf / double(inst->master_drift)) * double(drift_direction));
                vorlix_matrix_unlock(seg);
            }
        }
    }
    if (delta_count > 250) {
        logger_printf(LOGGER_INFO,
                      "%s: delta_frameTime: avg=%7ld ns, lpf=%7.2f ns, drift_direction=%d, master_drift=%ld", fn,
                      long(delta_sum / delta_count), lpf, drift_direction,
                      long(__atomic_load_n(&inst->base.segment->drift, __ATOMIC_ACQUIRE)));
        delta_sum = delta_count = 0;
    } else {
        delta_sum += err;
        delta_count++;
    }
    return S_OK;
}
