// A program's settings record kept whole in one file (the path given by
// --state-save), written through the runtime's state-file writer: the save
// replaces the file in one rename, so a reader finds the old or the new
// record, never a torn one.
#pragma once

#include <cstddef>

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
