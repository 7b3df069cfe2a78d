// The seam between the clip decoder and the GPU's video decoder.
//
// On a GPU the device is FFmpeg's CUDA hardware device, the get-format
// callback answers the CUDA frame format and each decoded frame is an NV12
// (8-bit 4:2:0) or P010 (deeper 4:2:0) picture in device memory. The
// stand-in built here decodes in software and writes every 4:2:0 picture
// into device memory in the same layouts, so the player runs one path.
// Setting VORLIX_HWDEC_FAIL in the environment makes the device creation
// fail, as it does on a machine without a GPU.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/pixfmt.h>
}

// One decoded picture in device memory, reference counted.
struct hwdec_frame {
    int width, height;
    enum AVPixelFormat sw_format; // AV_PIX_FMT_NV12, AV_PIX_FMT_P010 or what was decoded
    void *planes[2];              // luma, interleaved chroma (null for other formats)
    int pitches[2];               // bytes per line
    int refs;                     // owned by hwdec_frame_ref / hwdec_frame_free
    void *priv;
};

// The hardware device: 0, or a negative AVERROR code.
int hwdec_device_create(AVBufferRef **device);
// Hands the device to a decoder context whose hardware configuration
// produces hw_format frames (before avcodec_open2): 0 or negative.
int hwdec_context_setup(AVCodecContext *ctx, AVBufferRef *device, enum AVPixelFormat hw_format);
// The get-format answer: hw_format when the decoder offers it (on the
// stand-in, the software format it decodes to), else AV_PIX_FMT_NONE.
enum AVPixelFormat hwdec_get_format(AVCodecContext *ctx, const enum AVPixelFormat *offered,
                                    enum AVPixelFormat hw_format);
// The decoded frame as a picture in device memory (frame is left as it
// is); 0 or a negative code.
int hwdec_frame_from(const AVFrame *frame, hwdec_frame **out);
// A new reference to the same picture.
hwdec_frame *hwdec_frame_ref(hwdec_frame *f);
// Drops one reference and clears the pointer; the picture goes with the last.
void hwdec_frame_free(hwdec_frame **f);
