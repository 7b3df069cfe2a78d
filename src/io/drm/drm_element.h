// VorlixIODRMOutput: matrix pictures on up to four local displays. Once per
// matrix frame every running CRTC slot gets its pin's picture, scaled to the
// slot's mode when the sizes differ, converted to 8-bit XRGB and copied into
// a free dumb buffer, which becomes the slot's head buffer; the driver flips
// to the head buffer at the display's own refresh.
#pragma once

#include <pthread.h>

#include <cuda_runtime.h>

#include "common/element/element.h"
#include "io/drm/drm_output.h"
#include "io/drm/drm_render.h"

#define DRM_PROGRAM "VorlixIODRMOutput"
#define DRM_DEFAULT_PORT 39301

struct instance {
    element_base base;
    drm_output drm;
    int32_t state; // the "state" file; never changed here
    drm_connections connections;
    drm_slot_work work[DRM_OUTPUT_CRTCS];
    cudaStream_t stream;
    int32_t black_idx;
    pthread_t output_thread, flipper_thread;
    bool threads;
};

extern const element_desc drm_element;
