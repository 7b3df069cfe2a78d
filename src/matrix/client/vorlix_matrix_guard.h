// Scope guards over the C interface of the matrix client: a frame reference
// that is released when the guard goes away, and a hold on the segment mutex.
//
//   vorlix_matrix_frame_ref src(seg, vorlix_matrix_get_output(seg, 3));
//   if (!src) return;            // MATRIX_NO_FRAME or an error
//   use(frames[src.index()]);    // released at the end of the scope
#pragma once

#include <utility>

#include "matrix/client/vorlix_matrix.h"

class vorlix_matrix_frame_ref {
  public:
    vorlix_matrix_frame_ref() = default;
    // Takes over one reference on `index` (a result of pool or a fetch); a
    // negative index holds nothing.
    vorlix_matrix_frame_ref(matrix_segment *seg, int index) : seg_(seg), index_(index) {}
    ~vorlix_matrix_frame_ref() { reset(); }

    vorlix_matrix_frame_ref(vorlix_matrix_frame_ref &&o) noexcept
        : seg_(o.seg_), index_(std::exchange(o.index_, -1)) {}
    vorlix_matrix_frame_ref &operator=(vorlix_matrix_frame_ref &&o) noexcept {
        if (this != &o) {
            reset();
            seg_ = o.seg_;
            index_ = std::exchange(o.index_, -1);
        }
        return *this;
    }
    vorlix_matrix_frame_ref(const vorlix_matrix_frame_ref &) = delete;
    vorlix_matrix_frame_ref &operator=(const vorlix_matrix_frame_ref &) = delete;

    explicit operator bool() const { return index_ >= 0; }
    int index() const { return index_; }
    // Gives the reference up without releasing it; returns the index.
    int release() { return std::exchange(index_, -1); }
    // Releases the reference now.
    void reset() {
        if (index_ >= 0 && seg_)
            vorlix_matrix_frame_decref(seg_, index_);
        index_ = -1;
    }

  private:
    matrix_segment *seg_ = nullptr;
    int index_ = -1;
};

class vorlix_matrix_lock_guard {
  public:
    explicit vorlix_matrix_lock_guard(matrix_segment *seg)
        : seg_(seg), err_(vorlix_matrix_lock(seg)) {}
    ~vorlix_matrix_lock_guard() {
        if (err_ == 0)
            vorlix_matrix_unlock(seg_);
    }
    vorlix_matrix_lock_guard(const vorlix_matrix_lock_guard &) = delete;
    vorlix_matrix_lock_guard &operator=(const vorlix_matrix_lock_guard &) = delete;

    bool locked() const { return err_ == 0; }
    // Result of vorlix_matrix_lock (0 when locked).
    int error() const { return err_; }

  private:
    matrix_segment *seg_;
    int err_;
};
