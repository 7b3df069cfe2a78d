// The shell both DeckLink programs share: their instance record, option
// table, fixed usage text and start-up on the element shell (NUMA binding
// before the logger, real-time priority after it). Only the device loop
// differs: output_dev_loop in the playout program, input_dev_loop in the
// capture program.
#pragma once

#include <cstdint>
#include <functional>

#include "DeckLinkAPI.h"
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

// The device at position `device` (other devices released, each listed in
// the log under `fn`); null after a logged failure.
IDeckLink *decklink_find_device(instance *inst, const char *fn);
// The first mode with the matrix's size, scan and rate (others released);
// null when none.
IDeckLinkDisplayMode *decklink_find_mode(IDeckLinkDisplayModeIterator *modes,
                                         const matrix_segment *seg, const char *fn);

// Calls each with every packet of the list (released afterwards); a list
// whose iterator cannot be had is logged under `fn`.
void decklink_each_packet(IDeckLinkVideoFrameAncillaryPackets *list, const char *fn,
                          const std::function<void(IDeckLinkAncillaryPacket *)> &each);

// The shell's option table and usage text (for tests of the parser).
extern const opts_entry decklink_options[];
extern const char decklink_usage[];
