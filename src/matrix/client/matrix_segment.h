// The matrix segment: the System V shared-memory record through which every
// process of the suite meets. It is a binary contract between separately built
// programs, so every offset and size is pinned by a static_assert below.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

#define MATRIX_SEGMENT_SIZE 85519576
#define MATRIX_FTOK_PROJ_ID 77

#define MATRIX_INPUTS 64
#define MATRIX_OUTPUTS 64
#define MATRIX_FRAMES_MAX 512
#define MATRIX_APPS 256
#define MATRIX_LABEL_LEN 16
#define MATRIX_APP_NAME_LEN 256

#define MATRIX_META_SLOTS 32
#define MATRIX_META_DATA_LEN 4096

#define MATRIX_AUDIO_SAMPLES 2160
#define MATRIX_AUDIO_CHANNELS 8
#define MATRIX_AUDIO_RATE 48000

// Entry of `inputs`, `inputs_latched` and `outputs` that names no frame; also
// the result of a fetch that finds none.
#define MATRIX_NO_FRAME (-104)

// `pixel_format` values; readers treat every value other than 1 as bgra.
#define MATRIX_PIXEL_FORMAT_BGRA 0
#define MATRIX_PIXEL_FORMAT_YUVA 1

enum matrix_meta_type : int32_t {
    MATRIX_META_FREE = 0,
    MATRIX_META_TC = 1,
    MATRIX_META_OBJECT_NAME = 2,
    MATRIX_META_FILE_NAME = 3,
    MATRIX_META_ARRIVED = 4,
    MATRIX_META_VANC = 5,
    MATRIX_META_HW_REF_TIMESTAMP = 6,
    MATRIX_META_OXTEL = 7,
    MATRIX_META_AUDIO_SAMPLES = 8,
    MATRIX_META_AMAP = 9,
};

struct matrix_meta {
    int32_t type; // a matrix_meta_type; 0 = free slot
    char data[MATRIX_META_DATA_LEN];
};

struct matrix_frame {
    int32_t refcount; // references of all processes together; 0 = free
    char reserved0[20];
    int32_t stride; // bytes per picture line
    cudaIpcMemHandle_t ipc_handle;
    char reserved1[4];
    void *dev_ptr; // server's own device address; nonzero = allocated
    int16_t audio[MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS];
    matrix_meta meta[MATRIX_META_SLOTS];
};

struct matrix_app {
    int32_t cnt; // distinct frames this process holds references on
    char reserved0[4];
    int64_t pid;                    // 0 = free slot
    char name[MATRIX_APP_NAME_LEN]; // executable path, NUL-terminated
    int32_t refs[MATRIX_FRAMES_MAX];
};

struct matrix_tick {
    int64_t count;  // ticks since the server started, one per field
    int64_t period; // nominal nanoseconds per tick
    // Futex word of the clock: advanced (under the mutex) on every tick and on
    // every explicit wake-up. Waiters sleep on it with a shared FUTEX_WAIT, so a
    // waiter that is killed leaves nothing behind that could block the clock.
    uint32_t seq;
    uint32_t reserved;
    int64_t time; // scheduled time of the latest tick, CLOCK_MONOTONIC_RAW ns
};

struct matrix_segment {
    int32_t shmid;
    char reserved0[4];
    int64_t pid;           // the matrix server
    int64_t size;          // MATRIX_SEGMENT_SIZE
    pthread_mutex_t mutex; // robust, recursive, process-shared
    pthread_cond_t cond;   // process-shared; initialised, not waited on
    matrix_tick tick;
    int64_t drift; // ns added to tick.period when the next tick is scheduled
    int32_t width;
    int32_t height;
    int32_t interlaced; // 0 progressive, 1 interlaced (ticks per frame = 1 << interlaced)
    int32_t rate_num;
    int32_t rate_den;
    int32_t pixel_format; // MATRIX_PIXEL_FORMAT_*
    int32_t par_num;
    int32_t par_den;
    int32_t dar_num;
    int32_t dar_den;
    int32_t colorimetry;                   // 601, 708 or 709
    int32_t inputs[MATRIX_INPUTS];         // pending frame of each input
    int32_t inputs_latched[MATRIX_INPUTS]; // latched at the latest frame tick
    int32_t outputs[MATRIX_OUTPUTS];       // latched at the latest frame tick
    int32_t inputs_src[MATRIX_OUTPUTS];    // routing: input shown on each output
    // A label is the text up to its first NUL or its 16th byte; writers store at
    // most 15 bytes and a NUL.
    char inputs_label[MATRIX_INPUTS][MATRIX_LABEL_LEN];
    char outputs_label[MATRIX_OUTPUTS][MATRIX_LABEL_LEN];
    char reserved1[4];
    int32_t frame_count; // frames in the pool, 1..512
    char reserved2[4];
    matrix_frame frames[MATRIX_FRAMES_MAX];
    matrix_app apps[MATRIX_APPS]; // slot 0 is the server
    int64_t amend;                // change counter of routing and labels
};

static_assert(sizeof(cudaIpcMemHandle_t) == 64, "CUDA IPC handle is 64 bytes");
static_assert(sizeof(pthread_mutex_t) == 40, "glibc x86-64 mutex");
static_assert(sizeof(pthread_cond_t) == 48, "glibc x86-64 condition variable");

static_assert(sizeof(matrix_meta) == 4100);
static_assert(offsetof(matrix_meta, type) == 0);
static_assert(offsetof(matrix_meta, data) == 4);

static_assert(sizeof(matrix_frame) == 165864);
static_assert(offsetof(matrix_frame, refcount) == 0);
static_assert(offsetof(matrix_frame, stride) == 24);
static_assert(offsetof(matrix_frame, ipc_handle) == 28);
static_assert(offsetof(matrix_frame, dev_ptr) == 96);
static_assert(sizeof(((matrix_frame *)nullptr)->dev_ptr) == 8);
static_assert(offsetof(matrix_frame, audio) == 104);
static_assert(sizeof(((matrix_frame *)nullptr)->audio) == 34560);
static_assert(offsetof(matrix_frame, meta) == 34664);

static_assert(sizeof(matrix_app) == 2320);
static_assert(offsetof(matrix_app, cnt) == 0);
static_assert(offsetof(matrix_app, pid) == 8);
static_assert(offsetof(matrix_app, name) == 16);
static_assert(offsetof(matrix_app, refs) == 272);

static_assert(offsetof(matrix_segment, shmid) == 0);
static_assert(offsetof(matrix_segment, pid) == 8);
static_assert(offsetof(matrix_segment, size) == 16);
static_assert(offsetof(matrix_segment, mutex) == 24);
static_assert(offsetof(matrix_segment, cond) == 64);
static_assert(offsetof(matrix_segment, tick) + offsetof(matrix_tick, count) == 112);
static_assert(offsetof(matrix_segment, tick) + offsetof(matrix_tick, period) == 120);
static_assert(offsetof(matrix_segment, tick) + offsetof(matrix_tick, seq) == 128);
static_assert(offsetof(matrix_segment, tick) + offsetof(matrix_tick, time) == 136);
static_assert(offsetof(matrix_segment, drift) == 144);
static_assert(offsetof(matrix_segment, width) == 152);
static_assert(offsetof(matrix_segment, height) == 156);
static_assert(offsetof(matrix_segment, interlaced) == 160);
static_assert(offsetof(matrix_segment, rate_num) == 164);
static_assert(offsetof(matrix_segment, rate_den) == 168);
static_assert(offsetof(matrix_segment, pixel_format) == 172);
static_assert(offsetof(matrix_segment, par_num) == 176);
static_assert(offsetof(matrix_segment, par_den) == 180);
static_assert(offsetof(matrix_segment, dar_num) == 184);
static_assert(offsetof(matrix_segment, dar_den) == 188);
static_assert(offsetof(matrix_segment, colorimetry) == 192);
static_assert(offsetof(matrix_segment, inputs) == 196);
static_assert(offsetof(matrix_segment, inputs_latched) == 452);
static_assert(offsetof(matrix_segment, outputs) == 708);
static_assert(offsetof(matrix_segment, inputs_src) == 964);
static_assert(offsetof(matrix_segment, inputs_label) == 1220);
static_assert(offsetof(matrix_segment, outputs_label) == 2244);
static_assert(offsetof(matrix_segment, frame_count) == 3272);
static_assert(offsetof(matrix_segment, frames) == 3280);
static_assert(offsetof(matrix_segment, apps) == 84925648);
static_assert(offsetof(matrix_segment, amend) == 85519568);
static_assert(sizeof(matrix_segment) == MATRIX_SEGMENT_SIZE);
