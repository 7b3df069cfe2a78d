// Log capture for the template player's in-process tests: the logger
// writes into a private file from construction on; text() stops it and
// returns everything written (the threshold is raised to take traces).
#pragma once

#include <string>

#include "common/runtime/logger.h"
#include "tests/support/proc/test_support.h"

namespace flash_test {

class log_capture {
  public:
    explicit log_capture(int level = 30) : dir_("flash-log") {
        logger_set_stderr(0);
        logger_set_level(level);
        logger_init(dir_.file("log").c_str(), 86400);
    }
    ~log_capture() {
        if (!stopped_)
            logger_release();
        logger_set_level(LOGGER_DEFAULT_LEVEL);
    }
    std::string text() {
        if (!stopped_) {
            logger_release();
            stopped_ = true;
        }
        return vorlix_test::read_file(dir_.file("log"));
    }

  private:
    vorlix_test::temp_dir dir_;
    bool stopped_ = false;
};

} // namespace flash_test
