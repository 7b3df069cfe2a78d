// The message loop and the core interface as the plug-in sees them: order,
// quit and drain, refused pushes, attach rules, producers on other threads,
// and calls onto the plug-in's main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flash/main/if.h"
#include "flash/main/msg_loop.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "flash_test_log.h"
#include "pepper/ppb_core.h"
#include "pepper/ppb_message_loop.h"

namespace {

// Drives the message loop and core interfaces through the tables that get_browser_interface_proc
// returns, plus the direct entry PPB_MessageLoop_push. The usual path is to create a loop, attach
// it to the thread that will run it, queue callbacks, post a quit and call Run, which returns once
// the work queued ahead of the quit is done. Callbacks append "name:result" strings to a shared
// trace, so one vector comparison checks what ran, in which order and with which result. The
// fixture sets up the resource table before a test and tears it down afterwards.
const PPB_MessageLoop_1_0 *ml() {
    return static_cast<const PPB_MessageLoop_1_0 *>(
        get_browser_interface_proc(PPB_MESSAGELOOP_INTERFACE_1_0));
}
const PPB_Core_1_0 *core() {
    return static_cast<const PPB_Core_1_0 *>(get_browser_interface_proc(PPB_CORE_INTERFACE_1_0));
}

// The lock is there because callbacks may run on another thread than the test body. Tests read v
// without it, but only when Run has returned, the loop's thread is joined, or no loop ran.
struct trace {
    std::mutex m;
    std::vector<std::string> v;
    void add(const std::string &s) {
        std::lock_guard<std::mutex> l(m);
        v.push_back(s);
    }
};

// Handed to the loop as a raw pointer, so both the item and its trace must outlive the run.
struct item {
    trace *t;
    std::string name;
};

void record(void *user, int32_t result) {
    auto *it = static_cast<item *>(user);
    it->t->add(it->name + ":" + std::to_string(result));
}

PP_CompletionCallback cb(item *it) {
    return PP_CompletionCallback{record, it, 0};
}

struct loop_test : ::testing::Test {
    void SetUp() override {
        res_init();
        // A fatal failure in SetUp keeps the test body from running, so the tests use ml()
        // unchecked.
        ASSERT_NE(ml(), nullptr);
    }
    void TearDown() override { res_end(); }
};

TEST_F(loop_test, runs_in_order_and_drains_after_quit) {
    trace t;
    item a{&t, "A"}, b{&t, "B"}, c{&t, "C"};
    const PP_Resource loop = ml()->Create(1);
    ASSERT_GT(loop, 0);
    ASSERT_EQ(ml()->AttachToCurrentThread(loop), PP_OK);
    // The second attach is refused, and the first one stays in force, as GetCurrent shows.
    EXPECT_EQ(ml()->AttachToCurrentThread(loop), PP_ERROR_INPROGRESS);
    EXPECT_EQ(ml()->GetCurrent(), loop);
    // Push takes the delay, then the result for the callback; PostWork takes the callback, then
    // the delay, and delivers 0. Hence "A:7" but "B:0".
    EXPECT_EQ(PPB_MessageLoop_push(loop, 0, 7, cb(&a)), PP_OK);
    EXPECT_EQ(ml()->PostWork(loop, cb(&b), 0), PP_OK);
    EXPECT_EQ(PPB_MessageLoop_push(loop, 0, -3, cb(&c)), PP_OK);
    EXPECT_EQ(ml()->PostQuit(loop, PP_FALSE), PP_OK);
    // Refused after the quit, and never run.
    item late{&t, "late"};
    EXPECT_EQ(PPB_MessageLoop_push(loop, 0, 0, cb(&late)), PP_ERROR_FAILED);
    EXPECT_EQ(ml()->Run(loop), PP_OK);
    EXPECT_EQ(t.v, (std::vector<std::string>{"A:7", "B:0", "C:-3"}));
    // This drops the last reference, and the thread then has no current loop.
    EXPECT_EQ(res_release(loop), 0);
    EXPECT_EQ(ml()->GetCurrent(), 0);
}

TEST_F(loop_test, unknown_loops_are_refused) {
    flash_test::log_capture log(0);
    trace t;
    item a{&t, "A"};
    // No loop at all, and a loop id freed and taken again by a string var.
    EXPECT_EQ(PPB_MessageLoop_push(0, 0, 0, cb(&a)), PP_ERROR_BADRESOURCE);
    const PP_Resource loop = ml()->Create(1);
    res_release(loop);
    const PP_Var s = PPB_Var_VarFromUtf8("text", 4);
    // The test depends on the freed id being reused at once, so that the stale loop id names a
    // live resource of another type.
    ASSERT_EQ(int32_t(s.value.as_id), loop);
    EXPECT_EQ(PPB_MessageLoop_push(loop, 0, 0, cb(&a)), PP_ERROR_BADRESOURCE);
    EXPECT_EQ(ml()->PostQuit(loop, PP_FALSE), PP_ERROR_BADRESOURCE);
    EXPECT_EQ(ml()->AttachToCurrentThread(loop), PP_ERROR_BADRESOURCE);
    // The refused calls must leave the string that now owns the id intact.
    EXPECT_STREQ(PPB_Var_VarToUtf8(s, nullptr), "text");
    EXPECT_TRUE(t.v.empty());
    EXPECT_NE(log.text().find("message loop not found"), std::string::npos);
}

TEST_F(loop_test, other_threads_feed_a_running_loop) {
    constexpr int kProducers = 4, kEach = 500;
    std::atomic<int> ran{0};
    // Unlike ran, last and order_ok are plain variables: callbacks touch them only on the runner
    // thread, and the test reads order_ok after joining it.
    std::vector<int> last(kProducers, -1);
    bool order_ok = true;
    struct work {
        int producer, seq;
        std::atomic<int> *ran;
        std::vector<int> *last;
        bool *order_ok;
    };
    std::vector<work> items;
    items.reserve(kProducers * kEach);
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kEach; ++i)
            items.push_back({p, i, &ran, &last, &order_ok});
    auto fn = [](void *u, int32_t) {
        auto *w = static_cast<work *>(u);
        // Order is checked per producer, since items of different producers may interleave freely.
        // With last starting at -1, the first item passes as -1 + 1 == 0.
        if ((*w->last)[size_t(w->producer)] + 1 != w->seq)
            *w->order_ok = false;
        (*w->last)[size_t(w->producer)] = w->seq;
        ++*w->ran;
    };

    std::atomic<PP_Resource> loop{0};
    std::thread runner([&] {
        const PP_Resource l = ml()->Create(1);
        ml()->AttachToCurrentThread(l);
        // Published after the attach, so no producer can push before the loop is attached.
        loop = l;
        ml()->Run(l);
        res_release(l);
    });
    while (!loop)
        std::this_thread::yield();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                ASSERT_EQ(PPB_MessageLoop_push(loop, 0, 0,
                                               PP_CompletionCallback{fn, &items[size_t(p * kEach + i)], 0}),
                          PP_OK);
        });
    // All pushes must be in before the quit, because a push after it is refused.
    for (auto &p : producers)
        p.join();
    EXPECT_EQ(ml()->PostQuit(loop, PP_FALSE), PP_OK);
    runner.join();
    EXPECT_EQ(ran.load(), kProducers * kEach);
    EXPECT_TRUE(order_ok);
}

struct chain {
    PP_Resource loop;
    int left;
    trace *t;
};

// Pushes itself again from inside the running loop until left reaches 0. Starting at 3 it records
// step3, step2 and step1, and the last step posts the quit that lets Run return.
void chain_step(void *u, int32_t) {
    auto *c = static_cast<chain *>(u);
    c->t->add("step" + std::to_string(c->left));
    if (--c->left > 0)
        EXPECT_EQ(PPB_MessageLoop_push(c->loop, 0, 0, PP_CompletionCallback{chain_step, c, 0}), PP_OK);
    else
        ml()->PostQuit(c->loop, PP_FALSE);
}

TEST_F(loop_test, a_callback_posts_further_work_and_quits) {
    trace t;
    const PP_Resource loop = ml()->Create(1);
    ml()->AttachToCurrentThread(loop);
    chain c{loop, 3, &t};
    PPB_MessageLoop_push(loop, 0, 0, PP_CompletionCallback{chain_step, &c, 0});
    EXPECT_EQ(ml()->Run(loop), PP_OK);
    EXPECT_EQ(t.v, (std::vector<std::string>{"step3", "step2", "step1"}));
    res_release(loop);
}

TEST_F(loop_test, a_delayed_item_runs_after_later_undelayed_ones) {
    trace t;
    item slow{&t, "slow"}, fast{&t, "fast"}, last{&t, "last"};
    const PP_Resource loop = ml()->Create(1);
    ml()->AttachToCurrentThread(loop);
    // Makes this thread the main one, which is what lets loop 0 in quit_after stand for the loop
    // attached here.
    msg_loop_set_main_thread();
    PPB_MessageLoop_push(loop, 200, 0, cb(&slow));
    PPB_MessageLoop_push(loop, 0, 0, cb(&fast));
    // The last one quits the main thread's loop (0) once it has run.
    auto quit_after = [](void *u, int32_t r) {
        record(u, r);
        ml()->PostQuit(0, PP_FALSE);
    };
    // The longest delay, 250 against 200, puts the quit behind both other items.
    PPB_MessageLoop_push(loop, 250, 0, PP_CompletionCallback{quit_after, &last, 0});
    EXPECT_EQ(ml()->Run(loop), PP_OK);
    EXPECT_EQ(t.v, (std::vector<std::string>{"fast:0", "slow:0", "last:0"}));
    res_release(loop);
}

TEST_F(loop_test, core_posts_onto_the_main_thread) {
    ASSERT_NE(core(), nullptr);
    trace t;
    item a{&t, "A"};
    // Each flag starts at the value its check rejects, so a missing assignment fails the test.
    std::atomic<bool> ready{false}, main_seen{false}, other_seen{true};
    std::atomic<PP_Resource> loop{0};
    std::thread main_thread([&] {
        msg_loop_set_main_thread();
        const PP_Resource l = ml()->Create(1);
        ml()->AttachToCurrentThread(l);
        loop = l;
        EXPECT_EQ(ml()->GetForMainThread(), l);
        main_seen = core()->IsMainThread() == PP_TRUE;
        // Set last, so the waiting test finds both loop and main_seen already written.
        ready = true;
        ml()->Run(l);
        res_release(l);
    });
    while (!ready)
        std::this_thread::yield();
    other_seen = core()->IsMainThread() == PP_TRUE;
    EXPECT_EQ(ml()->GetForMainThread(), loop.load());
    EXPECT_EQ(ml()->GetCurrent(), 0);
    // Queued ahead of the quit, so A still runs, and 11 arrives as its result.
    core()->CallOnMainThread(0, cb(&a), 11);
    EXPECT_EQ(ml()->PostQuit(0, PP_FALSE), PP_OK); // 0: the main thread's loop
    main_thread.join();
    EXPECT_TRUE(main_seen);
    EXPECT_FALSE(other_seen);
    EXPECT_EQ(t.v, (std::vector<std::string>{"A:11"}));
    // The main thread's loop is gone with it.
    EXPECT_EQ(ml()->GetForMainThread(), 0);
    EXPECT_EQ(PPB_MessageLoop_push(0, 0, 0, cb(&a)), PP_ERROR_BADRESOURCE);
}

TEST_F(loop_test, core_counts_references_and_tells_the_time) {
    // A new resource holds one reference: AddRefResource makes it 2 and res_add_ref returns 3.
    // Three releases then end it, and res_size answers -2 for the dead id.
    const int32_t id = res_create(1, nullptr, nullptr);
    core()->AddRefResource(id);
    EXPECT_EQ(res_add_ref(id), 3);
    core()->ReleaseResource(id);
    core()->ReleaseResource(id);
    core()->ReleaseResource(id);
    EXPECT_EQ(res_size(id), -2);
    core()->ReleaseResource(id); // dead: nothing happens
    const double now = core()->GetTime();
    EXPECT_EQ(now, double(int64_t(now))); // whole seconds
    // Large enough to tell seconds since the Unix epoch from a count since start-up.
    EXPECT_GT(now, 1.6e9);
    EXPECT_EQ(core()->GetTimeTicks(), 0.0);
}

} // namespace
