// The piece of the DeckLink program shell that the HTTP outputs use: the
// stop-signal handler with no control server.
#include "io/shell/io_shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/runtime/logger.h"
#include "common/runtime/signals.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;

namespace {

// Raises three signals in the test process itself and checks the log line and the stop counter
// after each. The cases share one counter, so their order matters.
TEST(IoShell, StopSignalsAreLoggedAndCounted) {
    vorlix_test::temp_dir dir("io-shell");
    std::string log = dir.file("shell.log");
    logger_set_stderr(0);
    logger_init(log.c_str(), 86400);
    ASSERT_EQ(io_shell_sighandler_install(), 0);
    const std::string pid = std::to_string(getpid());
    // SIGTERM raises the counter to 1, SIGPIPE is logged but leaves it there, and SIGHUP raises it
    // to 2.
    struct {
        int sig;
        int32_t count; // of the stop counter afterwards
        std::string line;
    } cases[] = {
        {SIGTERM, 1, "sighandler: [" + pid + "] catched 15"},
        {SIGPIPE, 1, "sighandler_ignore: [" + pid + "] catched 13"},
        {SIGHUP, 2, "sighandler: [" + pid + "] catched 1"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.sig);
        ASSERT_EQ(raise(k.sig), 0);
        // The newline belongs to the match: without it, "catched 1" for SIGHUP would already be
        // found in the "catched 15" line of SIGTERM.
        EXPECT_TRUE(vorlix_test::wait_until(
            [&] { return vorlix_test::read_file(log).find(k.line + "\n") != std::string::npos; },
            10s));
        EXPECT_EQ(stop_count(stop_counter()), k.count);
    }
    sighandler_uninstall();
    logger_release();
}

} // namespace
