// The mixer's work for one frame at the matrix's default format (1080i25,
// 1920 x 1080 yuva), unpaced, in this process on a real segment of a private
// matrix server: 4 keys and 4 DSKs on air with half-transparent fills, an
// auto transition running (held, so it never ends), 8 multiviewer tiles and
// 8 audio strips. The reference is a memcpy spread over every core that
// moves the same bytes as the frame's blends, copies and fills read and
// write, measured in the same run.
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/support/element_bench.h"
#include "elements/mixer/mixer.h"

namespace {

struct mixer_bench final : element_bench {
    instance *inst = nullptr;

    mixer_bench() : element_bench(48) {
        // Half-transparent sources on inputs 1..10.
        std::vector<bench_source> sources;
        for (int i = 1; i <= 10; i++)
            sources.push_back({0x8000800080000000ull | uint64_t(0x1000 * i),
                               std::vector<int16_t>(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS,
                                                    int16_t(100 * i)),
                               {}});
        inst = static_cast<instance *>(start(sources, sizeof(instance)));
        if (!inst)
            return;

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
    ~mixer_bench() override {
        if (inst) {
            raise_stop();
            mixer_teardown(inst);
        }
    }

    void frame() override {
        inst->base.tick_count += 2;
        mixer_frame(inst);
    }

    // What one frame's pictures read and write, in bytes: the two cleared
    // multiviewer frames; programme 6 + 5 reads and 2 writes; preview 5 + 5
    // reads and 2 writes; the two half-size copies and 8 tiles (each source
    // read once, a quarter or a sixteenth written); the final blend (2 reads,
    // 1 write).
    double frame_bytes() const override {
        const double P = double(picture);
        return P * (2 + 13 + 12 + (2 + 0.5) + (8 + 0.5) + 3);
    }
};

} // namespace

int main(int argc, char **argv) {
    return element_bench_main(argc, argv, {"BM_MixerFrame", "mixer", 4, 40.0, "its 40 ms"},
                              [] { return std::unique_ptr<element_bench>(new mixer_bench); });
}
