// Persistence of the matrix server: routing and labels in three raw files in
// the --matrix directory, rewritten whenever the segment's amend changes.
#pragma once

#include <cstdint>

#include "matrix/client/matrix_segment.h"

// Loads "state", "inputs_label" and "outputs_label" into the segment; a file
// that is missing or short leaves its table as it is.
void state_load(matrix_segment *seg, const char *matrix_path);
// Writes the three tables; 0, or -1 when any of them failed (each failure
// is logged and leaves that file's previous contents).
int state_save(matrix_segment *seg, const char *matrix_path);
// The saver: once per field tick, saves when amend changed or the last
// save failed, until *stop; then one last pass, for a change made after the
// last tick.
void matrix_state_run(matrix_segment *seg, const char *matrix_path, const int32_t *stop);
