/*
 * These tests check saving and loading of one record under a full file path, where the
 * tests/runtime variant takes a directory and a name. A record is written, read back and compared
 * byte for byte; then short, missing, empty, relative and unreachable paths are tried. Failures
 * must return the documented number, leave the caller's record alone and appear in the log.
 */
#include "common/state_file/state_file.h"

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/runtime/logger.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;
namespace fs = std::filesystem;

namespace {

// 8 bytes and ten times 4 make 48 without padding, which is what allows the memcmp on the whole
// record.
struct record {
    int64_t amend;
    int32_t v[10];
};
static_assert(sizeof(record) == 48);

class StateFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_set_stderr(0);
        logger_init(log.file("state.log").c_str(), 86400);
    }
    void TearDown() override {
        logger_release();
        logger_set_stderr(1);
    }
    // The logger is closed for the read so that queued lines have reached the file, then opened
    // again for the next round.
    std::string log_text() {
        logger_release();
        std::string t = read_file(log.file("state.log"));
        logger_init(log.file("state.log").c_str(), 86400);
        return t;
    }
    temp_dir dir, log;
};

} // namespace

TEST_F(StateFileTest, SaveThenLoadGivesTheRecordBack) {
    const std::string path = dir.file("dve.state");
    record r{};
    r.amend = 3;
    for (int i = 0; i < 10; i++)
        r.v[i] = i * 7 - 20;
    EXPECT_EQ(state_save(path.c_str(), &r, sizeof r), 48);
    EXPECT_EQ(fs::file_size(path), 48u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    record back{};
    EXPECT_EQ(state_load(path.c_str(), &back, sizeof back), 48);
    EXPECT_EQ(memcmp(&r, &back, sizeof r), 0);
    EXPECT_NE(log_text().find("state_load: state_load loaded 48 bytes"), std::string::npos);
}

TEST_F(StateFileTest, ShortMissingAndEmptyPathsKeepTheRecord) {
    const std::string shortf = dir.file("short");
    // One byte short of the 48 that a load needs.
    write_file(shortf, std::string(47, 'x'));
    const std::string missing = dir.file("none");
    struct {
        std::string path;
        int result;
        std::string line;
    } cases[] = {
        {shortf, 47, "state_load: read(" + shortf + ", 48)=47"},
        {missing, -2, "state_load: open(" + missing + ") failed, r=-2"},
        {"", -2, "state_load: open() failed, r=-2"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.path);
        record r{};
        // A marker that must survive the failed load.
        r.amend = 9;
        EXPECT_EQ(state_load(c.path.c_str(), &r, sizeof r), c.result);
        EXPECT_EQ(r.amend, 9);
        EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    }
}

TEST_F(StateFileTest, RelativeAndUnwritablePaths) {
    record r{};
    r.amend = 1;
    // No directory part: the file lands in the working directory.
    const fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it is put back right after the save.
    fs::current_path(dir.path());
    EXPECT_EQ(state_save("rel.state", &r, sizeof r), 48);
    fs::current_path(old);
    EXPECT_EQ(fs::file_size(dir.file("rel.state")), 48u);
    const std::string bad = dir.file("no/such/dir/x");
    EXPECT_EQ(state_save(bad.c_str(), &r, sizeof r), -2);
    EXPECT_NE(log_text().find("state_save: open(" + bad + ") failed, r=-2"), std::string::npos);
}
