/*
 * These tests drive the save and load of fixed-size binary records, both through the plain file
 * calls and through a state_files bundle of directory, buffers and lock. The fixture gives each
 * test one directory for the records and another for the log, so results are checked three ways:
 * the return value, the bytes on disk and the logged line. A return value is either a byte count
 * or a negative errno. The later tests disturb a save with a file-size limit or an entry planted
 * at the temporary name and check what is left afterwards.
 */
#include "common/runtime/state.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/runtime/logger.h"
#include "common/runtime/logger_seam.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;
namespace fs = std::filesystem;

namespace {

// The explicit pad fills the record to 16 bytes without hidden padding, so memcmp over the whole
// struct compares only defined values.
struct record {
    int32_t amend;
    int32_t a;
    int32_t b;
    int16_t c;
    int16_t pad;
};
static_assert(sizeof(record) == 16);

class StateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_set_stderr(0);
        logger_init(log.file("state.log").c_str(), 86400);
    }
    void TearDown() override {
        logger_release();
        logger_set_stderr(1);
    }
    // Releases the logger before reading, because lines are queued for a writer and the latest
    // might not be in the file yet. It then reopens the same path so that the test can go on
    // logging.
    std::string log_text() {
        logger_release();
        std::string t = read_file(log.file("state.log"));
        logger_init(log.file("state.log").c_str(), 86400);
        return t;
    }
    temp_dir dir, log;
};

} // namespace

// A load is all or nothing: with fewer than 16 bytes the caller's record keeps its defaults,
// although the return value still tells how many bytes were read. A longer file counts as
// complete, and the 8 bytes of "trailing" are ignored.
TEST_F(StateTest, LoadOnlyCompleteRecords) {
    const record defaults{0, 1, 2, 3, 0};
    const record stored{7, 10, 20, 30, 0};
    std::string whole(reinterpret_cast<const char *>(&stored), sizeof stored);
    struct {
        const char *what;
        std::optional<std::string> file; // nullopt: no file
        int result;
        bool loaded;
        // A printf format that receives the file's path. The lines for a successful load have no
        // %s, and snprintf ignores the surplus argument.
        const char *line;
    } cases[] = {
        {"missing", std::nullopt, -2, false, "t: open(%s) failed, r=-2"},
        {"empty", std::string(), 0, false, "t: read(%s, 16)=0"},
        {"truncated", whole.substr(0, 5), 5, false, "t: read(%s, 16)=5"},
        {"odd size", whole.substr(0, 15), 15, false, "t: read(%s, 16)=15"},
        {"exact", whole, 16, true, "t: state_load loaded 16 bytes"},
        {"longer", whole + "trailing", 16, true, "t: state_load loaded 16 bytes"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a file that does not exist is no error here, so the first round passes and
        // "missing" really finds nothing.
        fs::remove(dir.file("connections"));
        if (c.file)
            write_file(dir.file("connections"), *c.file);
        record r = defaults;
        EXPECT_EQ(state_file_load("t", dir.path().c_str(), "connections", &r, sizeof r), c.result);
        const record &expect = c.loaded ? stored : defaults;
        EXPECT_EQ(memcmp(&r, &expect, sizeof r), 0);
        char line[512];
        snprintf(line, sizeof line, c.line, dir.file("connections").c_str());
        EXPECT_NE(log_text().find(line), std::string::npos) << line;
    }
}

TEST_F(StateTest, SaveWritesTheWholeRecordAtomically) {
    record r{3, 4, 5, 6, 0};
    // The lock is optional: the bundles further down pass a null pointer for it and still save and
    // load.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int32_t state_word = 0x01020304;
    state_files sf{dir.path().c_str(), &r, sizeof r, &state_word, sizeof state_word, &lock};
    // 100 old bytes against a 16-byte record: a save that wrote over the start of the old file
    // would leave 84 of them behind.
    write_file(dir.file("connections"), std::string(100, 'x')); // longer old file
    int32_t saved = -1;
    EXPECT_EQ(state_save_connection(&sf, &saved), 16);
    EXPECT_EQ(saved, 3);
    EXPECT_EQ(state_save_state(&sf), 4);
    EXPECT_EQ(read_file(dir.file("connections")),
              std::string(reinterpret_cast<const char *>(&r), sizeof r));
    // The word is stored in the machine's byte order, so 0x01020304 reads 04 03 02 01 on a
    // little-endian host.
    EXPECT_EQ(read_file(dir.file("state")), std::string("\x04\x03\x02\x01", 4));
    for (auto &e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().extension(), "") << "left behind: " << e.path();

    record back{};
    state_files sb{dir.path().c_str(), &back, sizeof back, nullptr, 0, nullptr};
    EXPECT_EQ(state_load_connections(&sb), 16);
    EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
    // This bundle has no state buffer, which gives -EINVAL (-22) instead of a read.
    EXPECT_EQ(state_load_state(&sb), -22);

    // With an empty umask the file's mode shows exactly what the save asked for. The old file is
    // removed first so that its mode cannot influence the result.
    mode_t old = umask(0);
    state_files s0{dir.path().c_str(), &r, sizeof r, nullptr, 0, nullptr};
    fs::remove(dir.file("connections"));
    state_save_connection(&s0);
    // Restored before the ASSERT below, which would leave the test early and let the changed umask
    // leak into later tests.
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(dir.file("connections").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// A save does not create its directory. The log names the final path, not the temporary one, and
// -2 is -ENOENT.
TEST_F(StateTest, SaveIntoAMissingDirectoryFails) {
    record r{};
    const std::string missing = dir.file("missing");
    state_files sf{missing.c_str(), &r, sizeof r, nullptr, 0, nullptr};
    EXPECT_EQ(state_save_connection(&sf), -2);
    std::string line =
        "state_save_connection: open(" + dir.file("missing/connections") + ") failed, r=-2";
    EXPECT_NE(log_text().find(line), std::string::npos);
}

// A save that fails part-way (the file-size limit of a child process, as on
// a full disk) leaves the previous record whole and readable, and no
// temporary file.
TEST_F(StateTest, SaveThatFailsPartWayKeepsThePreviousRecord) {
    // Lower case before and upper case after, so a mixture of the two records would show up in the
    // comparison.
    std::string before(4096, '\0'), after(4096, '\0');
    for (size_t i = 0; i < before.size(); i++) {
        before[i] = char('a' + i % 26);
        after[i] = char('A' + i % 26);
    }
    ASSERT_EQ(state_file_save("t", dir.path().c_str(), "connections", before.data(), before.size()),
              4096);
    // The child only enqueues log lines: with the writer held, the logger's
    // lock is free at the fork.
    logger_seam_hold_writer(true);
    const pid_t pid = fork();
    if (pid == 0) {
        // By default this signal kills a process that writes past its file-size limit. Ignored, it
        // lets the write fail with an error that the save has to handle; the limit of 1000 falls
        // inside the 4096-byte record.
        signal(SIGXFSZ, SIG_IGN);
        rlimit small{1000, 1000};
        if (setrlimit(RLIMIT_FSIZE, &small) != 0)
            _exit(2);
        const int r =
            state_file_save("t", dir.path().c_str(), "connections", after.data(), after.size());
        // _exit skips the exit handlers and stream buffers copied from the parent. Status 0 means
        // the save failed as wanted, 1 that it claimed success, 2 that the limit could not be set.
        _exit(r < 0 ? 0 : 1);
    }
    // Let go before any ASSERT, so that a failed fork does not leave the writer held.
    logger_seam_hold_writer(false);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported a failure";

    std::string back(4096, '\0');
    EXPECT_EQ(state_file_load("t", dir.path().c_str(), "connections", back.data(), back.size()),
              4096);
    EXPECT_EQ(back, before);
    for (auto &e : fs::directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename(), "connections") << "left behind: " << e.path();
}

// Whatever is planted at the temporary name, the save writes only its own
// file in the state directory.
TEST_F(StateTest, PlantedTemporaryFileIsNeverFollowed) {
    temp_dir outside("vorlix-outside");
    const std::string victim = outside.file("victim");
    const record r{5, 6, 7, 8, 0};
    const std::string tmp = dir.file("connections.tmp");
    struct {
        const char *what;
        std::function<void()> plant;
    } cases[] = {
        {"link to a file", [&] { ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0); }},
        {"dangling link", [&] { ASSERT_EQ(symlink(outside.file("new").c_str(), tmp.c_str()), 0); }},
        {"link to the directory outside",
         [&] { ASSERT_EQ(symlink(outside.path().c_str(), tmp.c_str()), 0); }},
        {"stale file", [&] { ASSERT_TRUE(write_file(tmp, "stale and longer than the record")); }},
        {"hard link to a file", [&] { ASSERT_EQ(link(victim.c_str(), tmp.c_str()), 0); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(victim, "precious"));
        // The name must be free, since symlink and link fail on an existing one. Removing a link
        // takes away the link itself, not its target.
        fs::remove(tmp);
        c.plant();
        EXPECT_EQ(state_file_save("t", dir.path().c_str(), "connections", &r, sizeof r), 16);
        EXPECT_EQ(read_file(victim), "precious");
        // Opening the dangling link for creation would have made this file.
        EXPECT_FALSE(fs::exists(outside.file("new")));
        EXPECT_EQ(read_file(dir.file("connections")),
                  std::string(reinterpret_cast<const char *>(&r), sizeof r));
        // symlink_status looks at the link itself; a plain exists() would follow a dangling link
        // and report nothing there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()),
                  1);
    }
}
