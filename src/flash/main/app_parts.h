// The parts of the player that the program starts, stops and calls. Each is
// defined beside its own code; until a part is linked in, the program runs
// without it (the functions are weak: test for null before calling).
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/main/app.h"

extern "C++" {
// Control server on --xmlrpc-port.
int app_xmlrpc_run(struct app *app) __attribute__((weak));
void app_xmlrpc_stop(struct app *app) __attribute__((weak));
// Socket-policy server on port 843.
int app_proxy_843_run(struct app *app) __attribute__((weak));
int app_proxy_843_stop(struct app *app) __attribute__((weak));
// Oxtel server endpoint on --oxtel-port, and its "Y9" tally.
int app_oxtel_start(struct app *app) __attribute__((weak));
void app_oxtel_stop(struct app *app) __attribute__((weak));
void app_oxtel_tally_send(struct app *app) __attribute__((weak));
// Frame path: the sink of SwapBuffers, the field wait of the vsync thread,
// and the interlacer thread of an interlaced matrix.
int app_buffer_swap(struct app *app, void *source, size_t size, void *stream) __attribute__((weak));
int32_t app_vsync_wait(struct app *app) __attribute__((weak));
int app_interlacer_start(struct app *app) __attribute__((weak));
void app_interlacer_stop(struct app *app) __attribute__((weak));
// The persistent Graphics3D context, released at exit.
void graphics3d_persistent_release(void) __attribute__((weak));
// Script sink of ExecuteScript: records the announced text fields.
int app_execute_script(struct app *app, const char *script) __attribute__((weak));
// A template load request (LoadImage, EraseStore): new pending name, reload.
void app_load_request(struct app *app, const char *name);
}
