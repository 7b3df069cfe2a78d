// One pass of the 2D DVE's frame loop at 1080i25 on the feed rule, every
// step taken (clear, both field scales of the whole 1920x1080 source into
// a 1600x900 rectangle, the opacity kernel, mode-2 audio), unpaced and
// in-process on a private segment. Reported against the 40 ms frame period
// and against a memcpy over all cores that moves as many bytes as the pass
// reads and writes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/shm.h>

#include "common/runtime/logger.h"
#include "elements/dve/dve.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_per_run(int runs, const std::function<void()> &fn) {
    fn(); // warm-up
    double best = 1e9;
    for (int r = 0; r < 5; r++) {
        const auto t0 = clk::now();
        for (int i = 0; i < runs; i++)
            fn();
        best = std::min(best, std::chrono::duration<double>(clk::now() - t0).count() / runs);
    }
    return best;
}

void memcpy_all_cores(uint8_t *dst, const uint8_t *src, size_t n, unsigned threads) {
    std::vector<std::thread> t;
    const size_t part = (n / threads + 63) & ~size_t(63);
    for (unsigned i = 0; i < threads; i++) {
        const size_t off = size_t(i) * part;
        if (off >= n)
            break;
        const size_t len = std::min(part, n - off);
        t.emplace_back([=] { memcpy(dst + off, src + off, len); });
    }
    for (auto &x : t)
        x.join();
}

} // namespace

int main() {
    logger_set_stderr(0);
    const int W = 1920, H = 1080, stride = W * 8, frames = 6;
    char tmpl[] = "/tmp/dve-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl, path = dir + "/matrix";
    if (FILE *f = fopen(path.c_str(), "w"))
        fclose(f);
    matrix_segment *seg = nullptr;
    if (vorlix_matrix_create(&seg, path.c_str()) || vorlix_matrix_init(seg))
        return 1;
    seg->width = W;
    seg->height = H;
    seg->interlaced = 1;
    seg->pixel_format = 1;
    seg->rate_num = 25;
    seg->rate_den = 1;
    seg->frame_count = frames;
    auto *inst = static_cast<instance *>(calloc(1, sizeof(instance)));
    for (int f = 0; f < frames; f++) {
        void *p = nullptr;
        if (cudaMalloc(&p, size_t(stride) * (H + 1)) != cudaSuccess)
            return 1;
        seg->frames[f].dev_ptr = p;
        seg->frames[f].stride = stride;
        inst->base.frames[f] = p;
    }
    inst->base.segment = seg;
    inst->base.opts.stop = stop_counter();
    pthread_mutex_init(&inst->base.lock, nullptr);
    inst->matrix_input = 3;
    inst->matrix_output = 1;
    inst->flash_port = 1; // the feed rule
    flash_remote_sample &s = inst->flash_history[DVE_FEED_HISTORY - 1];
    s.mode = 2;
    s.field1 = flash_remote_field{160, 90, 1600, 900, 0.5f};
    inst->flash_last = s;
    if (dve_loop_setup(inst) != 0)
        return 1;

    // The source: a picture latched on output 1 (the reference stands for
    // the matrix server's).
    const int src = vorlix_matrix_frame_pool(seg);
    std::vector<uint64_t> line(W);
    for (int x = 0; x < W; x++)
        line[x] = 0xFFFFull << 48 | 0x8000ull << 32 | 0x8000ull << 16 | uint64_t(0x1000 + 20 * x);
    for (int y = 0; y < H; y++)
        memcpy(static_cast<uint8_t *>(inst->base.frames[src]) + size_t(y) * stride, line.data(),
               size_t(W) * 8);
    for (int i = 0; i < 1920 * 8; i++)
        seg->frames[src].audio[i] = int16_t(i * 7);
    seg->outputs[1] = src;

    const double pass = seconds_per_run(20, [&] { dve_loop_frame(inst); });

    // Bytes the pass moves: the clear writes the frame, the scales read the
    // source and write the rectangle, the opacity kernel reads and writes
    // the frame.
    const size_t frame = size_t(stride) * H;
    const size_t rect = size_t(1600) * 900 * 8;
    const size_t traffic = frame + frame + rect + 2 * frame;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<uint8_t> a(traffic / 2, 1), b(traffic / 2, 2);
    const double copy = seconds_per_run(
        20, [&] { memcpy_all_cores(b.data(), a.data(), a.size(), cores); });

    printf("dve pass 1080i25 feed rule (clear, 2 field scales 1920x1080 -> 1600x900, alpha, "
           "mode-2 audio): %.3f ms\n",
           pass * 1e3);
    printf("  of the 40 ms frame period: %.3f\n", pass / 0.040);
    printf("memcpy on %u threads of %.1f MB (as many bytes read and written as the pass): "
           "%.3f ms\n",
           cores, double(a.size()) / 1e6, copy * 1e3);
    printf("  pass / memcpy: %.2f (target at most 4)\n", pass / copy);

    dve_loop_teardown(inst);
    for (int f = 0; f < frames; f++)
        cudaFree(inst->base.frames[f]);
    pthread_mutex_destroy(&inst->base.lock);
    free(inst);
    vorlix_matrix_release(seg);
    shmdt(seg);
    remove(path.c_str());
    rmdir(dir.c_str());
    return 0;
}
