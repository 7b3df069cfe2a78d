// An element's instance on a private in-process 1080i25 yuva segment, for
// benchmarks that run an element's frame hook without its process: the
// segment with a small pool of frames, a log file, the instance with its
// shell record filled, and source frame 0 latched on matrix input 5.
#pragma once

#include <cstddef>
#include <string>

#include "common/element/element.h"

class inproc_element {
  public:
    // instance_size: the element's instance record (starts with element_base).
    inproc_element(const char *name, size_t instance_size, int frames = 6);
    ~inproc_element();
    inproc_element(const inproc_element &) = delete;
    inproc_element &operator=(const inproc_element &) = delete;

    bool ok() const { return inst_ != nullptr; }
    void *instance() const { return inst_; }
    element_base *base() const { return static_cast<element_base *>(inst_); }
    matrix_segment *segment() const { return seg_; }
    // The source frame latched on matrix input 5.
    int source() const { return src_; }
    // Raises the stop counter (before the element's teardown).
    void stop();

  private:
    std::string dir_, path_, log_;
    matrix_segment *seg_ = nullptr;
    void *inst_ = nullptr;
    int32_t stop_ = 0;
    int src_ = -1;
};
