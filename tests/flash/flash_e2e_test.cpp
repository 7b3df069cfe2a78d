// VorlixFlash as an operator runs it: option errors, the plug-in's runtime
// configuration files, the plug-in path rule and broken plug-ins (all before
// the matrix is reached), and a real matrix with the test plug-in: instance
// life, reloads on SIGHUP, the stop on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "flash_test_host.h"
#include "tests/support/matrix/matrix_fixture.h"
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
        {{}, "ERROR: argument '--Root' required", 1},
        {{"--Root=file:///srv"}, "ERROR: argument '--matrix' required", 1},
        {{"--matrix=/x"}, "ERROR: argument '--Root' required", 1},
        {{"--xmlrpc-port=0", "--Root=file:///srv", "--matrix=/x"},
         "ERROR: argument '--xmlrpc-port' required", 1},
        {{"--libpepflashplayer_so=", "--Root=file:///srv", "--matrix=/x"},
         "ERROR: argument '--libpepflashplayer_so' required", 1},
        {{h.dir().file("opts")}, "ERROR: argument '--matrix' required", 1},
        {{h.dir().file("opts_bad"), "--matrix=/x"}, "ERROR: Incorrect argument! [--no-such]", 1},
        {{"--bogus", "--Root=file:///srv", "--matrix=/x"}, "ERROR: Incorrect argument! [--bogus]", 1},
        {{"--xmlrpc-port=abc"}, "ERROR: Incorrect argument! [--xmlrpc-port=abc]", 1},
        {{"--xmlrpc-port=70000"}, "ERROR: Incorrect argument! [--xmlrpc-port=70000]", 1},
        {{"--input-idx=-1"}, "ERROR: Incorrect argument! [--input-idx=-1]", 1},
        {{"--oxtel-port=x1"}, "ERROR: Incorrect argument! [--oxtel-port=x1]", 1},
        {{"--Root"}, "ERROR: Incorrect argument! [--Root]", 1},
        {{"-x"}, "ERROR: Incorrect argument! [-x]", 1},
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
    EXPECT_EQ(run_to_exit(h, h.args(nothing.path()), 60s), 1);
    const std::string out = h.output();
    EXPECT_NE(out.find("vorlix_matrix_attach failed with"), std::string::npos) << out;
    EXPECT_NE(out.find("Bye"), std::string::npos);
}

// Leaked-resource counts of every dump, in order.
std::vector<int> leak_counts(const std::string &out) {
    std::vector<int> v;
    std::regex re("leaked: ([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
        v.push_back(std::stoi((*it)[1]));
    return v;
}

TEST(FlashMatrix, InstancesLiveReloadAndStop) {
    vorlix_test::matrix_fixture m;
    host h;
    vorlix_test::write_file(h.template_path("empty.png"), "colour=FF102030\n");
    ASSERT_TRUE(h.start(m.matrix_path(), {"--input-idx=3"}));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(h.proc().wait_for("Run main loop...", 60s)) << h.output();

    // One instance: created with its attributes, the window object checked,
    // three views the size of the matrix picture.
    EXPECT_EQ(h.trace_count("init"), 1);
    EXPECT_EQ(h.trace_count("absent PPB_Var;1.1"), 1);
    EXPECT_EQ(h.trace_count("create quality=high wmode=transparent AllowScriptAccess=Always id=VorlixFlash"), 1);
    EXPECT_EQ(h.trace_count("window location self"), 1);
    EXPECT_EQ(h.trace_count("request <invoke name=\"getTime\" returntype=\"javascript\"><arguments></arguments></invoke>"),
              1);
    const std::string view = "view 0 0 " + std::to_string(m.width()) + " " + std::to_string(m.height());
    EXPECT_EQ(h.trace_count(view), 2);
    EXPECT_NE(h.output().find("instance_id="), std::string::npos);
    // The first instance reads the pending template through the URL loader.
    const std::string document = "document " + h.root_url() + "/empty.png 200 16";
    EXPECT_EQ(h.trace_count(document), 1) << h.trace();

    // SIGHUP while the loop runs: the instance ends and a new one starts.
    for (int pass = 2; pass <= 3; ++pass) {
        ASSERT_TRUE(h.proc().signal(SIGHUP));
        ASSERT_TRUE(h.wait_trace("destroy", 20s, pass - 1)) << h.trace();
        ASSERT_TRUE(h.proc().wait_for("Run main loop...", 20s, pass)) << h.output();
        EXPECT_EQ(h.trace_count(view), 3 * pass - 1);
        EXPECT_EQ(h.trace_count("deallocate"), pass - 1) << "the scriptable object is freed with its instance";
    }
    EXPECT_EQ(h.trace_count("create quality=high wmode=transparent AllowScriptAccess=Always id=VorlixFlash"), 3);
    EXPECT_EQ(h.trace_count("init"), 1) << "the module stays loaded";
    EXPECT_EQ(h.trace_count(document), 1) << "no template pending: no document load";

    // SIGINT: the loop quits, the instance ends, the program says goodbye.
    ASSERT_TRUE(h.proc().signal(SIGINT));
    EXPECT_EQ(h.proc().wait_exit(30s), std::optional<int>(0)) << h.output();
    const std::string out = h.output();
    EXPECT_NE(out.find("will STOP reader thread"), std::string::npos);
    EXPECT_NE(out.rfind("Bye"), std::string::npos);
    EXPECT_EQ(h.trace_count("destroy"), 3);
    EXPECT_EQ(h.trace_count("offthread"), 0);
    // Nothing piles up from one instance to the next, nothing is left at the end.
    const std::vector<int> leaks = leak_counts(out);
    ASSERT_EQ(leaks.size(), 4u) << out;
    EXPECT_EQ(leaks[0], leaks[1]);
    EXPECT_EQ(leaks[1], leaks[2]);
    EXPECT_EQ(leaks[3], 0) << out.substr(out.rfind("will STOP"));
}

} // namespace

namespace {

// The matrix server dies under a running player; a stop still ends it
// cleanly and at once.
TEST(FlashMatrix, StopsAfterItsServerIsGone) {
    vorlix_test::matrix_fixture m;
    host h;
    vorlix_test::write_file(h.template_path("empty.png"), "colour=FF102030\n");
    ASSERT_TRUE(h.start(m.matrix_path(), {"--input-idx=3"}));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(h.proc().wait_for("Run main loop...", 60s)) << h.output();
    ASSERT_TRUE(m.kill_server());
    ASSERT_TRUE(h.proc().signal(SIGINT));
    EXPECT_EQ(h.proc().wait_exit(10s), std::optional<int>(0)) << h.output();
    EXPECT_NE(h.output().rfind("Bye"), std::string::npos);
    EXPECT_EQ(h.trace_count("destroy"), 1);
}

} // namespace

namespace {

// A template that is not there: the plug-in gets the 404 and the instance
// still runs its loop.
TEST(FlashMatrix, MissingTemplateStillRunsTheInstance) {
    vorlix_test::matrix_fixture m;
    host h;
    ASSERT_TRUE(h.start(m.matrix_path(), {"--input-idx=3"}));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(h.proc().wait_for("Run main loop...", 60s)) << h.output();
    EXPECT_EQ(h.trace_count("document " + h.root_url() + "/empty.png 404 0"), 1) << h.trace();
    EXPECT_NE(h.output().find("HandleDocumentLoad DONE(r = 0)"), std::string::npos);
    ASSERT_TRUE(h.proc().signal(SIGINT));
    EXPECT_EQ(h.proc().wait_exit(30s), std::optional<int>(0)) << h.output();
}

// SIGINT while the plug-in is still loading its template: the instance
// never runs its loop, it is destroyed and the program ends.
TEST(FlashMatrix, StopWhileTheTemplateLoads) {
    vorlix_test::matrix_fixture m;
    host h;
    vorlix_test::write_file(h.template_path("empty.png"), "hold_ms=4000\n");
    ASSERT_TRUE(h.start(m.matrix_path(), {"--input-idx=3"}));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(h.wait_trace("document " + h.root_url() + "/empty.png 200 13", 60s)) << h.trace();
    ASSERT_TRUE(h.proc().signal(SIGINT));
    EXPECT_EQ(h.proc().wait_exit(30s), std::optional<int>(0)) << h.output();
    const std::string out = h.output();
    EXPECT_EQ(out.find("Run main loop..."), std::string::npos) << out;
    EXPECT_NE(out.rfind("Bye"), std::string::npos);
    EXPECT_EQ(h.trace_count("destroy"), 1);
}

} // namespace
