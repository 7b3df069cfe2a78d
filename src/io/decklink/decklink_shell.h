// The shell both DeckLink programs share: their instance record, option
// table, fixed usage text and start-up on the element shell (NUMA binding
// before the logger, real-time priority after it). Only the device loop
// differs: output_dev_loop in the playout program, input_dev_loop in the
// capture program.
#pragma once

#include <cstdint>

#include "common/element/element.h"

#define DECKLINK_TEXT_MAX 4096

struct instance {
    element_base base; // matrix_path, segment, frame table, debug, log options, stop counter
    int32_t input;     // capture: matrix input receiving the frames
    int32_t output;    // playout: matrix output played out
    int32_t device;    // position in the SDK iterator's order; -1 matches none
    uint32_t preroll;  // playout: frames buffered on the card; capture: queue limit
    int32_t keyer;     // 0 none, 1 external, 2 internal
    uint32_t low_preroll;
    int32_t master_drift;   // 0: no clock steering
    int32_t audio_callback; // counted: the card pulls audio
    char numa_node[DECKLINK_TEXT_MAX];
    int32_t reprio; // counted: main thread at real-time priority
    int32_t prealloc;
    int32_t rescale;
    void *decklink_status;
    void *restart_mode;
};

// The element description of a DeckLink program: run is its device loop,
// check (may be null) refuses option combinations after the logger started.
element_desc decklink_desc(const char *name, const char *version, int (*run)(void *inst),
                           int (*check)(instance *inst));

// The shell's option table and usage text (for tests of the parser).
extern const opts_entry decklink_options[];
extern const char decklink_usage[];
