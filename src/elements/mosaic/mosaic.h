// VorlixMosaic's records: the maps, the connections record (the exact
// content of the "connections" file) and the instance.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cuda_runtime.h>

#include "common/element/element.h"

constexpr int kMosaicMaps = 8;

struct mosaic_map {
    int32_t src_x, src_y, src_w, src_h; // the rectangle in the source
    int32_t dst_x, dst_y;               // where it lands in the output
    int32_t reserved[2];
    int32_t pin; // > 0 matrix output, < 0 matrix input -pin, 0 inactive
};
struct mosaic_connections {
    int32_t amend;
    int32_t out_pin; // result on input |out_pin|; 0 = off
    mosaic_map maps[kMosaicMaps];
};
// The "connections" file is this record byte for byte.
static_assert(sizeof(mosaic_map) == 36);
static_assert(offsetof(mosaic_map, dst_y) == 20 && offsetof(mosaic_map, pin) == 32);
static_assert(offsetof(mosaic_connections, out_pin) == 4);
static_assert(offsetof(mosaic_connections, maps) == 8);
static_assert(sizeof(mosaic_connections) == 296);

struct mosaic_instance {
    element_base base;
    mosaic_connections connections;
    int32_t state;
    int32_t black; // transparent black; -1 = none (yet)
    int src[kMosaicMaps];
    mosaic_map snapshot[kMosaicMaps];
    cudaStream_t stream;
};

extern const element_desc mosaic_element;
