// VorlixFlash as an operator starts it: option errors, the plug-in's runtime
// configuration files, the plug-in path rule, broken plug-ins and a matrix
// that is not there; each ends the program before any server starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "flash_test_host.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using flash_test::host;
using flash_test::plugin;

namespace {

int run_to_exit(host &h, const std::vector<std::string> &args, std::chrono::milliseconds t = 30s) {
    if (!h.start_args(args))
        return -1;
    return h.proc().wait_exit(t).value_or(-1);
}

std::string mode_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char b[16];
    snprintf(b, sizeof b, "%o", unsigned(st.st_mode & 07777));
    return b;
}

TEST(FlashOptions, ErrorsEndTheProgramNamingTheCause) {
    host h;
    vorlix_test::write_file(h.dir().file("opts"), "# options\n--Root=file:///srv\n");
    vorlix_test::write_file(h.dir().file("opts_bad"), "--Root=file:///srv\n--no-such\n");
    const struct {
        std::vector<std::string> args;
        std::string line;
        int status;
    } cases[] = {
        {{}, "ERROR: argument '--Root' required", 255},
        {{"--Root=file:///srv"}, "ERROR: argument '--matrix' required", 255},
        {{"--matrix=/x"}, "ERROR: argument '--Root' required", 255},
        {{"--xmlrpc-port=0", "--Root=file:///srv", "--matrix=/x"},
         "ERROR: argument '--xmlrpc-port' required", 255},
        {{"--libpepflashplayer_so=", "--Root=file:///srv", "--matrix=/x"},
         "ERROR: argument '--libpepflashplayer_so' required", 255},
        {{h.dir().file("opts")}, "ERROR: argument '--matrix' required", 255},
        {{h.dir().file("opts_bad"), "--matrix=/x"}, "ERROR: Incorrect argument! [--no-such]", 255},
        {{"--bogus", "--Root=file:///srv", "--matrix=/x"}, "ERROR: Incorrect argument! [--bogus]", 255},
        {{"--xmlrpc-port=abc"}, "ERROR: Incorrect argument! [--xmlrpc-port=abc]", 255},
        {{"--xmlrpc-port=70000"}, "ERROR: Incorrect argument! [--xmlrpc-port=70000]", 255},
        {{"--input-idx=-1"}, "ERROR: Incorrect argument! [--input-idx=-1]", 255},
        {{"--oxtel-port=x1"}, "ERROR: Incorrect argument! [--oxtel-port=x1]", 255},
        {{"--Root"}, "ERROR: Incorrect argument! [--Root]", 255},
        {{"-x"}, "ERROR: Incorrect argument! [-x]", 255},
        {{"-h"}, "--libpepflashplayer_so=<STR>", 0},
        {{"--help"}, "--xmlrpc-port=<NUM>", 0},
    };
    for (const auto &c : cases) {
        std::string what;
        for (const auto &a : c.args)
            what += a + " ";
        SCOPED_TRACE(what);
        EXPECT_EQ(run_to_exit(h, c.args), c.status);
        const std::string out = h.output();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(out.find("Bye"), std::string::npos) << "nothing was started";
    }
    EXPECT_EQ(mode_of(h.local() + "/System"), "missing");
}

// Everything up to the plug-in load runs without a matrix: the files are
// written, then the load fails and the program ends.
TEST(FlashStart, WritesConfigurationFilesThenFailsOnAMissingPlugin) {
    host h;
    const std::string sys = h.local() + "/System";
    ASSERT_EQ(vorlix_test::write_file(h.dir().file("elsewhere"), "untouched\n"), true);
    ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
    vorlix_test::write_file(sys + "/mm.cfg", "mine\n");
    ASSERT_EQ(mkdir((sys + "/FlashPlayerTrust").c_str(), 0755), 0);
    // A link where security.cfg goes is never followed.
    ASSERT_EQ(symlink(h.dir().file("elsewhere").c_str(), (sys + "/FlashPlayerTrust/security.cfg").c_str()),
              0);
    const auto args = h.args("/nonexistent-matrix", {"--Root=file:///srv/templates"},
                             h.dir().file("no-such-plugin.so"));
    EXPECT_EQ(run_to_exit(h, args), 1);
    const std::string out = h.output();
    EXPECT_NE(out.find("Failed to load flash module [" + h.dir().file("no-such-plugin.so") + "]"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("dlopen(" + h.dir().file("no-such-plugin.so") + ") failed, r=-"), std::string::npos);
    EXPECT_NE(out.find("Bye"), std::string::npos);
    EXPECT_EQ(vorlix_test::read_file(sys + "/mm.cfg"), "mine\n");
    EXPECT_EQ(vorlix_test::read_file(h.dir().file("elsewhere")), "untouched\n");
    EXPECT_EQ(vorlix_test::read_file(sys + "/FlashAuthor.cfg"), "LocalSecurityPrompt=Author\n");
    EXPECT_EQ(vorlix_test::read_file(sys + "/mms.cfg"),
              "EnableInsecureJunctionBehavior=yes\nAllowUserLocalTrust=1\n");

    // Without the link, security.cfg is written on every start.
    ASSERT_EQ(unlink((sys + "/FlashPlayerTrust/security.cfg").c_str()), 0);
    vorlix_test::write_file(sys + "/FlashPlayerTrust/security.cfg", "old\n");
    EXPECT_EQ(run_to_exit(h, args), 1);
    EXPECT_EQ(vorlix_test::read_file(sys + "/FlashPlayerTrust/security.cfg"),
              "/srv/templates\n/srv/templates/\n");
    const std::string mm = vorlix_test::read_file(sys + "/mm.cfg");
    EXPECT_EQ(mm, "mine\n");
}

TEST(FlashStart, FreshRuntimeDirectoriesArePrivate) {
    host h;
    // A --Local that does not exist yet is made, never world-writable.
    const std::string local = h.dir().file("new/deeper");
    auto args = h.args("/nonexistent-matrix", {"--Local=" + local}, h.dir().file("none.so"));
    EXPECT_EQ(run_to_exit(h, args), 1);
    for (const std::string &d : {local, local + "/System", local + "/System/FlashPlayerTrust"}) {
        const std::string m = mode_of(d);
        ASSERT_NE(m, "missing") << d;
        EXPECT_EQ(std::stoi(m, nullptr, 8) & 022, 0) << d << " " << m;
    }
    const std::string mm = vorlix_test::read_file(local + "/System/mm.cfg");
    EXPECT_EQ(mm.substr(0, 35), "SuppressDebuggerExceptionDialogs=1\n");
    EXPECT_NE(mm.find("\n#AS3Trace=1\n"), std::string::npos);

    // Also as a daemon, whose umask is 0: it logs to its file only. The run
    // above logged its own "Bye" there, so the file starts anew.
    const std::string daemon_local = h.dir().file("daemon/local");
    ASSERT_EQ(unlink(h.log_path().c_str()), 0);
    args = h.args("/nonexistent-matrix", {"--Local=" + daemon_local, "--demonize"}, h.dir().file("none.so"));
    EXPECT_EQ(run_to_exit(h, args), 0) << "the parent returns at once";
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] { return vorlix_test::read_file(h.log_path()).find("Bye") != std::string::npos; }, 30s))
        << vorlix_test::read_file(h.log_path());
    for (const std::string &d : {daemon_local, daemon_local + "/System/FlashPlayerTrust",
                                 daemon_local + "/System/mm.cfg"}) {
        const std::string m = mode_of(d);
        ASSERT_NE(m, "missing") << d;
        EXPECT_EQ(std::stoi(m, nullptr, 8) & 022, 0) << d << " " << m;
    }

    // The default is a new private directory under /tmp, named in the log.
    args = h.args("/nonexistent-matrix", {}, h.dir().file("none.so"));
    args.erase(std::remove_if(args.begin(), args.end(),
                              [](const std::string &a) { return a.rfind("--Local=", 0) == 0; }),
               args.end());
    EXPECT_EQ(run_to_exit(h, args), 1);
    std::smatch m;
    const std::string out = h.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Local=\\[(/tmp/VorlixFlash\\.[0-9]+\\.([0-9]+)\\.[^\\]]+)\\]")))
        << out;
    const std::string made = m[1];
    vorlix_test::reaper_add_dir(made); // removed even when the test fails
    EXPECT_EQ(m[2], std::to_string(h.proc().pid()));
    EXPECT_EQ(mode_of(made), "700");
    EXPECT_EQ(vorlix_test::read_file(made + "/System/FlashAuthor.cfg"), "LocalSecurityPrompt=Author\n");
    EXPECT_EQ(system(("rm -rf '" + made + "'").c_str()), 0);
    vorlix_test::reaper_drop_dir(made);
}

// Broken plug-ins, and a relative path that names a file beside the program.
TEST(FlashStart, BrokenPluginsEndTheProgram) {
    const std::string rel = std::string("../../../platform/pepper/test_plugin/");
    const struct {
        std::string path;
        std::string line;
        int inits; // the entry was called
    } cases[] = {
        {plugin("libtestpepper_noget.so"), "dlopen(PPP_GetInterface) failed", 0},
        {plugin("libtestpepper_init7.so"), "PPP_InitializeModule failed, r=7", 1},
        {plugin("libtestpepper_noinst.so"), "PPP_GetInterface(PPP_Instance;1.1) failed", 1},
        {rel + "libtestpepper_init7.so", "PPP_InitializeModule failed, r=7", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        host h;
        EXPECT_EQ(run_to_exit(h, h.args("/nonexistent-matrix", {}, c.path)), 1);
        const std::string out = h.output();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("Failed to load flash module"), std::string::npos);
        EXPECT_NE(out.find("Bye"), std::string::npos);
        EXPECT_EQ(h.trace_count("init"), c.inits);
    }
}

TEST(FlashMatrix, AttachFailureEndsTheProgram) {
    host h;
    vorlix_test::temp_dir nothing("flash-nomatrix");
    // A path that does not exist: an existing directory could share its key
    // with the matrix of a test running beside this one.
    EXPECT_EQ(run_to_exit(h, h.args(nothing.file("no-matrix")), 60s), 254); // no matrix server
    const std::string out = h.output();
    EXPECT_NE(out.find("vorlix_matrix_attach failed with"), std::string::npos) << out;
    EXPECT_NE(out.find("Bye"), std::string::npos);
}

} // namespace
