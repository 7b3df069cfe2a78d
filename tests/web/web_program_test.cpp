// The JPEG and MP3 outputs as programs: --port is their HTTP port, with its
// default and from option files, and -h lists their options and ends the
// program before anything is logged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/element/element.h"
#include "common/runtime/options.h"
#include "tests/support/proc/test_support.h"

// Each program's header declares its own `instance`, so only their
// descriptions are named here.
extern const element_desc jpeg_element;
extern const element_desc mp3_element;

using namespace std::chrono_literals;

namespace {

// The port an instance of the program holds after parsing args.
int parsed_port(const element_desc *d, std::vector<std::string> args) {
    // The record is a zeroed block of instance_size bytes that the option parser fills in place,
    // so no instance is created or started. The port is then read through an element_base pointer,
    // which needs the base to sit at the very start of the instance record.
    opts_program prog;
    element_opts_program(d, &prog);
    std::vector<char> rec(d->instance_size, 0);
    // The name takes the place of argv[0]. It goes in before the pointers are collected, because
    // an insertion moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), d->name);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    // The closing null mirrors what main receives and is not part of the count passed to the
    // parser.
    argv.push_back(nullptr);
    // A failed parse becomes -1, which matches no expected port, so it shows up as a mismatch in
    // the case that caused it.
    if (opts_parse(&prog, rec.data(), int(args.size()), argv.data()) != 0)
        return -1;
    return reinterpret_cast<element_base *>(rec.data())->opts.port;
}

TEST(WebProgram, PortIsTheHttpPort) {
    vorlix_test::temp_dir dir("web-program");
    std::string file = dir.file("opts");
    // The file holds one option in the same form as on the command line, and the cases pass its
    // bare path as an argument.
    ASSERT_TRUE(vorlix_test::write_file(file, "--port=7000\n"));
    struct {
        const element_desc *desc;
        std::vector<std::string> args;
        int port;
    } cases[] = {
        {&jpeg_element, {}, 89},
        {&mp3_element, {}, 90},
        {&jpeg_element, {"--port=8089"}, 8089},
        {&mp3_element, {"--port", "8090"}, 8090},
        {&mp3_element, {file}, 7000},
        {&jpeg_element, {"--port=1", file}, 7000},
    };
    // The last case pins the order: --port=1 is read first, then the file sets 7000, and the later
    // value stands.
    for (auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.desc->name << " " << k.args.size());
        EXPECT_EQ(parsed_port(k.desc, k.args), k.port);
    }
}

TEST(WebProgram, HelpListsTheOptionsAndEnds) {
    vorlix_test::temp_dir dir("web-program");
    for (const char *bin : {JPEG_OUTPUT_BIN, MP3_OUTPUT_BIN}) {
        SCOPED_TRACE(bin);
        std::string log = dir.file("never.log");
        // The log name comes before -h so that the program already knows its log file when the
        // help ends it. An empty log then shows that nothing was written, not that no file was
        // configured.
        vorlix_test::process p(bin, {"--log-file-name=" + log, "-h"});
        ASSERT_TRUE(p.start());
        auto st = p.wait_exit(60s);
        ASSERT_TRUE(st);
        // A parent sees only the low eight bits of an exit status, so 255 is also what an exit
        // with -1 looks like.
        EXPECT_EQ(*st, 255);
        std::string out = p.output();
        // The entries that end in blanks fix the option's spelling and the width of its column but
        // leave the description free to change.
        for (const char *line : {
                 "    --port=<N>                             HTTP port\n",
                 "    --matrix=<PATH>                        ",
                 "    --log-file-name=<STR>                  ",
                 "    --log-rotate-interval=<INT>            ",
                 "    --demonize                             ",
                 "    --nodemonize                           ",
                 "    --debug                                ",
                 "    --realtime-io                          ",
                 "    --cpu-affinity=<N>                     ",
                 "    --realtime-cpu=<N>                     ",
                 "    -h, --help                         ",
             })
            EXPECT_NE(out.find(line), std::string::npos) << line << out;
        EXPECT_EQ(out.find("xmlrpc"), std::string::npos) << out;
        EXPECT_EQ(vorlix_test::read_file(log), "");
    }
}

} // namespace
