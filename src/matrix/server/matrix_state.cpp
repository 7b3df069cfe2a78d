/*
 * Keeps routing and labels across restarts by copying three tables between the segment and raw
 * files. Loading and saving walk the same list of names, offsets and sizes, and go through a local
 * buffer so that no file access happens under the segment mutex. matrix_state_run watches amend
 * once per tick and saves when it differs from the last number saved.
 */
#include "matrix/server/matrix_state.h"

#include <cstddef>
#include <cstring>

#include "common/runtime/state.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/server/matrix_clock.h"

namespace {

struct state_file {
    const char *name;
    size_t offset; // of the table in the segment
    size_t size;
};

const state_file FILES[] = {
    {"state", offsetof(matrix_segment, inputs_src), sizeof(matrix_segment::inputs_src)},
    {"inputs_label", offsetof(matrix_segment, inputs_label), sizeof(matrix_segment::inputs_label)},
    {"outputs_label", offsetof(matrix_segment, outputs_label),
     sizeof(matrix_segment::outputs_label)},
};
// These sizes are the file format, and the 1024-byte buffers below rely on them: a larger table
// would overrun the buffer, and a resized one would no longer match files already written.
static_assert(sizeof(matrix_segment::inputs_src) == 256);
static_assert(sizeof(matrix_segment::inputs_label) == 1024);
static_assert(sizeof(matrix_segment::outputs_label) == 1024);

char *table(matrix_segment *seg, const state_file &f) {
    return reinterpret_cast<char *>(seg) + f.offset;
}

} // namespace

void state_load(matrix_segment *seg, const char *matrix_path) {
    char buf[1024];
    for (const state_file &f : FILES) {
        // The table is touched only after a read of the full size, so a short file cannot leave it
        // half replaced.
        if (state_file_load(__func__, matrix_path, f.name, buf, f.size) != static_cast<int>(f.size))
            continue;
        vorlix_matrix_lock(seg);
        memcpy(table(seg, f), buf, f.size);
        vorlix_matrix_unlock(seg);
    }
}

int state_save(matrix_segment *seg, const char *matrix_path) {
    char buf[1024];
    int failed = 0;
    for (const state_file &f : FILES) {
        // Locked per table, so the three files may straddle a change; amend then differs from the
        // number read before the save, and the next pass writes them again.
        vorlix_matrix_lock(seg);
        memcpy(buf, table(seg, f), f.size);
        vorlix_matrix_unlock(seg);
        if (state_file_save(__func__, matrix_path, f.name, buf, f.size) < 0)
            failed = -1;
    }
    return failed;
}

void matrix_state_run(matrix_segment *seg, const char *matrix_path, const int32_t *stop) {
    // With -1 as the start value, the first pass saves even when amend is still 0.
    int64_t saved = -1;
    auto pass = [&] {
        vorlix_matrix_lock(seg);
        // Read before the tables are copied: a change during the save then makes amend differ from
        // saved, whereas reading it afterwards would lose that change.
        const int64_t amend = seg->amend;
        vorlix_matrix_unlock(seg);
        // A failed save is tried again at every tick until it succeeds.
        if (amend != saved && state_save(seg, matrix_path) == 0)
            saved = amend;
    };
    while (matrix_next_tick(seg, stop))
        pass();
    // A route or label set after the last tick, just before the stop.
    pass();
}
