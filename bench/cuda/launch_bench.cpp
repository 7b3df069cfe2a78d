// Launch overhead and per-pixel kernel throughput at 1920x1080 against a
// plain memcpy of the same picture, for both launch forms.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <cuda_runtime.h>

namespace {

constexpr int k_w = 1920, k_h = 1080;

// A per-pixel conversion of the usual weight: 16-bit YCbCrA to 8-bit BGRA.
VORLIX_KERNEL void cu_bench_conv(VORLIX_THREAD t, const ushort4 *src, uchar4 *dst, int w) {
    // The block and thread indices together give the pixel, so each thread converts one: block 2,
    // thread 5 in blocks 32 wide is column 69.
    const int x = int(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    const int y = int(t.blockIdx.y * t.blockDim.y + t.threadIdx.y);
    const ushort4 s = src[y * w + x];
    // The top byte of each 16-bit component is kept and its offset removed. The test picture's
    // 0x8000, 0x4000, 0x9000 give Y 112, cb -64, cr 16.
    const int Y = (s.x >> 8) - 16, cb = (s.y >> 8) - 128, cr = (s.z >> 8) - 128;
    auto clip = [](int v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v); };
    // Fixed point with 8 fraction bits, where the 128 rounds to nearest. The values above give r
    // 159, g 136 and b -5, which clip turns into 0; without the clamp it would wrap to 251.
    const int r = (298 * Y + 459 * cr + 128) >> 8;
    const int g = (298 * Y - 55 * cb - 136 * cr + 128) >> 8;
    const int b = (298 * Y + 541 * cb + 128) >> 8;
    dst[y * w + x] = make_uchar4(clip(b), clip(g), clip(r), (unsigned char)(s.w >> 8));
}

VORLIX_KERNEL void cu_bench_empty(VORLIX_THREAD, int) {}

// The kernels get the host pointers of these vectors directly, with no upload. Both vectors are
// filled on construction, so their pages are touched before any timing starts.
struct pictures {
    std::vector<ushort4> src = std::vector<ushort4>(size_t(k_w) * k_h, ushort4{0x8000, 0x4000, 0x9000, 0xffff});
    std::vector<uchar4> dst = std::vector<uchar4>(size_t(k_w) * k_h);
};

void BM_memcpy_picture(benchmark::State &st) {
    pictures p;
    // Two uchar4 per pixel make 8 bytes, the size of one ushort4, so the copy fits exactly.
    std::vector<uchar4> copy(p.src.size() * 2);
    for (auto _ : st) {
        std::memcpy(copy.data(), p.src.data(), p.src.size() * sizeof(ushort4));
        // Makes the compiler treat the written memory as read, so it can't drop a copy whose
        // result nobody uses.
        benchmark::ClobberMemory();
    }
    // Only source bytes are counted, here and in the other picture benchmarks, so their rates
    // compare directly.
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(p.src.size() * sizeof(ushort4)));
}
BENCHMARK(BM_memcpy_picture)->UseRealTime();

void BM_conv_template_form(benchmark::State &st) {
    pictures p;
    // The block shape comes from the registered arguments; 32x8 gives a grid of 60 x 135 blocks
    // with one thread per pixel.
    const dim3 block(unsigned(st.range(0)), unsigned(st.range(1)));
    const dim3 grid(k_w / block.x, k_h / block.y);
    for (auto _ : st) {
        vorlix_cuda_launch<cu_bench_conv>(grid, block, 0, p.src.data(), p.dst.data(), k_w);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(p.src.size() * sizeof(ushort4)));
}
BENCHMARK(BM_conv_template_form)->Args({32, 8})->Args({64, 8})->Args({8, 8})->Args({1024, 1})->UseRealTime();

void BM_conv_pointer_form(benchmark::State &st) {
    pictures p;
    // The same shape as the first case of the template form, so the two differ only in how the
    // kernel is passed.
    const dim3 block(32, 8), grid(k_w / 32, k_h / 8);
    for (auto _ : st) {
        vorlix_cuda_launch(grid, block, 0, cu_bench_conv, p.src.data(), p.dst.data(), k_w);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(p.src.size() * sizeof(ushort4)));
}
BENCHMARK(BM_conv_pointer_form)->UseRealTime();

void BM_launch_small_grid(benchmark::State &st) {
    for (auto _ : st) vorlix_cuda_launch<cu_bench_empty>(dim3(4), dim3(32), 0, 0);
}
BENCHMARK(BM_launch_small_grid);

// Pool hand-off cost: grids just over the inline limit, with no work.
void BM_launch_empty_pooled_grid(benchmark::State &st) {
    const dim3 grid(unsigned(st.range(0))), block(unsigned(st.range(1)));
    for (auto _ : st) vorlix_cuda_launch<cu_bench_empty>(grid, block, 0, 0);
}
// 64 x 256 and 16384 x 1 both make 16384 threads, which separates the cost per block from the cost
// per thread.
BENCHMARK(BM_launch_empty_pooled_grid)->Args({64, 256})->Args({256, 256})->Args({16384, 1})->UseRealTime();

// Many small launches in a row, as a multiviewer's tiles make: 1/16 of a
// picture each.
void BM_conv_tile_sequence(benchmark::State &st) {
    pictures p;
    const dim3 block(32, 8), grid(k_w / 4 / 32, k_h / 4 / 8);
    for (auto _ : st) {
        // Each tile is a packed picture 480 wide, stored after the one before: tile 1 starts at
        // pixel 129,600. The slices don't overlap, and sixteen of them fill the buffer.
        for (int i = 0; i < 16; ++i)
            vorlix_cuda_launch<cu_bench_conv>(grid, block, 0, p.src.data() + i * 480 * 270,
                                              p.dst.data() + i * 480 * 270, k_w / 4);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(p.src.size() * sizeof(ushort4)));
}
BENCHMARK(BM_conv_tile_sequence)->UseRealTime();

void BM_memcpy2d_picture(benchmark::State &st) {
    pictures p;
    void *d = nullptr;
    // Rows of 15360 bytes land 16384 apart, so the copy has to step over 1024 bytes of padding per
    // row and can't run as one block.
    cudaMalloc(&d, size_t(k_h) * 8192 * 2);
    for (auto _ : st) {
        cudaMemcpy2D(d, 8192 * 2, p.src.data(), k_w * sizeof(ushort4), k_w * sizeof(ushort4), k_h,
                     cudaMemcpyHostToDevice);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(p.src.size() * sizeof(ushort4)));
    cudaFree(d);
}
BENCHMARK(BM_memcpy2d_picture)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
