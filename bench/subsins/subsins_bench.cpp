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
#include "elements/subsins/subsins.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

constexpr int kFrames = 6;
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
    char tmpl[] = "/tmp/subsins-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    // The frame's log lines go to a file, as in the program.
    const std::string log = std::string(tmpl) + "/subsins.log";
    logger_set_stderr(0);
    logger_init(log.c_str(), 86400);
    const std::string path = std::string(tmpl) + "/matrix";
    if (FILE *f = fopen(path.c_str(), "w"))
        fclose(f);
    matrix_segment *seg = nullptr;
    if (vorlix_matrix_create(&seg, path.c_str()) || vorlix_matrix_init(seg))
        return 1;
    seg->width = 1920;
    seg->height = 1080;
    seg->interlaced = 1;
    seg->rate_num = 25;
    seg->rate_den = 1;
    seg->pixel_format = MATRIX_PIXEL_FORMAT_YUVA;
    seg->frame_count = kFrames;

    auto *inst = static_cast<subsins_instance *>(calloc(1, sizeof(subsins_instance)));
    inst->base.segment = seg;
    inst->base.opts.stop = static_cast<int32_t *>(calloc(1, sizeof(int32_t)));
    pthread_mutex_init(&inst->base.lock, nullptr);
    const size_t stride = 1920 * 8, bytes = stride * 1080;
    for (int f = 0; f < kFrames; ++f) {
        void *p = nullptr;
        cudaMalloc(&p, bytes);
        memset(p, 0x40, bytes);
        seg->frames[f].dev_ptr = p;
        seg->frames[f].stride = static_cast<int32_t>(stride);
        inst->base.frames[f] = p;
    }
    vorlix_matrix_cuda_threads_init(0);
    subsins_setup(inst);

    // The source on input 5, carrying a clip name and a timecode.
    const int src = vorlix_matrix_frame_pool(seg);
    auto set_meta = [&](const char *name) {
        matrix_frame &fr = seg->frames[src];
        fr.meta[0].type = MATRIX_META_FILE_NAME;
        snprintf(fr.meta[0].data, sizeof fr.meta[0].data, "%s", name);
        fr.meta[1].type = MATRIX_META_TC;
        snprintf(fr.meta[1].data, sizeof fr.meta[1].data, "10:00:01:00");
    };
    vorlix_matrix_set_input(seg, 5, src);
    vorlix_matrix_lock(seg);
    seg->inputs_latched[5] = src;
    vorlix_matrix_unlock(seg);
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

    *inst->base.opts.stop = 1;
    subsins_teardown(inst);
    vorlix_matrix_frame_decref(seg, src);
    vorlix_matrix_release(seg);
    shmdt(seg);
    logger_release();
    remove(path.c_str());
    remove(log.c_str());
    rmdir(tmpl);
    return 0;
}
