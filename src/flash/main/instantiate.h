// The instance thread and the signal handling around it.
#pragma once

#include <cstdint>

struct app;

// One plug-in instance on the calling thread: creates it, hands it the
// pending template, runs its message loop until the main thread quits it,
// and destroys it again.
void instantiate(struct app *app);

// Raises the reload counter; nothing else (async-signal-safe).
void sighandler_reload(int sig);
// Does nothing: SIGHUP while no message loop runs, SIGINT between instances.
void sighandler_nothing(int sig);
// The process's reload counter.
int32_t *reload_counter(void);
// The exit counter the app record's options point at (the stop counter of
// the runtime when there are no options yet).
int32_t *app_exit_counter(struct app *app);
