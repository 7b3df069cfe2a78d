/*
 * Checks the test-support helpers against real shells, files and sockets. The process cases start
 * a child, wait for its output or exit and compare the status; the others cover temporary
 * directories, ports and a refused RPC call. Each case builds its own objects.
 */
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/proc/test_support.h"

using namespace vorlix_test;

TEST(TestSupportProcess, CapturesOutputAndStopsWithSigterm) {
    temp_dir dir;
    process p("/bin/sh", {"-c", "echo ready; echo err >&2; exec sleep 30"}, {}, dir.file("out"));
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.wait_for("ready", 5s));
    ASSERT_TRUE(p.wait_for("err", 5s));
    EXPECT_TRUE(p.running());
    // exec made sleep the child itself, so SIGTERM ends it within the grace: 128 + 15 = 143.
    EXPECT_EQ(p.stop(2s), 128 + SIGTERM);
    EXPECT_FALSE(p.running());
}

TEST(TestSupportProcess, KillsAfterGraceAndKillsTheGroup) {
    temp_dir dir;
    // The background sleep is a grandchild: it must die with the group.
    process p("/bin/sh",
              {"-c", "trap '' TERM; sleep 30 & echo $! > " + dir.file("child") +
                         "; echo ready; while :; do sleep 1; done"},
              {}, dir.file("out"));
    ASSERT_TRUE(p.start());
    // The shell echoes ready after writing the child file, so the pid can be read below.
    ASSERT_TRUE(p.wait_for("ready", 5s));
    EXPECT_EQ(p.stop(200ms), 128 + SIGKILL);
    pid_t child = std::stoi(read_file(dir.file("child")));
    // Signal 0 only tests whether the pid exists; a killed orphan keeps it until reaped, hence the
    // polling.
    EXPECT_TRUE(wait_until([&] { return kill(child, 0) != 0; }, 5s));
}

TEST(TestSupportProcess, EnvironmentAndExitStatus) {
    process p("/bin/sh", {"-c", "echo \"value=$VORLIX_TEST_VAR\"; exit 3"},
              {{"VORLIX_TEST_VAR", "42"}});
    ASSERT_TRUE(p.start());
    EXPECT_EQ(p.wait_exit(5s), 3);
    EXPECT_EQ(p.count("value=42"), 1);
    EXPECT_FALSE(p.wait_for("never", 50ms));

    process missing("/nonexistent/program", {});
    // start() succeeds even for a missing program; the failure shows as exit status 127.
    ASSERT_TRUE(missing.start());
    EXPECT_EQ(missing.wait_exit(5s), 127);
}

TEST(TestSupportUtil, TempDirIsRemovedRecursively) {
    std::string path;
    {
        temp_dir dir;
        path = dir.path();
        std::filesystem::create_directories(dir.file("a/b"));
        ASSERT_TRUE(write_file(dir.file("a/b/c"), "x"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TestSupportUtil, FreePortsAreDistinct) {
    std::set<int> ports;
    for (int i = 0; i < 20; ++i) {
        int p = free_tcp_port();
        // Also fails on -1, which free_tcp_port() returns when it finds none.
        EXPECT_GT(p, 1024);
        EXPECT_TRUE(ports.insert(p).second);
    }
}

TEST(TestSupportRpc, ConnectionRefusedIsAnError) {
    rpc_client c(free_tcp_port(), 2s);
    rpc_result r = c.call("Any.Method", "()");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.fault_string, "");
}
