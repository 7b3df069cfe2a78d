/*
 * Starts the signal probe as a separate process, sends it signals and judges it by its exit code
 * and the lines it prints. A process of its own is needed because signal handlers belong to a
 * whole process and a wrong one would kill the test itself. Each test waits for a line of output
 * before the next step, since a signal has to hit a known phase of the probe.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/proc/test_support.h"

using namespace vorlix_test;

namespace {

// The text the handlers log, spelling included. For pid 42 and signal 15 it is "sighandler: [42]
// catched 15".
std::string catched(pid_t pid, int sig, const char *who = "sighandler") {
    return std::string(who) + ": [" + std::to_string(pid) + "] catched " + std::to_string(sig);
}

class SignalsTest : public ::testing::Test {
  protected:
    // Only prepares the process; the test calls p.start() itself. Extra options follow the log
    // file name.
    process start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--log-file-name=" + dir.file("probe.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        return process(SIGNAL_PROBE, args, {}, dir.file("out"));
    }
    temp_dir dir;
};

} // namespace

// All four signals must lead to the same orderly end: exit code 0, the signal logged once and
// counted once. Death by signal would never reach "Bye!".
TEST_F(SignalsTest, EveryStopSignalEndsTheProgramCleanly) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) {
        SCOPED_TRACE(sig);
        process p = start();
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.wait_for("probe ready", 5s)) << p.output();
        ASSERT_TRUE(p.signal(sig));
        EXPECT_EQ(p.wait_exit(5s), 0) << p.output();
        EXPECT_EQ(p.count(catched(p.pid(), sig)), 1) << p.output();
        EXPECT_EQ(p.count("stop counter 1"), 1);
        std::string out = p.output();
        EXPECT_LT(out.find("probe stopping"), out.find("Bye!"));
    }
}

TEST_F(SignalsTest, ControlServerIsTerminatedBySignal) {
    int port = free_tcp_port();
    process p = start({"--ctl", "--port=" + std::to_string(port)});
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for("probe ready", 5s)) << p.output();
    rpc_client c(port, 5s);
    rpc_result r = c.call("VorlixSignalProbe.Anything", "()");
    // Fault 1 is the answer for an unknown method, so it proves that the server is up before the
    // signal is sent.
    EXPECT_EQ(r.fault_code, 1) << r.fault_string;
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait_exit(5s), 0) << p.output();
    std::string out = p.output();
    size_t a = out.find(catched(p.pid(), SIGTERM));
    size_t b = out.find("ctl_run: xmlrpc_server_abyss_run_server finished");
    size_t c2 = out.find("main: Controls finished");
    size_t d = out.find("Bye!");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    // The order of the teardown: signal logged, server loop finished, its thread joined, program
    // done. The two checks for npos come first because a missing line would otherwise compare as
    // the largest position.
    EXPECT_LT(a, b);
    EXPECT_LT(b, c2);
    EXPECT_LT(c2, d);
}

TEST_F(SignalsTest, SecondSignalIsCountedAndSigpipeIgnored) {
    // With a control server: the library's own SIGPIPE handling must not
    // replace ours.
    process p = start({"--linger-ms=400", "--final-stops=3", "--ctl",
                       "--port=" + std::to_string(free_tcp_port())});
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for("probe ready", 5s)) << p.output();
    ASSERT_TRUE(p.signal(SIGPIPE));
    ASSERT_TRUE(p.wait_for(catched(p.pid(), SIGPIPE, "sighandler_ignore"), 5s)) << p.output();
    EXPECT_TRUE(p.running());
    ASSERT_TRUE(p.signal(SIGTERM));
    ASSERT_TRUE(p.wait_for("probe stopping", 5s));
    ASSERT_TRUE(p.signal(SIGTERM));
    // Past the watcher a stop signal is only counted: it must not kill the
    // program before its "Bye!".
    ASSERT_TRUE(p.wait_for("probe: signal watcher ended", 5s)) << p.output();
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait_exit(5s), 0) << p.output();
    // Three signals were sent but only two are logged: the third came after the watcher had ended,
    // where it still raises the counter to 3.
    EXPECT_EQ(p.count(catched(p.pid(), SIGTERM)), 2) << p.output();
    EXPECT_EQ(p.count("stop counter 3"), 1) << p.output();
    EXPECT_EQ(p.count("Bye!"), 1);
}

TEST_F(SignalsTest, DaemonizedProgramLogsToItsFileAndStops) {
    process p = start({"--demonize"});
    ASSERT_TRUE(p.start());
    const std::string log = dir.file("probe.log");
    // Reaping the starting process kills its whole process group at once: the
    // daemon survives only because it had its own session before the starter
    // returned.
    EXPECT_EQ(p.wait_exit(20s), 0);
    ASSERT_TRUE(wait_until(
        [&] { return read_file(log).find("probe ready, pid ") != std::string::npos; }, 20s))
        << read_file(log);
    std::string text = read_file(log);
    // Skips the four characters of "pid " and reads the number behind them. The starter's pid is
    // of no use here, as the daemon is another process.
    pid_t daemon = std::stoi(text.substr(text.find("pid ") + 4));
    // Has to stand before the guard: kill with 0 or -1 would hit our own process group or every
    // process we may signal, and 1 is init.
    ASSERT_GT(daemon, 1);
    // The daemon left our process group: make sure it never outlives the test.
    struct killer {
        pid_t pid;
        // Runs on every way out of the test, a failed ASSERT included.
        ~killer() { kill(pid, SIGKILL); }
    } guard{daemon};
    EXPECT_NE(daemon, p.pid());
    // A process whose session id equals its own pid leads that session, so the daemon is detached
    // from ours.
    EXPECT_EQ(getsid(daemon), daemon);
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return read_file(log).find("Bye!") != std::string::npos; }, 5s));
    // Signal 0 sends nothing and only asks whether the process exists. The daemon is not our
    // child, so waiting for its exit code is not possible.
    EXPECT_TRUE(wait_until([&] { return kill(daemon, 0) != 0; }, 5s));
    // Nothing reached the launcher's capture: the daemon's stderr is /dev/null.
    EXPECT_EQ(p.output().find("Bye!"), std::string::npos);
}

TEST_F(SignalsTest, QuietHandlersStopTheControlServerAndLogNothing) {
    int port = free_tcp_port();
    process p = start({"--quiet", "--ctl", "--port=" + std::to_string(port), "--linger-ms=300",
                       "--final-stops=2"});
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for("probe ready", 5s)) << p.output();
    // If SIGPIPE had its default action, the probe would die here and never print "probe
    // stopping". It must not count as a stop signal either: the final count of 2 comes from the
    // two SIGTERMs.
    ASSERT_TRUE(p.signal(SIGPIPE));
    ASSERT_TRUE(p.signal(SIGTERM));
    ASSERT_TRUE(p.wait_for("probe stopping", 5s)) << p.output();
    // The first signal has stopped the server; a second one only counts.
    ASSERT_TRUE(p.wait_for("ctl_run: xmlrpc_server_abyss_run_server finished", 5s)) << p.output();
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait_exit(10s), 0) << p.output();
    EXPECT_EQ(p.count("catched"), 0) << p.output();
    EXPECT_EQ(p.count("stop counter 2"), 1) << p.output();
    EXPECT_EQ(p.count("Bye!"), 1);
}
