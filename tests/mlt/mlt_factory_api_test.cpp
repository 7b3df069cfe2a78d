// The qel factory inside an MLT process against a real matrix server: the
// codes of attaching and of the services' factory calls, a second qel
// service refused while one holds the ticks, detach waiting for a running
// callback, and the host-buffer pool empty and full.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/mlt/mlt_test_util.h"
#include "tests/support/matrix/matrix_fixture.h"

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;

namespace {

using callback_fn = void (*)(void *, void *);

// A callback that counts its runs and, while held, waits inside.
struct held_callback {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, inside = false;
    std::atomic<int> runs{0};
} g_cb;

void counting_callback(void *, void *) {
    g_cb.runs++;
    std::unique_lock<std::mutex> l(g_cb.mu);
    g_cb.inside = true;
    g_cb.cv.notify_all();
    g_cb.cv.wait(l, [] { return !g_cb.hold; });
    g_cb.inside = false;
}

void other_callback(void *, void *) {}

TEST(MltFactoryApi, AttachCodesSecondServiceDetachAndHostPool) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(6));
    ASSERT_TRUE(m.start()) << m.log();
    setenv("MLT_REPOSITORY", MLT_REPOSITORY_DIR, 1);
    setenv("MAX_HOST_BUFS", "3", 1);
    ASSERT_NE(mlt_factory_init(nullptr), nullptr);
    mlt_test::log_capture log;
    // The module MLT loaded, reached by its path in the repository.
    void *h = dlopen(MLT_REPOSITORY_DIR "/libVorlixIOMLT.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr) << dlerror();
    auto sym = [&](const char *name) {
        void *s = dlsym(h, name);
        EXPECT_NE(s, nullptr) << name;
        return s;
    };
    auto init = reinterpret_cast<int (*)(const char *, int *, int *)>(sym("factory_qel_init"));
    auto attach = reinterpret_cast<int (*)(callback_fn, void *)>(sym("factory_qel_attach"));
    auto detach = reinterpret_cast<int (*)(callback_fn, void *)>(sym("factory_qel_detach"));
    auto current = reinterpret_cast<void *(*)()>(sym("factory_qel_current"));
    auto img_alloc = reinterpret_cast<void *(*)()>(sym("factory_qel_buf_host_image_alloc"));
    auto alpha_alloc = reinterpret_cast<void *(*)()>(sym("factory_qel_buf_host_alpha_alloc"));
    auto img_release = reinterpret_cast<int (*)(void *)>(sym("factory_qel_buf_host_image_release"));
    auto alpha_release =
        reinterpret_cast<int (*)(void *)>(sym("factory_qel_buf_host_alpha_release"));
    auto *max_bufs = static_cast<int32_t *>(sym("MAX_HOST_BUFS"));
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_EQ(*max_bufs, 3);

    // No factory yet.
    EXPECT_EQ(attach(counting_callback, nullptr), -22);
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(img_alloc(), nullptr);
    int in = -1, out = -1;
    EXPECT_EQ(init("/tmp/m/3/4", &in, &out), -22);
    EXPECT_TRUE(log.wait_for("factory_qel_init: failed to parse [/tmp/m/3/4]", 1s));
    EXPECT_EQ(current(), nullptr);

    // The first attach pays the predelay, a second on the same path does not.
    const std::string path = m.matrix_path();
    ASSERT_EQ(init((path + "@5/6").c_str(), &in, &out), 0) << log.text();
    EXPECT_EQ(in, 5);
    EXPECT_EQ(out, 6);
    const auto t0 = std::chrono::steady_clock::now();
    in = out = -1;
    EXPECT_EQ(init((path + "@8").c_str(), &in, &out), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << "no second predelay";
    EXPECT_EQ(in, 8);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(init((path + "x@1").c_str(), nullptr, nullptr), -17);
    EXPECT_TRUE(log.wait_for("mismatch matrix, existing=[" + path + "], asked=[" + path + "x]", 1s));
    EXPECT_NE(current(), nullptr);

    // One callback at a time, run once per frame tick.
    ASSERT_EQ(attach(counting_callback, &g_cb), 0);
    EXPECT_EQ(attach(other_callback, nullptr), -17);
    ASSERT_TRUE(vorlix_test::wait_until([] { return g_cb.runs >= 2; }, 20s)) << log.text();

    // A second qel service meanwhile: a producer cannot have the ticks and
    // is not made; a consumer is made and its start gives the code. Neither
    // takes the ticks from the callback that holds them.
    mlt_profile profile = mlt_profile_init("dv_pal");
    EXPECT_EQ(mlt_factory_producer(profile, "qel", (path + "@-1/2").c_str()), nullptr);
    EXPECT_TRUE(log.wait_for("producer_qel_init: factory_qel_attach failed, r=-17", 1s))
        << log.text();
    mlt_consumer c = mlt_factory_consumer(profile, "qel", (path + "@4").c_str());
    ASSERT_NE(c, nullptr);
    mlt_producer colour = mlt_factory_producer(profile, "color", "red");
    ASSERT_NE(colour, nullptr);
    mlt_consumer_connect(c, MLT_PRODUCER_SERVICE(colour));
    EXPECT_EQ(mlt_consumer_start(c), -17);
    EXPECT_TRUE(log.wait_for("consumer_qel_start: factory_qel_attach failed, r=-17", 1s));
    mlt_consumer_stop(c);
    mlt_consumer_close(c);
    mlt_producer_close(colour);
    const int before = g_cb.runs;
    EXPECT_TRUE(vorlix_test::wait_until([&] { return g_cb.runs >= before + 2; }, 20s))
        << "the refused services detached the callback that holds the ticks";

    // The host pool: MAX_HOST_BUFS buffers of each kind, then none; a
    // release into a full table is refused.
    for (auto [alloc, release] : {std::pair{img_alloc, img_release}, {alpha_alloc, alpha_release}}) {
        std::set<void *> lent;
        for (int i = 0; i < 3; i++) {
            void *b = alloc();
            EXPECT_NE(b, nullptr) << i;
            lent.insert(b);
        }
        EXPECT_EQ(lent.size(), 3u);
        EXPECT_EQ(alloc(), nullptr) << "every slot empty";
        for (void *b : lent)
            EXPECT_EQ(release(b), 0);
        static char stray;
        EXPECT_EQ(release(&stray), -12) << "every slot full";
        void *again = alloc();
        EXPECT_TRUE(lent.count(again));
        EXPECT_EQ(release(again), 0);
    }

    // Detach waits for a running callback; none runs after it returned.
    {
        std::unique_lock<std::mutex> l(g_cb.mu);
        g_cb.hold = true;
        ASSERT_TRUE(g_cb.cv.wait_for(l, 20s, [] { return g_cb.inside; }));
    }
    std::atomic<bool> detached{false};
    std::thread t([&] {
        EXPECT_EQ(detach(counting_callback, &g_cb), 0);
        detached = true;
    });
    ASSERT_TRUE(m.wait_ticks(6));
    EXPECT_FALSE(detached) << "detach returned while the callback ran";
    {
        std::lock_guard<std::mutex> l(g_cb.mu);
        g_cb.hold = false;
    }
    g_cb.cv.notify_all();
    t.join();
    EXPECT_TRUE(detached);
    const int runs = g_cb.runs;
    ASSERT_TRUE(m.wait_ticks(6));
    EXPECT_EQ(g_cb.runs, runs);
    // Free again for the next service.
    EXPECT_EQ(attach(other_callback, nullptr), 0);
    EXPECT_EQ(detach(other_callback, nullptr), 0);

    mlt_profile_close(profile);
    mlt_factory_close();
}

} // namespace
