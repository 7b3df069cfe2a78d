// Device pictures for the picture-library tests: the stand-in's device memory
// is host memory, so tests fill and read pictures directly.
#pragma once

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include "matrix/client/vorlix_matrix.h"

constexpr uint8_t CANARY = 0xA5;

// A device buffer of `size` bytes pre-filled with the canary byte.
struct dev_buf {
    uint8_t *p = nullptr;
    size_t size = 0;
    explicit dev_buf(size_t n, uint8_t fill = CANARY) : size(n) {
        void *q = nullptr;
        EXPECT_EQ(cudaMalloc(&q, n), cudaSuccess);
        p = static_cast<uint8_t *>(q);
        memset(p, fill, n);
    }
    ~dev_buf() { cudaFree(p); }
    dev_buf(const dev_buf &) = delete;
    dev_buf &operator=(const dev_buf &) = delete;
    template <typename T> T &at(int line_size, int y, int x) {
        return reinterpret_cast<T *>(p + size_t(y) * line_size)[x];
    }
};

template <typename T> inline T canary_word() {
    T w;
    memset(&w, CANARY, sizeof w);
    return w;
}

// Block geometry from the real device limits for every picture test.
class PictureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { vorlix_matrix_cuda_threads_init(0); }
    void SetUp() override { cudaGetLastError(); }
};
