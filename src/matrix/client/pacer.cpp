/*
 * Runs one pass of a loop driven by the matrix clock. It first measures how far the previous pass
 * overran, then waits for the next tick and stores its count and time in the pacer, where the next
 * call finds them.
 */
#include "matrix/client/matrix_pacer.h"

#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"

int vorlix_matrix_pacer_wait(matrix_pacer *p, std::source_location at) {
    const bool quiet = (p->flags & MATRIX_PACER_SILENT) != 0;
    // Must come before the wait, which overwrites tick_time with the new tick.
    if (p->waited && !(p->flags & MATRIX_PACER_NO_OVERRUN)) {
        p->overrun = vorlix_matrix_overrun_frame(p->segment, p->tick_time);
        if ((p->overrun > 0 || (p->flags & MATRIX_PACER_EVERY_OVERRUN)) && !quiet)
            logger_printf(LOGGER_ERROR, "%s:%d: overrun %ld ns", p->fn, int(at.line()),
                          static_cast<long>(p->overrun));
    }
    p->waited = true;
    const int r = (p->flags & MATRIX_PACER_FIELD)
                      ? vorlix_matrix_wait_field_lock(p->segment, 0, &p->tick_count, &p->tick_time)
                      : vorlix_matrix_wait_frame_lock(p->segment, 0, &p->tick_count, &p->tick_time);
    // A successful wait returns with the mutex held; a failed one does not, so only success
    // unlocks.
    if (r == 0 && !(p->flags & MATRIX_PACER_HOLD_LOCK))
        vorlix_matrix_unlock(p->segment);
    if (r == MATRIX_ERR_SERVER_GONE && !quiet) {
        if (p->flags & MATRIX_PACER_GONE_PID)
            logger_printf(LOGGER_ERROR, "%s: matrix server gone (pid %ld), stopping", p->fn,
                          static_cast<long>(p->segment->pid));
        else
            logger_printf(LOGGER_ERROR, "%s: the matrix server is gone", p->fn);
    }
    return r;
}
