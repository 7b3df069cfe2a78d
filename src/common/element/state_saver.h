// The state saver: a thread paced by the matrix's field ticks that writes a
// program's records whenever they changed (connections when its amend
// differs from the last one written, the state record when its bytes differ).
#pragma once

#include <cstdint>

#include "common/runtime/state.h"

struct matrix_segment;

struct state_saver {
    state_files files;
    matrix_segment *segment; // attached segment whose ticks pace the saver
    const int32_t *stop;     // the process's stop counter
};

// Thread entry (argument: a state_saver). At every field tick saves what
// changed (both records at the first tick), and once more after the stop so
// the last change is not lost.
void *state_thread(void *saver);
