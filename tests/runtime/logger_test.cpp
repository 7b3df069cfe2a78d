/*
 * Checks the logger by the files and the stderr text it leaves behind. Lines pass through a queue
 * to a writer, so the tests release the logger before they read a log file: release gets the
 * queued lines written. The logger's state belongs to the whole process, which is why the fixture
 * sets it before each test and restores it afterwards. The seam functions hold the writer still,
 * so that a test can fill the queue to an exact count.
 */
#include "common/runtime/logger.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime/logger_seam.h"
#include "stderr_capture.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;
namespace fs = std::filesystem;

namespace {

// The newline at the end of the text adds no empty entry, so the size of the result equals the
// number of log lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

class LoggerTest : public ::testing::Test {
  protected:
    // Level and stderr switch outlive a test, so a level raised by one test would otherwise leak
    // into the next.
    void SetUp() override {
        logger_set_stderr(0);
        logger_set_level(LOGGER_DEFAULT_LEVEL);
    }
    void TearDown() override {
        // The writer is let go before the release, because the release needs it to work off the
        // queue. A test that failed halfway may have left it held.
        logger_seam_hold_writer(false);
        // Most tests have released already; the second call then just returns -1, which is ignored
        // here.
        logger_release();
        logger_set_stderr(1);
    }
    temp_dir dir;
};

} // namespace

// An interval of 86400 seconds has not passed, yet the old file is moved away: the first line of a
// run rotates whatever it finds at the path. The second line must not rotate again, hence exactly
// one rotated file.
TEST_F(LoggerTest, FirstLineRotatesThePreviousRunsFile) {
    const std::string path = dir.file("VorlixTest.log");
    ASSERT_TRUE(write_file(path, "previous run\n"));
    ASSERT_EQ(logger_init(path.c_str(), 86400), 0);
    logger_printf(LOGGER_INFO, "first line of this run");
    logger_printf(LOGGER_INFO, "second line");
    ASSERT_EQ(logger_release(), 0);

    std::vector<std::string> rotated;
    for (auto &e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != "VorlixTest.log")
            rotated.push_back(e.path().filename().string());
    ASSERT_EQ(rotated.size(), 1u);
    EXPECT_TRUE(std::regex_match(rotated[0], std::regex(R"(VorlixTest\.log-\d{8}_\d{6})")))
        << rotated[0];
    EXPECT_EQ(read_file(dir.file(rotated[0])), "previous run\n");
    auto now = lines_of(read_file(path));
    ASSERT_EQ(now.size(), 2u);
    EXPECT_NE(now[0].find("first line of this run"), std::string::npos);
}

TEST_F(LoggerTest, RotatesAgainOnceTheIntervalHasPassed) {
    const std::string path = dir.file("short.log");
    ASSERT_EQ(logger_init(path.c_str(), 0), 0);
    logger_printf(LOGGER_INFO, "before");
    // Makes sure "before" has reached the file in its own second, before the clock is watched.
    ASSERT_TRUE(wait_until([&] { return fs::exists(path); }, 2s));
    // With interval 0 the next line in a later second starts a new file.
    const time_t start = time(nullptr);
    // Ends as soon as the whole-second clock changes, so it takes about one second at most.
    while (time(nullptr) == start)
        std::this_thread::sleep_for(10ms);
    logger_printf(LOGGER_INFO, "after");
    logger_release();
    int files = 0;
    for (auto &e : fs::directory_iterator(dir.path())) {
        ++files;
        if (e.path().filename() != "short.log") {
            EXPECT_NE(read_file(e.path()).find("before"), std::string::npos);
        }
    }
    // The live file and one rotated file. Since "before" was found in the rotated one, the live
    // file may hold only "after".
    EXPECT_EQ(files, 2);
    auto now = lines_of(read_file(path));
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0].find("after"), std::string::npos);
}

TEST_F(LoggerTest, CreatesMissingDirectories) {
    const std::string path = dir.file("a/b/c/prog.log");
    ASSERT_EQ(logger_init(path.c_str(), 86400), 0);
    logger_printf(LOGGER_INFO, "hello %d", 42);
    logger_release();
    EXPECT_TRUE(fs::is_directory(dir.file("a/b/c")));
    // The format has no newline; the logger adds it.
    EXPECT_NE(read_file(path).find("hello 42\n"), std::string::npos);
}

TEST_F(LoggerTest, EmptyPathEchoesOnlyToStderr) {
    // The capture file lies in the temp dir as well, which is why the count at the end expects one
    // entry.
    stderr_capture cap(dir.file("stderr"));
    logger_set_stderr(1);
    ASSERT_EQ(logger_init("", 86400), 0);
    logger_printf(LOGGER_ERROR, "echo only");
    // Released before the capture ends, so that a line still waiting in the queue is caught too.
    logger_release();
    cap.restore();
    EXPECT_NE(cap.text().find("echo only\n"), std::string::npos);
    // Nothing but the capture file appeared.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// The level given to logger_printf only picks the tag: "! " for errors, "? " for trace, two blanks
// for everything else. It does not filter, so even level 40 is written.
TEST_F(LoggerTest, PlainLineTagsAndStamp) {
    const std::string path = dir.file("tags.log");
    ASSERT_EQ(logger_init(path.c_str(), 86400), 0);
    logger_printf(LOGGER_ERROR, "error");
    logger_printf(LOGGER_TRACE, "trace");
    logger_printf(LOGGER_INFO, "info");
    logger_printf(7, "other");
    logger_printf(40, "never filtered");
    logger_release();
    auto l = lines_of(read_file(path));
    ASSERT_EQ(l.size(), 5u);
    const std::string stamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";
    EXPECT_TRUE(std::regex_match(l[0], std::regex("! " + stamp + "error"))) << l[0];
    EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(\? )" + stamp + "trace"))) << l[1];
    EXPECT_TRUE(std::regex_match(l[2], std::regex("  " + stamp + "info"))) << l[2];
    EXPECT_TRUE(std::regex_match(l[3], std::regex("  " + stamp + "other"))) << l[3];
    EXPECT_TRUE(std::regex_match(l[4], std::regex("  " + stamp + "never filtered")));
}

// Level 30 is dropped and level 20 kept under the default level. After raising it to 30 the same
// call passes, so a line whose level equals the limit is kept.
TEST_F(LoggerTest, LocatedLinesAreFilteredByLevel) {
    const std::string path = dir.file("at.log");
    ASSERT_EQ(logger_init(path.c_str(), 86400), 0);
    logger_printf_at(30, "src.c", 12, "func", "dropped");
    logger_printf_at(20, "src.c", 13, "func", "kept %s", "twenty");
    EXPECT_EQ(logger_set_level(30), 30);
    logger_printf_at(30, "src.c", 14, "func", "now kept");
    logger_release();
    auto l = lines_of(read_file(path));
    ASSERT_EQ(l.size(), 2u);
    // Located lines carry no tag and no brackets around the stamp; the brackets hold file, line
    // and function instead.
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
    EXPECT_TRUE(std::regex_match(l[0], std::regex(stamp + R"(\[src\.c:13:func\] kept twenty)")))
        << l[0];
    EXPECT_TRUE(std::regex_match(l[1], std::regex(stamp + R"(\[src\.c:14:func\] now kept)")));
}

// The two line formats have different limits. The first line has 28 characters of tag and stamp,
// leaving 127961 of the 200000 x's. The second has 24 of stamp and 8 of "[f:1:g] ", leaving
// 127998. The cut takes the text, not the newline.
TEST_F(LoggerTest, LongLinesAreCutAndStillEndWithNewline) {
    const std::string path = dir.file("long.log");
    ASSERT_EQ(logger_init(path.c_str(), 86400), 0);
    std::string big(200000, 'x');
    logger_printf(LOGGER_INFO, "%s", big.c_str());
    logger_printf_at(0, "f", 1, "g", "%s", big.c_str());
    logger_release();
    auto text = read_file(path);
    auto l = lines_of(text);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].size(), 127989u);
    EXPECT_EQ(l[1].size(), 128030u);
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(LoggerTest, QueueOverflowDropsTheLineWithAMessage) {
    const std::string path = dir.file("overflow.log");
    ASSERT_EQ(logger_init(path.c_str(), 86400), 0);
    // With the writer held nothing leaves the queue, so the count after the loop is exact.
    logger_seam_hold_writer(true);
    {
        stderr_capture cap(dir.file("stderr"));
        for (int i = 0; i < LOGGER_QUEUE_MAX; ++i)
            logger_printf(LOGGER_INFO, "line %d", i);
        EXPECT_EQ(logger_seam_queued(), LOGGER_QUEUE_MAX);
        EXPECT_EQ(cap.text(), "");
        // The queue is full now, so this line and the next are dropped, each with its own message.
        // The message reaches stderr although the fixture has switched the echo off.
        logger_printf(LOGGER_INFO, "line %d", LOGGER_QUEUE_MAX);
        logger_printf(LOGGER_INFO, "line %d", LOGGER_QUEUE_MAX + 1);
        cap.restore();
        EXPECT_EQ(cap.text(), "ERROR! message queue OVERFLOW!!!\n"
                              "ERROR! message queue OVERFLOW!!!\n");
    }
    logger_seam_hold_writer(false);
    logger_release();
    auto l = lines_of(read_file(path));
    ASSERT_EQ(l.size(), static_cast<size_t>(LOGGER_QUEUE_MAX));
    EXPECT_NE(l.front().find("] line 0"), std::string::npos);
    EXPECT_NE(l.back().find("] line 127999"), std::string::npos);
}

// Without a running logger the line goes to stderr even though the fixture has switched the echo
// off, and it has the same tag and stamp as in a file.
TEST_F(LoggerTest, LinesBeforeInitGoToStderrAndReleaseTwiceFails) {
    EXPECT_EQ(logger_release(), -1);
    stderr_capture cap(dir.file("stderr"));
    logger_printf(LOGGER_ERROR, "before init");
    cap.restore();
    EXPECT_NE(cap.text().find("before init\n"), std::string::npos);
    EXPECT_EQ(cap.text().rfind("! [", 0), 0u);
}

// Some names carry an explanation in brackets, and it is part of the returned text. The last three
// codes have no entry and give a fixed fallback string, so the result can be printed without a
// null check.
TEST(CudaErrorName, Table) {
    const std::pair<int, const char *> cases[] = {
        {0, "CUDA_SUCCESS"},
        {2, "CUDA_ERROR_OUT_OF_MEMORY"},
        {8, "CUDA_ERROR_PROFILER_ALREADY_STOPPED"},
        {100, "CUDA_ERROR_NO_DEVICE (no CUDA-capable devices were detected)"},
        {101, "CUDA_ERROR_INVALID_DEVICE (device specified is not a valid CUDA device)"},
        {220, "CUDA_ERROR_NVLINK_UNCORRECTABLE"},
        {710, "CUDA_ERROR_ASSERT"},
        {999, "CUDA_ERROR_UNKNOWN"},
        {46, "CUDA_ERROR not found!"},
        {-1, "CUDA_ERROR not found!"},
        {203, "CUDA_ERROR not found!"},
    };
    for (auto &[code, name] : cases)
        EXPECT_STREQ(cuda_error_name(code), name) << code;
}
