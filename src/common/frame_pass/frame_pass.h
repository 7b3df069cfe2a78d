// The frame steps of an element that copies one matrix source into a pool
// frame of its own each frame (the subtitle inserter and burner, and in part
// the delay, layer mixer, mosaic, split screen and clock): the black
// frame used when the source has none, the source with that fallback, and
// the copy of picture, audio and metadata.
#pragma once

#include <cstdint>

#include <cuda_runtime_api.h>

#include "common/element/element.h"
#include "matrix/client/vorlix_matrix_guard.h"

// Transparent black on a yuva matrix (0 on bgra) with silent audio, on the stream.
void frame_pass_clear(element_base *b, int frame, cudaStream_t stream);
// A pool frame cleared as above and waited for; -1 (logged) without one.
int frame_pass_black_create(element_base *b, cudaStream_t stream);
// The source pin's frame (v > 0 output v, v <= 0 input -v) with one
// reference, else black with one more reference, else -1.
int frame_pass_source(element_base *b, int32_t inp, int black);
// Picture (line size x height bytes, on the stream), audio and all 32
// metadata slots of src into dst.
void frame_pass_copy(element_base *b, int dst, int src, cudaStream_t stream);

// Every picture byte 0 (transparent on both formats) with silent audio.
void frame_pass_zero(element_base *b, int frame, cudaStream_t stream);

// Set-up: the element's stream and its black frame (-1 without one),
// transparent black, or all bytes 0 with `zero`; -1 (logged) when the stream
// cannot be made.
int frame_pass_setup(element_base *b, cudaStream_t *stream, int32_t *black, bool zero = false);
// For elements that go on without a black frame at start-up: takes it on a
// later frame (silently, the shortage was logged at start-up); true when
// *black is a frame.
bool frame_pass_black_ensure(element_base *b, cudaStream_t stream, int32_t *black,
                             bool zero = false);
// Teardown: drops the black frame and destroys the stream.
void frame_pass_teardown(element_base *b, cudaStream_t *stream, int32_t *black);
// This frame's source (with the black fallback) and a pool frame holding its
// copy, or transparent black without a source. False when the pool has no
// free frame: the tick is to be skipped (the source is released with src),
// logged once per episode of shortage, which *failing keeps.
bool frame_pass_begin(element_base *b, int32_t inp, int black, cudaStream_t stream,
                      int32_t *failing, vorlix_matrix_frame_ref &src, vorlix_matrix_frame_ref &dst);
// Waits for the stream and publishes dst on matrix input |out| (0: not published).
void frame_pass_publish(element_base *b, int32_t out, int dst, cudaStream_t stream);
