// State files: fixed-size records written whole, byte for byte, into the
// program's state directory, and read back whole at start-up only when the
// file holds a complete record. A save goes to a temporary file in the same
// directory that is synced and renamed over the old one, so a crash leaves
// either the old or the new record, never a torn one.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// Loads "<dir>/<file>" into data when it holds at least size bytes (the rest
// is ignored); logs "<op>: state_load loaded %d bytes", or "<op>: read(%s,
// %d)=%d" for a short file, or "<op>: open(%s) failed, r=%d". Returns the
// bytes read or minus errno; data keeps its defaults unless all was read.
int state_file_load(const char *op, const char *dir, const char *file, void *data, size_t size);
// Writes size bytes of data as "<dir>/<file>" (mode 0666) through
// "<file>.tmp", created exclusively without following links and renamed over
// the old file, which stays whole when the save fails; logs "<op>:
// open(%s) failed, r=%d" or "<op>: write(%s, %d)=%d"; the bytes written or
// minus errno.
int state_file_save(const char *op, const char *dir, const char *file, const void *data,
                    size_t size);

// A program's persisted records.
struct state_files {
    const char *dir;   // the state directory (--state-save)
    void *connections; // the connections record; its first member is the int32 amend
    size_t connections_size;
    void *state; // the state record, or null when the program has none
    size_t state_size;
    pthread_mutex_t *lock; // held while the records are copied; null: none
};

// "connections" and "state" in the state directory.
int state_load_connections(const state_files *sf);
int state_load_state(const state_files *sf);
// "connections" replaced only from a file of exactly the record's size: a
// longer file is refused like a short one ("read(%s, %d)=%d" with the count,
// at most size + 1). The bytes read or minus errno.
int state_load_connections_exact(const state_files *sf);
// Copy the record (under the lock) and write the copy. The copy's amend (or
// the copied state record) is stored in *saved when saved is not null.
int state_save_connection(const state_files *sf, int32_t *saved_amend = nullptr);
int state_save_state(const state_files *sf, void *saved_copy = nullptr);
