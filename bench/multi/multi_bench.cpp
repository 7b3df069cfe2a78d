// The multiviewer's compositor frame at the matrix's default format (1080i25,
// 1920 x 1080 yuva), unpaced, in this process on a real segment of a private
// matrix server: the 16-window layout, each window with a source, a label,
// timecode and object name, a player state and four bars. The reference is
// a memcpy spread over every core moving the same bytes as the frame's
// copies, fills, texts and blend read and write, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "elements/multi/multi.h"
#include "matrix/client/vorlix_matrix.h"
#include "bench/support/memcpy_reference.h"
#include "tests/support/matrix/matrix_fixture.h"

namespace {

struct bench_env {
    vorlix_test::matrix_fixture m{vorlix_test::matrix_options().with_mode("").with_pool(40)};
    instance *inst = nullptr;
    int32_t stop = 0;
    bool ok = false;
    size_t picture = 0;

    bench_env() {
        if (!m.start())
            return;
        for (int i = 1; i <= 16; i++) {
            const int f = m.pool_frame();
            if (f < 0)
                return;
            m.fill_yuva(f, 0xFFFF800080000000ull | uint64_t(0x0C00 * i));
            std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS);
            for (size_t k = 0; k < audio.size(); k++)
                audio[k] = int16_t((k * 37) % 20000 - 10000);
            m.write_audio(f, audio.data(), audio.size());
            m.add_meta(f, MATRIX_META_TC, "10:00:00:" + std::to_string(i));
            m.add_meta(f, MATRIX_META_OBJECT_NAME, "Clip " + std::to_string(i));
            m.publish(i, f);
            m.release(f);
        }
        m.wait_frame_tick();
        m.wait_frame_tick();
        inst = static_cast<instance *>(calloc(1, sizeof(instance)));
        element_base &b = inst->base;
        b.segment = m.segment();
        for (int f = 0; f < MATRIX_FRAMES_MAX; f++)
            b.frames[f] = m.frame_ptr(f);
        b.opts.stop = &stop;
        pthread_mutex_init(&b.lock, nullptr);
        picture = size_t(b.segment->frames[0].stride) * b.segment->height;
        inst->prv = 30;
        mv_preset &p = inst->state.presets[0];
        p.window_layout_idx = 4;
        p.aud = 0;
        for (int i = 0; i < MV_WINDOWS; i++) {
            mv_window &w = p.windows[i];
            w.matrix_output = -(i + 1);
            snprintf(w.umd, sizeof w.umd, "Camera %d", i + 1);
            w.bar0 = 1;
            w.bar1 = 2;
            w.bar2 = 9;
            w.bar3 = 10;
            w.osd = 3;
            w.korvaneio = 1234; // "OFFLINE" without a call
        }
        text_renderer_init();
        text_renderer_create(&inst->renderer);
        status_pollers_start();
        ok = multi_loop_setup(inst) == 0;
    }
    ~bench_env() {
        if (inst) {
            stop = 1;
            multi_loop_teardown(inst);
            status_pollers_stop();
            text_renderer_destroy(&inst->renderer);
            pthread_mutex_destroy(&inst->base.lock);
            free(inst);
        }
    }
    // Reads and writes of one frame, in pictures: the overlay and output
    // clears (2 writes), 16 window copies (each source read once, a
    // sixteenth written), the blend (2 reads, 1 write); borders, texts and
    // bars are small next to these.
    double frame_bytes() const { return double(picture) * (2 + 16 + 1 + 3); }
};

bench_env *E;
double g_frame_s = 0, g_memcpy_s = 0;

void BM_MultiFrame(benchmark::State &state) {
    if (!E->ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    g_frame_s = time_frames(state, [] {
        multi_loop_frame(E->inst);
    });
}

void BM_MemcpyAllCores(benchmark::State &state) {
    // A copy reads and writes its bytes: copy half the frame's traffic.
    g_memcpy_s = memcpy_all_cores(state, size_t(E->frame_bytes() / 2));
}

BENCHMARK(BM_MultiFrame)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_MemcpyAllCores)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    E = new bench_env();
    benchmark::RunSpecifiedBenchmarks();
    print_frame_ratios("multiviewer", E->m.width(), E->m.height(), g_frame_s, g_memcpy_s,
                       E->frame_bytes() / 2, 5, 20.0, "one field period");
    delete E;
    benchmark::Shutdown();
    return 0;
}
