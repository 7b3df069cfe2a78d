// Per frame at 1080 lines (1920 x 1080 yuva), unpaced, in-process on a real
// segment: the delay's work (both v210 conversions, both ring copies, audio
// and metadata), the mosaic's fill plus eight maps tiling the output, and
// cuda_mult4; each as a ratio of a memcpy over all cores of one 1080-line
// yuva frame measured in the same run. Also the delay's host memory per
// ring slot against a yuva copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/support/inproc_element.h"
#include "bench/support/memcpy_reference.h"
#include "elements/mosaic/mosaic.h"
#include "gpu/mult4/cuda_mult4.h"
#include "matrix/client/vorlix_matrix.h"

extern const element_desc delay_element;

namespace {

constexpr int kW = 1920, kH = 1080;
constexpr size_t kFrameBytes = size_t(kW) * 8 * kH;

// The delay runs on the bench segment's own instance; the mosaic gets a
// second instance record on the same segment.
inproc_element *E;
void *delay_inst, *mosaic_inst;
bool delay_ok, mosaic_ok;
double g_memcpy = 0, g_delay = 0, g_mosaic = 0, g_mult4 = 0;

bool set_up(const element_desc &d, void *inst) {
    element_of(inst)->desc = &d;
    if (d.defaults)
        d.defaults(inst);
    d.early_setup(inst);
    return d.setup(inst) == 0;
}

void *second_instance(const element_desc &d) {
    void *inst = calloc(1, d.instance_size);
    element_base *b = element_of(inst);
    b->segment = E->segment();
    b->opts.stop = E->base()->opts.stop;
    memcpy(b->frames, E->base()->frames, sizeof b->frames);
    pthread_mutex_init(&b->lock, nullptr);
    return inst;
}

void BM_Delay(benchmark::State &state) {
    if (!delay_ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    g_delay = time_frames(state, [] { delay_element.frame(delay_inst); });
}

void BM_Mosaic(benchmark::State &state) {
    if (!mosaic_ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    auto *inst = static_cast<mosaic_instance *>(mosaic_inst);
    inst->connections.out_pin = 6;
    for (int i = 0; i < kMosaicMaps; ++i)
        inst->connections.maps[i] = mosaic_map{(i % 4) * 480, (i / 4) * 540, 480, 540,
                                               (i % 4) * 480, (i / 4) * 540, {}, -5};
    g_mosaic = time_frames(state, [] { mosaic_element.frame(mosaic_inst); });
}

void BM_Mult4(benchmark::State &state) {
    element_base *b = E->base();
    int f[5];
    for (int &k : f)
        k = vorlix_matrix_frame_pool(b->segment);
    for (int k : f)
        if (k < 0) {
            state.SkipWithError("no pool frames");
            return;
        }
    cudaStream_t stream;
    cudaStreamCreate(&stream);
    g_mult4 = time_frames(state, [&] {
        cuda_mult4(1, kW, kH, b->frames[f[0]], b->frames[f[1]], b->frames[f[2]], b->frames[f[3]],
                   b->frames[f[4]], kW * 8, stream);
        cudaStreamSynchronize(stream);
    });
    cudaStreamDestroy(stream);
    for (int k : f)
        vorlix_matrix_frame_decref(b->segment, k);
}

void BM_MemcpyAllCores(benchmark::State &state) {
    g_memcpy = memcpy_all_cores(state, kFrameBytes);
}

BENCHMARK(BM_Delay)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Mosaic)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_Mult4)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_MemcpyAllCores)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void ratio(const char *what, double s, double target) {
    if (s > 0 && g_memcpy > 0)
        printf("  %-28s %8.3f ms  %.2f x the memcpy (target at most %gx)\n", what, s * 1e3,
               s / g_memcpy, target);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    E = new inproc_element("small", delay_element.instance_size, 12);
    if (!E->ok())
        return 1;
    // The delay reads matrix input 0 by default: the source there too.
    vorlix_matrix_lock(E->segment());
    vorlix_matrix_frame_incref_int(E->segment(), E->source(), 0);
    E->segment()->inputs_latched[0] = E->source();
    vorlix_matrix_unlock(E->segment());
    delay_inst = E->instance();
    mosaic_inst = second_instance(mosaic_element);
    delay_ok = set_up(delay_element, delay_inst);
    mosaic_ok = set_up(mosaic_element, mosaic_inst);

    benchmark::RunSpecifiedBenchmarks();
    printf("\nper frame at %dx%d yuva against a memcpy over all cores of one frame (%.1f MB, "
           "%.3f ms):\n",
           kW, kH, kFrameBytes / 1e6, g_memcpy * 1e3);
    ratio("delay (v210 ring)", g_delay, 6);
    ratio("mosaic (fill + 8 maps)", g_mosaic, 3);
    ratio("split screen (cuda_mult4)", g_mult4, 3);
    const size_t slot = size_t((kW + 47) / 48 * 128) * kH + sizeof(matrix_frame);
    printf("  delay host memory per slot   %8.2f MB (v210 picture, audio, metadata) against "
           "%.2f MB for a yuva copy\n",
           slot / 1e6, (kFrameBytes + sizeof(matrix_frame)) / 1e6);

    E->stop();
    delay_element.teardown(delay_inst);
    mosaic_element.teardown(mosaic_inst);
    pthread_mutex_destroy(&element_of(mosaic_inst)->lock);
    free(mosaic_inst);
    delete E;
    return 0;
}
