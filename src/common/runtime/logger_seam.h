// Test seam of the logger: holds the writer thread so that a test can fill
// the queue deterministically. Not for program use.
#pragma once

#include <cstdint>

// While held, the writer pops nothing; release lets it drain the queue.
// Holding returns once no line is being written, so the writer holds no
// descriptor of the log file until the release.
void logger_seam_hold_writer(bool hold);
// Lines currently queued.
int32_t logger_seam_queued(void);
