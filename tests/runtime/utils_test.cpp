/*
 * These tests pin down the edge behaviour of small string, path, file, time and UTF-8 helpers,
 * mostly through tables of input and expected result. The string cases concentrate on buffers that
 * are just too small, the file cases on real trees in temporary directories. Failing file calls
 * are expected to return a negative errno.
 */
#include "common/runtime/utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/proc/test_support.h"

using namespace vorlix_test;
namespace fs = std::filesystem;

// The return value is the length actually copied, unlike the BSD function, which returns the
// source length: 20 characters into a buffer of 16 give 15.
TEST(Strlcpy, CopiesAndTerminates) {
    struct {
        const char *src;
        size_t size;
        const char *expect;
        size_t ret;
    } cases[] = {
        {"abcdefghijklmnopqrst", 16, "abcdefghijklmno", 15},
        {"short", 16, "short", 5},
        {"", 16, "", 0},
        {"x", 1, "", 0},
        {"exactly15chars!", 16, "exactly15chars!", 15},
    };
    for (auto &c : cases) {
        char buf[32];
        // The filler makes a missing terminator visible, since the comparison would then run on
        // into the # characters.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(strlcpy(buf, c.src, c.size), c.ret) << c.src;
        EXPECT_STREQ(buf, c.expect);
    }
}

// Returns the length of the resulting string, not the length it would have needed: "abc" plus 18
// characters in a size of 8 stops at 7. A full destination stays as it is.
TEST(Strlcat, AppendsWhatFits) {
    struct {
        const char *dst;
        const char *src;
        size_t size;
        const char *expect;
        size_t ret;
    } cases[] = {
        {"abc", "def", 16, "abcdef", 6},   {"abc", "defghijklmnopqrstu", 8, "abcdefg", 7},
        {"abcdefg", "x", 8, "abcdefg", 7}, {"", "xyz", 4, "xyz", 3},
        {"abc", "", 8, "abc", 3},
    };
    for (auto &c : cases) {
        char buf[32] = {};
        strcpy(buf, c.dst);
        EXPECT_EQ(strlcat(buf, c.src, c.size), c.ret) << c.dst << "+" << c.src;
        EXPECT_STREQ(buf, c.expect);
    }
}

TEST(UtilsMkdirP, CreatesEveryPrefix) {
    temp_dir dir;
    // The relative path below resolves against the working directory. That is process-wide, so the
    // test moves back to / before the temporary directory goes out of scope.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    EXPECT_EQ(utils_mkdir_p("one/two/three", 0777), 0);
    EXPECT_TRUE(fs::is_directory(dir.file("one/two/three")));
    // An existing tree counts as success, as do a trailing slash and an empty path; a regular file
    // in the middle of the path does not.
    EXPECT_EQ(utils_mkdir_p("one/two/three", 0777), 0);
    EXPECT_EQ(utils_mkdir_p(dir.file("abs/x/").c_str(), 0777), 0);
    EXPECT_TRUE(fs::is_directory(dir.file("abs/x")));
    EXPECT_EQ(utils_mkdir_p("", 0777), 0);
    write_file(dir.file("file"), "x");
    EXPECT_EQ(utils_mkdir_p(dir.file("file/sub").c_str(), 0777), -ENOTDIR);
    ASSERT_EQ(chdir("/"), 0);
}

// The link inside the tree is removed as a link, so the file in the directory it points to
// survives.
TEST(UtilsRmdirR, RemovesTreeWithoutFollowingLinks) {
    temp_dir dir, outside;
    write_file(outside.file("keep"), "keep");
    fs::create_directories(dir.file("t/a/b"));
    write_file(dir.file("t/a/b/f"), "x");
    write_file(dir.file("t/g"), "y");
    fs::create_directory_symlink(outside.path(), dir.file("t/link"));
    EXPECT_EQ(utils_rmdir_r(dir.file("t").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir.file("t")));
    EXPECT_TRUE(fs::exists(outside.file("keep")));
    EXPECT_EQ(utils_rmdir_r(dir.file("t").c_str()), -ENOENT);
}

TEST(UtilsLoadFile, ReadsRegularFilesOnly) {
    temp_dir dir;
    // The length is given because the NUL in the middle would otherwise end the string at "ab".
    write_file(dir.file("f"), std::string("ab\0cd", 5));
    char *buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(utils_load_file(dir.file("f").c_str(), &buf, &len), 0);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(std::string(buf, len), std::string("ab\0cd", 5));
    // One byte past the reported length is a terminator, so text can be used as a C string. The
    // caller frees the buffer.
    EXPECT_EQ(buf[5], '\0');
    free(buf);
    EXPECT_EQ(utils_load_file(dir.path().c_str(), &buf, &len), -2);
    EXPECT_EQ(utils_load_file(dir.file("none").c_str(), &buf, &len), -ENOENT);
}

// Dot segments are dropped, not resolved: "/a/../b" keeps its "a". Forbidden characters go before
// the segments are judged, so "/.\./secret" turns into "/../secret" and then "/secret".
TEST(UtilsSanitizePath, Rules) {
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"a/b", "/a/b"},
        {"/a/../b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"a//b\\c\"d<e>f&g", "/a/bcdefg"},
        {"/.\\./secret", "/secret"},
        {"/a/..", "/a/"},
        {"", "/"},
    };
    for (auto &c : cases) {
        char buf[4096];
        EXPECT_STREQ(utils_sanitize_path(c.in, buf), c.out) << c.in;
    }
    // With a null buffer the function allocates the result, and the caller frees it.
    char *fresh = utils_sanitize_path("x", nullptr);
    EXPECT_STREQ(fresh, "/x");
    free(fresh);
}

TEST(UtilsSmall, TimevalDiffCleanupDiskSpaceFindFile) {
    // Two seconds less 800 microseconds: 2000000 + (100 - 900) = 1999200.
    EXPECT_EQ(utils_timeval_diff_us({5, 100}, {3, 900}), 1999200);
    char text[] = "a\tb\nc\rd";
    EXPECT_STREQ(utils_cleanup_mediaid(text), "abcd");
    uint64_t avail = 0, total = 0;
    EXPECT_EQ(utils_disk_space("/", &avail, &total), 0);
    EXPECT_GT(total, 0u);
    EXPECT_EQ(utils_disk_space("/no/such/dir", &avail, &total), -ENOENT);
    char buf[256];
    const char *subdirs[] = {"nothere", nullptr};
    // When no listed subdirectory holds the file, the bare name comes back. The list ends with a
    // null pointer.
    EXPECT_STREQ(utils_find_file(buf, sizeof buf, "file.txt", subdirs), "file.txt");
}

TEST(UtilsNowUs, IsTheWallClockInMicroseconds) {
    auto system_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The value must lie between two readings of the system clock, which holds as long as that
    // clock is not set back meanwhile.
    int64_t before = system_us();
    int64_t now = utils_now_us();
    int64_t after = system_us();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

// The size includes the terminator. "ab" and a 3-byte replacement need 5 bytes plus the NUL, so in
// a size of 5 the replacement is left out whole.
TEST(Utf8, SanitizeReplacesInvalidBytesAndCutsWhole) {
    struct {
        std::string in;
        size_t size;
        std::string out;
    } cases[] = {
        {"plain", 16, "plain"},
        {"caf\xE9", 16, "caf\xEF\xBF\xBD"},            // Latin-1 e-acute
        {"\xC3\xA9t\xC3\xA9", 16, "\xC3\xA9t\xC3\xA9"}, // valid UTF-8 kept
        {"\xED\xA0\x80", 16, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF0\x9F\x98\x80", 4, ""},                   // a 4-byte character never cut
        {"ab\xE9", 5, "ab"},                            // the replacement does not fit
        {"ab\xC3", 16, "ab\xEF\xBF\xBD"},               // truncated sequence at the end
    };
    for (auto &c : cases) {
        char buf[32];
        size_t n = utils_utf8_sanitize(buf, c.size, c.in.data(), c.in.size());
        EXPECT_EQ(std::string(buf, n), c.out) << c.in;
        EXPECT_EQ(strlen(buf), n);
    }
}

TEST(Utf8, CutStopsAtACharacterBoundary) {
    std::string e = "\xC3\xA9";
    EXPECT_EQ(utils_utf8_cut("abc", 3, 10), 3u);
    // A limit of 2 would split the two-byte character that starts at index 1, so the cut falls
    // back to 1.
    EXPECT_EQ(utils_utf8_cut((std::string("a") + e).c_str(), 3, 2), 1u);
    EXPECT_EQ(utils_utf8_cut((std::string("ab") + e).c_str(), 4, 4), 4u);
    // These bytes are no continuation bytes, so there is no sequence to back out of and the limit
    // itself stands.
    EXPECT_EQ(utils_utf8_cut("\xE9\xE9\xE9", 3, 2), 2u);
}
