/*
 * Runs the option parser on made-up command lines and option files and compares the filled
 * instance, the result and the stderr text with what is expected. The test program has an option
 * of each kind: number, string, counter and callback. OptionsTest::run does the work for the
 * tests: it writes the files, builds an argv, parses into a zeroed instance and captures stderr.
 * The tests with tables of cases then only list input and outcome. Creating and releasing an
 * instance is tested separately, without the parser.
 */
#include "common/runtime/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stderr_capture.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;

namespace {

struct test_instance {
    void *ctl;
    // The common options lie behind another member, so the parser finds them only through the
    // offset given in test_program.
    element_options opts;
    int32_t input;
    char label[16];
    int32_t verbose;
    int32_t mode;
};

// Any result other than 0 makes the parser refuse the argument. An unknown word returns -1 and
// leaves mode as it was.
int set_mode(void *inst, const char *arg) {
    auto *t = static_cast<test_instance *>(inst);
    if (!strcmp(arg, "fast"))
        t->mode = 1;
    else if (!strcmp(arg, "slow"))
        t->mode = 2;
    else
        return -1;
    return 0;
}

// The macros tie each option to a field of test_instance, so renaming a field means changing its
// entry too. OPTS_END closes the table.
const opts_entry test_entries[] = {
    OPTS_INT("input", 152, test_instance, input, "<N>", "matrix input"),
    OPTS_STRING("label", 153, test_instance, label, "<STR>", "label text"),
    OPTS_COUNT("verbose", 154, test_instance, verbose, "more output"),
    OPTS_CALL("mode", 155, set_mode, true, "<fast|slow>", "speed"),
    OPTS_END,
};

// 39999 is the port used when no option sets one. The offsetof value tells the parser where the
// common options start within the instance.
const opts_program test_program = {
    "VorlixTest",
    "VorlixTest 1.0 (test)",
    39999,
    OPTS_HAS_STATE_SAVE,
    offsetof(test_instance, opts),
    test_entries,
    nullptr,
    nullptr,
};

// Holds the instance by value, so a test can look at it after run has returned. err is everything
// the parser wrote to stderr.
struct parsed {
    int result;
    test_instance inst;
    std::string err;
};

class OptionsTest : public ::testing::Test {
  protected:
    // Writes name -> text files into the temp dir; "@name@" in any text or
    // argument is replaced by that file's path.
    std::string path_of(const std::string &name) { return dir.file(name); }
    // For "@a@" the marks are at 0 and 2, so three characters are replaced by the path of file
    // "a". The search restarts at the front each time, so the marks must come in pairs and the
    // path itself must not contain '@'.
    std::string expand(std::string s) {
        for (size_t a; (a = s.find('@')) != std::string::npos;) {
            size_t b = s.find('@', a + 1);
            s.replace(a, b - a + 1, path_of(s.substr(a + 1, b - a - 1)));
        }
        return s;
    }
    // An argument that is only a path names an option file, so "@a@" in args makes the parser read
    // file "a". The text of the files is expanded as well, which lets a file name another one or
    // itself.
    parsed run(std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> files = {}) {
        for (auto &[n, t] : files)
            write_file(path_of(n), expand(t));
        std::vector<std::string> storage{"VorlixTest"};
        for (auto &a : args)
            storage.push_back(expand(a));
        // The pointers are taken only after storage is complete. A later push_back could move the
        // strings and leave argv pointing at freed memory.
        std::vector<char *> argv;
        for (auto &s : storage)
            argv.push_back(s.data());
        // argv ends with a null pointer as it does for main; the count passed on does not include
        // it.
        argv.push_back(nullptr);
        parsed p{};
        memset(&p.inst, 0, sizeof p.inst);
        // The capture covers the parser call alone, so messages of the test framework do not end
        // up in err.
        stderr_capture cap(dir.file("stderr"));
        p.result =
            opts_parse(&test_program, &p.inst, static_cast<int>(storage.size()), argv.data());
        cap.restore();
        p.err = cap.text();
        return p;
    }
    temp_dir dir;
};

} // namespace

TEST_F(OptionsTest, CommonOptionsAndDefaults) {
    // With no arguments the port comes from test_program, and the log file name is the program
    // name with ".log" added.
    parsed d = run({});
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.inst.opts.port, 39999);
    EXPECT_STREQ(d.inst.opts.log_file_name, "VorlixTest.log");
    EXPECT_EQ(d.inst.opts.log_rotate_interval, 86400);

    // Values are accepted after '=' and as a separate argument, as with --matrix. A counter goes
    // up each time, so --debug given twice yields 2. --demonize and --nodemonize are both
    // recorded; the parser does not choose between them.
    parsed p = run({"--port=1234", "--matrix", "/tmp/m", "--state-save=/s", "--log-file-name=l",
                    "--log-rotate-interval=60", "--demonize", "--nodemonize", "--debug",
                    "--realtime-io", "--cpu-affinity=3", "--debug", "--realtime-cpu=5", "--input=7",
                    "--label=abcdefghijklmnopqrstuvwxyz", "--verbose", "--verbose", "--mode=slow"});
    ASSERT_EQ(p.result, 0) << p.err;
    EXPECT_EQ(p.inst.opts.port, 1234);
    EXPECT_STREQ(p.inst.opts.matrix_path, "/tmp/m");
    EXPECT_STREQ(p.inst.opts.state_save_path, "/s");
    EXPECT_STREQ(p.inst.opts.log_file_name, "l");
    EXPECT_EQ(p.inst.opts.log_rotate_interval, 60);
    EXPECT_EQ(p.inst.opts.demonize, 1);
    EXPECT_EQ(p.inst.opts.nodemonize, 1);
    EXPECT_EQ(p.inst.opts.debug, 2);
    EXPECT_EQ(p.inst.opts.realtime_io, 1);
    EXPECT_EQ(p.inst.opts.cpu_affinity, 3);
    EXPECT_EQ(p.inst.opts.realtime_cpu, 5);
    EXPECT_EQ(p.inst.input, 7);
    // The field has 16 bytes: 15 of the 26 letters and the NUL. A string that is too long is cut,
    // not refused.
    EXPECT_STREQ(p.inst.label, "abcdefghijklmno");
    EXPECT_EQ(p.inst.verbose, 2);
    EXPECT_EQ(p.inst.mode, 2);
    EXPECT_EQ(p.err, "");
}

TEST_F(OptionsTest, CommandLineErrors) {
    struct {
        std::vector<std::string> args;
        // Null for the help options: they print the usage without an error line, yet they also
        // return -1, so a program stops in both cases.
        const char *message;
    } cases[] = {
        {{"--bogus"}, "ERROR: Incorrect argument! [--bogus]\n"},
        {{"--input=1", "--port"}, "ERROR: Incorrect argument! [--port]\n"},
        {{"--mode=medium"}, "ERROR: Incorrect argument! [--mode=medium]\n"},
        {{"-x"}, "ERROR: Incorrect argument! [-x]\n"},
        // Numbers are numbers, within their range; a port is 1-65535.
        {{"--port=abc"}, "ERROR: Incorrect argument! [--port=abc]\n"},
        {{"--port=0"}, "ERROR: Incorrect argument! [--port=0]\n"},
        {{"--port=65536"}, "ERROR: Incorrect argument! [--port=65536]\n"},
        {{"--port=-80"}, "ERROR: Incorrect argument! [--port=-80]\n"},
        {{"--input=12x"}, "ERROR: Incorrect argument! [--input=12x]\n"},
        {{"--input="}, "ERROR: Incorrect argument! [--input=]\n"},
        {{"--input=99999999999"}, "ERROR: Incorrect argument! [--input=99999999999]\n"},
        {{"--log-rotate-interval=ten"}, "ERROR: Incorrect argument! [--log-rotate-interval=ten]\n"},
        {{"--cpu-affinity=1.5"}, "ERROR: Incorrect argument! [--cpu-affinity=1.5]\n"},
        {{"--help"}, nullptr},
        {{"-h"}, nullptr},
    };
    for (auto &c : cases) {
        parsed p = run(c.args);
        EXPECT_EQ(p.result, -1) << c.args[0];
        // rfind with position 0 matches only at the start, so the error has to come before the
        // usage text.
        if (c.message) {
            EXPECT_EQ(p.err.rfind(c.message, 0), 0u) << p.err;
        }
        EXPECT_NE(p.err.find("VorlixTest 1.0 (test)\nUsage:\n"), std::string::npos);
        // The column layout of the help text is pinned down to the blanks.
        EXPECT_NE(p.err.find("    --port=<N>                             xmlrpc control port\n"),
                  std::string::npos);
        EXPECT_NE(p.err.find("    --matrix=<PATH>                        path of shared mem key\n"),
                  std::string::npos);
        EXPECT_NE(p.err.find("    -h, --help                         Show this help and usage\n"),
                  std::string::npos);
    }
}

// Only a bad option makes the parse fail: a missing file or one that includes itself is reported
// on stderr and skipped, and the result stays 0. In the self-including file --debug therefore
// counts once, and the line after the inner include is still read, giving input 5.
TEST_F(OptionsTest, OptionFiles) {
    struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files;
        // Expected values after the parse; a case that does not set them expects 39999, 0 and 0.
        // With two files a later value replaces an earlier one, but what the second file leaves
        // out stays: port 2 comes from "b", input 1 from "a".
        int port;
        int input;
        int debug;
        // With several files on the command line the last one is recorded. A file named inside
        // another is not, so the nested case expects "a".
        const char *options_file; // name of the recorded file, "" for none
        const char *err;          // expected on stderr ("" for nothing)
    } cases[] = {
        {"comments, blanks, CR and trailing blanks",
         {"@a@"},
         {{"a", "# comment\n\n   \n\t--port=5555 \r\n  # indented comment\n--input=3\r\n"}},
         5555,
         3,
         0,
         "a",
         ""},
        {"same as the command line", {"@a@"}, {{"a", "--debug\n--debug\n"}}, 39999, 0, 2, "a", ""},
        {"second file wins",
         {"@a@", "@b@"},
         {{"a", "--port=1\n--input=1\n"}, {"b", "--port=2\n"}},
         2,
         1,
         0,
         "b",
         ""},
        {"missing file is skipped",
         {"@missing@", "--input=2"},
         {},
         39999,
         2,
         0,
         "",
         "opts_from_file: failed to open ["},
        {"empty file is recorded", {"@a@"}, {{"a", "# nothing\n"}}, 39999, 0, 0, "a", ""},
        {"nested files",
         {"@a@"},
         {{"a", "--port=7\n@b@\n"}, {"b", "--input=8\n"}},
         7,
         8,
         0,
         "a",
         ""},
        {"file includes itself",
         {"@a@"},
         {{"a", "--debug\n@a@\n--input=5\n"}},
         39999,
         5,
         1,
         "a",
         "includes itself"},
        {"cycle through two files",
         {"@a@"},
         {{"a", "--debug\n@b@\n"}, {"b", "--input=6\n@a@\n"}},
         39999,
         6,
         1,
         "a",
         "includes itself"},
        {"command-line values survive a file that does not set them",
         {"--port=4321", "@a@"},
         {{"a", "--input=1\n"}},
         4321,
         1,
         0,
         "a",
         ""},
    };
    for (auto &c : cases) {
        parsed p = run(c.args, c.files);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.inst.opts.port, c.port);
        EXPECT_EQ(p.inst.input, c.input);
        EXPECT_EQ(p.inst.opts.debug, c.debug);
        EXPECT_EQ(std::string(p.inst.opts.options_file),
                  *c.options_file ? path_of(c.options_file) : "");
        if (*c.err)
            EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
        else
            EXPECT_EQ(p.err, "");
    }
}

TEST_F(OptionsTest, LongLinesAreReadAsSeveralLines) {
    // 4,095 characters fill one read; the rest of the line is a line of its own.
    std::string line = "--label=" + std::string(4095 - 8, 'x') + "--input=12\n";
    parsed p = run({"@a@"}, {{"a", line}});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.inst.input, 12);
    EXPECT_EQ(std::string(p.inst.label), std::string(15, 'x'));
}

TEST(Instance, CreateAndRelease) {
    test_instance *inst = nullptr;
    // The type is spelled out because it cannot be deduced from nullptr.
    EXPECT_EQ(instance_create<test_instance>(nullptr), -22);
    ASSERT_EQ(instance_create(&inst), 0);
    ASSERT_NE(inst, nullptr);
    // A new instance is zeroed; the default values arrive only with opts_parse.
    EXPECT_EQ(inst->opts.port, 0);
    EXPECT_EQ(instance_release(&inst), 0);
    EXPECT_EQ(inst, nullptr);
    // The first release has set the pointer to null, so a repeated release is refused with an
    // error instead of freeing twice. A null address gives a different code than a null instance.
    EXPECT_EQ(instance_release(&inst), -12);
    EXPECT_EQ(instance_release<test_instance>(nullptr), -22);
}

// A line of an option file that the parser refuses ends the parse as the same
// option on the command line does: no run on the defaults of the rest.
TEST_F(OptionsTest, OptionFileWithRefusedLineEndsTheParse) {
    // A line in a file is one argument, blanks included, so "--port 1234" is refused there
    // although a separate value works on the command line. An error inside a nested file ends the
    // outer one too.
    struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files;
        const char *err;
    } cases[] = {
        {"blank instead of '='",
         {"@a@"},
         {{"a", "--input=4\n--port 1234\n--debug\n"}},
         "ERROR: Incorrect argument! [--port 1234]"},
        {"unknown option in the first of two files",
         {"@a@", "@b@"},
         {{"a", "--nope\n"}, {"b", "--input=9\n"}},
         "ERROR: Incorrect argument! [--nope]"},
        {"no number", {"@a@"}, {{"a", "--port=http\n"}}, "ERROR: Incorrect argument! [--port=http]"},
        {"in a nested file",
         {"@a@"},
         {{"a", "--debug\n@b@\n"}, {"b", "--input=x\n"}},
         "ERROR: Incorrect argument! [--input=x]"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        parsed p = run(c.args, c.files);
        EXPECT_EQ(p.result, -1);
        EXPECT_NE(p.err.find(c.err), std::string::npos) << p.err;
        // No file is recorded after a refusal. For the case with two files this also shows that
        // the good second file was not taken up after the bad first one.
        EXPECT_EQ(std::string(p.inst.opts.options_file), "");
    }
}
