// The element shell: the start-up, frame loop and teardown every element
// shares. A program describes itself in an element_desc and its main is
//
//   int main(int argc, char **argv) { return element_main(&my_element, argc, argv); }
//
// Its instance record begins with an element_base:
//
//   struct instance {
//       element_base base;                       // must be the first member
//       struct { int32_t amend; int32_t inp, out; } connections;
//       int32_t state;
//       ... the program's own fields ...
//   };
//
// The record is allocated zeroed by the shell; it must be a plain C record
// (no constructors or destructors).
//
// Order of element_main (hooks and optional steps in brackets):
//   1  allocate the instance, point opts.stop at the stop counter; [defaults]
//   2  parse options and option files (failure: exit with the parser's result)
//   3  daemonize when --demonize and not --nodemonize (echo off first); [pre_logger]
//   4  logger_init, log the version string
//   5  signal handlers (sighandler_install, or [install_signals])
//   6  [ELEMENT_STATE: create the state directory, load connections and state;
//      without --state-save nothing is loaded or saved, which is logged]
//   7  [early_setup]
//   8  [ELEMENT_MUTEX: initialise base.lock]
//   9  [ELEMENT_XMLRPC: ctl_init; failure: "Failed to init control interface", end]
//   10 CUDA device from VORLIX_DEVICE, cuInit, context with blocking sync
//   11 the 7-second predelay
//   12 attach to --matrix (failure: exit with the attach's result)
//   13 map the frames into base.frames, vorlix_matrix_cuda_threads_init(0)
//   14 [control thread, state thread]; [setup]: own threads and GPU set-up
//   16-18 until the stop counter is set: overrun check, wait for the frame
//      tick, unlock, [frame] (or [run] instead of this whole loop)
//   19 [teardown]; [stop the control thread, join it and the state thread,
//      "main: Controls finished"]; unmap; detach; ["main: Matrix detached"]
//   20 destroy the CUDA context
//   21 [late_teardown: undo early_setup]; [destroy base.lock]
//   22 release the instance, "Bye!", logger_release
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <cuda.h>

#include "common/element/state_saver.h"
#include "common/runtime/ctl.h"
#include "common/runtime/options.h"
#include "common/runtime/signals.h"
#include "matrix/client/matrix_labels.h"
#include "matrix/client/matrix_segment.h"

// What an element has or does differently.
enum {
    ELEMENT_XMLRPC = 1 << 0,              // XML-RPC control server on --port
    ELEMENT_STATE = 1 << 1,               // state files in --state-save with the saver thread
    ELEMENT_MUTEX = 1 << 2,               // base.lock, the instance mutex
    ELEMENT_MUTEX_RECURSIVE = 1 << 3,     // base.lock is recursive (implies ELEMENT_MUTEX)
    ELEMENT_PER_FIELD = 1 << 4,           // the loop runs on every field tick
    ELEMENT_NO_OVERRUN = 1 << 5,          // no overrun line
    ELEMENT_CTL_IN_THREAD = 1 << 6,       // ctl_init inside the control thread, after attaching
    ELEMENT_NO_STATE_MKDIR = 1 << 7,      // the state directory is not created
    ELEMENT_NO_LOAD_CONNECTIONS = 1 << 8, // connections is written but never read back
    ELEMENT_NO_PORT = 1 << 9,             // no --port option
    ELEMENT_EXACT_CONNECTIONS = 1 << 10,  // connections loaded only from a file of exactly its size
    ELEMENT_OWN_USAGE = 1 << 11,          // usage_extra is the whole usage text
    ELEMENT_LOG_ATTACH = 1 << 12,         // "vorlix_matrix_predelay()..." and the attach lines
};

// The members every element's instance begins with.
struct element_base {
    ctl_server *ctl; // first: the control framework finds it at the instance's address
    element_options opts;
    int32_t device;                  // CUDA device from VORLIX_DEVICE
    CUcontext cu_ctx;                // the main thread's CUDA context
    matrix_segment *segment;         // the attached matrix
    void *frames[MATRIX_FRAMES_MAX]; // this process's mapping of every pool frame
    pthread_mutex_t lock;            // the instance mutex (ELEMENT_MUTEX)
    int64_t tick_count;              // of the latest frame wait
    int64_t tick_time;
    state_saver saver; // filled by the shell (ELEMENT_STATE)
    const struct element_desc *desc;
};

struct element_desc {
    const char *name;    // "VorlixMixer": method prefix, log file and client name
    const char *version; // version string: first log line, first line of the usage
    int32_t default_port;
    unsigned flags; // ELEMENT_*
    size_t instance_size;

    const opts_entry *options; // the program's own options (null: none)
    const char *usage_extra;   // printed after the option list
    const ctl_method *methods; // XML-RPC methods (ELEMENT_XMLRPC)

    // Persisted records (ELEMENT_STATE): offsets and sizes in the instance.
    // connections begins with its int32 amend; state_size 0: no state record.
    size_t connections_offset;
    size_t connections_size;
    size_t state_offset;
    size_t state_size;

    // Hooks; each may be null. A negative result of a start-up hook ends the
    // program after the teardown of what was set up, with that exit status.
    void (*defaults)(void *inst);       // own defaults, before the options are parsed
    int (*install_signals)(void *inst); // replaces sighandler_install
    int (*early_setup)(void *inst);     // after the state is loaded, before XML-RPC and CUDA
    int (*setup)(void *inst);           // after attach and map: own threads, GPU set-up
    // One frame, called after the frame tick with the mutex released. A
    // negative result ends the loop (the stop counter is raised so every
    // thread ends too).
    int (*frame)(void *inst);
    // Replaces the whole frame loop; returns when the stop counter is set.
    int (*run)(void *inst);
    // Release own frames and GPU resources, join own threads; called whenever
    // setup was called (also after it failed), after the loop has ended.
    void (*teardown)(void *inst);
    void (*late_teardown)(void *inst); // after the CUDA context: undo early_setup

    // Option parsing (see opts_program): a fixed usage text, and defaults
    // applied at the start of every pass, option files included.
    const char *usage_text = nullptr;
    void (*pass_defaults)(void *inst) = nullptr;
    // After daemonizing, before the logger starts: process-wide placement
    // (memory and CPU binding) that the logger thread must inherit too.
    void (*pre_logger)(void *inst) = nullptr;
};

#define ELEMENT_RECORD_OFFSET(type, member)                                                        \
    offsetof(type, member), sizeof(((type *)nullptr)->member)

// Runs the element; the exit status for main.
int element_main(const element_desc *desc, int argc, char **argv);

// The stop counter of the element.
inline bool element_stopping(const void *inst) {
    return stop_count(static_cast<const element_base *>(inst)->opts.stop) != 0;
}
inline element_base *element_of(void *inst) {
    return static_cast<element_base *>(inst);
}

// The opts_program the shell parses with (for programs that print usage).
void element_opts_program(const element_desc *desc, opts_program *out);
