#include "common/element/state_saver.h"

#include <cstring>
#include <thread>
#include <vector>

#include "common/runtime/signals.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

class saver_pass {
  public:
    explicit saver_pass(const state_files &f)
        : files_(f), last_state_(f.state_size), attempt_(f.state_size), now_(f.state_size) {}

    void run() {
        int32_t amend =
            __atomic_load_n(static_cast<const int32_t *>(files_.connections), __ATOMIC_ACQUIRE);
        // A failed save is tried again at every pass (the old file stays
        // whole meanwhile), so a disk that fills up loses no change.
        if (amend != last_amend_) {
            int32_t written = amend;
            if (state_save_connection(&files_, &written) >= 0)
                last_amend_ = written;
        }
        if (files_.state && (!state_saved_ || changed_state())) {
            if (state_save_state(&files_, attempt_.data()) >= 0) {
                last_state_.swap(attempt_);
                state_saved_ = true;
            }
        }
    }

  private:
    bool changed_state() {
        if (files_.lock)
            pthread_mutex_lock(files_.lock);
        memcpy(now_.data(), files_.state, files_.state_size);
        if (files_.lock)
            pthread_mutex_unlock(files_.lock);
        return memcmp(now_.data(), last_state_.data(), now_.size()) != 0;
    }

    const state_files &files_;
    int32_t last_amend_ = -1;
    std::vector<char> last_state_;
    std::vector<char> attempt_; // the copy being written, last_state_ once saved
    std::vector<char> now_;     // scratch of changed_state, sized once: it runs every field
    bool state_saved_ = false;
};

} // namespace

void *state_thread(void *arg) {
    auto *s = static_cast<state_saver *>(arg);
    saver_pass pass(s->files);
    while (stop_count(s->stop) == 0) {
        int r = vorlix_matrix_wait_field_stop(s->segment, s->stop, nullptr, nullptr);
        if (r == 1)
            break;
        if (r < 0) // no clock (server gone): keep saving at a field-like pace
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pass.run();
    }
    // A change made after the last tick, or a stop before the first one.
    pass.run();
    return nullptr;
}
