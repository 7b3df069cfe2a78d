// Redirects file descriptor 2 into a file for the life of the object.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/support/proc/test_support.h"

class stderr_capture {
  public:
    explicit stderr_capture(std::string path) : path_(std::move(path)) {
        // The duplicate keeps the original stderr open while descriptor 2 points at the file.
        saved_ = ::dup(STDERR_FILENO);
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~stderr_capture() { restore(); }
    // May be called early and again: saved_ becomes -1 after the first call, so the destructor
    // then leaves descriptor 2 alone.
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string text() const { return vorlix_test::read_file(path_); }

  private:
    std::string path_;
    int saved_ = -1;
};
