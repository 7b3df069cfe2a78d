// VorlixFlash with the test plug-in on a real matrix: the instance's life,
// its template, reloads on SIGHUP, the stop on SIGINT, also while the
// template loads or after the matrix server is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "flash_test_host.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using flash_test::host;

namespace {

// The matrix and the player started together (the player waits out its
// start-up delay meanwhile) until the first instance runs its loop; the
// template "empty.png" holds text, or is missing when text is empty.
bool start_running(vorlix_test::matrix_fixture &m, host &h, const std::string &text) {
    if (!text.empty())
        vorlix_test::write_file(h.template_path("empty.png"), text);
    if (!h.start(m.matrix_path(), {"--input-idx=3"}) || !m.start())
        return false;
    const bool ok = h.proc().wait_for("Run main loop...", 60s);
    if (!ok)
        ADD_FAILURE() << h.output();
    return ok;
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
    ASSERT_TRUE(start_running(m, h, "colour=FF102030\n"));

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


// The matrix server dies under a running player; a stop still ends it
// cleanly and at once.
TEST(FlashMatrix, StopsAfterItsServerIsGone) {
    vorlix_test::matrix_fixture m;
    host h;
    ASSERT_TRUE(start_running(m, h, "colour=FF102030\n"));
    ASSERT_TRUE(m.kill_server());
    ASSERT_TRUE(h.proc().signal(SIGINT));
    EXPECT_EQ(h.proc().wait_exit(10s), std::optional<int>(0)) << h.output();
    EXPECT_NE(h.output().rfind("Bye"), std::string::npos);
    EXPECT_EQ(h.trace_count("destroy"), 1);
}


// A template that is not there: the plug-in gets the 404 and the instance
// still runs its loop.
TEST(FlashMatrix, MissingTemplateStillRunsTheInstance) {
    vorlix_test::matrix_fixture m;
    host h;
    ASSERT_TRUE(start_running(m, h, ""));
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
