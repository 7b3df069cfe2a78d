// Inter-process memory handles between this process and a separately
// executed peer process.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include "tests/cuda/ipc_pattern.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;

namespace {

// Writes two digits per byte, the exact form and length the peer demands of its first argument.
std::string hex(const cudaIpcMemHandle_t &h) {
    std::string s;
    char b[3];
    for (char c : h.reserved) {
        // The cast to unsigned char stops sign extension. A char holding 0x80 would otherwise
        // print as ffffff80 and be cut to "ff" by the three-byte buffer.
        std::snprintf(b, sizeof b, "%02x", unsigned(static_cast<unsigned char>(c)));
        s += b;
    }
    return s;
}

void fill(void *p, size_t n, unsigned seed) {
    auto *b = static_cast<unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) b[i] = ipc_pattern(i, seed);
}

// Counterpart of fill: true when all n bytes match the same seed, and so also true for n of 0.
bool holds(const void *p, size_t n, unsigned seed) {
    auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != ipc_pattern(i, seed)) return false;
    return true;
}

// Runs the peer on a handle; returns its output.
std::string run_peer(const cudaIpcMemHandle_t &h, size_t size, unsigned seed_in,
                     unsigned seed_out) {
    // The argument order must match what the peer's main reads: handle, size, seed to verify, seed
    // to write.
    process peer(CUDA_IPC_PEER, {hex(h), std::to_string(size), std::to_string(seed_in),
                                 std::to_string(seed_out)});
    // Failures come back as text, so the callers' searches for "open=" miss and the test fails. A
    // refused handle is no such failure: the peer prints its code and still exits with 0.
    if (!peer.start()) return "start failed";
    auto st = peer.wait_exit(20s);
    if (!st || *st != 0) return "peer exit " + (st ? std::to_string(*st) : std::string("timeout"));
    return peer.output();
}

TEST(Ipc, PeerProcessSeesAndChangesTheSamePages) {
    // One byte, exactly 4096 bytes, and 3145745 bytes, which end 17 bytes into a page.
    const size_t sizes[] = {1, 4096, 3 * 1024 * 1024 + 17};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        void *d = nullptr;
        ASSERT_EQ(cudaMalloc(&d, size), cudaSuccess);
        fill(d, size, 11);
        cudaIpcMemHandle_t h;
        ASSERT_EQ(cudaIpcGetMemHandle(&h, d), cudaSuccess);
        // The peer must find seed 11 and leaves seed 22. run_peer returns after the peer has
        // exited, so its writes are finished before the memory is checked.
        const std::string out = run_peer(h, size, 11, 22);
        EXPECT_NE(out.find("open=0\nverify=ok\nclose=0\n"), std::string::npos) << out;
        // Seeing the peer's bytes through the original pointer shows that both processes share the
        // pages and that nothing was copied.
        EXPECT_TRUE(holds(d, size, 22));
        EXPECT_EQ(cudaFree(d), cudaSuccess);
    }
}

TEST(Ipc, FreedStaleAndForgedHandlesFail) {
    void *a = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 8192), cudaSuccess);
    cudaIpcMemHandle_t ha;
    ASSERT_EQ(cudaIpcGetMemHandle(&ha, a), cudaSuccess);
    ASSERT_EQ(cudaFree(a), cudaSuccess);
    // A new allocation most likely reuses the freed descriptor number: the
    // old handle must still not open it.
    void *b = nullptr;
    ASSERT_EQ(cudaMalloc(&b, 8192), cudaSuccess);
    // The seed passed to the peer below is the one filled in here. If the old handle opened this
    // block, the peer would overwrite it with seed 4 and the check after it would fail too.
    fill(b, 8192, 3);
    // 400 is cudaErrorInvalidResourceHandle. The newline in the search text keeps a longer number
    // from matching.
    EXPECT_NE(run_peer(ha, 8192, 3, 4).find("open=400\n"), std::string::npos);
    EXPECT_TRUE(holds(b, 8192, 3));

    cudaIpcMemHandle_t hb;
    ASSERT_EQ(cudaIpcGetMemHandle(&hb, b), cudaSuccess);
    // Any changed byte of the identity makes the handle invalid.
    for (size_t at : {size_t(0), size_t(8), size_t(12), size_t(24), size_t(32)}) {
        // Each round starts from a fresh copy of the valid handle, so it differs from hb by a
        // single bit.
        cudaIpcMemHandle_t bad = hb;
        bad.reserved[at] ^= 0x40;
        EXPECT_NE(run_peer(bad, 8192, 3, 4).find("open=400\n"), std::string::npos) << at;
    }
    cudaIpcMemHandle_t zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_NE(run_peer(zero, 8192, 3, 4).find("open=400\n"), std::string::npos);
    // No refused attempt may have touched the live allocation, which each of them told the peer to
    // overwrite.
    EXPECT_TRUE(holds(b, 8192, 3));
    EXPECT_EQ(cudaFree(b), cudaSuccess);
}

TEST(Ipc, InProcessRulesAndErrors) {
    void *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 10000), cudaSuccess);
    fill(d, 10000, 9);
    cudaIpcMemHandle_t h, h2;
    ASSERT_EQ(cudaIpcGetMemHandle(&h, d), cudaSuccess);
    // A pointer inside the allocation names the whole allocation.
    ASSERT_EQ(cudaIpcGetMemHandle(&h2, static_cast<char *>(d) + 100), cudaSuccess);
    EXPECT_EQ(std::memcmp(&h, &h2, sizeof h), 0);

    // Opening twice gives one mapping, closed once per open.
    void *m1 = nullptr, *m2 = nullptr;
    ASSERT_EQ(cudaIpcOpenMemHandle(&m1, h, cudaIpcMemLazyEnablePeerAccess), cudaSuccess);
    ASSERT_EQ(cudaIpcOpenMemHandle(&m2, h, cudaIpcMemLazyEnablePeerAccess), cudaSuccess);
    // The mapping is shared between opens and counted, and it lies at another address than the
    // allocation, even within the exporting process.
    EXPECT_EQ(m1, m2);
    EXPECT_NE(m1, d);
    EXPECT_TRUE(holds(m1, 10000, 9));
    // Flipping a byte through the mapping and reading it through d proves that both addresses
    // reach the same memory.
    static_cast<unsigned char *>(m1)[5] ^= 0xff;
    EXPECT_EQ(static_cast<unsigned char *>(d)[5], ipc_pattern(5, 9) ^ 0xff);
    // An opened mapping is not an allocation: it can neither be freed nor exported again, only
    // closed. The reverse holds below, where closing d itself is refused.
    EXPECT_EQ(cudaFree(m1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaIpcGetMemHandle(&h2, m1), cudaErrorInvalidValue);
    EXPECT_EQ(cudaIpcCloseMemHandle(m1), cudaSuccess);
    EXPECT_EQ(cudaIpcCloseMemHandle(m2), cudaSuccess);
    // Two opens allow two closes, and the third finds no mapping.
    EXPECT_EQ(cudaIpcCloseMemHandle(m2), cudaErrorInvalidValue);
    EXPECT_EQ(cudaIpcCloseMemHandle(d), cudaErrorInvalidValue);

    int local = 0;
    EXPECT_EQ(cudaIpcGetMemHandle(&h2, &local), cudaErrorInvalidValue);
    EXPECT_EQ(cudaIpcOpenMemHandle(&m1, h, 0x10), cudaErrorInvalidValue);
    EXPECT_EQ(cudaIpcOpenMemHandle(nullptr, h, cudaIpcMemLazyEnablePeerAccess), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    // Freeing the allocation ends the handle's life in the exporting process as well.
    EXPECT_EQ(cudaIpcOpenMemHandle(&m1, h, cudaIpcMemLazyEnablePeerAccess),
              cudaErrorInvalidResourceHandle);
    // The last error is that of the newest failure, not of the earlier invalid-value ones.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
}

TEST(Ipc, ManyLiveAllocationsKeepLowDescriptorsFree) {
    // A matrix pool holds hundreds of exported frames at once.
    std::vector<void *> v(600);
    for (auto &p : v) ASSERT_EQ(cudaMalloc(&p, 4096), cudaSuccess);
    // dup returns the lowest unused descriptor, so its result tells how far the live allocations
    // have filled the low numbers. It needs standard input to be open.
    int fd = dup(0);
    ASSERT_GE(fd, 0);
    EXPECT_LT(fd, 1024);
    close(fd);
    for (auto p : v) ASSERT_EQ(cudaFree(p), cudaSuccess);
}

}  // namespace
