// The multiviewer's compositor frame at the matrix's default format (1080i25,
// 1920 x 1080 yuva), unpaced, in this process on a real segment of a private
// matrix server: the 16-window layout, each window with a source, a label,
// timecode and object name, a player state and four bars. The reference is
// a memcpy spread over every core moving the same bytes as the frame's
// copies, fills, texts and blend read and write, measured in the same run.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/element_bench.h"
#include "elements/multi/multi.h"

namespace {

struct multi_bench final : element_bench {
    instance *inst = nullptr;

    multi_bench() : element_bench(40) {
        std::vector<bench_source> sources;
        for (int i = 1; i <= 16; i++) {
            std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS);
            for (size_t k = 0; k < audio.size(); k++)
                audio[k] = int16_t((k * 37) % 20000 - 10000);
            sources.push_back({0xFFFF800080000000ull | uint64_t(0x0C00 * i),
                               std::move(audio),
                               {{MATRIX_META_TC, "10:00:00:" + std::to_string(i)},
                                {MATRIX_META_OBJECT_NAME, "Clip " + std::to_string(i)}}});
        }
        inst = static_cast<instance *>(start(sources, sizeof(instance)));
        if (!inst)
            return;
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
    ~multi_bench() override {
        if (inst) {
            raise_stop();
            multi_loop_teardown(inst);
            status_pollers_stop();
            text_renderer_destroy(&inst->renderer);
        }
    }

    void frame() override { multi_loop_frame(inst); }

    // Reads and writes of one frame, in pictures: the overlay and output
    // clears (2 writes), 16 window copies (each source read once, a
    // sixteenth written), the blend (2 reads, 1 write); borders, texts and
    // bars are small next to these.
    double frame_bytes() const override { return double(picture) * (2 + 16 + 1 + 3); }
};

} // namespace

int main(int argc, char **argv) {
    return element_bench_main(argc, argv,
                              {"BM_MultiFrame", "multiviewer", 5, 20.0, "one field period"},
                              [] { return std::unique_ptr<element_bench>(new multi_bench); });
}
