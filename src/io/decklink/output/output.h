// VorlixIODecklinkOutput: plays one matrix output on a DeckLink card's SDI
// output with audio, timecode and VANC, and can steer the matrix clock to the
// card's clock.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>
#include <deque>

#include <cuda_runtime.h>

#include "DeckLinkAPI.h"
#include "io/decklink/decklink_shell.h"

struct matrix_segment;

#define INTERNAL_PREROLL 3
#define OUTPUT_AUDIO_QUEUE_FRAMES 540000
#define OUTPUT_VANC_PAYLOAD_MAX 4090

enum { OP_START = 0, OP_PREROLL = 1, OP_PLAYING = 2 };

// Set by SIGUSR1 (toggled) and SIGUSR2.
extern int32_t verbose_logging;
extern int32_t dump_request;

// The playback start level: playback starts once this many frames are
// buffered. Never at or below the stop level (low_preroll), so a start is not
// followed by an immediate stop: max(preroll - 3, low_preroll + 2).
int64_t output_start_level(uint32_t preroll, uint32_t low_preroll);
// Frames are dropped while this many or more are buffered.
uint32_t output_lim(uint32_t preroll);

// The clock steering of the completion callback.
struct output_drift {
    int64_t vbf_count;
    int64_t out_of_range;
    uint32_t vbf_window[26];
    double drift_ring[5];
};
// One completed frame while playing: the new drift word from the buffer
// level vbf; seg_drift is the segment's drift, read when a window starts.
// *s receives the weighted level.
int64_t output_drift_update(output_drift *d, int32_t master_drift, uint32_t preroll, uint32_t vbf,
                            int64_t seg_drift, double *s);
// The range report after an update: 1 "VBF OUT OF RANGE" is due, -1 "VBF
// RETURNS TO RANGE" is due, 0 nothing (out_of_range is updated).
int output_drift_range(output_drift *d, uint32_t preroll, uint32_t vbf);

struct output_audio_queue {
    int64_t head; // 48 kHz stream time of the first queued sample frame
    int64_t len;  // sample frames queued
    // Bumped at every reset; a pull applies its accepted count only when it
    // is unchanged, so a restart during a pull cannot corrupt the queue.
    uint64_t generation;
    int64_t dropping; // 1 while appends are dropped for lack of room (logged once)
    int16_t data[OUTPUT_AUDIO_QUEUE_FRAMES * 8];
};

class decklink_output_callback : public IDeckLinkVideoOutputCallback,
                                 public IDeckLinkAudioOutputCallback,
                                 public IDeckLinkNotificationCallback {
  public:
    decklink_output_callback(instance *inst, IDeckLinkOutput *output, IDeckLinkStatus *status);

    HRESULT QueryInterface(REFIID iid, void **ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame *frame,
                                    BMDOutputFrameCompletionResult result) override;
    HRESULT ScheduledPlaybackHasStopped() override;
    virtual ~decklink_output_callback();
    HRESULT RenderAudioSamples(bool preroll) override;
    HRESULT Notify(BMDNotifications topic, uint64_t param1, uint64_t param2) override;

    // The loop's side of the audio queue.
    void audio_queue_reset();
    void audio_queue_push(int64_t apts, const int16_t *samples, int64_t adur);

    instance *inst;
    IDeckLinkOutput *output;
    IDeckLinkStatus *status;
    output_drift drift;
    pthread_mutex_t mutex;
    output_audio_queue audio_queue;
    int64_t playing;
};

class output_dev_vanc : public IDeckLinkAncillaryPacket {
  public:
    // record: one MATRIX_META_VANC slot's data (copied).
    output_dev_vanc(instance *inst, const void *record);

    HRESULT QueryInterface(REFIID iid, void **ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetBytes(BMDAncillaryPacketFormat format, const void **data, uint32_t *size) override;
    uint8_t GetDID() override;
    uint8_t GetSDID() override;
    uint32_t GetLineNumber() override;
    uint8_t GetDataStreamIndex() override;
    uint32_t GetDataSpace() override;
    virtual ~output_dev_vanc() = default;

    // Payload size of a slot's record (bytes 4-5).
    static uint32_t record_size(const void *record);

  private:
    instance *inst_;
    uint8_t record_[4096];
    int32_t refs_ = 0;
};

struct output_queue_entry {
    int32_t frame_idx;
    timeval arrived;
    int64_t cnt;
    int64_t last;
    int64_t overrun;
};

// The loop's context, shared with the matrix reader thread.
struct output_ctx {
    int32_t stop;
    pthread_t thread;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    instance *inst;
    std::deque<output_queue_entry> queue;
    cudaStream_t stream;
    int64_t m_duration;
    int64_t m_timescale;
    void *scratch;
    decklink_output_callback *audio_callback;
    int64_t apts_prev;
    int64_t adur_prev;
};

// The loop's per-run values that send_frame uses.
struct output_loop_state {
    int64_t i;
    int32_t last_index;
    BMDPixelFormat pixel_format;
    int32_t row_bytes;
    IDeckLinkOutput *output;
    IDeckLinkVideoBufferAllocator *allocator;
};

// Pixel format, row bytes and pinned-buffer size of a run.
struct output_format {
    BMDPixelFormat pixel_format;
    int32_t row_bytes;
    uint32_t buffer_size;
};
output_format output_choose_format(const matrix_segment *seg, int32_t keyer, bool keying);

// The sample count of a MATRIX_META_AUDIO_SAMPLES text, or -1 when absent or
// outside 1..2,160 (a larger count would read past the frame's audio block).
int32_t output_audio_samples(const char *text);

void send_frame(output_ctx *ctx, output_loop_state *st, const output_queue_entry &entry);

int output_dev_loop(void *inst);
// Refuses a preroll pair that could never start playing.
int output_check_options(instance *inst);
