// The burner's frame (source copy, the overlay's clear, three text boxes, the
// blend) at 1080i25, unpaced, on a private in-process segment. Printed as a
// ratio of the 40 ms frame period and of a memcpy over all cores of the bytes
// the overlay's clear and the blend move (one frame written, two read, one
// written), measured in the same run.
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime/logger.h"
#include "bench/support/inproc_element.h"
#include "elements/subsburn/subsburn.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

constexpr int kRuns = 40;

int subsburn_frame_of(void *inst) {
    return subsburn_element.frame(inst);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double parallel_memcpy_ns(char *dst, const char *src, size_t bytes) {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> t;
    const size_t slice = bytes / n;
    for (unsigned i = 0; i < n; ++i)
        t.emplace_back([=] {
            const size_t off = slice * i, len = i + 1 == n ? bytes - off : slice;
            memcpy(dst + off, src + off, len);
        });
    for (auto &th : t)
        th.join();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

int main() {
    inproc_element e("burn", sizeof(subsburn_instance));
    if (!e.ok())
        return 1;
    auto *inst = static_cast<subsburn_instance *>(e.instance());
    const size_t bytes = 1920 * 8 * 1080;
    subsburn_element.early_setup(inst);
    subsburn_element.setup(inst);
    inst->connections.inp = -5;
    inst->connections.op47 = 1;
    save_teletext_data(inst, "888\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n    Subtitle line one\n\n"
                             "    and the second line\n\n    with a third one\n");

    std::vector<double> frame, copy;
    std::vector<char> a(bytes * 2), b(bytes * 2);
    memset(a.data(), 1, a.size());
    memset(b.data(), 2, b.size());
    subsburn_frame_of(inst); // renders the three texts once
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        subsburn_frame_of(inst);
        frame.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
        copy.push_back(parallel_memcpy_ns(b.data(), a.data(), a.size()));
    }
    const double f = median(frame), c = median(copy);
    printf("subsburn frame at 1080i25, three rows (median of %d):\n", kRuns);
    printf("  frame                 %8.3f ms  %.3f of the 40 ms period\n", f / 1e6, f / 40e6);
    printf("  memcpy, all cores     %8.3f ms  (%.0f MB)\n", c / 1e6, 2.0 * a.size() / 1e6);
    printf("  frame / memcpy: %.2fx (target at most 3x)\n", f / c);

    e.stop();
    subsburn_element.teardown(inst);
    return 0;
}
