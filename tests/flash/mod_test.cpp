// The plug-in loader and the instance thread in-process, with the test
// plug-in: load results of the broken variants, the module resource, one
// instance's life with and without a template, a stop before
// the loop, and the signal dispositions around the loop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/runtime/signals.h"
#include "flash/main/app.h"
#include "flash/main/if.h"
#include "flash/main/instantiate.h"
#include "flash/main/mod.h"
#include "flash/main/res.h"
#include "flash_test_host.h"
#include "pepper/ppb_message_loop.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;

namespace {

// Loads builds of the test plug-in, checks what mod_load answers, then runs whole instances on a
// thread of their own. The plug-in writes its calls to the file named by TESTPEPPER_TRACE, which
// is set before anything is loaded, and the tests read that file to learn what was called and in
// which order. The derived fixture adds a loaded module and a filled app record, starts
// instantiate on a thread and ends it by posting a quit to its message loop. The record's results
// are checked after the join, when that thread no longer touches them.
struct loader : ::testing::Test {
    void SetUp() override {
        res_init();
        setenv("TESTPEPPER_TRACE", dir.file("trace").c_str(), 1);
    }
    void TearDown() override {
        res_end();
        unsetenv("TESTPEPPER_TRACE");
    }
    std::string trace() const { return vorlix_test::read_file(dir.file("trace")); }
    vorlix_test::temp_dir dir{"flash-mod"};
};

TEST_F(loader, results_of_broken_plugins) {
    const struct {
        std::string path;
        int result;
    } cases[] = {
        {flash_test::plugin("libtestpepper_noget.so"), -2},
        {flash_test::plugin("libtestpepper_init7.so"), 7},
        {flash_test::plugin("libtestpepper_noinst.so"), -2},
        {dir.file("missing.so"), -ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        struct mod *m = reinterpret_cast<struct mod *>(&m); // must be cleared
        // A failure may be negative or positive, as 7 shows, so only 0 means loaded.
        EXPECT_EQ(mod_load(&m, c.path.c_str()), c.result);
        EXPECT_EQ(m, nullptr);
    }
    // Nothing is left behind: the next resource takes the first id again.
    EXPECT_EQ(res_create(1, nullptr, nullptr), 1);
}

TEST_F(loader, the_module_resource_holds_the_library) {
    const std::string path = flash_test::plugin();
    struct mod *m = nullptr;
    ASSERT_EQ(mod_load(&m, path.c_str()), 0);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->instance_interface, nullptr);
    EXPECT_NE(m->interface.instance_private, nullptr);
    EXPECT_EQ(res_private(m->id), m);
    EXPECT_NE(trace().find("init\n"), std::string::npos);
    // Copied first, because the release drops the last reference and m must not be read after it.
    const int32_t id = m->id;
    EXPECT_EQ(res_release(id), 0);
    // The answer of res_size for an id that no longer names a live resource.
    EXPECT_EQ(res_size(id), -2);
}

// One instance record as the program sets it up, on a private exit counter.
struct instance_thread : loader {
    // The base part has to run first: mod_load needs the resource table, and the plug-in's trace
    // needs its variable.
    void SetUp() override {
        loader::SetUp();
        ASSERT_EQ(mod_load(&module, flash_test::plugin().c_str()), 0);
        id = app_instance_create();
        app = app_from_instance(id);
        options.exit_counter = &exit_counter;
        app->options = &options;
        app->mod = module;
        app->width = 320;
        app->height = 240;
        app->is_full_frame = 1;
        mkdir(dir.file("root").c_str(), 0755);
        // Template names are appended to this URL after a slash, so root/t.txt is reached as
        // DocumentURL plus "/t.txt".
        snprintf(app->paths.DocumentURL, sizeof app->paths.DocumentURL, "file://%s",
                 dir.file("root").c_str());
    }
    // The instance goes before the module whose code it uses, and the resource table ends last.
    void TearDown() override {
        res_release(id);
        res_release(module->id);
        loader::TearDown();
    }
    // The instance thread changes this field while the test polls it, so it is read under the
    // mutex.
    bool running() {
        pthread_mutex_lock(&app->app_mutex);
        const bool r = app->running == 1;
        pthread_mutex_unlock(&app->app_mutex);
        return r;
    }
    // Runs one instance; stops it once its loop runs (the reload loop's
    // quit), after `while_running` had its turn.
    void run_once(const std::function<void()> &while_running = {}) {
        std::thread t(instantiate, app);
        if (vorlix_test::wait_until([&] { return running(); }, 20s)) {
            // Kept for the checks after the run, since the record's own field is back to 0 by
            // then.
            loop = app->message_loop_id;
            // Runs without the mutex held, so the callback may wait or take the lock itself.
            if (while_running)
                while_running();
            // The lock covers both reading the loop id and posting to it, one step for whoever
            // else takes app_mutex.
            pthread_mutex_lock(&app->app_mutex);
            static_cast<const PPB_MessageLoop_1_0 *>(get_browser_interface_proc(PPB_MESSAGELOOP_INTERFACE_1_0))
                ->PostQuit(app->message_loop_id, PP_FALSE);
            pthread_mutex_unlock(&app->app_mutex);
        }
        t.join();
    }

    struct mod *module = nullptr;
    PP_Instance id = 0;
    struct app *app = nullptr;
    flash_options options{};
    int32_t exit_counter = 0;
    PP_Resource loop = 0;
};

TEST_F(instance_thread, without_a_template_no_document_and_everything_released) {
    // Stays at -1 if the callback never ran, which tells that case from a signal that was not
    // counted.
    int32_t reloads_seen = -1;
    run_once([&] {
        // While the loop runs, SIGHUP reaches the reload handler.
        *reload_counter() = 0;
        kill(getpid(), SIGHUP);
        // The handler may run on another thread, so the count can rise a little after kill
        // returns.
        vorlix_test::wait_until([] { return *reload_counter() > 0; }, 5s);
        reloads_seen = *reload_counter();
    });
    EXPECT_EQ(reloads_seen, 1);
    const std::string t = trace();
    EXPECT_NE(t.find("create quality=high"), std::string::npos) << t;
    EXPECT_EQ(t.find("document"), std::string::npos);
    // One search string for both lines, so deallocate must follow destroy directly.
    EXPECT_NE(t.find("destroy\ndeallocate\n"), std::string::npos) << t;
    EXPECT_GT(loop, 0);
    EXPECT_EQ(res_size(loop), -2) << "the loop goes with its instance";
    EXPECT_EQ(app->message_loop_id, 0);
    EXPECT_EQ(app->window_instance_object.type, PP_VARTYPE_UNDEFINED);
    EXPECT_EQ(app->private_instance_object.type, PP_VARTYPE_UNDEFINED);
    EXPECT_EQ(app->running, 0);
    EXPECT_STREQ(app->loaded_name, "");

    // Afterwards SIGHUP and SIGINT are both swallowed.
    const int32_t stops = *stop_counter();
    // If the default action were back in place, either signal would end the test process here.
    kill(getpid(), SIGHUP);
    kill(getpid(), SIGINT);
    EXPECT_EQ(*reload_counter(), 1);
    EXPECT_EQ(*stop_counter(), stops);
    *reload_counter() = 0;
}

TEST_F(instance_thread, the_pending_template_is_loaded_once) {
    ASSERT_TRUE(vorlix_test::write_file(dir.file("root/t.txt"), "a=1\n"));
    // The run clears this field, so a later run loads a template only if a name is set again.
    app->pending_name = strdup("t.txt");
    run_once();
    EXPECT_STREQ(app->loaded_name, "t.txt");
    EXPECT_EQ(app->pending_name, nullptr);
    const std::string url = std::string(app->paths.DocumentURL) + "/t.txt";
    EXPECT_STREQ(app->paths.PluginInstanceURL, url.c_str());
    // The trace line ends with the status and the length: "a=1" and its newline make 4 bytes.
    EXPECT_NE(trace().find("document " + url + " 200 4\n"), std::string::npos) << trace();

    // A template that is not there leaves loaded_name empty; the loop ran.
    app->pending_name = strdup("gone.txt");
    // The first run left "t.txt" here. Without the reset, the check below could not tell that the
    // missing template was not recorded.
    app->loaded_name[0] = '\0';
    run_once();
    EXPECT_STREQ(app->loaded_name, "");
    EXPECT_GT(loop, 0);
    EXPECT_NE(trace().find("document " + std::string(app->paths.DocumentURL) + "/gone.txt 404 0\n"),
              std::string::npos);
}

TEST_F(instance_thread, a_stop_before_the_loop_skips_it) {
    // Set before the thread starts, so the stop is certain to be there when the instance looks for
    // it.
    exit_counter = 1;
    // run_once does not fit here: it would wait up to 20 seconds for a running state that never
    // comes.
    std::thread t(instantiate, app);
    t.join();
    EXPECT_EQ(app->running, 0);
    const std::string tr = trace();
    // Skipping the loop does not skip the plug-in's own pair of calls: the instance is still
    // created and destroyed.
    EXPECT_NE(tr.find("create"), std::string::npos);
    EXPECT_NE(tr.find("destroy"), std::string::npos);
    EXPECT_EQ(app->message_loop_id, 0);
}

} // namespace
