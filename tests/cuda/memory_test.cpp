// Device and host memory, copies, fills, streams, devices and error texts.
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

namespace {

TEST(DeviceMemory, AllocateFreeAndMisuse) {
    // The non-null start value shows that a request for zero bytes succeeds and stores null.
    // Freeing null succeeds as well, so the pair needs no special case in callers.
    void *p = reinterpret_cast<void *>(1);
    ASSERT_EQ(cudaMalloc(&p, 0), cudaSuccess);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaMalloc(nullptr, 16), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    ASSERT_EQ(cudaMalloc(&p, 1000), cudaSuccess);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 512, 0u);  // texture alignment
    // The pointer is written directly by the host, without a copy call. Many checks in these tests
    // read device memory this way.
    std::memset(p, 0x5a, 1000);                           // host-visible
    int local = 0;
    EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue);
    // Freeing needs the exact start address. The refused calls leave the block allocated, so the
    // proper free that follows still works.
    EXPECT_EQ(cudaFree(static_cast<char *>(p) + 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    // A second free is reported as an error instead of being carried out.
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST(HostMemory, MappedPointersAndMisuse) {
    void *h = nullptr;
    // 12293 bytes, a size that does not fill its last page.
    ASSERT_EQ(cudaHostAlloc(&h, 4096 * 3 + 5, cudaHostAllocMapped), cudaSuccess);
    void *d = nullptr;
    ASSERT_EQ(cudaHostGetDevicePointer(&d, h, 0), cudaSuccess);
    // Mapped host memory has one address for both sides, and an offset into the block carries over
    // unchanged.
    EXPECT_EQ(d, h);
    ASSERT_EQ(cudaHostGetDevicePointer(&d, static_cast<char *>(h) + 100, 0), cudaSuccess);
    EXPECT_EQ(d, static_cast<char *>(h) + 100);
    int local = 0;
    EXPECT_EQ(cudaHostGetDevicePointer(&d, &local, 0), cudaErrorInvalidValue);
    // The refused request must leave h as it was, because the same variable is freed two lines
    // further down.
    EXPECT_EQ(cudaHostAlloc(&h, 16, 0x80), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(&local), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(h), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(h), cudaErrorInvalidValue);
    void *dm = nullptr;
    ASSERT_EQ(cudaMalloc(&dm, 64), cudaSuccess);
    // Host and device blocks are released by different calls. The refusal leaves the device block
    // valid for cudaFree.
    EXPECT_EQ(cudaFreeHost(dm), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(dm), cudaSuccess);
    cudaGetLastError();
}

std::vector<unsigned char> pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    // The factor 131 alone would repeat every 256 bytes; adding i >> 8 shifts each following run
    // of 256. With seed 1, byte 0 is 7 and byte 256 is 8, so data misplaced by 256 bytes is
    // noticed.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + seed * 7 + (i >> 8));
    return v;
}

TEST(Copy, OneDimensionalKindsAndErrors) {
    void *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 4096), cudaSuccess);
    auto src = pattern(4096, 1);
    std::vector<unsigned char> back(4096, 0);
    // The default kind leaves it to the library to work out the direction from the addresses, and
    // must give the same bytes as the explicit one.
    const cudaMemcpyKind kinds[] = {cudaMemcpyHostToDevice, cudaMemcpyDefault};
    for (cudaMemcpyKind k : kinds) {
        ASSERT_EQ(cudaMemcpy(d, src.data(), src.size(), k), cudaSuccess);
        ASSERT_EQ(cudaMemcpy(back.data(), d, back.size(), cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(back, src);
    }
    EXPECT_EQ(cudaMemcpy(d, src.data(), 16, static_cast<cudaMemcpyKind>(7)),
              cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpy(nullptr, src.data(), 16, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    // With nothing to copy, null pointers are accepted. The success leaves the error of the
    // null-pointer call before it in place, which the next line reads.
    EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 0, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    // The device block still holds src here. As with memset, the value is cut to a byte, so 0x1ab
    // fills with 0xab.
    ASSERT_EQ(cudaMemset(d, 0x1ab, 100), cudaSuccess);  // low byte only
    // Reading one byte more than was filled shows whether the fill stopped at 100.
    ASSERT_EQ(cudaMemcpy(back.data(), d, 101, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(back[i], 0xab);
    EXPECT_EQ(back[100], src[100]);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(Copy, PageableSourceIsReadBeforeTheAsyncCallReturns) {
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    void *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 1 << 20), cudaSuccess);
    auto src = pattern(1 << 20, 3);
    // A separate copy of the expected bytes is needed because src is wiped below.
    const auto expect = src;
    ASSERT_EQ(cudaMemcpyAsync(d, src.data(), src.size(), cudaMemcpyHostToDevice, s), cudaSuccess);
    // Wiping the source straight after the asynchronous call would put zeros into the destination
    // if the bytes were still to be read.
    std::fill(src.begin(), src.end(), 0);
    // Four lines of 1024 bytes without gaps, 4096 bytes in all, go to the second half of the
    // block. The first copy is therefore compared over its first half alone.
    ASSERT_EQ(cudaMemcpy2DAsync(static_cast<char *>(d) + 512 * 1024, 1024, expect.data(), 1024,
                                1024, 4, cudaMemcpyHostToDevice, s),
              cudaSuccess);
    // Both copies were queued on this stream, so their results may be read after this call.
    ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    EXPECT_EQ(std::memcmp(d, expect.data(), 512 * 1024), 0);
    EXPECT_EQ(std::memcmp(static_cast<char *>(d) + 512 * 1024, expect.data(), 4096), 0);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

TEST(Copy, TwoDimensionalPitches) {
    struct row_case {
        size_t dpitch, spitch, width, height;
    };
    // The destination pitch comes first. In the case {128, 64, 50, 7}, 50 bytes of each line are
    // copied and the remaining 78 bytes of the destination line must stay untouched.
    const row_case cases[] = {
        {64, 64, 64, 10},    // contiguous
        {128, 64, 50, 7},    // wider destination
        {64, 200, 64, 5},    // wider source
        {7, 3, 3, 9},        // odd pitches
        {2048, 1920, 1920, 3},
        {100, 100, 0, 5},    // nothing to copy
        {100, 100, 10, 0},
    };
    for (const row_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpitch << "/" << c.spitch << "/" << c.width << "x"
                                        << c.height);
        // The extra 16 bytes catch writes behind the last line. They also keep the allocation from
        // being empty when the height is 0, since a request for zero bytes gives a null pointer.
        const size_t dsize = c.dpitch * c.height + 16, ssize = c.spitch * c.height + 16;
        auto src = pattern(ssize, 5);
        void *d = nullptr;
        ASSERT_EQ(cudaMalloc(&d, dsize), cudaSuccess);
        // 0xee marks bytes that the copy must not write.
        std::memset(d, 0xee, dsize);
        ASSERT_EQ(cudaMemcpy2D(d, c.dpitch, src.data(), c.spitch, c.width, c.height,
                               cudaMemcpyHostToDevice),
                  cudaSuccess);
        const auto *dp = static_cast<const unsigned char *>(d);
        // Walks the full destination pitch, so the gap behind each line is checked along with the
        // copied part.
        for (size_t y = 0; y < c.height; ++y)
            for (size_t x = 0; x < c.dpitch; ++x)
                ASSERT_EQ(dp[y * c.dpitch + x], x < c.width ? src[y * c.spitch + x] : 0xee)
                    << "x=" << x << " y=" << y;
        for (size_t i = c.dpitch * c.height; i < dsize; ++i) ASSERT_EQ(dp[i], 0xee);
        EXPECT_EQ(cudaFree(d), cudaSuccess);
    }
}

TEST(Copy, LargeCopiesAndFillsAreExact) {
    // Sizes that are split over the worker pool, with ragged ends.
    const size_t n = (9 << 20) + 123;
    // The source is 9437307 bytes long, and the destination has 64 marked bytes more to reveal a
    // copy that runs past its end.
    auto src = pattern(n, 7);
    void *d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, n + 64), cudaSuccess);
    auto *dp = static_cast<unsigned char *>(d);
    std::memset(dp, 0xee, n + 64);
    ASSERT_EQ(cudaMemcpy(d, src.data(), n, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(std::memcmp(dp, src.data(), n), 0);
    for (size_t i = n; i < n + 64; ++i) ASSERT_EQ(dp[i], 0xee);

    // The fill stops five bytes before the end of the copied data, so the byte at n - 5 must still
    // be the source's. The filled area also serves as the background for the picture below.
    ASSERT_EQ(cudaMemset(d, 0x42, n - 5), cudaSuccess);
    for (size_t i = 0; i < n - 5; ++i) ASSERT_EQ(dp[i], 0x42) << i;
    EXPECT_EQ(dp[n - 5], src[n - 5]);

    // A 1080-line picture into a wider pitch, then filled in place.
    const size_t w = 1920 * 4 + 3, sp = w, dpitch = 8192, h = 1080;
    ASSERT_LE(dpitch * h, n);
    ASSERT_EQ(cudaMemcpy2D(d, dpitch, src.data(), sp, w, h, cudaMemcpyHostToDevice), cudaSuccess);
    for (size_t y = 0; y < h; ++y) {
        ASSERT_EQ(std::memcmp(dp + y * dpitch, src.data() + y * sp, w), 0) << y;
        // The first byte behind each line must still hold the earlier fill.
        ASSERT_EQ(dp[y * dpitch + w], 0x42) << y;
    }
    // Filling one byte less than the width leaves the last picture byte of each line as a witness
    // that the fill kept to its width.
    ASSERT_EQ(cudaMemset2D(d, dpitch, 0x17, w - 1, h), cudaSuccess);
    for (size_t y = 0; y < h; ++y) {
        ASSERT_EQ(dp[y * dpitch], 0x17);
        ASSERT_EQ(dp[y * dpitch + w - 2], 0x17);
        ASSERT_EQ(dp[y * dpitch + w - 1], src[y * sp + w - 1]);
    }
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST(Copy, OverlappingCopiesMoveLikeMemmove) {
    const size_t n = 3 << 20;
    auto src = pattern(n + 4096, 2);
    std::vector<unsigned char> buf = src;
    // One line shifted up by 100 bytes.
    ASSERT_EQ(cudaMemcpy(buf.data() + 100, buf.data(), n, cudaMemcpyDeviceToDevice), cudaSuccess);
    EXPECT_EQ(std::memcmp(buf.data() + 100, src.data(), n), 0);
    // A picture moved down by one line within itself.
    buf = src;
    const size_t pitch = 3000, width = 2500, height = 900;
    ASSERT_EQ(cudaMemcpy2D(buf.data() + pitch, pitch, buf.data(), pitch, width, height,
                           cudaMemcpyDeviceToDevice),
              cudaSuccess);
    for (size_t y = 0; y < height; ++y)
        ASSERT_EQ(std::memcmp(buf.data() + (y + 1) * pitch, src.data() + y * pitch, width), 0) << y;
}

TEST(Copy, TwoDimensionalErrors) {
    unsigned char a[256] = {}, b[256] = {};
    // The width of 17 exceeds the destination pitch here and the source pitch in the next call;
    // each is checked by itself. A width equal to the pitch is fine, as the contiguous cases show.
    EXPECT_EQ(cudaMemcpy2D(a, 16, b, 32, 17, 2, cudaMemcpyHostToHost), cudaErrorInvalidPitchValue);
    EXPECT_EQ(cudaMemcpy2D(a, 32, b, 16, 17, 2, cudaMemcpyHostToHost), cudaErrorInvalidPitchValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidPitchValue);
    EXPECT_EQ(cudaMemcpy2D(a, 16, b, 16, 16, 2, static_cast<cudaMemcpyKind>(5)),
              cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpy2D(nullptr, 16, b, 16, 16, 2, cudaMemcpyHostToHost), cudaErrorInvalidValue);
    // The fill obeys the same rule: 9 bytes do not fit a pitch of 8.
    EXPECT_EQ(cudaMemset2D(a, 8, 0, 9, 2), cudaErrorInvalidPitchValue);
    std::memset(a, 1, sizeof a);
    // Fills 4 bytes in each of 3 lines that are 10 apart. The loop also looks at a fourth line,
    // which must keep its 1s, as must the six bytes behind each filled part.
    ASSERT_EQ(cudaMemset2D(a, 10, 7, 4, 3), cudaSuccess);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x) ASSERT_EQ(a[y * 10 + x], (y < 3 && x < 4) ? 7 : 1);
    cudaGetLastError();
}

TEST(Streams, LifecycleAndStaleHandles) {
    cudaStream_t s = nullptr;
    EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaSuccess);
    // The null stream and the per-thread stream are valid without having been created.
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
    unsigned char a[4], b[4] = {1, 2, 3, 4};
    EXPECT_EQ(cudaMemcpyAsync(a, b, 4, cudaMemcpyHostToHost, s), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    // The handle is refused once destroyed, by synchronisation as well as by copies and fills,
    // even though their buffers and sizes are valid.
    EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMemcpyAsync(a, b, 4, cudaMemcpyHostToHost, s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMemsetAsync(a, 0, 4, s), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
}

TEST(Device, OneDeviceWithItsProperties) {
    int n = 0;
    ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    EXPECT_EQ(n, 1);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_STREQ(p.name, "Vorlix CPU device");
    // The limits reported here are those the launch tests exercise: 1024 threads in a block, 1024,
    // 1024 and 64 per dimension, and 65535 blocks in y.
    EXPECT_EQ(p.maxThreadsPerBlock, 1024);
    EXPECT_EQ(p.maxThreadsDim[0], 1024);
    EXPECT_EQ(p.maxThreadsDim[1], 1024);
    EXPECT_EQ(p.maxThreadsDim[2], 64);
    EXPECT_EQ(p.maxGridSize[0], 2147483647);
    EXPECT_EQ(p.maxGridSize[1], 65535);
    EXPECT_EQ(p.warpSize, 32);
    // Matches the alignment that the allocation test expects of cudaMalloc.
    EXPECT_EQ(p.textureAlignment, 512u);
    EXPECT_EQ(p.texturePitchAlignment, 32u);
    EXPECT_GT(p.totalGlobalMem, 0u);
    EXPECT_GE(p.multiProcessorCount, 1);

    // Device 0 is the only valid number, so the first number past the end, a negative one and a
    // larger one are refused by both calls.
    for (int bad : {1, -1, 7}) {
        EXPECT_EQ(cudaSetDevice(bad), cudaErrorInvalidDevice);
        EXPECT_EQ(cudaGetDeviceProperties(&p, bad), cudaErrorInvalidDevice);
    }
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
    // Starting at -1 shows that the call stored the device number.
    int dev = -1;
    ASSERT_EQ(cudaGetDevice(&dev), cudaSuccess);
    EXPECT_EQ(dev, 0);
}

TEST(Errors, NamesAndStrings) {
    // Each row pins the number, the identifier and the message of one code. Programs may log or
    // compare any of the three, so a change to one of them is visible to users.
    const struct {
        cudaError_t e;
        int number;
        const char *name;
        const char *text;
    } cases[] = {
        {cudaSuccess, 0, "cudaSuccess", "no error"},
        {cudaErrorInvalidValue, 1, "cudaErrorInvalidValue", "invalid argument"},
        {cudaErrorMemoryAllocation, 2, "cudaErrorMemoryAllocation", "out of memory"},
        {cudaErrorInvalidConfiguration, 9, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
        {cudaErrorInvalidPitchValue, 12, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
        {cudaErrorInvalidDevice, 101, "cudaErrorInvalidDevice", "invalid device ordinal"},
        {cudaErrorInvalidResourceHandle, 400, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
        {cudaErrorNotSupported, 801, "cudaErrorNotSupported", "operation not supported"},
        {cudaErrorUnknown, 999, "cudaErrorUnknown", "unknown error"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(int(c.e), c.number);
        EXPECT_STREQ(cudaGetErrorName(c.e), c.name);
        EXPECT_STREQ(cudaGetErrorString(c.e), c.text);
    }
    // An unknown code still yields readable text, so a caller can print the result without
    // checking for null.
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

}  // namespace
