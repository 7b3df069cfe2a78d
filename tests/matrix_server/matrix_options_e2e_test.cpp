// Command line, option files and scheduling of the real VorlixMatrix.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/matrix_server/e2e_util.h"

namespace {

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::process;

// Each row gives arguments that have to end the server while it parses its options. The absent
// segment and log file show that it ended before creating either; a row that let the server run
// would fail at the 20 second wait.
TEST(MatrixOptions, HelpAndUnknownOptionEndBeforeTheLogger) {
    vorlix_test::temp_dir dir("vorlix-matrix-opts");
    struct row {
        std::vector<std::string> args;
        const char *text;
    };
    const row rows[] = {
        {{"--help"}, "override mode name: 2160p50"},
        {{"-h"}, "enable old 32-but BGRA pixel format, instead of 16-bit internal YUVA"},
        {{"--no-such-option"}, "ERROR: Incorrect argument! [--no-such-option]"},
        {{"--port"}, "ERROR: Incorrect argument!"},
        // Values that are no number or out of range, and unknown modes, are
        // refused instead of running on a random port, without frames or in
        // another format.
        {{"--port=abc"}, "ERROR: Incorrect argument! [--port=abc]"},
        {{"--port=70000"}, "ERROR: Incorrect argument! [--port=70000]"},
        {{"--pool_cnt=-5"}, "ERROR: Incorrect argument! [--pool_cnt=-5]"},
        {{"--pool_cnt=0"}, "ERROR: Incorrect argument! [--pool_cnt=0]"},
        {{"--mode=1080i50"}, "ERROR: unknown mode [1080i50]; the modes are: 2160p50 1080p25 "
                             "1080p50 pal_wide pal ntsc_hd\n"},
        // A line of an option file that the parser refuses, as on the command line.
        {{dir.file("bad.opts")}, "ERROR: Incorrect argument! [--pool_cnt=lots]"},
    };
    // The rows hold only the name of this file, so writing it before the loop is early enough. Its
    // first line is valid, and the expected message quotes the second.
    ASSERT_TRUE(vorlix_test::write_file(dir.file("bad.opts"), "--mode=pal\n--pool_cnt=lots\n"
                                                              "--test-pattern-white=4\n"));
    for (const row &r : rows) {
        std::vector<std::string> args = {"--matrix=" + dir.path(),
                                         "--log-file-name=" + dir.file("m.log")};
        args.insert(args.end(), r.args.begin(), r.args.end());
        process p(vorlix_test::matrix_server_program(), args);
        ASSERT_TRUE(p.start());
        const auto st = p.wait_exit(20s);
        ASSERT_TRUE(st) << r.args[0];
        // An exit status keeps only eight bits, so -1 is seen here as 255.
        EXPECT_EQ(*st, 255) << r.args[0];
        EXPECT_NE(p.output().find(r.text), std::string::npos) << p.output();
        EXPECT_FALSE(matrix_e2e::segment_exists(dir.path()));
        struct stat sb;
        EXPECT_NE(stat(dir.file("m.log").c_str(), &sb), 0) << "no log file";
    }
}

// The option file mixes what its reader has to cope with: a comment, a blank line, blanks around
// an option, a carriage return and a mode name in capitals. The effects are then read from the
// running matrix.
TEST(MatrixOptions, OptionFileAndRealtimeClock) {
    vorlix_test::temp_dir dir("vorlix-matrix-opts");
    const std::string file = dir.file("matrix.opts");
    ASSERT_TRUE(vorlix_test::write_file(file, "# matrix of the test\n"
                                              "  --mode=PAL_WIDE  \r\n"
                                              "\n"
                                              "--pool_cnt=3\n"
                                              "--test-pattern-white=4\n"
                                              "--debug\n"));
    matrix_fixture f(matrix_options().with_mode("").with_pool(8).with_args({file}));
    ASSERT_TRUE(f.start()) << f.log();
    EXPECT_EQ(f.width(), 720);
    EXPECT_EQ(f.segment()->par_num, 64);
    // The file's pool count comes after the command line's.
    EXPECT_EQ(f.frame_count(), 3);
    auto white = f.fetch_input(4);
    ASSERT_TRUE(white);
    EXPECT_EQ(white->pixel_yuva(10, 10), 0xFFFF80008000EB00ull);

    // As root the clock runs SCHED_FIFO at the highest priority but one.
    if (geteuid() == 0) {
        // On Linux a process id names the main thread here, so these checks hold only while the
        // clock runs on it. SCHED_FIFO priorities go from 1 to 99, which makes the expected one
        // 98.
        EXPECT_EQ(sched_getscheduler(f.server().pid()), SCHED_FIFO);
        sched_param sp{};
        ASSERT_EQ(sched_getparam(f.server().pid(), &sp), 0);
        EXPECT_EQ(sp.sched_priority, sched_get_priority_max(SCHED_FIFO) - 1);
    }
    EXPECT_EQ(f.stop(), 0);
}

TEST(MatrixOptions, UnprivilegedServerLogsAndTicksAtNormalPriority) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the server as nobody";
    vorlix_test::temp_dir wrap("vorlix-matrix-nobody");
    const std::string script = wrap.file("as-nobody.sh");
    // The shell and setpriv each replace themselves by exec, so the process id that the fixture
    // started becomes the server's; the scheduler check below relies on that.
    ASSERT_TRUE(vorlix_test::write_file(
        script, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                    vorlix_test::matrix_server_program() + " \"$@\"\n"));
    chmod(script.c_str(), 0755);
    chmod(wrap.path().c_str(), 0755);
    matrix_options o;
    o.program = script;
    matrix_fixture m(o);
    // Has to come before the start: the server runs as user 65534 and needs write permission
    // there.
    chmod(m.matrix_path().c_str(), 0777);
    ASSERT_TRUE(m.start()) << m.log();
    EXPECT_TRUE(m.server().wait_for("main:", 20s));
    EXPECT_TRUE(m.server().wait_for("pthread_setschedparam failed, errno=1", 20s)) << m.log();
    EXPECT_TRUE(m.wait_ticks(5)) << "the clock runs anyway";
    EXPECT_NE(sched_getscheduler(m.server().pid()), SCHED_FIFO);
    EXPECT_EQ(m.stop(), 0);
}

TEST(MatrixOptions, DemonizedServerRunsDetachedAndStops) {
    vorlix_test::temp_dir dir("vorlix-matrix-daemon");
    process p(vorlix_test::matrix_server_program(),
              {"--matrix=" + dir.path(), "--port=" + std::to_string(vorlix_test::free_tcp_port()),
               "--mode=pal", "--pool_cnt=2", "--log-file-name=" + dir.file("VorlixMatrix.log"),
               "--demonize"});
    ASSERT_TRUE(p.start());

    // The daemon is nobody's child: find it through its segment. The parent
    // is reaped only then: reaping ends what is left of its process group,
    // which the daemon leaves a moment after the parent has exited.
    pid_t daemon = 0;
    // Holds a reference, so it sees the pid that the search below stores later. A failed ASSERT
    // returns from the test at once, and this destructor then kills a daemon still running. A pid
    // of 0 must not be signalled: kill would address the test's own process group.
    struct guard {
        pid_t &pid;
        ~guard() {
            if (pid > 0 && kill(pid, 0) == 0)
                kill(pid, SIGKILL);
        }
    } g{daemon};
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            // ftok derives the key from the directory itself and the project id, so this looks for
            // the server's own segment. shmget without a create flag only looks it up, and the
            // wait goes on until it exists.
            const key_t key = ftok(dir.path().c_str(), MATRIX_FTOK_PROJ_ID);
            const int id = key == -1 ? -1 : shmget(key, 0, 0);
            if (id < 0)
                return false;
            shmid_ds ds{};
            // shm_cpid is the process that created the segment. It is the daemon only if the
            // server detaches first and creates the segment afterwards; the comparison with
            // p.pid() below would catch the other order.
            if (shmctl(id, IPC_STAT, &ds) == 0)
                daemon = ds.shm_cpid;
            return daemon > 0;
        },
        20s))
        << vorlix_test::read_file(dir.file("VorlixMatrix.log"));
    const auto st = p.wait_exit(20s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0) << "the parent returns at once";
    EXPECT_NE(daemon, p.pid());
    // The line has to be in the log first: only then does its absence from the captured output
    // prove that nothing is echoed.
    EXPECT_TRUE(vorlix_test::wait_until(
        [&] {
            return vorlix_test::read_file(dir.file("VorlixMatrix.log")).find("tick.period") !=
                   std::string::npos;
        },
        20s));
    EXPECT_EQ(p.output().find("tick.period"), std::string::npos) << "no echo once detached";
    ASSERT_EQ(kill(daemon, SIGTERM), 0);
    // The daemon is no child of the test, so its end is seen by signal 0 failing. The log is read
    // only after that, when the last line has been written.
    EXPECT_TRUE(vorlix_test::wait_until([&] { return kill(daemon, 0) != 0; }, 20s));
    EXPECT_NE(vorlix_test::read_file(dir.file("VorlixMatrix.log")).find("Bye!"), std::string::npos);
    EXPECT_FALSE(matrix_e2e::segment_exists(dir.path()));
}

TEST(MatrixOptions, InvalidCudaDeviceEndsWithAnError) {
    vorlix_test::temp_dir dir("vorlix-matrix-dev");
    process p(vorlix_test::matrix_server_program(),
              {"--matrix=" + dir.path(), "--port=" + std::to_string(vorlix_test::free_tcp_port()),
               "--mode=pal", "--pool_cnt=2", "--log-file-name="},
              {{"VORLIX_DEVICE", "1"}});
    ASSERT_TRUE(p.start());
    const auto st = p.wait_exit(10s);
    ASSERT_TRUE(st) << p.output();
    EXPECT_EQ(*st, 256 - 19) << p.output();
    // 101 is CUDA's error for an invalid device. The failed choice does not end main on the spot:
    // the context creation is still tried and reported before the last line.
    EXPECT_TRUE(matrix_e2e::in_order(p.output(), {"main: cudaSetDevice failed: ", "(101)",
                                                  "main: cuCtxCreate failed: ", "Bye!"}))
        << p.output();
    EXPECT_FALSE(matrix_e2e::segment_exists(dir.path()));
}

TEST(MatrixOptions, FailedPoolEndsWithAnError) {
    if (access("/usr/bin/prlimit", X_OK) != 0)
        GTEST_SKIP() << "needs prlimit";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
    vorlix_test::temp_dir dir("vorlix-matrix-pool");
    // 64 frames of 66 MB cannot fit in 1.5 GB of address space.
    process p("/usr/bin/prlimit",
              {"--as=1500000000", vorlix_test::matrix_server_program(), "--matrix=" + dir.path(),
               "--port=" + std::to_string(vorlix_test::free_tcp_port()), "--mode=2160p50",
               "--pool_cnt=64", "--log-file-name="});
    ASSERT_TRUE(p.start());
    const auto st = p.wait_exit(20s);
    ASSERT_TRUE(st) << p.output();
    EXPECT_EQ(*st, 256 - 12) << p.output();
    // A failed allocation has to lead through the release of the matrix, not past it.
    EXPECT_TRUE(matrix_e2e::in_order(p.output(), {"main: cudaMalloc[", "] failed: ",
                                                  "main: vorlix_matrix_release()...", "Bye!"}))
        << p.output();
    EXPECT_EQ(p.output().find("load_test_pattern"), std::string::npos) << "no pattern drawn";
    EXPECT_FALSE(matrix_e2e::segment_exists(dir.path()));
}

} // namespace
