// Stop signals. The handlers only hand the signal to a watcher thread through
// a pipe; the watcher logs "sighandler: [%d] catched %d", then raises the
// stop counter and, on the first stop signal, terminates the registered
// control server. So the line always comes before the program's reaction.
#pragma once

#include <cstdint>

// The process's stop counter: 0 at start, +1 per SIGINT, SIGTERM, SIGHUP or
// SIGALRM. Loops and threads run while it is 0.
int32_t *stop_counter(void);
// Atomic read of a stop counter.
inline int32_t stop_count(const int32_t *stop) {
    return __atomic_load_n(stop, __ATOMIC_ACQUIRE);
}

// Wakes the watcher, which counts the signal (async-signal-safe); counts it
// itself when the watcher cannot be told.
void sighandler(int sig);
// For SIGPIPE: the watcher logs "sighandler_ignore: [%d] catched %d".
void sighandler_ignore(int sig);

// The quiet variants: sighandler_ctl_quiet counts the signal and, on the
// first one, has the watcher terminate the registered control server; it
// logs nothing. sighandler_ignore_quiet does nothing at all.
void sighandler_ctl_quiet(int sig);
void sighandler_ignore_quiet(int sig);
// Only counts the signal on the stop counter: no watcher, no control
// server, no log line (async-signal-safe).
void sighandler_quiet(int sig);

// For a program's own handlers (async-signal-safe): the watcher logs
// "<name>: [pid] catched <sig>" and, when value_name is not null,
// ": <value_name>=<value>". name and value_name must be static texts.
void sighandler_post_note(const char *name, int sig, const char *value_name, int value);

// One handler for sig with SA_RESTART and an empty mask; 0 or minus errno.
int sighandler_set(int sig, void (*fn)(int));
// Starts the watcher thread and installs sighandler for SIGINT and SIGTERM,
// sighandler_ignore for SIGPIPE, sighandler for SIGHUP and SIGALRM; 0 or
// minus errno. A second call only re-installs the handlers.
int sighandler_install(void);
// As sighandler_install, with sighandler_ctl_quiet for the stop signals and
// sighandler_ignore_quiet for SIGPIPE.
int sighandler_install_quiet(void);
// Installs again the handlers of the last sighandler_install or
// sighandler_install_quiet (after a library replaced them); 0 when none was
// installed, else as sighandler_install.
int sighandler_reinstall(void);
// True between sighandler_install and sighandler_uninstall.
bool sighandler_installed(void);
// Ends the watcher thread after it handled every pending signal; from then
// on stop signals are only counted (not logged) and SIGPIPE is ignored, so
// the end of main is never cut short; 0.
int sighandler_uninstall(void);

// The control server the watcher terminates on the first stop signal (the
// instance whose first member is its ctl_server pointer); null: none. When a
// stop signal came before, terminates it at once.
void sighandler_set_ctl(void *inst);
// Forgets inst when it is the registered control server (before it is freed).
void sighandler_clear_ctl(void *inst);
// Terminates the registered control server now (the shell's teardown, which
// must not wait for a control thread that no signal stopped).
void sighandler_terminate_ctl(void);
