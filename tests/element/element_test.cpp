#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "element_probe.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;
namespace fs = std::filesystem;

namespace {

// Positions of the lines in text, in order; npos for a missing one.
::testing::AssertionResult in_order(const std::string &text,
                                    const std::vector<std::string> &lines) {
    size_t pos = 0;
    for (const std::string &l : lines) {
        size_t at = text.find(l, pos);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): \"" << l << "\"\n" << text;
        pos = at + l.size();
    }
    return ::testing::AssertionSuccess();
}

class ElementProbe {
  public:
    ElementProbe(const temp_dir &dir, const std::string &name, const std::string &matrix,
                 std::vector<std::string> extra = {},
                 std::vector<std::pair<std::string, std::string>> env = {}, bool with_state = true)
        : port_(free_tcp_port()), state_(dir.file(name + "-state")), log_(dir.file(name + ".log")) {
        std::vector<std::string> args{"--matrix=" + matrix, "--port=" + std::to_string(port_),
                                      "--log-file-name=" + log_};
        if (with_state)
            args.push_back("--state-save=" + state_);
        args.insert(args.end(), extra.begin(), extra.end());
        proc_ = std::make_unique<process>(ELEMENT_PROBE, args, env, dir.file(name + ".out"));
    }
    process &proc() { return *proc_; }
    int port() const { return port_; }
    const std::string &state_dir() const { return state_; }
    std::string connections_file() const { return state_ + "/connections"; }

  private:
    int port_;
    std::string state_;
    std::string log_;
    std::unique_ptr<process> proc_;
};

// Tick counts the probe logged for its first frames.
std::vector<long> ticks_of(const std::string &out) {
    std::vector<long> ticks;
    const std::string key = "probe: tick ";
    for (size_t p = out.find(key); p != std::string::npos; p = out.find(key, p + 1))
        ticks.push_back(std::stol(out.substr(p + key.size())));
    return ticks;
}

std::optional<probe_connections> read_connections(const std::string &path) {
    std::string bytes = read_file(path);
    if (bytes.size() != sizeof(probe_connections))
        return std::nullopt;
    probe_connections c;
    memcpy(&c, bytes.data(), sizeof c);
    return c;
}

} // namespace

TEST(ElementShell, WithoutMatrixServerAttachFailsAfterThePredelay) {
    temp_dir dir;
    // A path that does not exist: an existing directory could share its key
    // with the matrix of a test running beside this one.
    ElementProbe p(dir, "probe", dir.file("no-matrix"));
    ASSERT_TRUE(p.proc().start());
    auto status = p.proc().wait_exit(20s);
    ASSERT_TRUE(status) << p.proc().output();
    EXPECT_EQ(*status, 256 - 2);
    const std::string out = p.proc().output();
    EXPECT_TRUE(
        in_order(out, {
                          "VorlixElementProbe 1.0 (shell test)",
                          "state_load_connections: open(" + p.connections_file() + ") failed, r=-2",
                          "state_load_state: open(" + p.state_dir() + "/state) failed, r=-2",
                          "main: failed to attach to matrix -2 (No such file or directory)",
                          "Bye!",
                      }));
    EXPECT_EQ(out.find("cuCtxDestroy failed"), std::string::npos);
    EXPECT_EQ(out.find("probe: setup"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(p.state_dir()));
    // The log file holds what was echoed.
    EXPECT_NE(read_file(dir.file("probe.log")).find("Bye!"), std::string::npos);
}

TEST(ElementShell, HelpAndBadOptionsEndBeforeTheLogger) {
    temp_dir dir;
    for (auto [arg, status] : {std::pair{"--help", 255}, {"--no-such-option", 255}}) {
        process p(ELEMENT_PROBE, {arg, "--log-file-name=" + dir.file("never.log")});
        ASSERT_TRUE(p.start());
        EXPECT_EQ(p.wait_exit(5s), status);
        EXPECT_NE(p.output().find("Usage:"), std::string::npos);
        EXPECT_NE(p.output().find("--frame-sleep-ms=<MS>"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(dir.file("never.log")));
}

// One scenario against a real matrix server, so the predelay is paid once per
// start: settings over XML-RPC reach the state files, survive SIGKILL and a
// restart, a slow frame loop logs overruns, and SIGTERM tears down in order.
TEST(ElementShell, FrameLoopStateAndTeardownWithMatrix) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    temp_dir dir;
    ElementProbe fast(dir, "fast", m.matrix_path(), {"--input=2", "--output=-3"});
    ElementProbe slow(dir, "slow", m.matrix_path(), {"--frame-sleep-ms=70"});
    ASSERT_TRUE(fast.proc().start());
    ASSERT_TRUE(slow.proc().start());
    ASSERT_TRUE(fast.proc().wait_for("probe: first frame", 20s)) << fast.proc().output();
    EXPECT_TRUE(fast.proc().wait_for("probe: setup, input 2 output -3", 10s));

    // The saver's pass at the first tick writes both records.
    ASSERT_TRUE(wait_until(
        [&] {
            return read_connections(fast.connections_file()).has_value() &&
                   read_file(fast.state_dir() + "/state").size() == 4u;
        },
        10s));

    rpc_client c(fast.port());
    rpc_result bad = c.call("VorlixElementProbe.SetConnections", "(isi)", 5, "six", 7);
    EXPECT_FALSE(bad.ok);
    rpc_result ok = c.call("VorlixElementProbe.SetConnections", "(iis)", 5, 6, "studio");
    ASSERT_TRUE(ok.ok) << ok.fault_string;
    ASSERT_TRUE(c.call("VorlixElementProbe.SetState", "(i)", 42).ok);
    rpc_result unknown = c.call("VorlixElementProbe.Nope", "()");
    EXPECT_EQ(unknown.fault_code, 1);
    EXPECT_EQ(unknown.fault_string,
              "ctl_method_default: method VorlixElementProbe.Nope not bypassed");
    rpc_result labels = c.call("VorlixElementProbe.GetLabels", "()");
    ASSERT_TRUE(labels.ok) << labels.fault_string;
    EXPECT_EQ(labels.member_strings("inputs")->size(), 64u);

    ASSERT_TRUE(wait_until(
        [&] {
            auto rec = read_connections(fast.connections_file());
            return rec && rec->amend == 1;
        },
        10s));
    auto rec = read_connections(fast.connections_file());
    EXPECT_EQ(rec->input, 5);
    EXPECT_EQ(rec->output, 6);
    EXPECT_STREQ(rec->name, "studio");
    ASSERT_TRUE(wait_until(
        [&] { return read_file(fast.state_dir() + "/state") == std::string("\x2a\0\0\0", 4); },
        10s));
    // Nothing changes, nothing is written: every save would be a new file.
    auto identity = [](const std::string &path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return std::tuple(st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    const auto connections_id = identity(fast.connections_file());
    const auto state_id = identity(fast.state_dir() + "/state");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(identity(fast.connections_file()), connections_id);
    EXPECT_EQ(identity(fast.state_dir() + "/state"), state_id);

    EXPECT_TRUE(slow.proc().wait_for("overrun ", 20s)) << slow.proc().output();

    // Killed without a chance to save: the files on disk are complete.
    ASSERT_TRUE(fast.proc().signal(SIGKILL));
    EXPECT_EQ(fast.proc().wait_exit(10s), 128 + SIGKILL);
    ElementProbe again(dir, "fast", m.matrix_path());
    ASSERT_TRUE(again.proc().start());

    // Meanwhile the slow one ends on SIGTERM with the teardown in order.
    ASSERT_TRUE(slow.proc().signal(SIGTERM));
    EXPECT_EQ(slow.proc().wait_exit(10s), 0) << slow.proc().output();
    // The control thread ends on its own: its line comes before the join,
    // in any order with the program's teardown.
    EXPECT_TRUE(in_order(slow.proc().output(),
                         {"sighandler: [" + std::to_string(slow.proc().pid()) + "] catched 15",
                          "probe: teardown after", "main: Controls finished",
                          "main: Matrix detached", "Bye!"}));
    EXPECT_TRUE(in_order(slow.proc().output(), {"ctl_run: xmlrpc_server_abyss_run_server finished",
                                                "main: Controls finished"}));

    ASSERT_TRUE(again.proc().wait_for("probe: first frame", 20s)) << again.proc().output();
    EXPECT_TRUE(again.proc().wait_for("state_load_connections: state_load loaded 28 bytes", 10s));
    EXPECT_TRUE(again.proc().wait_for("state_load_state: state_load loaded 4 bytes", 10s));
    rpc_client c2(again.port());
    rpc_result got = c2.call("VorlixElementProbe.GetConnections", "()");
    ASSERT_TRUE(got.ok) << got.fault_string;
    EXPECT_EQ(got.member_int("input"), 5);
    EXPECT_EQ(got.member_int("output"), 6);
    EXPECT_EQ(got.member_string("name"), "studio");
    EXPECT_EQ(got.member_int("state"), 42);
    EXPECT_EQ(again.proc().stop(10s), 0);
    EXPECT_TRUE(again.proc().wait_for("Bye!", 10s));
}

// Variants the shell offers: the control server set up in its thread after
// attaching, a loop on every field, no overrun line, no state files; beside
// the standard frame loop, which sees only the even (frame) ticks.
TEST(ElementShell, LateControlPerFieldLoopAndFrameTicks) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    if (!m.interlaced())
        GTEST_SKIP() << "needs an interlaced matrix mode";
    temp_dir dir;
    ElementProbe late(dir, "late", m.matrix_path(), {"--frame-sleep-ms=50"},
                      {{"ELEMENT_PROBE_VARIANT", "late_ctl"}}, false);
    ElementProbe standard(dir, "standard", m.matrix_path());
    ASSERT_TRUE(late.proc().start());
    ASSERT_TRUE(standard.proc().start());
    ASSERT_TRUE(late.proc().wait_for("probe: tick ", 20s, 8)) << late.proc().output();
    ASSERT_TRUE(standard.proc().wait_for("probe: tick ", 20s, 8)) << standard.proc().output();

    rpc_client c(late.port());
    rpc_result r = c.call("VorlixElementProbe.GetConnections", "()");
    ASSERT_TRUE(r.ok) << r.fault_string;
    EXPECT_EQ(r.member_int("input"), 1);

    auto late_ticks = ticks_of(late.proc().output());
    auto frame_ticks = ticks_of(standard.proc().output());
    for (long t : frame_ticks)
        EXPECT_EQ(t % 2, 0) << "frame loop woke on field tick " << t;
    EXPECT_TRUE(std::any_of(late_ticks.begin(), late_ticks.end(), [](long t) { return t % 2; }));

    EXPECT_EQ(late.proc().stop(10s), 0);
    EXPECT_EQ(standard.proc().stop(10s), 0);
    const std::string out = late.proc().output();
    EXPECT_EQ(out.find("overrun"), std::string::npos) << out;
    EXPECT_EQ(out.find("state_load"), std::string::npos);
    EXPECT_FALSE(fs::exists(late.state_dir()));
    EXPECT_TRUE(in_order(out, {"probe: teardown after", "main: Controls finished",
                               "main: Matrix detached", "Bye!"}));
    EXPECT_TRUE(in_order(
        out, {"ctl_run: xmlrpc_server_abyss_run_server finished", "main: Controls finished"}));
}

// Two ways start-up ends early, on one matrix so the predelays overlap: a stop
// signal during the predelay is counted and the program still attaches, sees
// the counter at its first loop test and ends; a failed set-up ends the
// program with its status after the teardown.
TEST(ElementShell, StopDuringThePredelayAndFailedSetup) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    temp_dir dir;
    ElementProbe p(dir, "early", m.matrix_path());
    ElementProbe failing(dir, "failing", m.matrix_path(), {"--fail-setup"});
    ASSERT_TRUE(p.proc().start());
    ASSERT_TRUE(failing.proc().start());
    ASSERT_TRUE(p.proc().wait_for("state_load_state", 5s)) << p.proc().output();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(p.proc().signal(SIGTERM));

    auto status = p.proc().wait_exit(15s);
    ASSERT_TRUE(status) << p.proc().output();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(
        in_order(p.proc().output(), {"catched 15", "probe: setup", "probe: teardown after 0 frames",
                                     "main: Controls finished", "main: Matrix detached", "Bye!"}));
    // The saver's last pass after the stop wrote the records.
    EXPECT_TRUE(read_connections(p.connections_file()).has_value());

    auto failed = failing.proc().wait_exit(15s);
    ASSERT_TRUE(failed) << failing.proc().output();
    EXPECT_EQ(*failed, 256 - 5);
    EXPECT_TRUE(in_order(failing.proc().output(),
                         {"probe: setup", "probe: teardown after 0 frames",
                          "main: Controls finished", "main: Matrix detached", "Bye!"}));
}
