/*
 * Looks for registered processes that have ended and gives back what they still hold in the shared
 * segment. Each pass copies the process table under the mutex, tests the pids without it, and
 * waits one more tick before reclaiming a dead one. The slot may have changed during that wait, so
 * reclaim() compares it with the copy while holding the mutex.
 */
#include "matrix/server/matrix_leak.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/runtime/logger.h"
#include "matrix/client/matrix_internal.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/server/matrix_clock.h"

namespace {

using vorlix_matrix_detail::process_ended;

// Drops every reference of the dead process in slot i and frees the slot,
// unless the slot changed since `seen` was copied.
void reclaim(matrix_segment *seg, int i, const matrix_app &seen) {
    matrix_app &app = seg->apps[i];
    // A different pid or count means the slot was reused or altered after the copy, and its
    // references may belong to a living process.
    if (app.pid != seen.pid || app.cnt != seen.cnt)
        return;
    for (int j = 0; j < MATRIX_FRAMES_MAX; j++) {
        if (app.refs[j] == 0)
            continue;
        int r;
        // Each call drops one reference and the loop goes on while the result is positive, so a
        // process that held a frame several times is fully released.
        do {
            r = vorlix_matrix_frame_decref_int(seg, j, seen.pid);
            logger_printf(LOGGER_ERROR, "%s: vorlix_matrix_frame_decref_int(%d, %ld)=%d",
                          "leak_thread", j, static_cast<long>(seen.pid), r);
        } while (r > 0);
    }
    app.pid = 0;
    app.cnt = 0;
    memset(app.name, 0, sizeof(app.name));
}

} // namespace

void matrix_leak_run(matrix_segment *seg, const int32_t *stop) {
    auto apps = std::make_unique<matrix_app[]>(MATRIX_APPS);
    const int64_t self = getpid();
    while (matrix_next_tick(seg, stop)) {
        vorlix_matrix_lock(seg);
        memcpy(apps.get(), seg->apps, sizeof(seg->apps));
        vorlix_matrix_unlock(seg);

        for (int i = 0; i < MATRIX_APPS; i++) {
            const matrix_app &seen = apps[i];
            // Skips empty slots and the server itself, then asks whether the process has ended;
            // this runs on the copy, outside the mutex.
            if (seen.pid <= 0 || seen.pid == self || !process_ended(seen.pid))
                continue;
            logger_printf(LOGGER_ERROR, "%s: found dead process [%ld], (%.255s)", "leak_thread",
                          static_cast<long>(seen.pid), seen.name);
            if (!matrix_next_tick(seg, stop))
                return;
            vorlix_matrix_lock(seg);
            reclaim(seg, i, seen);
            vorlix_matrix_unlock(seg);
        }
    }
}
