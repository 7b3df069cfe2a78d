// Frame path into the matrix and the interlacer (the rest of its entry
// points are in app_parts.h).
#pragma once

#include <cstdint>

#include "flash/main/app.h"

// Rendered frames the interlacer queue holds at most.
#define FLASH_QUEUE_MAX 10

// The queued frame for field tick cnt with one reference for the caller, or
// -2 when none is due. Stale heads are dropped (or moved on to cnt when
// nothing newer is due); a head that also serves the next field stays.
int app_poll_frame(struct app *app, int64_t cnt);
// The interlacer thread (arg: the app): weaves and publishes on frame ticks
// until the exit counter is set.
void *app_loop_proc(void *arg);
