// The display output's per-slot picture work: the matrix picture scaled to
// the slot's mode when the sizes differ, converted to B, G, R, X and copied
// with one two-dimensional copy into a dumb buffer's CPU mapping.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "common/picture/cuda_pix_scale.h"

// A slot's device buffers, kept between frames and reallocated only when
// the size they need changes (pitches are multiples of 512 bytes).
struct drm_slot_work {
    cuda_pix_scale_ctx *scaler; // created on first use
    void *scaled;               // the picture scaled to the mode (matrix pixel size)
    int32_t scaled_pitch;
    size_t scaled_size;
    void *converted; // 4 bytes per pixel
    int32_t converted_pitch;
    size_t converted_size;
    int32_t chosen; // buffer chosen in this tick, -1 none
};

// Enqueues the work on the stream (the caller synchronises). A bgra matrix
// picture is copied without conversion. Failures are logged.
void drm_render_picture(drm_slot_work *w, const void *src, int32_t src_pitch, int src_width,
                        int src_height, bool yuva, void *dst, int32_t dst_pitch, int width,
                        int height, cudaStream_t stream);
// Frees the slot's buffers and scaler.
void drm_slot_work_release(drm_slot_work *w);
