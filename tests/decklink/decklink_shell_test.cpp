// The DeckLink programs' shared option parser and usage text.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/decklink/decklink_shell.h"
#include "tests/support/proc/test_support.h"

namespace {

int run_main(void *) {
    return 0;
}

struct parsed {
    int rc;
    instance inst;
    std::string err;
};

parsed parse(std::vector<std::string> args) {
    // Static, so the description is built on the first call, shared by the later ones and still
    // there when each prog is gone.
    static const element_desc desc = decklink_desc("VorlixIODecklinkOutput", "test", run_main, nullptr);
    opts_program prog;
    element_opts_program(&desc, &prog);
    args.insert(args.begin(), "VorlixIODecklinkOutput");
    // The pointers are taken only once args is complete: inserting the program name can move the
    // strings, and a data() pointer taken earlier would then dangle. The closing null matches the
    // argv that main receives and is left out of the count passed on.
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The instance starts out all zero, so the -1 values that the tests find in input, output and
    // device were set while parsing.
    parsed p{};
    testing::internal::CaptureStderr();
    p.rc = opts_parse(&prog, &p.inst, int(args.size()), argv.data());
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

TEST(DeckLinkShell, DefaultsAndCountedOptions) {
    parsed p = parse({"--matrix=/m", "--debug", "--debug", "--audio-callback", "--reprio",
                      "--preroll=12", "--low-preroll", "5", "--numa-node=1", "--realtime-io",
                      "--cpu-affinity=3"});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_STREQ(p.inst.base.opts.matrix_path, "/m");
    EXPECT_EQ(p.inst.base.opts.debug, 2);
    EXPECT_EQ(p.inst.audio_callback, 1);
    EXPECT_EQ(p.inst.reprio, 1);
    EXPECT_EQ(p.inst.preroll, 12u);
    EXPECT_EQ(p.inst.low_preroll, 5u);
    EXPECT_STREQ(p.inst.numa_node, "1");
    EXPECT_EQ(p.inst.input, -1);
    EXPECT_EQ(p.inst.output, -1);
    EXPECT_EQ(p.inst.device, -1);
    EXPECT_EQ(p.inst.prealloc, 0);
    EXPECT_EQ(p.inst.base.opts.log_rotate_interval, 86400);
    EXPECT_STREQ(p.inst.base.opts.log_file_name, "VorlixIODecklinkOutput.log");
}

TEST(DeckLinkShell, AnOptionFileStartsFromTheDefaults) {
    vorlix_test::temp_dir dir("dl-shell");
    std::string file = dir.file("opts");
    vorlix_test::write_file(file, "# device only\n--device=2\n");
    // The command line sets output and preroll, the file only device. Afterwards output is -1 and
    // preroll 6 rather than 3 and 9: naming a file discards the values given before it instead of
    // adding to them.
    parsed p = parse({"--output=3", "--preroll=9", file});
    ASSERT_EQ(p.rc, 0) << p.err;
    EXPECT_EQ(p.inst.device, 2);
    EXPECT_EQ(p.inst.output, -1);
    EXPECT_EQ(p.inst.preroll, 6u);
    EXPECT_STREQ(p.inst.base.opts.options_file, file.c_str());
}

TEST(DeckLinkShell, HelpAndUnknownOptionsPrintTheFixedUsage) {
    parsed h = parse({"--help"});
    EXPECT_EQ(h.rc, -1);
    EXPECT_EQ(h.err, decklink_usage);
    EXPECT_NE(h.err.find("    --device=<PATH>             decklink device\n"), std::string::npos);
    EXPECT_NE(h.err.find("\n                                Log file operation\n"), std::string::npos);
    parsed u = parse({"--port=5"});
    EXPECT_EQ(u.rc, -1);
    EXPECT_EQ(u.err, std::string("ERROR: Incorrect argument! [--port=5]\n") + decklink_usage);
}

} // namespace
