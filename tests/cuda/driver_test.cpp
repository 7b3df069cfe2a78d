// Driver API: initialisation, devices and per-thread context stacks.
#include <thread>

#include <gtest/gtest.h>

#include <cuda.h>

namespace {

// Runs first in this binary (ctest runs each test in its own process).
TEST(Driver, CallsBeforeInitFail) {
    // The order of the calls carries this test. Both failing calls must come before cuInit(0),
    // because a successful initialisation holds for the rest of the process and the
    // not-initialised code could no longer be seen.
    CUdevice d;
    CUcontext c;
    EXPECT_EQ(cuDeviceGet(&d, 0), CUDA_ERROR_NOT_INITIALIZED);
    EXPECT_EQ(cuCtxCreate(&c, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_ERROR_NOT_INITIALIZED);
    // The flags argument must be zero. The refused call leaves the driver uninitialised but
    // usable, and the repeated cuInit(0) below shows that a second initialisation is accepted,
    // which the fixture relies on when several tests share a process.
    EXPECT_EQ(cuInit(1), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuInit(0), CUDA_SUCCESS);
    EXPECT_EQ(cuInit(0), CUDA_SUCCESS);
}

class Contexts : public testing::Test {
  protected:
    // Initialising here lets each test of the fixture run alone in its own process. A fatal
    // failure in SetUp makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(cuInit(0), CUDA_SUCCESS); }
};

TEST_F(Contexts, DevicesAndCreateArguments) {
    // Starting at -1 proves that the call wrote the 0 that is checked next.
    CUdevice d = -1;
    ASSERT_EQ(cuDeviceGet(&d, 0), CUDA_SUCCESS);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(cuDeviceGet(&d, 1), CUDA_ERROR_INVALID_DEVICE);
    int n = 0;
    ASSERT_EQ(cuDeviceGetCount(&n), CUDA_SUCCESS);
    EXPECT_EQ(n, 1);
    // Eight bytes hold seven characters and the terminator, so a longer device name is cut to
    // "Vorlix " with its trailing space, and the result is still a valid C string.
    char name[8];
    ASSERT_EQ(cuDeviceGetName(name, sizeof name, 0), CUDA_SUCCESS);
    EXPECT_STREQ(name, "Vorlix ");

    CUcontext c = nullptr;
    EXPECT_EQ(cuCtxCreate(&c, CU_CTX_SCHED_BLOCKING_SYNC, 1), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(cuCtxCreate(&c, 0x100, 0), CUDA_ERROR_INVALID_VALUE);
    // The scheduling modes exclude one another, so two of them combined are refused although both
    // bits are known.
    EXPECT_EQ(cuCtxCreate(&c, CU_CTX_SCHED_SPIN | CU_CTX_SCHED_BLOCKING_SYNC, 0),
              CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(cuCtxCreate(nullptr, 0, 0), CUDA_ERROR_INVALID_VALUE);
    // Creation also makes the context current. cuCtxGetFlags below depends on that, since it takes
    // no context argument.
    ASSERT_EQ(cuCtxCreate(&c, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_SUCCESS);
    unsigned flags = 0;
    ASSERT_EQ(cuCtxGetFlags(&flags), CUDA_SUCCESS);
    EXPECT_EQ(flags, unsigned(CU_CTX_SCHED_BLOCKING_SYNC));
    EXPECT_EQ(cuCtxDestroy(c), CUDA_SUCCESS);
    // A destroyed handle and a null handle are told apart: the first gives invalid context, the
    // second invalid value.
    EXPECT_EQ(cuCtxDestroy(c), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cuCtxDestroy(nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Contexts, PushPopStackPerThread) {
    // A non-null start value shows that an empty stack is reported by writing null with a success
    // code, while popping from the same empty stack is an error.
    CUcontext cur = reinterpret_cast<CUcontext>(1);
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, nullptr);
    CUcontext a, b, popped = nullptr;
    EXPECT_EQ(cuCtxPopCurrent(&popped), CUDA_ERROR_INVALID_CONTEXT);
    // After these two calls the stack of this thread holds a at the bottom and b on top.
    ASSERT_EQ(cuCtxCreate(&a, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxCreate(&b, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, b);  // creation makes it current

    // Another thread has its own, empty stack; a context moves between
    // threads by pop here and push there.
    ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, b);
    // The join keeps the captured locals alive while the thread uses them and gives a strict
    // hand-over of b. Inside, cuCtxSynchronize fails until a context is pushed, because it acts on
    // the current one.
    std::thread([&] {
        CUcontext t = reinterpret_cast<CUcontext>(1), p = nullptr;
        EXPECT_EQ(cuCtxGetCurrent(&t), CUDA_SUCCESS);
        EXPECT_EQ(t, nullptr);
        EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_INVALID_CONTEXT);
        EXPECT_EQ(cuCtxPushCurrent(b), CUDA_SUCCESS);
        EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
        EXPECT_EQ(cuCtxPopCurrent(&p), CUDA_SUCCESS);
        EXPECT_EQ(p, b);
    }).join();
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    // The push and pop of b on the other thread left this stack alone, so a, uncovered by the
    // earlier pop, is still on top.
    EXPECT_EQ(cur, a);

    // The stack goes from [a] to [a, b] here. Setting a then gives [a, a], so the pop returns a
    // and leaves another a below it. Had cuCtxSetCurrent pushed instead, b would still lie between
    // them and become current.
    ASSERT_EQ(cuCtxPushCurrent(b), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxSetCurrent(a), CUDA_SUCCESS);  // replaces the top
    ASSERT_EQ(cuCtxPopCurrent(&popped), CUDA_SUCCESS);
    EXPECT_EQ(popped, a);
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, a);
    ASSERT_EQ(cuCtxSetCurrent(nullptr), CUDA_SUCCESS);  // pops
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, nullptr);

    // Destroying the current context pops it; a destroyed one is refused.
    ASSERT_EQ(cuCtxPushCurrent(a), CUDA_SUCCESS);
    // With [a, b] on the stack, destroying b must uncover a, just as a pop would.
    ASSERT_EQ(cuCtxPushCurrent(b), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxDestroy(b), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, a);
    // The handle value of b is stale from here on, and pushing it must fail without changing the
    // stack, so that a is still the context destroyed last.
    EXPECT_EQ(cuCtxPushCurrent(b), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cuCtxPushCurrent(nullptr), CUDA_ERROR_INVALID_VALUE);
    ASSERT_EQ(cuCtxDestroy(a), CUDA_SUCCESS);
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, nullptr);
}

TEST_F(Contexts, ContextDestroyedByAnotherThreadLeavesTheStack) {
    CUcontext a, cur;
    ASSERT_EQ(cuCtxCreate(&a, CU_CTX_SCHED_BLOCKING_SYNC, 0), CUDA_SUCCESS);
    // The destroying thread has an empty stack of its own, so the removal has to reach the stack
    // of the thread that created the context. Otherwise this thread would keep a dead handle as
    // its current context.
    std::thread([&] { EXPECT_EQ(cuCtxDestroy(a), CUDA_SUCCESS); }).join();
    ASSERT_EQ(cuCtxGetCurrent(&cur), CUDA_SUCCESS);
    EXPECT_EQ(cur, nullptr);
    EXPECT_EQ(cuCtxPopCurrent(&cur), CUDA_ERROR_INVALID_CONTEXT);
}

TEST(DriverErrors, NamesOfResults) {
    const char *s = nullptr;
    ASSERT_EQ(cuGetErrorName(CUDA_ERROR_INVALID_CONTEXT, &s), CUDA_SUCCESS);
    EXPECT_STREQ(s, "CUDA_ERROR_INVALID_CONTEXT");
    // Programs store and print these codes as plain numbers, so the values are pinned as well as
    // the names.
    EXPECT_EQ(int(CUDA_ERROR_INVALID_CONTEXT), 201);
    EXPECT_EQ(int(CUDA_ERROR_NOT_INITIALIZED), 3);
    EXPECT_EQ(int(CUDA_ERROR_INVALID_DEVICE), 101);
    EXPECT_EQ(int(CUDA_ERROR_INVALID_HANDLE), 400);
    // A number outside the enumeration is reported through the return code, not through a made-up
    // name.
    EXPECT_EQ(cuGetErrorName(static_cast<CUresult>(4242), &s), CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
