// VorlixIONDIInput: one NDI stream into the matrix. A discovery thread keeps
// the table of sources seen; an operator picks one over XML-RPC (fixed port
// 39701); once per matrix frame the picked source is captured through an
// NDI frame synchroniser, converted into a pool frame with its 8-channel
// audio, and published on matrix input |--input| one pass later.
#pragma once

#include <cuda_runtime.h>

#include "common/element/element.h"
#include "ndi_lib.h"

#define NDI_INPUT_PROGRAM "VorlixIONDIInput"
#define NDI_INPUT_PORT 39701
#define NDI_SOURCES_MAX 128
#define NDI_TEXT_MAX 4096

struct ndi_source_entry {
    char p_url_address[NDI_TEXT_MAX];
    char p_ndi_name[NDI_TEXT_MAX];
};

struct ndi_input_instance {
    element_base base;
    char name[NDI_TEXT_MAX];
    int32_t input;
    int32_t output;
    // Under base.lock (recursive):
    int32_t source_idx;
    int32_t sources_cnt;
    int32_t amend;
    ndi_source_entry sources[NDI_SOURCES_MAX];
    // Written by the loop without the lock, read by GetState under it.
    NDIlib_video_frame_v2_t last_video_frame;
    NDIlib_audio_frame_v2_t last_audio_frame;
};

extern const element_desc ndi_input_element;
extern const ctl_method ndi_input_methods[];

int input_loop(ndi_input_instance *inst);
void *ndi_lookup_proc(void *inst);

// Whether a picture of this FourCC, size and line stride can be taken into a
// matrix of width x height whose staging buffer holds staging bytes; the
// text of the refusal otherwise.
const char *ndi_picture_refusal(uint32_t fourcc, int xres, int yres, int stride, int width,
                                int height, size_t staging);
