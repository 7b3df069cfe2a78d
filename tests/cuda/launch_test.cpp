// Kernel launches: exact coverage of the grid, built-in values, configuration
// errors, last-error semantics and concurrent launches.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cuda_runtime.h>

namespace {

// One record per kernel thread. The count is atomic so that a thread wrongly run twice at the same
// time is still counted twice. The indices are plain because a correct launch writes each record
// once.
struct seen {
    std::atomic<int> count;
    uint3 thread;
    uint3 block;
};

VORLIX_KERNEL void cu_record(VORLIX_THREAD t, seen *out, dim3 grid, dim3 block) {
    // Blocks and threads are numbered with x fastest and z slowest. In a 7x3x2 grid of 5x3x1
    // blocks, block (2,1,1) is (1*3+1)*7+2 = 30 and thread (4,2,0) is (0*3+2)*5+4 = 14, so the
    // record is 30*15+14 = 464 of 630. The casts keep the products in 64 bits.
    const uint64_t b = (uint64_t(t.blockIdx.z) * t.gridDim.y + t.blockIdx.y) * t.gridDim.x + t.blockIdx.x;
    const uint64_t i = (uint64_t(t.threadIdx.z) * t.blockDim.y + t.threadIdx.y) * t.blockDim.x + t.threadIdx.x;
    seen &s = out[b * (uint64_t(block.x) * block.y * block.z) + i];
    // Relaxed order is enough because the counts are read after the launch has returned. A wrong
    // grid or block size adds 1000 further down, so a failing count of 1001 means wrong built-ins
    // and a count of 2 means a repeated thread.
    s.count.fetch_add(1, std::memory_order_relaxed);
    s.thread = t.threadIdx;
    s.block = t.blockIdx;
    // The built-ins describe the launch.
    if (t.gridDim.x != grid.x || t.gridDim.y != grid.y || t.gridDim.z != grid.z ||
        t.blockDim.x != block.x || t.blockDim.y != block.y || t.blockDim.z != block.z)
        s.count.fetch_add(1000, std::memory_order_relaxed);
}

VORLIX_KERNEL void cu_add(VORLIX_THREAD t, int *data, int n, int v) {
    // Launches round the number of blocks up, so the last block can reach past the data; the check
    // against n drops those threads. Adding instead of storing makes a thread that runs twice show
    // up in the result.
    const int x = int(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    if (x < n) data[x] += v;
}

struct shape {
    dim3 grid;
    dim3 block;
};

// Besides small and uneven grids, the list reaches the limits a block may have: 1024 threads in x,
// 1024 in y, 64 in z, and 16*16*4 = 1024 in total. Exceeding these is tested with the invalid
// configurations.
const shape k_shapes[] = {
    {{1, 1, 1}, {1, 1, 1}},     {{7, 3, 2}, {5, 3, 1}},     {{33, 17, 1}, {32, 8, 1}},
    {{3, 2, 5}, {4, 4, 4}},     {{1000, 1, 1}, {1, 1, 1}},  {{1, 1, 1}, {1024, 1, 1}},
    {{2, 2, 2}, {1, 1, 64}},    {{240, 135, 1}, {8, 8, 1}}, {{61, 1, 1}, {1, 1024, 1}},
    {{5, 7, 3}, {16, 16, 4}},
};

void check_exact(const std::vector<seen> &v, const shape &s) {
    // The loops nest in the order of cu_record's numbering, so i simply counts up while the six
    // loop variables give the indices expected in record i. Changing one order without the other
    // breaks the check.
    size_t i = 0;
    for (unsigned bz = 0; bz < s.grid.z; ++bz)
        for (unsigned by = 0; by < s.grid.y; ++by)
            for (unsigned bx = 0; bx < s.grid.x; ++bx)
                for (unsigned tz = 0; tz < s.block.z; ++tz)
                    for (unsigned ty = 0; ty < s.block.y; ++ty)
                        for (unsigned tx = 0; tx < s.block.x; ++tx, ++i) {
                            const seen &e = v[i];
                            // A fatal assertion leaves this helper at the first wrong record; the
                            // calling test goes on.
                            ASSERT_EQ(e.count.load(), 1) << "thread " << i;
                            ASSERT_EQ(e.thread.x, tx);
                            ASSERT_EQ(e.thread.y, ty);
                            ASSERT_EQ(e.thread.z, tz);
                            ASSERT_EQ(e.block.x, bx);
                            ASSERT_EQ(e.block.y, by);
                            ASSERT_EQ(e.block.z, bz);
                        }
    // Guards the walk itself: it must have looked at each record, no more and no fewer.
    ASSERT_EQ(i, v.size());
}

size_t thread_count(const shape &s) {
    // The leading cast makes the whole product size_t. The 240x135 grid of 8x8 blocks gives
    // 2073600 records.
    return size_t(s.grid.x) * s.grid.y * s.grid.z * s.block.x * s.block.y * s.block.z;
}

TEST(Launch, EveryThreadRunsExactlyOnceInBothForms) {
    for (const shape &s : k_shapes) {
        SCOPED_TRACE(testing::Message() << "grid " << s.grid.x << "x" << s.grid.y << "x" << s.grid.z
                                        << " block " << s.block.x << "x" << s.block.y << "x"
                                        << s.block.z);
        // Each launch form, with the kernel as template argument and as function argument, gets
        // its own fresh records, so neither can hide a gap left by the other.
        std::vector<seen> a(thread_count(s)), b(thread_count(s));
        ASSERT_EQ(vorlix_cuda_launch<cu_record>(s.grid, s.block, 0, a.data(), s.grid, s.block),
                  cudaSuccess);
        check_exact(a, s);
        ASSERT_EQ(vorlix_cuda_launch(s.grid, s.block, 0, cu_record, b.data(), s.grid, s.block),
                  cudaSuccess);
        check_exact(b, s);
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Row form of cu_record: each thread of the run, found from the run's first.
VORLIX_KERNEL void cu_record_row(VORLIX_THREAD t, unsigned n, unsigned lines, seen *out, dim3 grid,
                                 dim3 block) {
    // The run spans n threads in x and lines in y from thread t. Stepping j in y and then i in x
    // gives the thread whose indices cu_record checks, so the row form is held to the same rules
    // as the single kernel.
    for (unsigned j = 0; j < lines; ++j)
        for (unsigned i = 0; i < n; ++i)
            cu_record(vorlix_cuda_thread_next_x(vorlix_cuda_thread_next_y(t, j), i), out, grid,
                      block);
}

// Runs cover every thread exactly once with its own indices, with row forms
// on; off, the kernel itself runs.
TEST(Launch, RowFormsCoverEveryThreadOnce) {
    for (int on = 1; on >= 0; --on) {
        vorlix_cuda_set_row_forms(on);
        for (const shape &s : k_shapes) {
            SCOPED_TRACE(testing::Message() << "row forms " << on << " grid " << s.grid.x << "x"
                                            << s.grid.y << "x" << s.grid.z << " block " << s.block.x
                                            << "x" << s.block.y << "x" << s.block.z);
            std::vector<seen> a(thread_count(s));
            // The extra parentheses keep the comma between the template arguments from splitting
            // the macro's arguments.
            ASSERT_EQ((vorlix_cuda_launch_rows<cu_record, cu_record_row>(
                          s.grid, s.block, 0, a.data(), s.grid, s.block)),
                      cudaSuccess);
            check_exact(a, s);
        }
    }
    // The loop ends with row forms off, so they are switched on again for the launch below and for
    // later tests.
    vorlix_cuda_set_row_forms(1);
    std::vector<seen> none(1);
    // A grid of zero blocks is refused in the row launch too, and the untouched count shows that
    // neither kernel form ran.
    EXPECT_EQ((vorlix_cuda_launch_rows<cu_record, cu_record_row>(dim3(0), dim3(1), 0, none.data(),
                                                                  dim3(0), dim3(1))),
              cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(none[0].count.load(), 0);
}

TEST(Launch, InvalidConfigurationRunsNothingAndSetsLastError) {
    // Zero extents, then values one past a limit. The 32x33 block has both sides in range but 1056
    // threads in total, above 1024. The last two grids exceed 65535 blocks in y and in z.
    const shape bad[] = {
        {{1, 1, 1}, {0, 1, 1}},     {{0, 1, 1}, {1, 1, 1}},    {{1, 1, 0}, {1, 1, 1}},
        {{1, 1, 1}, {1025, 1, 1}},  {{1, 1, 1}, {1, 1025, 1}}, {{1, 1, 1}, {1, 1, 65}},
        {{1, 1, 1}, {32, 33, 1}},   {{1, 65536, 1}, {1, 1, 1}}, {{1, 1, 65536}, {1, 1, 1}},
    };
    int data[4] = {0, 0, 0, 0};
    for (const shape &s : bad) {
        // Each shape starts from a clear error, which the final cudaGetLastError of the round
        // before guarantees.
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(vorlix_cuda_launch<cu_add>(s.grid, s.block, 0, data, 4, 1),
                  cudaErrorInvalidConfiguration);
        // Both launch forms check the configuration before any kernel thread runs; the data is
        // compared with 0 after the last shape.
        EXPECT_EQ(vorlix_cuda_launch(s.grid, s.block, 0, cu_add, data, 4, 1),
                  cudaErrorInvalidConfiguration);
        // Peek leaves the error, get returns and clears it.
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    for (int v : data) EXPECT_EQ(v, 0);
}

TEST(Launch, SuccessKeepsAnEarlierErrorAndErrorsArePerThread) {
    int data[1] = {0};
    EXPECT_EQ(vorlix_cuda_launch<cu_add>(dim3(0), dim3(1), 0, data, 1, 1),
              cudaErrorInvalidConfiguration);
    // A later success does not clear the recorded error, so a program can check once after a
    // series of calls.
    EXPECT_EQ(vorlix_cuda_launch<cu_add>(dim3(1), dim3(1), 0, data, 1, 1), cudaSuccess);
    EXPECT_EQ(data[0], 1);
    // The start value differs from success, so the comparison proves that the new thread stored
    // its own, clean error state. The join makes the read after it well ordered.
    cudaError_t other = cudaErrorUnknown;
    std::thread([&] { other = cudaPeekAtLastError(); }).join();
    EXPECT_EQ(other, cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

TEST(Launch, StreamsAreCheckedAndWorkIsCompleteOnReturn) {
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    std::vector<int> v(100000, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(vorlix_cuda_launch<cu_add>(dim3(391), dim3(256), s, v.data(), int(v.size()), 2),
                  cudaSuccess);
    // The data is read before any synchronise call, because a launch has finished its work when it
    // returns. Moving the synchronisation up would stop this from being tested.
    for (int x : v) ASSERT_EQ(x, 6);
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
    // The stream handle is stale here. The launch must be refused before it runs, so the first
    // element stays 6.
    EXPECT_EQ(vorlix_cuda_launch<cu_add>(dim3(1), dim3(1), s, v.data(), 1, 1),
              cudaErrorInvalidResourceHandle);
    EXPECT_EQ(v[0], 6);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
}

TEST(Launch, ConcurrentLaunchesFromManyThreads) {
    constexpr int k_threads = 8;
    constexpr int k_rounds = 50;
    // 122880 elements, which the rounding below divides into exactly 960 blocks of 128.
    constexpr int k_n = 1920 * 64;
    std::vector<std::vector<int>> bufs(k_threads, std::vector<int>(k_n, 0));
    std::vector<std::thread> ts;
    std::atomic<int> failures{0};
    // Each thread works on its own buffer with its own addend, so work that lands in another
    // launch's buffer shows as a wrong sum. The index is captured by value because the loop
    // changes it while the threads run.
    for (int i = 0; i < k_threads; ++i)
        ts.emplace_back([&, i] {
            for (int r = 0; r < k_rounds; ++r)
                if (vorlix_cuda_launch<cu_add>(dim3((k_n + 127) / 128), dim3(128), 0,
                                               bufs[i].data(), k_n, i + 1) != cudaSuccess)
                    ++failures;
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Buffer 3, for example, must hold 4 * 50 = 200 throughout; a lost or repeated round would
    // miss that by 4.
    for (int i = 0; i < k_threads; ++i)
        for (int x : bufs[i]) ASSERT_EQ(x, (i + 1) * k_rounds);
}

}  // namespace
