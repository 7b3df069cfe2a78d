// A program's settings record kept whole in one file (the path given by
// --state-save), written through the runtime's state-file writer: the save
// replaces the file in one rename, so a reader finds the old or the new
// record, never a torn one.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Reads the record from path: the bytes read, or minus errno. Only a file
// of exactly `size` bytes replaces the record ("state_load: state_load
// loaded %d bytes"); otherwise "state_load: read(%s, %d)=%d" is logged and
// the record keeps its values. A missing file, or an empty path, logs
// "state_load: open(%s) failed, r=%d".
int state_load(const char *path, void *record, size_t size);
// Writes the record (a copy the caller took) to path with mode 0666: the
// bytes written, or minus errno after "state_save: open(%s) failed, r=%d" or
// "state_save: write(%s, %d)=%d".
int state_save(const char *path, const void *record, size_t size);

struct matrix_segment;

// A saver of a one-file record whose first member is its int64 amend.
struct state_file_saver {
    const char *path;
    const void *record;
    size_t size;
    pthread_mutex_t *lock; // held while the record is read (null: none)
    matrix_segment *segment; // whose field ticks pace the saver
    const int32_t *stop;     // the process's stop counter
};

// Thread entry (argument: a state_file_saver). At every field tick, when
// amend differs from the last value seen (at first: the value at start, so
// an unchanged record is never written), copies the record under the lock
// and saves the copy; once more after the stop so a last change is kept.
// Ends when the stop counter is set or the clock is gone.
void *state_file_thread(void *saver);
