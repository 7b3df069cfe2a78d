// The resource registry: id order and reuse, reference counts, dead ids,
// destructors outside the registry lock, and the leak dump.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "flash/main/res.h"
#include "flash_test_log.h"

namespace {

// Exercises the resource registry through its public calls: ids are created, shared, released and
// reused, and the counts, private blocks and destructor calls are checked at each stage. Tests on
// the fixture start with an empty registry, which is what makes exact ids predictable, while the
// last test runs the start and end itself to see what happens to leftovers. The destructors report
// through globals, which a test resets before it counts.
struct registry : ::testing::Test {
    void SetUp() override { res_init(); }
    void TearDown() override { res_end(); }
};

TEST_F(registry, ids_start_at_one_and_come_back_most_recent_first) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 6; ++i)
        ids.push_back(res_create(8, nullptr, nullptr));
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(res_release(5), 0);
    EXPECT_EQ(res_release(3), 0);
    // Freed ids are handed out last in, first out: 5 and then 3 were released, so 3 returns first,
    // then 5, and only then the unused 7.
    EXPECT_EQ(res_create(8, nullptr, nullptr), 3);
    EXPECT_EQ(res_create(8, nullptr, nullptr), 5);
    EXPECT_EQ(res_create(8, nullptr, nullptr), 7);
}

TEST_F(registry, dead_and_foreign_ids_answer_minus_two_or_none) {
    const int32_t id = res_create(4, nullptr, nullptr);
    ASSERT_EQ(res_release(id), 0);
    // Covers an id that was live once, negative ids, and ids far beyond what has been allocated.
    const int32_t bad[] = {id, -1, -1000, 999999, INT32_MAX};
    for (int32_t b : bad) {
        SCOPED_TRACE(b);
        EXPECT_EQ(res_release(b), -2);
        EXPECT_EQ(res_add_ref(b), -2);
        EXPECT_EQ(res_size(b), -2);
        EXPECT_EQ(res_private(b), nullptr);
        EXPECT_EQ(res_interface(b), nullptr);
        EXPECT_EQ(res_private_of(b, &bad), nullptr);
    }
}

TEST_F(registry, counts_private_block_and_interface) {
    static const int iface = 0;
    const int32_t id = res_create(100, &iface, nullptr);
    EXPECT_EQ(res_size(id), 100);
    EXPECT_EQ(res_interface(id), &iface);
    auto *p = static_cast<const unsigned char *>(res_private(id));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(res_private_of(id, &iface), p);
    // The block is given out only for the interface pointer stored at creation; another address or
    // null gets nothing, even though the id is live.
    EXPECT_EQ(res_private_of(id, &id), nullptr);
    EXPECT_EQ(res_private_of(id, nullptr), nullptr);
    EXPECT_EQ(res_add_ref(id), 2);
    EXPECT_EQ(res_add_ref(id), 3);
    EXPECT_EQ(res_release(id), 2);
    EXPECT_EQ(res_release(id), 1);
    EXPECT_EQ(res_release(id), 0);
    EXPECT_EQ(res_release(id), -2);
}

int g_destroyed = 0;
int32_t g_created_in_destructor = 0;

// Reading 42 back shows that the block is still valid while the destructor runs, so a resource
// using this destructor must store 42 first.
void counting_destructor(void *priv) {
    ++g_destroyed;
    EXPECT_EQ(*static_cast<int *>(priv), 42);
}

// Runs without the registry lock: creating and releasing from here must
// neither deadlock nor disturb the registry.
void nesting_destructor(void *) {
    g_created_in_destructor = res_create(1, nullptr, nullptr);
    EXPECT_EQ(res_release(g_created_in_destructor), 0);
}

TEST_F(registry, destructor_runs_once_and_may_use_the_registry) {
    g_destroyed = 0;
    const int32_t id = res_create(sizeof(int), nullptr, counting_destructor);
    *static_cast<int *>(res_private(id)) = 42;
    res_add_ref(id);
    res_release(id);
    EXPECT_EQ(g_destroyed, 0);
    res_release(id);
    EXPECT_EQ(g_destroyed, 1);

    const int32_t n = res_create(1, nullptr, nesting_destructor);
    EXPECT_EQ(res_release(n), 0);
    EXPECT_GT(g_created_in_destructor, 0);
}

TEST_F(registry, grows_past_a_thousand_ids_from_many_threads) {
    constexpr int kThreads = 8, kEach = 400;
    std::vector<std::vector<int32_t>> got(kThreads);
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; ++t)
        th.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const int32_t id = res_create(sizeof(int32_t), nullptr, nullptr);
                *static_cast<int32_t *>(res_private(id)) = id;
                got[size_t(t)].push_back(id);
                // The index i / 2 takes the values 0, 1, 3, 4, 6 and so on as i steps by 3, so it
                // never repeats and no id is released twice. Each thread touches only its own
                // list, which therefore needs no lock.
                if (i % 3 == 0) { // give an older id back, to be reused by any thread
                    int32_t &old = got[size_t(t)][size_t(i / 2)];
                    EXPECT_EQ(res_release(old), 0);
                    old = 0;
                }
            }
        });
    for (auto &t : th)
        t.join();
    // 8 threads times 400 creations allow ids 1 to 3200 at most, since reuse can only lower the
    // highest id; the vector also has room for 0 and one spare.
    std::vector<bool> seen(kThreads * kEach + 2, false);
    for (auto &v : got)
        for (int32_t id : v) {
            if (!id)
                continue;
            ASSERT_GT(id, 0);
            ASSERT_LT(size_t(id), seen.size());
            EXPECT_FALSE(seen[size_t(id)]) << "id " << id << " handed out twice";
            seen[size_t(id)] = true;
            // Each block must still hold its own id after the registry has grown and other threads
            // have reused ids.
            EXPECT_EQ(*static_cast<int32_t *>(res_private(id)), id);
        }
}

TEST(registry_end, dumps_and_destroys_what_is_left) {
    flash_test::log_capture log(10);
    res_init();
    g_destroyed = 0;
    const int32_t a = res_create(sizeof(int), nullptr, counting_destructor);
    *static_cast<int *>(res_private(a)) = 42;
    res_create(3, nullptr, nullptr);
    res_leaks_dump();
    res_end();
    // The resource was never released by the test, so this one call came from res_end.
    EXPECT_EQ(g_destroyed, 1);
    const std::string text = log.text();
    EXPECT_NE(text.find("------------------------ leaked resources ------------------"),
              std::string::npos);
    EXPECT_NE(text.find("res=1, ref=1, size=4"), std::string::npos) << text;
    EXPECT_NE(text.find("res=2, ref=1, size=3"), std::string::npos);
    // The dump counts ids 0, 1 and 2.
    EXPECT_NE(text.find("leaked: 3"), std::string::npos); // with id 0
    EXPECT_NE(text.find("leaked: 2"), std::string::npos); // at the end, id 0 released
    // A new registry starts again from id 1.
    res_init();
    EXPECT_EQ(res_create(1, nullptr, nullptr), 1);
    res_end();
}

} // namespace
