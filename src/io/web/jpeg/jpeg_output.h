// VorlixIOJPEGOutput: matrix pictures as JPEG images over HTTP. Every frame,
// each pin and scale that some client waits for is encoded once and handed
// to all of those clients; nothing is taken or encoded for combinations
// nobody waits for.
#pragma once

#include <cstdint>

#include <cuda_runtime.h>
#include <nvjpeg.h>

#include "common/element/element.h"
#include "common/picture/cuda_pix_scale.h"
#include "io/web/web_server.h"
#include "matrix/client/matrix_segment.h"

#define JPEG_PROGRAM "VorlixIOJPEGOutput"
#define JPEG_DEFAULT_PORT 89
#define JPEG_MAX_BYTES 1048576 // host buffer; a longer picture is not served
#define JPEG_PINS 63           // pins -63..-1 and 1..63
#define JPEG_SCALES 6          // right shifts 0..5 of the matrix size
#define JPEG_QUALITY 80

// Device and encoder resources of the frame loop, set up once after attaching.
struct jpeg_work {
    cudaStream_t stream;
    nvjpegHandle_t handle;
    nvjpegEncoderState_t state;
    nvjpegEncoderParams_t params;
    uint8_t *planes[4]; // B, G, R, A
    int32_t pitches[4];
    cuda_pix_scale_ctx *scaler;
    int32_t scratch;    // pool frame receiving scaled pictures
    int32_t substitute; // transparent black for pins without a frame
    unsigned char *host;
};

struct instance {
    element_base base; // options (--port, --matrix, ...), segment, frame table
    web_server *web;
    jpeg_work work;
};

// The program as the element shell runs it: the common options and --port,
// the HTTP port (default 89); no control server, no state files.
extern const element_desc jpeg_element;

// After attaching and mapping: stream, nvJPEG, planes, the HTTP server, the
// scaler and the two pool frames. 0, or negative when the program cannot run.
int jpeg_output_setup(instance *inst);
// One frame's work at frame number n (the tick count / 2).
void jpeg_output_frame(instance *inst, int64_t n);
// Everything jpeg_output_setup made, in reverse order.
void jpeg_output_release(instance *inst);
