// What the MLT tests share: MLT's log captured in the test process (the
// plug-in's lines go there), the environment melt runs in, and a short
// command run whose output is the result.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <framework/mlt.h>
}

#include "tests/support/proc/test_support.h"

namespace mlt_test {

using namespace std::chrono_literals;

// MLT_REPOSITORY at the module beside links to the system's modules.
inline std::vector<std::pair<std::string, std::string>> melt_env(
    std::vector<std::pair<std::string, std::string>> more = {}) {
    more.emplace_back("MLT_REPOSITORY", MLT_REPOSITORY_DIR);
    return more;
}

// The captured output of a command that must exit 0 within a minute; "" else.
inline std::string run_capture(const std::vector<std::string> &args,
                               const vorlix_test::temp_dir &dir, const std::string &name) {
    vorlix_test::process p("/usr/bin/env", args, {}, dir.file(name + ".out"));
    if (!p.start())
        return "";
    auto st = p.wait_exit(120s);
    return st && *st == 0 ? p.output() : "";
}

// MLT's log of this process from construction on, at warning level and
// above (the plug-in's debug lines come once per frame).
class log_capture {
  public:
    log_capture() {
        mlt_log_set_level(MLT_LOG_WARNING);
        mlt_log_set_callback(&log_capture::callback);
    }
    ~log_capture() { mlt_log_set_callback(nullptr); }
    std::string text() const {
        std::lock_guard<std::mutex> l(mu());
        return buf();
    }
    int count(const std::string &needle) const {
        const std::string t = text();
        int n = 0;
        for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
            n++;
        return n;
    }
    bool wait_for(const std::string &needle, std::chrono::milliseconds timeout,
                  int times = 1) const {
        return vorlix_test::wait_until([&] { return count(needle) >= times; }, timeout);
    }

  private:
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::string &buf() {
        static std::string b;
        return b;
    }
    static void callback(void *, int level, const char *fmt, va_list ap) {
        if (level > MLT_LOG_WARNING)
            return;
        char line[8192];
        vsnprintf(line, sizeof line, fmt, ap);
        std::lock_guard<std::mutex> l(mu());
        buf() += line;
    }
};

} // namespace mlt_test
