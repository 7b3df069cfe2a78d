// One element program on a matrix_fixture, as the end-to-end tests of an
// element run it: --matrix of the fixture, a free control --port, a
// --state-save path, --log-file-name and the captured output in the
// fixture's directory, and an XML-RPC client on the port.
//
//   struct my_run : element_run {
//       my_run() : element_run(VORLIX_MY_BIN, "VorlixMy.log", "my.out", "my-state") {}
//   };
//   my_run r;
//   ASSERT_TRUE(r.m.start());
//   r.start({"--extra=1"});
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

namespace vorlix_test {

struct element_run {
    matrix_fixture m;
    int port = free_tcp_port();
    std::string state; // the --state-save path (kept between starts)
    std::unique_ptr<process> proc;
    std::unique_ptr<rpc_client> rpc;

    // log, out and state name files in the fixture's directory; fixed_args
    // follow the common ones on every start.
    element_run(std::string program, const std::string &log, const std::string &out,
                const std::string &state_name, matrix_options opts = {},
                std::vector<std::string> fixed_args = {});
    // Starts the program (again) with extra arguments after the others.
    void start(const std::vector<std::string> &extra = {});
    // SIGTERM; the exit status within 20 s, else that of process::stop; -1
    // when never started.
    int stop();

  private:
    std::string program_, log_, out_;
    std::vector<std::string> fixed_args_;
};

} // namespace vorlix_test
