// The mixer's work for one frame at the matrix's default format (1080i25,
// 1920 x 1080 yuva), unpaced, in this process on a real segment of a private
// matrix server: 4 keys and 4 DSKs on air with half-transparent fills, an
// auto transition running (held, so it never ends), 8 multiviewer tiles and
// 8 audio strips. The reference is a memcpy spread over every core that
// moves the same bytes as the frame's blends, copies and fills read and
// write, measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "elements/mixer/mixer.h"
#include "matrix/client/vorlix_matrix.h"
#include "bench/support/memcpy_reference.h"
#include "tests/support/matrix/matrix_fixture.h"

namespace {

struct bench_env {
    vorlix_test::matrix_fixture m{vorlix_test::matrix_options().with_mode("").with_pool(48)};
    instance *inst = nullptr;
    int32_t stop = 0;
    bool ok = false;
    size_t picture = 0; // bytes of one picture

    bench_env() {
        if (!m.start())
            return;
        // Half-transparent sources on inputs 1..10.
        for (int i = 1; i <= 10; i++) {
            const int f = m.pool_frame();
            if (f < 0)
                return;
            m.fill_yuva(f, 0x8000800080000000ull | uint64_t(0x1000 * i));
            std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS, int16_t(100 * i));
            m.write_audio(f, audio.data(), audio.size());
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

        mixer_connections &c = inst->connections;
        c.pgm_pin = 20;
        c.prv_pin = 21;
        c.mult_pin = 22;
        c.input_pin[0] = -1;
        c.input_pin[1] = -2;
        for (int j = 0; j < 4; j++) {
            c.input_pin[16 + j] = -(3 + j);
            c.input_pin[20 + j] = -(7 + j);
        }
        for (int t = 0; t < 8; t++) {
            c.input_tile[t] = t + 1;
            if (t >= 2)
                c.input_pin[t] = -(t + 1);
            snprintf(c.input_title[t], sizeof c.input_title[t], "Camera %d", t + 1);
            c.strips[t].inp = t + 1;
            c.strips[t].l = 0;
            c.strips[t].r = 1;
        }
        mixer_state &s = inst->state;
        s.pgm.src = 0;
        s.prv.src = 1;
        for (int j = 0; j < 4; j++) {
            s.pgm.key[j] = j & 1; // keys fading in and out, and on air
            s.prv.key[j] = 1;
            s.pgm.dsk[j] = 1;
            s.prv.dsk[j] = 1;
        }
        s.auto_trans = {1, 1, 0, 12, 25}; // running and held
        for (auto &t : s.dsk_trans)
            t.duration = 25;
        ok = mixer_setup(inst) == 0;
    }
    ~bench_env() {
        if (inst) {
            stop = 1;
            mixer_teardown(inst);
            pthread_mutex_destroy(&inst->base.lock);
            free(inst);
        }
    }

    // What one frame's pictures read and write, in bytes: the two cleared
    // multiviewer frames; programme 6 + 5 reads and 2 writes; preview 5 + 5
    // reads and 2 writes; the two half-size copies and 8 tiles (each source
    // read once, a quarter or a sixteenth written); the final blend (2 reads,
    // 1 write).
    double frame_bytes() const {
        const double P = double(picture);
        return P * (2 + 13 + 12 + (2 + 0.5) + (8 + 0.5) + 3);
    }
};

bench_env *E;
double g_frame_s = 0, g_memcpy_s = 0;

void BM_MixerFrame(benchmark::State &state) {
    if (!E->ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    g_frame_s = time_frames(state, [] {
        E->inst->base.tick_count += 2;
        mixer_frame(E->inst);
    });
}

void BM_MemcpyAllCores(benchmark::State &state) {
    // A copy reads and writes its bytes: copy half the frame's traffic.
    g_memcpy_s = memcpy_all_cores(state, size_t(E->frame_bytes() / 2));
}

BENCHMARK(BM_MixerFrame)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();
BENCHMARK(BM_MemcpyAllCores)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    E = new bench_env();
    benchmark::RunSpecifiedBenchmarks();
    print_frame_ratios("mixer", E->m.width(), E->m.height(), g_frame_s, g_memcpy_s,
                       E->frame_bytes() / 2, 4, 40.0, "its 40 ms");
    delete E;
    benchmark::Shutdown();
    return 0;
}
