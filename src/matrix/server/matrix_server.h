// The matrix server (VorlixMatrix): its instance, options and video modes.
#pragma once

#include <pthread.h>

#include <cstdint>

#include <cuda.h>

#include "common/runtime/options.h"
#include "matrix/client/matrix_segment.h"

struct ctl_server;

#define MATRIX_DEFAULT_PORT 31001
#define MATRIX_DEFAULT_POOL 64
#define MATRIX_TEST_PATTERNS 9

struct instance {
    ctl_server *ctl; // first member: the control framework relies on it
    pthread_t ctl_thread;
    int32_t device;
    CUcontext cu_ctx;
    matrix_segment *segment;
    // Matrix input of --test-pattern-1..4, -b100, -y-ramp, -b-ramp, -r-ramp,
    // -white in that order; 0 = not used.
    int32_t test_pattern[MATRIX_TEST_PATTERNS];
    // Video format used when no mode name matches.
    int32_t width, height, interlaced, rate_num, rate_den;
    int32_t pool_cnt;
    int32_t pixel_format; // MATRIX_PIXEL_FORMAT_*
    int32_t par_num, par_den, dar_num, dar_den, colorimetry;
    char mode[OPTS_TEXT_MAX];
    element_options opts; // port, matrix_path, log options, stop counter
};

// One row of the mode table.
struct matrix_mode {
    const char *name;
    int32_t width, height, interlaced, rate_num, rate_den;
    int32_t par_num, par_den, dar_num, dar_den, colorimetry;
};

// The mode named `name` (case-insensitive), or null.
const matrix_mode *matrix_mode_find(const char *name);

// Fills the instance's defaults (format, pool, pixel format).
void matrix_instance_defaults(instance *inst);

// The pattern number load_test_pattern draws for test_pattern[k].
int matrix_test_pattern_number(int k);

// Parses the command line and option files; 0, or -1 after help or an
// unknown option. The pool count is limited to 512.
int opts_parse(instance *inst, int argc, char **argv);
int opts_usage(void);

extern const opts_program matrix_program;
