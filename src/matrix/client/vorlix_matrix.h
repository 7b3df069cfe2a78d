// Matrix client library: the only code that touches the matrix_segment.
//
// Results are negative errno values with fixed meanings:
//   -22 no segment (null), -34 index out of range, -2 nothing there (frame not
//   referenced, no free frame), -52 process not registered, -43 process holds
//   no reference on the frame, -1 input 0 written by a process other than the
//   server, -28 no free registration slot (attach), -11 a segment whose
//   creator has not finished writing it (attach), -3 the matrix server is
//   gone (waits); failed system calls give minus errno.
//
// "Locks" means the operation takes and releases the segment mutex around its
// work. The mutex is recursive: an operation may be called by a thread that
// already holds it.
//
// Clock: waits sleep on a shared futex over `tick.seq` in slices of at most
// 100 ms and never hold the mutex while they sleep, whatever the caller holds.
// After every slice that passes without a wake-up they check that the server
// (`pid`) still exists; when it does not they return -3 without the mutex.
#pragma once

#include <cstdint>

#include <cuda.h>

#include "matrix/client/matrix_segment.h"

// Error returned by the waits when the segment's server process has ended.
#define MATRIX_ERR_SERVER_GONE (-3)

// --- Segment life (matrix server only) ---------------------------------------

// Creates the segment exclusively (ftok(path, 77), mode 0666), maps and zeroes
// it, writes shmid, pid and size (size last) and registers the caller in app
// slot 0.
// A segment left by a server that is gone (its pid ended, a zombie or running
// another executable: the waits' test) is removed first, with one log line.
// 0 or minus errno; -17 when a live server's segment exists for the key.
int vorlix_matrix_create(matrix_segment **seg, const char *matrix_path);
// Initialises mutex and cond and the four tables; 0.
int vorlix_matrix_init(matrix_segment *seg);
// Marks the segment for removal (IPC_RMID). The mutex is left intact: attached
// processes may still be using it until they detach. Does not unmap.
int vorlix_matrix_release(matrix_segment *seg);
// Locks; routes `input` to `output`, increments amend; the previous input of
// the output, or -34.
int vorlix_matrix_set_output(matrix_segment *seg, int output, int input);

// Clock tick of the server. Locks (recursively), increments tick.count, stores
// tick.time, advances tick.seq and wakes every waiter, unlocks; 0 or the lock
// error. The server calls it with the mutex already held and latches the
// routing before its own unlock, so the woken waiters, which need the mutex
// to return, see the latched tables of this tick.
int vorlix_matrix_tick(matrix_segment *seg, int64_t tick_time);
// Wakes every waiter without a tick (the server's shutdown broadcast), so that
// vorlix_matrix_wait_field_stop re-checks its stop flag at once; the other
// waits go back to sleep until the tick count changes. 0 or the lock error.
int vorlix_matrix_wake(matrix_segment *seg);

// --- Attachment and mapping (every process but the server) --------------------

// Opens and maps the existing segment and registers the caller in the lowest
// slot whose pid and cnt are 0, else the lowest slot whose pid is 0.
// 0, minus errno of ftok/shmget/shmat, -11 when the segment's size and pid
// are not written yet (its server is still creating it; unmapped), or -28
// when no slot is free (the segment is then unmapped and *seg set to null).
int vorlix_matrix_attach(matrix_segment **seg, const char *matrix_path);
// Locked: frees the caller's slot when it holds no frames (else leaves it for
// the server's leak thread); then unmaps. 0, -22 or minus errno of shmdt.
int vorlix_matrix_detach(matrix_segment *seg);
// Opens every pool frame's ipc_handle into frames[0..frame_count-1] (an entry
// whose open fails is null). With VORLIX_READ_MAPPED set, test-reads them. 0.
int vorlix_matrix_map(matrix_segment *seg, void **frames);
// Closes every mapping of frames[0..frame_count-1]; failed entries set to null. 0.
int vorlix_matrix_unmap(matrix_segment *seg, void **frames);

// --- Locking and the clock ------------------------------------------------------

// Takes the mutex; repairs it (logs "%s: EOWNERDEAD", returns 0) when its owner
// died holding it; other failures are logged and returned (positive errno).
int vorlix_matrix_lock(matrix_segment *seg);
int vorlix_matrix_unlock(matrix_segment *seg);
// Waits for the next tick (tick.count changed), then locks: returns 0 with the mutex held
// (one more level than on entry). A negative result returns with the mutex as
// it was on entry (not taken): the caller must not unlock then.
int vorlix_matrix_wait_lock(matrix_segment *seg, int reserved);
// vorlix_matrix_wait_lock, then copies tick.count and tick.time to the out
// arguments that are not null; returns with the mutex held (every tick).
int vorlix_matrix_wait_field_lock(matrix_segment *seg, int reserved, int64_t *tick_count,
                                  int64_t *tick_time);
// As vorlix_matrix_wait_field_lock, but on an interlaced segment waits again
// after an odd tick.count, so it returns only on frame ticks.
int vorlix_matrix_wait_frame_lock(matrix_segment *seg, int reserved, int64_t *tick_count,
                                  int64_t *tick_time);
// Stop-aware field wait for saver and housekeeping threads: 0 on a new tick
// (tick.count changed), WITHOUT the mutex, with the tick's count and time
// copied to the non-null out arguments; 1 as soon as *stop is non-zero
// (checked on entry, on every wake-up and at least every 100 ms); negative
// when the server is gone (-3) or on error.
int vorlix_matrix_wait_field_stop(matrix_segment *seg, const int32_t *stop, int64_t *tick_count,
                                  int64_t *tick_time);
// Nanoseconds of CLOCK_MONOTONIC_RAW, the clock of tick.time.
int64_t vorlix_matrix_now(void);
// now - (tick_time + one frame period); positive = later than one frame.
int64_t vorlix_matrix_overrun_frame(matrix_segment *seg, int64_t tick_time);
// now - (tick_time + one field period).
int64_t vorlix_matrix_overrun_field(matrix_segment *seg, int64_t tick_time);
// Sleeps the 7-second start-up delay; 0.
int vorlix_matrix_predelay(void);

// --- Frames and references -------------------------------------------------------

// Locked: the lowest free allocated pool frame with one reference for the
// caller and all meta types cleared; -2 when none is free.
int vorlix_matrix_frame_pool(matrix_segment *seg);
// Locked: the output's latched frame (a reference for the caller when it is a
// frame) or MATRIX_NO_FRAME; -34 out of range.
int vorlix_matrix_get_output(matrix_segment *seg, int output);
// The same on inputs_latched.
int vorlix_matrix_get_input(matrix_segment *seg, int input);
// Locked: publishes `frame` as the pending entry of `input` with a server
// reference (dropping the one of the frame it replaces); 0, -1 for input 0
// from an element, -34 out of range. The caller's own reference is untouched.
int vorlix_matrix_set_input(matrix_segment *seg, int input, int frame);
// Locked: new refcount of the frame, or -34. pid 0 = the matrix server.
int vorlix_matrix_frame_incref_int(matrix_segment *seg, int frame, int64_t pid);
int vorlix_matrix_frame_incref(matrix_segment *seg, int frame);
// Locked: new refcount, or -34 / -2 / -52 / -43. pid 0 = the matrix server.
int vorlix_matrix_frame_decref_int(matrix_segment *seg, int frame, int64_t pid);
int vorlix_matrix_frame_decref(matrix_segment *seg, int frame);

// --- Helpers ------------------------------------------------------------------------

// The sample frames named by the frame's first MATRIX_META_AUDIO_SAMPLES slot
// that holds a positive decimal count (at most MATRIX_AUDIO_SAMPLES), or 0
// when none does. Reads each slot within its field.
int vorlix_matrix_frame_audio_samples(const matrix_frame *f);

// atoi(VORLIX_DEVICE), 0 when unset.
int vorlix_device(void);
// The start-up steps every program shares, logged under "main". Makes the
// VORLIX_DEVICE device current for the CUDA runtime (a failure is logged, not
// fatal); returns the device.
int vorlix_cuda_select_device(void);
// cuInit, then the calling thread's context on device with blocking sync;
// 0, or -1 after a logged failure (*ctx is null then).
int vorlix_cuda_context_create(int device, CUcontext *ctx);
// Destroys the context; a failure is logged.
void vorlix_cuda_context_destroy(CUcontext ctx);
// Reads device 0's properties once into the process-wide record; 0 or the
// CUDA error code.
int vorlix_matrix_cuda_threads_init(int device);
// Base-2 logarithms of a block's sides for a width x height kernel; *lz = 0.
// Returns maxThreadsPerBlock (0 before vorlix_matrix_cuda_threads_init, and
// then *lx = *ly = 0).
int vorlix_matrix_cuda_threads_dim(int width, int height, int *lx, int *ly, int *lz);
