// Runs the real VorlixFlash for end-to-end tests: a private directory with
// the template root, the runtime directory, the log and the test plug-in's
// trace file, and the program with the test plug-in (or a variant) on a
// given matrix directory.
//
//   flash_test::host h;
//   vorlix_test::write_file(h.template_path("empty.png"), "colour=FF00FF00\n");
//   ASSERT_TRUE(h.start(m.matrix_path(), {"--input-idx=3"}));
//   ASSERT_TRUE(h.wait_trace("create", 20s));
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/proc/test_support.h"

namespace flash_test {

using namespace std::chrono_literals;

// A test plug-in library by name ("libtestpepper.so", "libtestpepper_noget.so" ...).
inline std::string plugin(const std::string &name = "libtestpepper.so") {
    return std::string(TESTPEPPER_DIR) + "/" + name;
}

class host {
  public:
    host() : dir_("flash-host") {
        mkdir(dir_.file("root").c_str(), 0755);
        mkdir(dir_.file("local").c_str(), 0755);
    }

    const vorlix_test::temp_dir &dir() const { return dir_; }
    std::string root_url() const { return "file://" + dir_.file("root"); }
    std::string template_path(const std::string &name) const { return dir_.file("root/" + name); }
    std::string local() const { return dir_.file("local"); }
    std::string trace_path() const { return dir_.file("trace"); }
    std::string log_path() const { return dir_.file("VorlixFlash.log"); }

    // The usual command line: a free XML-RPC port, the root, the runtime
    // directory, the log file and the plug-in; extra arguments follow.
    std::vector<std::string> args(const std::string &matrix, const std::vector<std::string> &extra = {},
                                  const std::string &plugin_path = plugin()) {
        xmlrpc_port_ = vorlix_test::free_tcp_port();
        std::vector<std::string> a = {"--matrix=" + matrix,
                                      "--Root=" + root_url(),
                                      "--Local=" + local(),
                                      "--libpepflashplayer_so=" + plugin_path,
                                      "--xmlrpc-port=" + std::to_string(xmlrpc_port_),
                                      "--log-file-name=" + log_path()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    // Starts the program with exactly these arguments.
    bool start_args(const std::vector<std::string> &a,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("TESTPEPPER_TRACE", trace_path());
        env.emplace_back("TMPDIR", dir_.path());
        proc_ = std::make_unique<vorlix_test::process>(VORLIX_FLASH_BIN, a, env, dir_.file("out"));
        return proc_->start();
    }
    bool start(const std::string &matrix, const std::vector<std::string> &extra = {},
               const std::string &plugin_path = plugin()) {
        return start_args(args(matrix, extra, plugin_path));
    }

    vorlix_test::process &proc() { return *proc_; }
    int xmlrpc_port() const { return xmlrpc_port_; }
    std::string output() const { return proc_ ? proc_->output() : ""; }
    std::string trace() const { return vorlix_test::read_file(trace_path()); }
    // Lines of the trace equal to line.
    int trace_count(const std::string &line) const {
        const std::string t = "\n" + trace();
        int n = 0;
        for (size_t p = t.find("\n" + line + "\n"); p != std::string::npos;
             p = t.find("\n" + line + "\n", p + 1))
            ++n;
        return n;
    }
    bool wait_trace(const std::string &line, std::chrono::milliseconds timeout, int count = 1) const {
        return vorlix_test::wait_until([&] { return trace_count(line) >= count; }, timeout);
    }

  private:
    vorlix_test::temp_dir dir_;
    std::unique_ptr<vorlix_test::process> proc_;
    int xmlrpc_port_ = 0;
};

} // namespace flash_test
