// VorlixSubsIns: copies one matrix source to one matrix input and can replace
// the frame's OP-47 teletext record with an information page or with the
// subtitles of the clip now playing.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

#include "common/element/element.h"
#include "common/op47/op47.h"
#include "subtitles.h"

#define SUBSINS_SELECTORS 8
#define SUBSINS_TEXT_LEN 32

enum { SUBSINS_FUNC_PASS = 0, SUBSINS_FUNC_INFO = 1, SUBSINS_FUNC_INS = 2 };

struct subsins_selector {
    char page[SUBSINS_TEXT_LEN];   // teletext page as decimal text; "" = off
    char suffix[SUBSINS_TEXT_LEN]; // appended to the clip name
};

// Persisted as "connections", 540 bytes, little-endian.
struct subsins_connections {
    int32_t amend;
    int32_t inp;  // v > 0 matrix output v, v <= 0 matrix input -v
    int32_t out;  // matrix input |out| the result goes to; 0 not published
    int32_t func; // SUBSINS_FUNC_*; other values pass through
    int32_t dump;
    int32_t op47;
    int32_t cea708;
    subsins_selector selectors[SUBSINS_SELECTORS];
};
static_assert(sizeof(subsins_connections) == 540);
static_assert(offsetof(subsins_connections, amend) == 0);
static_assert(offsetof(subsins_connections, inp) == 4);
static_assert(offsetof(subsins_connections, out) == 8);
static_assert(offsetof(subsins_connections, func) == 12);
static_assert(offsetof(subsins_connections, dump) == 16);
static_assert(offsetof(subsins_connections, op47) == 20);
static_assert(offsetof(subsins_connections, cea708) == 24);
static_assert(offsetof(subsins_connections, selectors) == 28);
static_assert(sizeof(subsins_selector) == 64);
static_assert(offsetof(subsins_selector, suffix) == 32);

struct subsins_instance {
    element_base base; // first: the shell's part
    subsins_connections connections;
    int32_t state;

    int32_t black; // pool frame shown when the source has none; -1 without
    int32_t src, dst;
    cudaStream_t stream;
    int32_t pool_failing; // a pool shortage is being logged once per episode

    uint16_t info_counter; // the information page's SDP sequence counter

    char file_name[4096]; // clip name of the last frame seen
    subtitle_table tables[SUBSINS_SELECTORS];
    op47_queue queue;

    int32_t loads_started;
    int32_t loading; // 1 while the loader runs (atomic)
    pthread_t loader;
    int32_t loader_joinable; // the loader thread was started and not joined yet
    char *load_name; // the clip the loader loads (heap)
};

int func_ins(subsins_instance *inst, matrix_frame *frame);
int func_info(subsins_instance *inst, matrix_frame *frame);
void *async_load(void *inst);

// The element (program description, hooks); the hooks are also run in-process
// by the benchmark.
extern const element_desc subsins_element;
int subsins_setup(void *inst);
int subsins_frame(void *inst);
void subsins_teardown(void *inst);
