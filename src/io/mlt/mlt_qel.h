// VorlixIOMLT: the MLT module with the producer and consumer "qel" on the
// matrix. Both reach the matrix through one factory per process: the
// attachment, a thread with its own CUDA context that runs the one attached
// service callback at every matrix frame tick, GPU work buffers, two scaler
// contexts and a pool of pinned host buffers.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <cuda_runtime.h>

extern "C" {
#include <framework/mlt.h>
}

#include "common/picture/cuda_pix_scale.h"
#include "matrix/client/matrix_segment.h"

#define QEL_HOST_SLOTS 100
// Device buffers hold at least a 2048 x 1080 picture at 8 bytes a pixel.
#define QEL_MIN_BUF_WIDTH 2048
#define QEL_MIN_BUF_HEIGHT 1080
#define QEL_HOST_IMAGE_BYTES (1920 * 1081 * 2)
#define QEL_HOST_ALPHA_BYTES (1920 * 1081)
// A VANC record: DID, SDID, line (16 bits), size (16 bits), payload.
#define QEL_VANC_HEADER 6
#define QEL_VANC_PAYLOAD_MAX (MATRIX_META_DATA_LEN - QEL_VANC_HEADER)

extern "C" int32_t MAX_HOST_BUFS;

struct factory_qel_ctx;
typedef void (*factory_qel_callback)(factory_qel_ctx *ctx, void *arg);

struct factory_qel_ctx {
    int32_t f_exit;
    pthread_t thread;
    char matrix_path[4096];
    matrix_segment *segment;
    void *frames[MATRIX_FRAMES_MAX];
    cudaStream_t stream;
    int64_t tick_count, tick_time;
    int64_t overrun;
    void *cb_arg;
    factory_qel_callback cb;
    void *buf_image[2];
    void *buf_alpha;
    size_t buf_image_size, buf_alpha_size; // what the device buffers hold
    int32_t frame_idx;
    void *host_image[QEL_HOST_SLOTS];
    void *host_alpha[QEL_HOST_SLOTS];
    cuda_pix_scale_ctx *scaler[2];
    int32_t ready; // the context thread is running its loop
};

extern "C" {
int factory_qel_init(const char *resource, int *in, int *out);
void factory_qel_release(void);
int factory_qel_attach(factory_qel_callback cb, void *arg);
int factory_qel_detach(factory_qel_callback cb, void *arg);
factory_qel_ctx *factory_qel_current(void);
void *factory_qel_buf_host_image_alloc(void);
void *factory_qel_buf_host_alpha_alloc(void);
int factory_qel_buf_host_image_release(void *buf);
int factory_qel_buf_host_alpha_release(void *buf);

mlt_producer producer_qel_init(mlt_profile profile, mlt_service_type type, const char *id,
                               const void *arg);
mlt_consumer consumer_qel_init(mlt_profile profile, mlt_service_type type, const char *id,
                               const void *arg);
}

// Parses "path@in/out" (the last '@', then the last '/'); 0, or -22 without
// '@'. path receives at most size - 1 bytes.
extern "C" int qel_parse_resource(const char *resource, char *path, size_t size, int *in,
                                  int *out);
// The plug-in's lines go to MLT's log; the first %s names the function.
#define QLOG(level, ...) mlt_log(nullptr, (level), __VA_ARGS__)

// The first steps of creating a qel service: the entering line, then the
// factory for the resource (in and out start at -1); 0, or the factory's
// code after its failure line.
int qel_service_factory(const char *fn, const char *id, const void *arg, int *in, int *out);

// Sample frames of a matrix frame: its count slot, else 48,000 x den / num,
// at most one audio block.
int qel_frame_samples(const matrix_segment *seg, const matrix_frame *f);
