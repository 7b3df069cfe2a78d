// The inserter's frame (source copy, insertion, OP-47 record) at 1080i25 on a
// private in-process segment. Ordinary frames and clip-change frames with
// eight selectors in use alternate in one run; each figure is the median
// over the run, printed as a ratio of the 40 ms frame period.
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
#include "elements/subsins/subsins.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

constexpr int kRuns = 60;
constexpr double kPeriodNs = 40e6;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void fill_tables(subsins_instance *inst) {
    for (int s = 0; s < SUBSINS_SELECTORS; ++s) {
        subtitle_table &t = inst->tables[s];
        t.count = 1;
        t.page = 801 + s;
        t.current = 0;
        t.items[0] = subtitle_item{};
        t.items[0].lines = 2;
        t.items[0].in = 0;
        t.items[0].out = 1e9; // on air all the time: ordinary frames queue nothing
        snprintf(t.items[0].text[0], SUBTITLE_LINE_LEN, "Subtitle line one of %d", s);
        snprintf(t.items[0].text[1], SUBTITLE_LINE_LEN, "and the second line");
    }
}

} // namespace

int main() {
    teletext_latin_tables_init();
    inproc_element e("subsins", sizeof(subsins_instance));
    if (!e.ok())
        return 1;
    auto *inst = static_cast<subsins_instance *>(e.instance());
    matrix_segment *seg = e.segment();
    subsins_setup(inst);

    // The source on input 5, carrying a clip name and a timecode.
    const int src = e.source();
    auto set_meta = [&](const char *name) {
        matrix_frame &fr = seg->frames[src];
        fr.meta[0].type = MATRIX_META_FILE_NAME;
        snprintf(fr.meta[0].data, sizeof fr.meta[0].data, "%s", name);
        fr.meta[1].type = MATRIX_META_TC;
        snprintf(fr.meta[1].data, sizeof fr.meta[1].data, "10:00:01:00");
    };
    inst->connections.inp = -5;
    inst->connections.out = 0;
    inst->connections.func = SUBSINS_FUNC_INS;
    for (int s = 0; s < SUBSINS_SELECTORS; ++s) {
        snprintf(inst->connections.selectors[s].page, SUBSINS_TEXT_LEN, "%d", 801 + s);
        snprintf(inst->connections.selectors[s].suffix, SUBSINS_TEXT_LEN, ".none%d", s);
    }

    std::vector<double> ordinary, change;
    int clip = 0;
    for (int run = 0; run < kRuns; ++run) {
        // Settle on one clip with eight tables in use and an empty queue.
        while (__atomic_load_n(&inst->loading, __ATOMIC_ACQUIRE))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fill_tables(inst);
        inst->queue.count = 0;
        const std::string name = "/bench/clip" + std::to_string(clip);
        set_meta(name.c_str());
        snprintf(inst->file_name, sizeof inst->file_name, "%s", name.c_str());

        subsins_frame(inst); // warms the caches like the frames before a change
        auto t0 = std::chrono::steady_clock::now();
        subsins_frame(inst);
        auto t1 = std::chrono::steady_clock::now();
        ordinary.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());

        const std::string next = "/bench/clip" + std::to_string(++clip);
        set_meta(next.c_str());
        t0 = std::chrono::steady_clock::now();
        subsins_frame(inst);
        t1 = std::chrono::steady_clock::now();
        change.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    while (__atomic_load_n(&inst->loading, __ATOMIC_ACQUIRE))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const double o = median(ordinary), c = median(change);
    printf("subsins frame at 1080i25 (median of %d):\n", kRuns);
    printf("  ordinary frame     %8.3f ms  %.3f of the 40 ms period\n", o / 1e6, o / kPeriodNs);
    printf("  clip-change frame  %8.3f ms  %.3f of the 40 ms period\n", c / 1e6, c / kPeriodNs);
    printf("  clip change / ordinary: %.2fx (target at most 1.5x)\n", c / o);

    e.stop();
    subsins_teardown(inst);
    return 0;
}
