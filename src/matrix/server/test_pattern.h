// Test patterns of the matrix server and the colour self-test of bgra mode.
//
// Pattern numbers of load_test_pattern: 0 transparent black (both formats),
// 1..4 the embedded pictures (1080-line formats only), -1 100% colour bars,
// -2..-4 ramps 0 (Y), 1 (B), 2 (R), -5 opaque white (those five yuva only).
#pragma once

#include <cstdint>
#include <cstdio>

#include <cuda_runtime.h>

#include "matrix/client/matrix_segment.h"

#define TEST_PATTERN_BLACK 0
#define TEST_PATTERN_BARS100 (-1)
#define TEST_PATTERN_RAMP_Y (-2)
#define TEST_PATTERN_RAMP_B (-3)
#define TEST_PATTERN_RAMP_R (-4)
#define TEST_PATTERN_WHITE (-5)

#define TEST_PATTERN_YUVA_BLACK 0x0000800080001000ull
#define TEST_PATTERN_YUVA_WHITE 0xFFFF80008000EB00ull

// Takes a pool frame, draws pattern n into it, silences its audio; the frame
// index with the caller's pool reference, or the pool's negative result.
int load_test_pattern(matrix_segment *seg, int n);

void test_pattern_yuva_BT1729_bars100(matrix_segment *seg, int frame, cudaStream_t stream);
void test_pattern_yuva_BT1729_ramp(matrix_segment *seg, int frame, int idx, cudaStream_t stream);
void test_pattern_white(matrix_segment *seg, int frame, cudaStream_t stream);

// One picture line of the bars / of ramp idx (0..2), width yuva words.
// The ramp line writes its trace lines to `trace` when it is not null.
void test_pattern_bars100_line(uint64_t *line, int width);
void test_pattern_ramp_line(uint64_t *line, int width, int idx, FILE *trace);

// The 4:2:2 round trip of bgra mode, logged byte by byte; 0.
int yuv_self_test(matrix_segment *seg);
void yuv_dump(const char *label, const uint8_t *bytes, int count);
void test_pattern_dump(const char *label, const uint64_t *pixels, int count);
