// What the card calls back in the playout program: frame completion with the
// steering of the matrix clock, the audio pull, status notifications; and
// the VANC packets attached to outgoing frames.
#include <cstdlib>
#include <cstring>

#include "common/runtime/logger.h"
#include "io/decklink/output/output.h"
#include "matrix/client/vorlix_matrix.h"

// The sums are signed 64-bit so that a preroll below 3 goes negative instead of wrapping. With
// preroll 8 and low_preroll 2 the level is max(5, 4) = 5; with preroll 4 and low_preroll 3 the
// second term wins and gives 5.
int64_t output_start_level(uint32_t preroll, uint32_t low_preroll) {
    int64_t a = int64_t(preroll) - INTERNAL_PREROLL;
    int64_t b = int64_t(low_preroll) + 2;
    return a > b ? a : b;
}

// Integer division rounds the extra half down: preroll 8 gives 12, preroll 5 gives 7.
uint32_t output_lim(uint32_t preroll) {
    return preroll + preroll / 2;
}

int64_t output_drift_update(output_drift *d, int32_t master_drift, uint32_t preroll, uint32_t vbf,
                            int64_t seg_drift, double *s_out) {
    // A zero count marks a new run. The window is filled with the present level and the ring with
    // the segment's drift, so the first results move away from the current clock setting gradually
    // instead of jumping from zero.
    if (d->vbf_count == 0) {
        d->out_of_range = 0;
        for (int k = 0; k < 25; k++)
            d->vbf_window[k] = vbf;
        for (double &r : d->drift_ring)
            r = double(seg_drift);
    }
    // Slot 25 is only a landing place: the new level is written there and the shift moves it to
    // slot 24, pushing the oldest level out of slot 0.
    d->vbf_window[25] = vbf;
    memmove(&d->vbf_window[0], &d->vbf_window[1], 25 * sizeof d->vbf_window[0]);
    d->vbf_count++;

    double s = 0;
    for (int k = 0; k < 25; k++)
        s += double(k + 1) * d->vbf_window[k];
    // The weights 1 to 25 add up to 325, so this is a weighted mean in which the newest level
    // counts most. A window full of 10 gives 10.0; one new 11 at its end gives 10 + 25/325, about
    // 10.08.
    s /= 325.0;
    if (s_out)
        *s_out = s;

    // The correction is master_drift for each frame of distance from preroll, cut to a whole
    // number. It is positive when the card holds too many frames and negative when it holds too
    // few, if master_drift is positive.
    d->drift_ring[d->vbf_count % 5] = double(int64_t(double(master_drift) * (s - double(preroll))));
    int64_t sum = 0;
    for (int k = 0; k < 5; k++)
        sum = int64_t(double(sum) + double(5 - k) * d->drift_ring[k]);
    // The ring weights 5+4+3+2+1 make 15. On the first update the count is 1, so slot 1 is
    // replaced: with a segment drift of 150 and a level exactly at preroll, the sum is 11 * 150 =
    // 1650 and the result 110.
    return int64_t(double(sum) / 15.0);
}

// out_of_range works as a latch, so an excursion is reported once when it begins and once when it
// ends, not at each frame. With preroll 8, levels 7 to 9 are in range.
int output_drift_range(output_drift *d, uint32_t preroll, uint32_t vbf) {
    bool in_range = preroll - 1 <= vbf && vbf <= preroll + 1;
    if (d->out_of_range == 0 && !in_range) {
        d->out_of_range = 1;
        return 1;
    }
    if (d->out_of_range == 1 && in_range) {
        d->out_of_range = 0;
        return -1;
    }
    return 0;
}

// --- decklink_output_callback ----------------------------------------------------------------

decklink_output_callback::decklink_output_callback(instance *i, IDeckLinkOutput *o,
                                                   IDeckLinkStatus *s)
    : inst(i), output(o), status(s), drift{}, playing(0) {
    // The sample array is left unset because nothing beyond len is read. The zeroed drift makes
    // the first update seed its window.
    pthread_mutex_init(&mutex, nullptr);
    audio_queue.head = audio_queue.len = 0;
    audio_queue.generation = 0;
    audio_queue.dropping = 0;
}

decklink_output_callback::~decklink_output_callback() {
    pthread_mutex_destroy(&mutex);
}

HRESULT decklink_output_callback::QueryInterface(REFIID, void **) {
    return E_NOINTERFACE;
}
// References are not counted: output_dev_loop owns the object and deletes it after the card's
// callbacks and the subscription have been removed.
ULONG decklink_output_callback::AddRef() {
    return 1;
}
ULONG decklink_output_callback::Release() {
    return 1;
}

// Steers the clock from frames that completed on time; late, dropped and flushed ones are only
// logged and do not enter the window. The drift state is touched by this callback alone, so it
// needs no lock, while the loop signals start and stop through the atomic playing flag.
HRESULT decklink_output_callback::ScheduledFrameCompleted(IDeckLinkVideoFrame *frame,
                                                          BMDOutputFrameCompletionResult result) {
    static const char *const fn = "ScheduledFrameCompleted";
    if (result != bmdOutputFrameCompleted) {
        const char *name = result == bmdOutputFrameDisplayedLate ? "DisplayedLate"
                           : result == bmdOutputFrameDropped     ? "Dropped"
                           : result == bmdOutputFrameFlushed     ? "Flushed"
                                                                 : "Unknown";
        logger_printf(LOGGER_ERROR, "%s: [%s] _frame=%p", fn, name, static_cast<void *>(frame));
    } else if (inst->master_drift != 0) {
        if (!__atomic_load_n(&playing, __ATOMIC_ACQUIRE)) {
            // Clearing the count while playback is stopped makes the next run seed its window
            // afresh, so levels from before a restart have no influence.
            if (drift.vbf_count != 0) {
                drift.vbf_count = 0;
                drift.out_of_range = 0;
            }
        } else {
            uint32_t vbf = 0, abf = 0;
            output->GetBufferedVideoFrameCount(&vbf);
            output->GetBufferedAudioSampleFrameCount(&abf);
            matrix_segment *seg = inst->base.segment;
            int64_t cur = __atomic_load_n(&seg->drift, __ATOMIC_ACQUIRE);
            double s = 0;
            int64_t nd = output_drift_update(&drift, inst->master_drift, inst->preroll, vbf, cur, &s);
            int64_t old = 0;
            // The new drift is stored only when the segment lock is obtained. Otherwise the
            // segment keeps its value, old stays 0 in the log line, and the next completed frame
            // tries again.
            if (vorlix_matrix_lock(seg) == 0) {
                old = seg->drift;
                seg->drift = nd;
                vorlix_matrix_unlock(seg);
            }
            int r = output_drift_range(&drift, inst->preroll, vbf);
            if (r > 0)
                logger_printf(LOGGER_ERROR, "%s: VBF OUT OF RANGE [%ld -> %ld], vbf=%d, abf=%d, s=%.2f",
                              fn, long(old), long(nd), int(vbf), int(abf), s);
            else if (r < 0)
                logger_printf(LOGGER_ERROR,
                              "%s: VBF RETURNS TO RANGE [%ld -> %ld], vbf=%d, abf=%d, s=%.2f", fn,
                              long(old), long(nd), int(vbf), int(abf), s);
        }
    }
    // One reference is given back per completion, whatever the result, so flushed and dropped
    // frames are released too.
    if (frame)
        frame->Release();
    return S_OK;
}

HRESULT decklink_output_callback::ScheduledPlaybackHasStopped() {
    return S_OK;
}

// Offers the whole queue to the card and removes what it accepted. The card call runs without the
// mutex so that audio_queue_push is not held up; unless a reset comes between, a push writes only
// behind the len frames being read.
HRESULT decklink_output_callback::RenderAudioSamples(bool) {
    pthread_mutex_lock(&mutex);
    int64_t len = audio_queue.len, head = audio_queue.head;
    uint64_t generation = audio_queue.generation;
    pthread_mutex_unlock(&mutex);
    if (len <= 0)
        return S_OK;

    uint32_t accepted = 0;
    // With a time scale of 48000, head is passed as a plain sample count. A failed call leaves the
    // queue untouched, and the next pull offers the same samples again.
    if (output->ScheduleAudioSamples(audio_queue.data, uint32_t(len), head, 48000, &accepted) !=
        S_OK) {
        logger_printf(LOGGER_ERROR, "%s: ScheduleAudioSamples failed", "RenderAudioSamples");
        return S_OK;
    }
    pthread_mutex_lock(&mutex);
    // A reset since the read above emptied the queue: these samples were of
    // the old stream, and the queue now holds only the new one.
    if (generation == audio_queue.generation) {
        int64_t a = accepted;
        if (a > audio_queue.len)
            a = audio_queue.len;
        // The card may take only part. With head 96000, len 4800 and 1920 accepted, 2880 frames
        // move to the front and head becomes 97920, so the remaining samples keep their stream
        // time. The factor 8 is the number of interleaved channels.
        audio_queue.len -= a;
        if (audio_queue.len > 0)
            memmove(audio_queue.data, audio_queue.data + a * 8,
                    size_t(audio_queue.len) * 8 * sizeof(int16_t));
        audio_queue.head += a;
    }
    pthread_mutex_unlock(&mutex);
    return S_OK;
}

// Called by the loop at each start, before the audio preroll begins. The sample data can stay,
// since len 0 makes it unreachable.
void decklink_output_callback::audio_queue_reset() {
    pthread_mutex_lock(&mutex);
    audio_queue.head = 0;
    audio_queue.len = 0;
    audio_queue.generation++;
    pthread_mutex_unlock(&mutex);
}

// Appends adur sample frames of eight channels. A time gap is only logged and the samples are
// still appended: with head 1000 and len 1920, an apts other than 2920 is reported. A head of 0 is
// exempt from that check.
void decklink_output_callback::audio_queue_push(int64_t apts, const int16_t *samples,
                                                int64_t adur) {
    pthread_mutex_lock(&mutex);
    output_audio_queue &q = audio_queue;
    // An empty queue starts at the new samples' time, so audio lost to a full
    // queue does not shift everything after it.
    if (q.len == 0)
        q.head = apts;
    else if (q.head != 0 && apts != q.head + q.len)
        logger_printf(LOGGER_ERROR,
                      "%s: queue discontinues: apts=%ld, audio_queue.head=%ld, audio_queue.len=%ld",
                      "audio_queue_push", long(apts), long(q.head), long(q.len));
    // A block is taken whole or not at all. The limit of 540,000 frames is 11.25 seconds at 48
    // kHz, and dropping stays set until a block fits, which keeps the log to one line per episode.
    if (adur < 0 || q.len + adur > OUTPUT_AUDIO_QUEUE_FRAMES) {
        if (!q.dropping)
            logger_printf(LOGGER_ERROR,
                          "%s: queue full (len=%ld, adur=%ld), audio dropped until the card "
                          "takes samples again",
                          "audio_queue_push", long(q.len), long(adur));
        q.dropping = 1;
    } else {
        q.dropping = 0;
        memcpy(q.data + q.len * 8, samples, size_t(adur) * 8 * sizeof(int16_t));
        q.len += adur;
    }
    pthread_mutex_unlock(&mutex);
}

// The notification only tells which item changed, so the value is read back from status. Without a
// status interface there is nothing to read and the call returns at once.
HRESULT decklink_output_callback::Notify(BMDNotifications topic, uint64_t item, uint64_t) {
    static const char *const fn = "Notify";
    if (topic != bmdStatusChanged || !status)
        return S_OK;
    static const struct {
        uint32_t item;
        const char *line;
    } ints[] = {
        {bmdDeckLinkStatusPCIExpressLinkWidth, "%s: bmdDeckLinkStatusPCIExpressLinkWidth=%ld"},
        {bmdDeckLinkStatusPCIExpressLinkSpeed, "%s: bmdDeckLinkStatusPCIExpressLinkSpeed=%ld"},
        {bmdDeckLinkStatusDeviceTemperature, "%s: bmdDeckLinkStatusDeviceTemperature=%ld"},
        {bmdDeckLinkStatusReferenceSignalFlags, "%s: bmdDeckLinkStatusReferenceSignalFlags=%ld"},
    };
    int64_t v = 0;
    // These items share one path because each is an integer, and each format takes the function
    // name and a long.
    for (const auto &e : ints)
        if (uint32_t(item) == e.item) {
            if (status->GetInt(e.item, &v) == S_OK)
                logger_printf(LOGGER_ERROR, e.line, fn, long(v));
            return S_OK;
        }
    if (uint32_t(item) == bmdDeckLinkStatusReferenceSignalLocked) {
        bool f = false;
        if (status->GetFlag(bmdDeckLinkStatusReferenceSignalLocked, &f) == S_OK)
            logger_printf(LOGGER_ERROR, "%s: bmdDeckLinkStatusReferenceSignalLocked=%d", fn, int(f));
    } else if (uint32_t(item) == bmdDeckLinkStatusReferenceSignalMode) {
        if (status->GetInt(bmdDeckLinkStatusReferenceSignalMode, &v) == S_OK) {
            const char *name = v == bmdModePAL         ? "PAL"
                               : v == bmdModePALp      ? "PALp"
                               : v == bmdModeHD1080i50 ? "HD1080i50"
                               : v == bmdModeHD1080p25 ? "HD1080p25"
                                                       : "Other";
            logger_printf(LOGGER_ERROR, "%s: bmdDeckLinkStatusReferenceSignalMode=%ld (%s)", fn,
                          long(v), name);
        }
    }
    return S_OK;
}

// --- output_dev_vanc ---------------------------------------------------------------------------

output_dev_vanc::output_dev_vanc(instance *inst, const void *record) : inst_(inst) {
    // Copies a full 4096 bytes whatever the payload size, so the caller must pass a whole slot.
    // The copy lets the packet outlive the slot.
    memcpy(record_, record, sizeof record_);
}

// The size is stored low byte first: bytes 0x10 and 0x02 give 0x0210, or 528.
uint32_t output_dev_vanc::record_size(const void *record) {
    const uint8_t *r = static_cast<const uint8_t *>(record);
    return uint32_t(r[4]) | (uint32_t(r[5]) << 8);
}

HRESULT output_dev_vanc::QueryInterface(REFIID, void **) {
    return E_NOINTERFACE;
}

// The count starts at 0, not 1, so the first AddRef makes its caller the owner. The Release that
// returns the count to 0 deletes the packet, which therefore has to be allocated with new.
ULONG output_dev_vanc::AddRef() {
    return ULONG(__atomic_add_fetch(&refs_, 1, __ATOMIC_ACQ_REL));
}

ULONG output_dev_vanc::Release() {
    int32_t n = __atomic_sub_fetch(&refs_, 1, __ATOMIC_ACQ_REL);
    if (n == 0)
        delete this;
    return ULONG(n);
}

HRESULT output_dev_vanc::GetBytes(BMDAncillaryPacketFormat format, const void **data,
                                  uint32_t *size) {
    if (format != bmdAncillaryPacketFormatUInt8)
        return E_NOTIMPL;
    if (size) {
        *size = record_size(record_);
        if (inst_->base.opts.debug)
            logger_printf(LOGGER_TRACE, "%s:%d: *size=%d, s=%d", "GetBytes", __LINE__, int(*size),
                          int(*size));
    }
    // The payload follows a six-byte header holding DID, SDID and, in bytes 4 and 5, the size. The
    // pointer leads into this object and is valid only while the packet lives.
    if (data)
        *data = record_ + 6;
    return S_OK;
}

uint8_t output_dev_vanc::GetDID() {
    return record_[0];
}

uint8_t output_dev_vanc::GetSDID() {
    return record_[1];
}

uint32_t output_dev_vanc::GetLineNumber() {
    const char *line = getenv("VANC_0x43_0x02_LINE");
    if (line && record_[0] == 0x43 && record_[1] == 0x02)
        return uint32_t(strtol(line, nullptr, 10));
    return 0;
}

uint8_t output_dev_vanc::GetDataStreamIndex() {
    return 0;
}

uint32_t output_dev_vanc::GetDataSpace() {
    return 0;
}
