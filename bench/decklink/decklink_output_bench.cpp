// The frame path of VorlixIODecklinkOutput at 1080i25 (yuva -> v210, copy into
// a pinned buffer, scheduling on the simulated card, recorder off), against
// an all-core memcpy of one 1080-line yuva frame measured in the same run
// (target <= 4x) and the 40 ms frame period (target <= 0.1); and the CPU
// share of the program playing 1080i25 for 30 s against 25 x the frame
// path's CPU time per frame (target <= 1.5x).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/decklink/bench_support.h"
#include "common/runtime/logger.h"
#include "io/decklink/host_memory.h"
#include "io/decklink/output/output.h"
#include "matrix/client/matrix_segment.h"
#include "tests/decklink/decklink_e2e.h"

namespace {

using dl_bench::H;
using dl_bench::kYuvaBytes;
using dl_bench::W;
// Written by the frame path benchmark and read by the program benchmark. It stays 0 if the former
// didn't run, and vs_25x_path is then left out.
double g_path_cpu_ns = 0;

void BM_memcpy_all_cores(benchmark::State &state) {
    dl_bench::memcpy_reference(state);
}

// Releases each frame the card reports as completed, whatever the result. The object lives on the
// benchmark's stack, so AddRef and Release return a constant and never delete it.
class releasing_callback : public IDeckLinkVideoOutputCallback {
  public:
    HRESULT QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT ScheduledFrameCompleted(IDeckLinkVideoFrame *f, BMDOutputFrameCompletionResult) override {
        f->Release();
        return S_OK;
    }
    HRESULT ScheduledPlaybackHasStopped() override { return S_OK; }
};

void BM_frame_path_1080i25(benchmark::State &state) {
    IDeckLinkIterator *it = CreateDeckLinkIteratorInstance();
    IDeckLink *dev = nullptr;
    IDeckLinkOutput *out = nullptr;
    // The || chain stops at the first failure, so dev is used only after Next has filled it.
    if (!it || it->Next(&dev) != S_OK ||
        dev->QueryInterface(IID_IDeckLinkOutput, reinterpret_cast<void **>(&out)) != S_OK) {
        state.SkipWithError("simulated card not on LD_LIBRARY_PATH");
        return;
    }
    releasing_callback cb;
    // Video, callback and audio are all set up before the first frame is sent, so no completion
    // can go unheard.
    out->EnableVideoOutput(bmdModeHD1080i50, bmdVideoOutputVANC);
    out->SetScheduledFrameCompletionCallback(&cb);
    out->EnableAudioOutput(48000, bmdAudioSampleType16bitInteger, 8, bmdAudioOutputStreamTimestamped);

    dl_bench::hd_matrix hd;
    matrix_segment *seg = hd.seg.get();
    instance &inst = hd.inst;

    // The chosen format supplies the allocator's buffer size as well as the pixel format and row
    // length in the loop state, so the three always agree.
    output_format fmt = output_choose_format(seg, 0, false);
    auto *provider = new HostMemoryAllocatorProvider(&inst);
    IDeckLinkVideoBufferAllocator *alloc = nullptr;
    provider->GetVideoBufferAllocator(fmt.buffer_size, 0, W, H, 0, &alloc);
    output_ctx ctx{};
    ctx.inst = &inst;
    cudaStreamCreate(&ctx.stream);
    // 1000 units of a 25000 per second clock make 40 ms, one frame at 25 fps; the eight frames
    // between flushes span 320 ms.
    ctx.m_duration = 1000;
    ctx.m_timescale = 25000;
    output_loop_state st{0, -1, fmt.pixel_format, fmt.row_bytes, out, alloc};
    output_queue_entry e{};
    // Pool frame 0 is the one hd_matrix has allocated and filled, so each iteration sends the same
    // picture.
    e.frame_idx = 0;

    double cpu = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        // The flush is kept out of both figures: the benchmark's timer is paused, and the CPU
        // clock is read only around send_frame.
        if (st.i == 8) {
            // Keeps the card's queue short: flush and start a new timeline.
            state.PauseTiming();
            out->StopScheduledPlayback(0, nullptr, 0);
            st.i = 0;
            state.ResumeTiming();
        }
        // cpu_ns covers the whole process, so work that other threads do during the call is
        // counted too.
        double c0 = dl_bench::cpu_ns();
        send_frame(&ctx, &st, e);
        cpu += dl_bench::cpu_ns() - c0;
        st.i++;
        frames++;
    }
    // Playback is stopped and the callback taken off the card before cb goes out of scope;
    // otherwise the card could call a dead object.
    out->StopScheduledPlayback(0, nullptr, 0);
    out->DisableAudioOutput();
    out->DisableVideoOutput();
    out->SetScheduledFrameCompletionCallback(nullptr);
    // ctx starts zeroed, so a scratch buffer exists only if the frame path made one, and then it
    // is freed here.
    if (ctx.scratch)
        cudaFree(ctx.scratch);
    cudaStreamDestroy(ctx.stream);
    alloc->Release();
    delete provider;
    out->Release();
    dev->Release();
    it->Release();
    // The mean in ns, or 0 if no frame was sent: 2e6 ns is reported as 2 ms.
    g_path_cpu_ns = frames ? cpu / double(frames) : 0;
    state.counters["cpu_ms_per_frame"] = g_path_cpu_ns / 1e6;
}

void BM_program_cpu_share_1080i25(benchmark::State &state) {
    // The matrix, source and program are built anew inside the loop and go away with each pass,
    // also on the early returns.
    for (auto _ : state) {
        vorlix_test::temp_dir dir("dl-bench");
        vorlix_test::matrix_fixture m(vorlix_test::matrix_options().with_mode("").with_pool(6));
        if (!m.start()) {
            state.SkipWithError("matrix did not start");
            return;
        }
        // The 2 matches the source created below and the 1 matches the program's --output, so the
        // program has moving input to play.
        m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 1, 2);
        std::string conf = dl_test::write_card_config(dir, {{"recorder", ""}});
        dl_test::source src(m, 2, [&](int, int64_t) { return true; });
        auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out",
                                             {"--matrix=" + m.matrix_path(), "--output=1", "--device=0"},
                                             conf);
        out->start();
        // Measuring begins only once the log shows playback, which keeps start-up work out of the
        // CPU share.
        if (!out->wait_for("op == OP_PLAYING\n", std::chrono::seconds(40))) {
            state.SkipWithError("output did not play");
            return;
        }
        dl_bench::report_cpu_share(state, out->pid(), g_path_cpu_ns);
        out->stop();
    }
}

} // namespace

BENCHMARK(BM_memcpy_all_cores)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_frame_path_1080i25)->Unit(benchmark::kMillisecond);
// Registered after the frame path, whose result it needs, because benchmarks run in order of
// registration. One iteration is enough, as it already averages over 30 s.
BENCHMARK(BM_program_cpu_share_1080i25)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char **argv) {
    return dl_bench::run_benchmarks(argc, argv);
}
