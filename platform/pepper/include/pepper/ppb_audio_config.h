// Audio stream configurations (stereo, 16-bit samples).
#pragma once

#include "pepper/pp_types.h"

extern "C" {
// Apart from NONE, the enumerators equal the rate in hertz, so they can be used directly in
// arithmetic.
typedef enum {
    PP_AUDIOSAMPLERATE_NONE = 0,
    PP_AUDIOSAMPLERATE_44100 = 44100,
    PP_AUDIOSAMPLERATE_48000 = 48000,
} PP_AudioSampleRate;

#define PPB_AUDIO_CONFIG_INTERFACE_1_1 "PPB_AudioConfig;1.1"

struct PPB_AudioConfig_1_1 {
    // Counts frames, not samples or bytes: a stereo 16-bit frame takes 4 bytes, so 1024 frames
    // need 4096 bytes and last about 23 ms at 44100 Hz.
    PP_Resource (*CreateStereo16Bit)(PP_Instance instance, PP_AudioSampleRate sample_rate,
                                     uint32_t sample_frame_count);
    // The requested count is only a wish; the returned one is meant for CreateStereo16Bit.
    uint32_t (*RecommendSampleFrameCount)(PP_Instance instance, PP_AudioSampleRate sample_rate,
                                          uint32_t requested_sample_frame_count);
    PP_Bool (*IsAudioConfig)(PP_Resource resource);
    PP_AudioSampleRate (*GetSampleRate)(PP_Resource config);
    uint32_t (*GetSampleFrameCount)(PP_Resource config);
    PP_AudioSampleRate (*RecommendSampleRate)(PP_Instance instance);
};
}

static_assert(sizeof(PP_AudioSampleRate) == 4);
static_assert(sizeof(struct PPB_AudioConfig_1_1) == 6 * sizeof(void *));
