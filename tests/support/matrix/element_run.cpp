/*
 * Launches an element program against a matrix fixture and ends it; each start makes a new process
 * object, while the port, state path and RPC client carry over.
 */
#include "tests/support/matrix/element_run.h"

#include <signal.h>

namespace vorlix_test {

// m is declared before log_ and out_, so its directory is there when these paths are built.
element_run::element_run(std::string program, const std::string &log, const std::string &out,
                         const std::string &state_name, matrix_options opts,
                         std::vector<std::string> fixed_args)
    : m(std::move(opts)), program_(std::move(program)), log_(m.dir().file(log)),
      out_(m.dir().file(out)), fixed_args_(std::move(fixed_args)) {
    state = m.dir().file(state_name);
}

void element_run::start(const std::vector<std::string> &extra) {
    std::vector<std::string> args{"--matrix=" + m.matrix_path(), "--port=" + std::to_string(port),
                                  "--state-save=" + state, "--log-file-name=" + log_};
    args.insert(args.end(), fixed_args_.begin(), fixed_args_.end());
    args.insert(args.end(), extra.begin(), extra.end());
    // Replaces the previous process object, so call stop() first when its exit status matters.
    proc = std::make_unique<process>(program_, args,
                                     std::vector<std::pair<std::string, std::string>>{}, out_);
    proc->start();
    // The port is kept between starts, so the first client goes on serving.
    if (!rpc)
        rpc = std::make_unique<rpc_client>(port, 10s);
}

int element_run::stop() {
    if (!proc)
        return -1;
    proc->signal(SIGTERM);
    auto st = proc->wait_exit(20s);
    return st ? *st : proc->stop();
}

} // namespace vorlix_test
