// Audio configurations: kept as asked, answered as the host's fixed 48 kHz,
// 1,920-frame stream.
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "pepper/ppb_audio_config.h"

namespace {

struct audio_config {
    PP_Instance instance;
    PP_Resource id;
    uint32_t sample_rate;
    uint32_t sample_frame_count;
};

// Declared ahead of its definition because its address is the key under which CreateStereo16Bit
// creates the resource and looks it up again.
extern const struct PPB_AudioConfig_1_1 audio_config_if;

// The record owns no memory or references of its own, so there is nothing to free here.
void ppb_audio_config_destructor(void *priv) { FLASH_LOG(30, "{%d}", static_cast<audio_config *>(priv)->id); }

PP_Resource CreateStereo16Bit(PP_Instance instance, PP_AudioSampleRate sample_rate, uint32_t sample_frame_count) {
    const PP_Resource id = res_create(sizeof(audio_config), &audio_config_if, ppb_audio_config_destructor);
    // A failed res_create shows up here as a null record, and the caller then gets resource 0.
    auto *ctx = static_cast<audio_config *>(res_private_of(id, &audio_config_if));
    if (!ctx)
        return 0;
    ctx->instance = instance;
    ctx->id = id;
    ctx->sample_rate = sample_rate;
    ctx->sample_frame_count = sample_frame_count;
    FLASH_LOG(20, "sample_rate=%d, sample_frame_count=%d", static_cast<int>(sample_rate),
              static_cast<int>(sample_frame_count));
    return id;
}

uint32_t RecommendSampleFrameCount(PP_Instance, PP_AudioSampleRate, uint32_t) {
    FLASH_LOG(30, "TODO");
    // 1,920 frames at 48,000 per second last 40 ms, so 25 such blocks make one second. The
    // arguments do not influence the answer.
    return 1920;
}

PP_Bool IsAudioConfig(PP_Resource) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_TRUE;
}

PP_AudioSampleRate GetSampleRate(PP_Resource) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_AUDIOSAMPLERATE_48000;
}

uint32_t GetSampleFrameCount(PP_Resource) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 1920;
}

PP_AudioSampleRate RecommendSampleRate(PP_Instance) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_AUDIOSAMPLERATE_48000;
}

// Filled by position: the order must match the members of PPB_AudioConfig_1_1, because the plug-in
// calls through these slots.
const struct PPB_AudioConfig_1_1 audio_config_if = {
    CreateStereo16Bit, RecommendSampleFrameCount, IsAudioConfig, GetSampleRate, GetSampleFrameCount, RecommendSampleRate,
};

} // namespace

const void *ppb_audioconfig_1_1_interface(void) { return &audio_config_if; }
