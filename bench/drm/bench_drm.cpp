// Time per matrix frame of the display output's per-slot work on a 1080p25
// yuva matrix: one slot at 1920x1080 (no scaling), one at 1280x720 (scaled)
// and four slots (two of each), each ending with the one synchronisation of
// a tick, against memcpy of one 1080-line yuva frame on all cores measured in
// the same run. Prints the figures, the ratios and the share of the 40 ms
// (1080p25) and 20 ms (1080p50) frame periods.
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include <cuda_runtime.h>

#include "io/drm/drm_render.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

constexpr int W = 1920, H = 1080, YUVA_LS = W * 8;

// Best of `reps` runs of `iters` calls, in milliseconds per call.
double best_ms(const std::function<void()> &f, int iters = 20, int reps = 5) {
    f(); // warm up: buffers allocated, pages touched
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < iters; i++)
            f();
        double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count() /
            iters;
        best = std::min(best, ms);
    }
    return best;
}

struct dumb_map {
    int width, height, pitch;
    void *mem;
    dumb_map(int w, int h) : width(w), height(h), pitch((w * 4 + 63) / 64 * 64) {
        mem = mmap(nullptr, size_t(pitch) * size_t(h), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        memset(mem, 0, size_t(pitch) * size_t(h));
    }
};

} // namespace

int main() {
    vorlix_matrix_cuda_threads_init(0);
    void *frame = nullptr;
    cudaMalloc(&frame, size_t(YUVA_LS) * H);
    auto *p = static_cast<uint16_t *>(frame);
    for (size_t i = 0; i < size_t(W) * H * 4; i++)
        p[i] = uint16_t(i * 2654435761u >> 16);
    cudaStream_t stream;
    cudaStreamCreate(&stream);

    // memcpy of one frame, split over every core.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<uint8_t> dst(size_t(YUVA_LS) * H);
    const size_t bytes = dst.size();
    double memcpy_ms = best_ms([&] {
        std::vector<std::thread> t;
        size_t chunk = (bytes + cores - 1) / cores;
        for (unsigned c = 0; c < cores; c++) {
            size_t off = c * chunk, n = std::min(chunk, bytes - std::min(bytes, off));
            t.emplace_back([&, off, n] { memcpy(dst.data() + off, static_cast<uint8_t *>(frame) + off, n); });
        }
        for (auto &x : t)
            x.join();
    });

    std::vector<dumb_map> maps = {{1920, 1080}, {1280, 720}, {1920, 1080}, {1280, 720}};
    std::vector<drm_slot_work> work(4);
    for (auto &w : work)
        w = drm_slot_work{};
    auto run = [&](std::initializer_list<int> slots) {
        return best_ms([&] {
            for (int s : slots)
                drm_render_picture(&work[size_t(s)], frame, YUVA_LS, W, H, true, maps[size_t(s)].mem,
                                   maps[size_t(s)].pitch, maps[size_t(s)].width,
                                   maps[size_t(s)].height, stream);
            cudaStreamSynchronize(stream);
        });
    };
    double unscaled = run({0});
    double scaled = run({1});
    double four = run({0, 1, 2, 3});

    printf("memcpy of one 1080-line yuva frame (%u threads): %.3f ms\n", cores, memcpy_ms);
    auto line = [&](const char *what, double ms) {
        printf("%-28s %8.3f ms  %5.2fx memcpy  %5.1f%% of 40 ms  %5.1f%% of 20 ms\n", what, ms,
               ms / memcpy_ms, 100 * ms / 40, 100 * ms / 20);
    };
    line("one slot 1920x1080", unscaled);
    line("one slot 1280x720 (scaled)", scaled);
    line("four slots (two of each)", four);
    printf("targets: unscaled within 3x memcpy (%s), four slots within 20 ms (%s)\n",
           unscaled <= 3 * memcpy_ms ? "met" : "missed", four <= 20 ? "met" : "missed");
    for (auto &w : work)
        drm_slot_work_release(&w);
    cudaStreamDestroy(stream);
    cudaFree(frame);
    return 0;
}
