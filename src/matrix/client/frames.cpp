// Frames and references: the pool, fetching from inputs and outputs,
// publishing on inputs, and the per-process reference counts.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/runtime/logger.h"
#include "matrix/client/matrix_internal.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"

using namespace vorlix_matrix_detail;

namespace {

bool frame_in_range(int frame) {
    return frame >= 0 && frame < MATRIX_FRAMES_MAX;
}

// Reads a table entry and takes the calling process's reference within one lock hold, so the frame
// cannot fall free in between. A caller that gets a frame index owes one decref for it.
int fetch(matrix_segment *seg, const int32_t *table, int index, int size) {
    if (!seg)
        return -22;
    if (index < 0 || index >= size)
        return -34;
    vorlix_matrix_lock_guard lock(seg);
    if (!lock.locked())
        return -lock.error();
    const int f = table[index];
    // MATRIX_NO_FRAME gets no reference; the range check of incref is silent.
    vorlix_matrix_frame_incref(seg, f);
    return f;
}

// The common frame of the reference operations: checks, locks and runs
// op(frame record, pid), pid 0 standing for the matrix server.
template <typename Op> int frame_op(matrix_segment *seg, int frame, int64_t pid, Op op) {
    if (!seg)
        return -22;
    if (!frame_in_range(frame))
        return -34;
    vorlix_matrix_lock_guard lock(seg);
    if (!lock.locked())
        return -lock.error();
    // The server's pid is read from the segment, so callers can book references on the server
    // without knowing its pid.
    return op(seg->frames[frame], pid ? pid : seg->pid);
}

} // namespace

// Keeps two books in step: the frame's total and the process's own count per frame. Two increfs of
// frame 5 by one process add 2 to refcount and to refs[5], but only 1 to cnt, which counts
// distinct frames. A pid without a slot still raises the total and gets an error line.
int vorlix_matrix_frame_incref_int(matrix_segment *seg, int frame, int64_t pid) {
    return frame_op(seg, frame, pid, [&, func = __func__](matrix_frame &fr, int64_t who) {
        fr.refcount++;
        const int slot = app_slot_of(seg, who);
        if (slot >= 0) {
            matrix_app &app = seg->apps[slot];
            if (app.refs[frame] == 0)
                app.cnt++;
            app.refs[frame]++;
        } else {
            logger_printf(LOGGER_ERROR, "%s:%d not owned frame: idx=%d, pid=%ld", func, __LINE__,
                          frame, (long)who);
        }
        return fr.refcount;
    });
}

int vorlix_matrix_frame_incref(matrix_segment *seg, int frame) {
    return vorlix_matrix_frame_incref_int(seg, frame, getpid());
}

// All checks come before the first change, so a failed call leaves both books as they were. A
// result of 0 means the last reference is gone and the pool may hand the frame out again.
int vorlix_matrix_frame_decref_int(matrix_segment *seg, int frame, int64_t pid) {
    return frame_op(seg, frame, pid, [&, func = __func__](matrix_frame &fr, int64_t who) {
        if (fr.refcount <= 0) {
            logger_printf(LOGGER_ERROR, "%s:%d idx=%d not referenced", func, __LINE__, frame);
            return -2;
        }
        const int slot = app_slot_of(seg, who);
        if (slot < 0) {
            logger_printf(LOGGER_ERROR, "%s:%d app pid not registred: idx=%d, pid=%ld", func,
                          __LINE__, frame, (long)who);
            return -52;
        }
        matrix_app &app = seg->apps[slot];
        // The frame is referenced, but not by this process; dropping it here would take away
        // another process's reference.
        if (app.refs[frame] <= 0) {
            logger_printf(LOGGER_ERROR, "%s:%d not owned frame: idx=%d, pid=%ld", func, __LINE__,
                          frame, (long)who);
            return -43;
        }
        if (--app.refs[frame] == 0)
            app.cnt--;
        return --fr.refcount;
    });
}

int vorlix_matrix_frame_decref(matrix_segment *seg, int frame) {
    return vorlix_matrix_frame_decref_int(seg, frame, getpid());
}

// Hands out the lowest allocated frame without references, already referenced for the calling
// process. Search and incref share one lock hold, so two processes cannot get the same frame.
// Returns -2 when no frame is free.
int vorlix_matrix_frame_pool(matrix_segment *seg) {
    if (!seg)
        return -22;
    vorlix_matrix_lock_guard lock(seg);
    if (!lock.locked())
        return -lock.error();
    const int n = pool_count(seg);
    for (int f = 0; f < n; f++) {
        matrix_frame &fr = seg->frames[f];
        if (!fr.dev_ptr || fr.refcount != 0)
            continue;
        // Locks the mutex again while it is held, which works because it is recursive.
        vorlix_matrix_frame_incref(seg, f);
        // Only the types are reset. The data bytes of the previous use remain, so readers must
        // check the type first.
        for (auto &m : fr.meta)
            m.type = MATRIX_META_FREE;
        return f;
    }
    return -2;
}

int vorlix_matrix_get_output(matrix_segment *seg, int output) {
    // The null test avoids forming a member address from a null segment; fetch then returns -22.
    return fetch(seg, seg ? seg->outputs : nullptr, output, MATRIX_OUTPUTS);
}

int vorlix_matrix_get_input(matrix_segment *seg, int input) {
    // Reads the latched table, so a frame just published with vorlix_matrix_set_input shows up
    // here only after it has been latched.
    return fetch(seg, seg ? seg->inputs_latched : nullptr, input, MATRIX_INPUTS);
}

// Makes the frame pending on the input, with a reference booked on the server. The publisher's own
// reference is untouched and still has to be dropped by the publisher. If 7 is pending and 9 is
// published, 9 gains a server reference and 7 loses one.
int vorlix_matrix_set_input(matrix_segment *seg, int input, int frame) {
    if (!seg)
        return -22;
    // The server's pid never changes, so this needs no lock.
    if (input == 0 && getpid() != seg->pid) {
        logger_printf(LOGGER_ERROR, "%s: input 0 writable only by matrix, frame_idx=%d", __func__,
                      frame);
        return -1;
    }
    if (!frame_in_range(frame) || input < 0 || input >= MATRIX_INPUTS)
        return -34;
    vorlix_matrix_lock_guard lock(seg);
    if (!lock.locked())
        return -lock.error();
    // Take the new reference before dropping the old one, so that publishing
    // the frame that is already pending never lets it fall free.
    vorlix_matrix_frame_incref_int(seg, frame, 0);
    const int old = seg->inputs[input];
    seg->inputs[input] = frame;
    if (old != MATRIX_NO_FRAME)
        vorlix_matrix_frame_decref_int(seg, old, 0);
    return 0;
}

// Takes the sample count from the first audio-samples slot whose text starts with a positive
// number; other slots are passed over. "1600" gives 1600, "5000" is capped to 2160, and "0" or
// "abc" moves on to the next slot. Returns 0 when no slot qualifies.
int vorlix_matrix_frame_audio_samples(const matrix_frame *f) {
    for (const matrix_meta &m : f->meta) {
        if (m.type != MATRIX_META_AUDIO_SAMPLES)
            continue;
        char text[16];
        // The metadata need not hold a NUL within these bytes, so the copy is bounded to 15 and
        // terminated here for strtol.
        size_t n = strnlen(m.data, sizeof text - 1);
        memcpy(text, m.data, n);
        text[n] = 0;
        char *end = nullptr;
        long v = strtol(text, &end, 10);
        if (end != text && v > 0)
            return v < MATRIX_AUDIO_SAMPLES ? int(v) : MATRIX_AUDIO_SAMPLES;
    }
    return 0;
}
