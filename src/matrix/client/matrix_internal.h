// Helpers shared by the modules of the matrix client library.
#pragma once

#include <cstdint>

#include "matrix/client/matrix_segment.h"

namespace vorlix_matrix_detail {

// Lock levels the calling thread holds on the segment's recursive mutex, as
// taken through vorlix_matrix_lock. The waits use it to release the mutex
// completely while they sleep and to give the caller back what it held.
int lock_depth(const matrix_segment *seg);
void lock_depth_add(const matrix_segment *seg, int delta);
// Forgets the segment (it is being unmapped; the address may be reused).
void lock_depth_forget(const matrix_segment *seg);

// Lowest registration slot holding pid, or -1.
int app_slot_of(const matrix_segment *seg, int64_t pid);

// True when process pid has ended: it no longer exists, or it is a zombie
// that will never run again (its parent has not reaped it yet).
bool process_ended(int64_t pid);

// True while process pid exists, is no zombie and still runs the executable
// `name` (the path registered in an app slot; empty: not checked). A process
// of another user whose executable cannot be read is taken as alive.
bool process_alive_as(int64_t pid, const char *name);

// Number of pool frame records in use: frame_count bounded to 0..512.
int pool_count(const matrix_segment *seg);

// Path of the running executable, bounded to the app slot's name field.
void self_exe_name(char (&name)[MATRIX_APP_NAME_LEN]);

} // namespace vorlix_matrix_detail
