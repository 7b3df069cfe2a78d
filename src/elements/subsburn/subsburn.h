// VorlixSubsBurn: copies one matrix source to one matrix input, burns the
// OP-47 teletext subtitles it carries into the picture, and dumps the source's
// VANC packets to text files.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime_api.h>

#include "common/element/element.h"
#include "common/picture/text_renderer.h"

struct vbi_decoder;

#define SUBSBURN_ROWS 24
#define SUBSBURN_ROW_LEN 4096

// Persisted as "connections", 24 bytes, little-endian.
struct subsburn_connections {
    int32_t amend;
    int32_t inp; // v > 0 matrix output v, v <= 0 matrix input -v
    int32_t out; // matrix input |out| the result goes to; 0 not published
    int32_t dump;
    int32_t op47;
    int32_t cea708; // stored and reported only
};
static_assert(sizeof(subsburn_connections) == 24);
static_assert(offsetof(subsburn_connections, amend) == 0);
static_assert(offsetof(subsburn_connections, inp) == 4);
static_assert(offsetof(subsburn_connections, out) == 8);
static_assert(offsetof(subsburn_connections, dump) == 12);
static_assert(offsetof(subsburn_connections, op47) == 16);
static_assert(offsetof(subsburn_connections, cea708) == 20);

struct subsburn_instance {
    element_base base; // first: the shell's part
    subsburn_connections connections;
    int32_t state;

    int32_t black, src, dst;
    cudaStream_t stream;
    int32_t pool_failing, overlay_failing; // shortages logged once per episode

    char dump_path[4096];
    vbi_decoder *vbi;
    char rows[SUBSBURN_ROWS][SUBSBURN_ROW_LEN]; // under base.lock
    int32_t row_offsets[SUBSBURN_ROWS];
    text_renderer *renderer;
};

int burn_op47(subsburn_instance *inst, int frame, cudaStream_t stream);
void save_teletext_data(subsburn_instance *inst, const char *text);
int vanc_dump_write(subsburn_instance *inst, int frame, int64_t tick_count);

extern const element_desc subsburn_element;
