// The saver thread of a one-file record.
#include <cstring>
#include <vector>

#include "common/runtime/logger.h"
#include "common/runtime/signals.h"
#include "common/state_file/state_file.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

int64_t amend_of(const state_file_saver *s) {
    int64_t a;
    if (s->lock)
        pthread_mutex_lock(s->lock);
    memcpy(&a, s->record, sizeof a);
    if (s->lock)
        pthread_mutex_unlock(s->lock);
    return a;
}

// Copies the record when its amend differs from *last; true when it did,
// with the copied amend in *copied.
bool copy_changed(const state_file_saver *s, int64_t last, std::vector<char> &copy,
                  int64_t *copied) {
    bool changed = false;
    if (s->lock)
        pthread_mutex_lock(s->lock);
    int64_t a;
    memcpy(&a, s->record, sizeof a);
    if (a != last) {
        memcpy(copy.data(), s->record, s->size);
        *copied = a;
        changed = true;
    }
    if (s->lock)
        pthread_mutex_unlock(s->lock);
    return changed;
}

// Saves a changed record; a failed save leaves `last` as it was, so it is
// tried again at the next pass until it succeeds.
void save_changed(const state_file_saver *s, int64_t *last, std::vector<char> &copy) {
    int64_t copied = 0;
    if (copy_changed(s, *last, copy, &copied) && state_save(s->path, copy.data(), s->size) >= 0)
        *last = copied;
}

} // namespace

void *state_file_thread(void *arg) {
    auto *s = static_cast<state_file_saver *>(arg);
    if (s->size < sizeof(int64_t))
        return nullptr;
    std::vector<char> copy(s->size); // allocated once: the record may be large
    int64_t last = amend_of(s);
    while (stop_count(s->stop) == 0) {
        if (vorlix_matrix_wait_field_lock(s->segment, 0, nullptr, nullptr) != 0) {
            logger_printf(LOGGER_ERROR, "%s: wait_field_lock failed", "state_thread");
            break;
        }
        vorlix_matrix_unlock(s->segment);
        save_changed(s, &last, copy);
    }
    save_changed(s, &last, copy);
    return nullptr;
}
