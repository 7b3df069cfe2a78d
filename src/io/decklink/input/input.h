// VorlixIODecklinkInput: captures one DeckLink input onto a matrix input with
// its audio, timecode, VANC packets and arrival times, and can steer the
// matrix clock to the card's frame clock.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>

#include <cuda_runtime.h>

#include "DeckLinkAPI.h"
#include "common/picture/cuda_pix_scale.h"
#include "io/decklink/decklink_shell.h"

#define INPUT_SURFACES 6
#define INPUT_SURFACE_SIZE 8912896
#define INPUT_VANC_RECORDS 1024
#define INPUT_VANC_RECORD 4096
#define INPUT_VANC_PAYLOAD_MAX 4090

// The GPU surface pool: last in, first out.
void surfaces_init(size_t size);
void *surface_get(void);
void surface_return(void *p);
void surfaces_release(void);
size_t surface_size(void);

struct decklink_input_frame {
    decklink_input_frame(instance *inst, IDeckLinkVideoInputFrame *video, IDeckLinkAudioInputPacket *audio);
    ~decklink_input_frame();
    void upload(cudaStream_t stream);
    // false when the picture could not be converted (it did not fit a surface).
    bool convert(int32_t frame_idx, cudaStream_t stream, cuda_pix_scale_ctx *scalers[2]);
    void setup_audio();
    void setup_meta();

    void *surface = nullptr;
    void *rescale_surface = nullptr;
    instance *inst;
    IDeckLinkVideoInputFrame *video_frame;
    IDeckLinkVideoBuffer *video_buffer = nullptr;
    IDeckLinkAudioInputPacket *audio_packet;
    char *timecodeString = nullptr;
    int64_t arrived = 0;
    int64_t hw_ref_timestamp = 0;
    int32_t frame_idx = -22;
    int32_t vanc_packets_cnt = 0;
    bool too_large = false; // the picture does not fit a surface: not uploaded
    uint8_t (*vanc_packets)[INPUT_VANC_RECORD];
};

class decklink_input_callback : public IDeckLinkInputCallback {
  public:
    explicit decklink_input_callback(instance *inst);
    HRESULT QueryInterface(REFIID iid, void **ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT VideoInputFormatChanged(BMDVideoInputFormatChangedEvents events, IDeckLinkDisplayMode *mode,
                                    BMDDetectedVideoInputFormatFlags flags) override;
    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame *video, IDeckLinkAudioInputPacket *audio) override;
    virtual ~decklink_input_callback();

    uint32_t queue_push(decklink_input_frame *f);
    decklink_input_frame *queue_pop();
    // The warm-up clear: what queue_pop gives (nothing while prefilling).
    int queue_clear();
    // Every queued frame, also while prefilling (end of a pass, teardown).
    int queue_clear_all();

    IDeckLinkDisplayMode *new_mode = nullptr;
    int32_t refcount = 1;
    instance *inst;
    pthread_mutex_t mutex;
    std::deque<decklink_input_frame *> queue_data;
    uint32_t queue_limit;
    int32_t prefilling = 0;
    int64_t push_count = 0;
    int32_t signal_lost = 0;
    int64_t last_frame_time = 0;
    int64_t delta_sum = 0;
    int64_t delta_count = 0;
    double lpf = 0;
    int32_t drift_direction = 0;
};

int input_dev_loop(void *inst);
