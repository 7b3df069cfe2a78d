/*
 * Times one element's frame call with the benchmark library and prints it against a memcpy over
 * all cores. element_bench_main builds the bench through make and shares it in g_bench, because
 * the benchmark functions receive only a State. Each leaves its seconds in a global, which the
 * summary reads after the run.
 */
#include "bench/support/element_bench.h"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstdlib>

#include "bench/support/memcpy_reference.h"
#include "common/element/element.h"
#include "matrix/client/vorlix_matrix.h"

element_bench::element_bench(int pool)
    : m(vorlix_test::matrix_options().with_mode("").with_pool(pool)) {}

element_bench::~element_bench() {
    // The mutex lives inside the instance, so it is destroyed before the memory is freed.
    if (inst_) {
        pthread_mutex_destroy(&static_cast<element_base *>(inst_)->lock);
        free(inst_);
    }
}

void *element_bench::start(const std::vector<bench_source> &sources, size_t instance_size) {
    if (!m.start())
        return nullptr;
    int input = 1;
    // Sources take consecutive inputs from 1, so the third in the list is on input 3.
    for (const bench_source &s : sources)
        if (m.publish_fill(input++, s.word, s.audio, s.meta) < 0)
            return nullptr;
    m.wait_frame_tick();
    m.wait_frame_tick();

    // The instance must begin with its element_base, and instance_size must cover it; fields not
    // set below start as zero.
    inst_ = calloc(1, instance_size);
    element_base &b = *static_cast<element_base *>(inst_);
    b.segment = m.segment();
    for (int f = 0; f < MATRIX_FRAMES_MAX; f++)
        b.frames[f] = m.frame_ptr(f);
    b.opts.stop = &stop_;
    pthread_mutex_init(&b.lock, nullptr);
    picture = size_t(b.segment->frames[0].stride) * b.segment->height;
    return inst_;
}

namespace {

element_bench *g_bench;
// A figure stays 0 when its benchmark is skipped or filtered out.
double g_frame_s = 0, g_memcpy_s = 0;

void bm_frame(benchmark::State &state) {
    if (!g_bench->ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    g_frame_s = time_frames(state, [] { g_bench->frame(); });
}

void bm_memcpy(benchmark::State &state) {
    // A copy reads and writes its bytes: copy half the frame's traffic.
    g_memcpy_s = memcpy_all_cores(state, size_t(g_bench->frame_bytes() / 2));
}

} // namespace

int element_bench_main(int argc, char **argv, const element_bench_summary &summary,
                       std::unique_ptr<element_bench> (*make)()) {
    benchmark::RegisterBenchmark(summary.frame_name, bm_frame)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(5.0)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_MemcpyAllCores", bm_memcpy)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0)
        ->UseRealTime();
    benchmark::Initialize(&argc, argv);
    std::unique_ptr<element_bench> bench = make();
    g_bench = bench.get();
    benchmark::RunSpecifiedBenchmarks();
    print_frame_ratios(summary.what, bench->m.width(), bench->m.height(), g_frame_s, g_memcpy_s,
                       bench->frame_bytes() / 2, summary.target, summary.fit_ms, summary.fit_name);
    // Destroys the bench while g_bench still points at it; no benchmark runs past this point.
    bench.reset();
    g_bench = nullptr;
    benchmark::Shutdown();
    return 0;
}
