// Animation clip decoder: a loader thread that opens clips on request and,
// per clip, a feeder thread that keeps three decoded frames queued in
// device memory (through the hardware decoder's seam, platform/hwdec).
// While a clip plays each request takes the oldest frame; while it holds,
// each request gets a new reference to the same oldest frame.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/hwdec/hwdec.h"

extern "C" {
#include <libavformat/avformat.h>
}

#define DECODER_PATH_MAX 4096
#define DECODER_QUEUE_SLOTS 4 // at most three used; the fourth stays empty
#define DECODER_QUEUE_FILL 3

struct decoder_animation {
    char path[DECODER_PATH_MAX];
    AVFormatContext *fmt;
    int video_index;
    AVStream *stream;
    AVCodecContext *dec_ctx;
    const AVCodec *dec;
    enum AVPixelFormat hw_format; // recorded from the hardware configuration
    hwdec_frame *queue[DECODER_QUEUE_SLOTS];
    int32_t count;
    int32_t f_exit;
    int32_t feeder_started;
    int32_t playing;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_t feeder;
};

struct decoder_loader {
    AVBufferRef *device;
    struct {
        char load_animation[DECODER_PATH_MAX];
        int32_t unload_animation;
    } trig;
    int32_t f_exit;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_t thread;
    int32_t thread_started; // 0 when the device could not be created
    decoder_animation *current;
};

// 0, -22, -12, or the device creation's code (the loader then stays
// allocated, runs no thread and answers -2 to every request).
int decoder_init(decoder_loader **loader);
int decoder_destroy(decoder_loader **loader);
int decoder_trigger_load(decoder_loader *loader, const char *path);
int decoder_trigger_unload(decoder_loader *loader);
int decoder_set_playing(decoder_loader *loader, int value);
// 0 with a frame (the caller's to hwdec_frame_free), -105 when the queue is
// empty, -2 when no clip is loaded.
int decoder_get_frame(decoder_loader *loader, hwdec_frame **frame);

// Opens a clip record's file and decoder: 0 or negative (-95: the decoder
// has no CUDA configuration).
int decoder_animation_load(decoder_animation *an, AVBufferRef *device);
int decoder_animation_create(decoder_animation **out, const char *path);
void decoder_animation_destroy(decoder_animation **an);
// Starts the clip's feeder thread: 0 or minus errno.
int decoder_animation_start(decoder_animation *an);

// The decoder as the Oxtel layer handlers see it (target: the loader).
extern const struct oxtel_layer_ops decoder_layer_ops;
