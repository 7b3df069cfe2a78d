// A minimal program on the runtime for the signal tests: logger, signal
// handlers, optionally a control server, a loop until the stop counter is set.
#include <chrono>
#include <cstddef>
#include <thread>

#include <unistd.h>

#include "common/runtime/ctl.h"
#include "common/runtime/logger.h"
#include "common/runtime/options.h"
#include "common/runtime/signals.h"

namespace {

// The fields after opts are switches for the tests. linger_ms keeps the program in its teardown
// for a while, and final_stops makes it wait for late signals, so that a test can place a signal
// in a certain phase.
struct probe {
    ctl_server *ctl;
    element_options opts;
    int32_t with_ctl;
    int32_t linger_ms;
    int32_t final_stops;
    int32_t quiet;
};

const opts_entry probe_entries[] = {
    OPTS_FLAG("ctl", 152, probe, with_ctl, "run an XML-RPC server on --port"),
    OPTS_INT("linger-ms", 153, probe, linger_ms, "<MS>", "wait before the teardown"),
    OPTS_INT("final-stops", 154, probe, final_stops, "<N>",
             "after the watcher ended, wait until N stop signals were counted"),
    OPTS_FLAG("quiet", 155, probe, quiet, "install the quiet handlers"),
    OPTS_END,
};

const opts_program probe_program = {
    "VorlixSignalProbe",
    "VorlixSignalProbe test",
    0,
    0,
    offsetof(probe, opts),
    probe_entries,
    nullptr,
    nullptr,
};

// An empty table: every call gets the default fault, which is enough to show that the server
// answers.
const ctl_method probe_methods[] = {{nullptr, nullptr}};

} // namespace

int main(int argc, char **argv) {
    probe *p = nullptr;
    if (instance_create(&p) != 0)
        return 1;
    // The counter that the loops below read; it goes up with each stop signal.
    p->opts.stop = stop_counter();
    if (int r = opts_parse(&probe_program, p, argc, argv)) {
        instance_release(&p);
        return r;
    }
    opts_start_logger(&p->opts, probe_program.version);
    if (p->quiet)
        sighandler_install_quiet();
    else
        sighandler_install();
    std::thread ctl;
    if (p->with_ctl) {
        ctl_config cfg{"VorlixSignalProbe", "test", p->opts.port, probe_methods, nullptr};
        if (ctl_init(p, &cfg) != 0) {
            // The probe carries on without a server. ctl then stays unjoinable, and the teardown
            // skips that part.
            logger_printf(LOGGER_ERROR, "Failed to init control interface");
        } else {
            ctl = std::thread([p] { ctl_thread(p); });
        }
    }
    // Written after the handlers are in place. The tests wait for this line before they send a
    // signal, since an earlier one could kill the process.
    logger_printf(LOGGER_INFO, "probe ready, pid %d", static_cast<int>(getpid()));
    while (stop_count(p->opts.stop) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    logger_printf(LOGGER_INFO, "probe stopping");
    std::this_thread::sleep_for(std::chrono::milliseconds(p->linger_ms));
    if (ctl.joinable()) {
        // Asks the server to end before the join, which would otherwise wait for a thread that is
        // still serving.
        sighandler_terminate_ctl();
        ctl.join();
        logger_printf(LOGGER_INFO, "%s: Controls finished", "main");
    }
    sighandler_uninstall();
    logger_printf(LOGGER_INFO, "probe: signal watcher ended");
    // Gives up after 1000 rounds of 10 ms, about ten seconds, so a missing signal cannot hang the
    // program. With final_stops at 0 the loop ends at once.
    for (int i = 0; i < 1000 && stop_count(p->opts.stop) < p->final_stops; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctl_client_cleanup();
    logger_printf(LOGGER_INFO, "stop counter %d", stop_count(p->opts.stop));
    instance_release(&p);
    logger_printf(LOGGER_INFO, "Bye!");
    // Last, so that "Bye!" is still written.
    logger_release();
    return 0;
}
