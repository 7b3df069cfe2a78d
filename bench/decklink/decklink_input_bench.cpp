// The capture path of VorlixIODecklinkInput at 1080i25 (the frame object with
// its timecode and times, upload of the v210 picture, v210 -> yuva into a
// pool frame, audio and metadata) on frames the simulated card captured,
// against an all-core memcpy of one 1080-line yuva frame measured in the same
// run (target <= 4x) and the 40 ms frame period (target <= 0.1); and the CPU
// share of the program capturing 1080i25 for 30 s against 25 x the capture
// path's CPU time per frame (target <= 1.5x).
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/decklink/bench_support.h"
#include "common/runtime/logger.h"
#include "io/decklink/host_memory.h"
#include "io/decklink/input/input.h"
#include "matrix/client/matrix_segment.h"
#include "tests/decklink/decklink_e2e.h"

namespace {

const size_t kCaptured = 8;
double g_memcpy_ns = 0, g_path_cpu_ns = 0;

void BM_memcpy_all_cores(benchmark::State &state) {
    dl_bench::memcpy_reference(state, &g_memcpy_ns);
}

// Keeps the first frames the card delivers, with their audio.
class keeping_callback : public IDeckLinkInputCallback {
  public:
    HRESULT QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT VideoInputFormatChanged(BMDVideoInputFormatChangedEvents, IDeckLinkDisplayMode *,
                                    BMDDetectedVideoInputFormatFlags) override {
        return S_OK;
    }
    HRESULT VideoInputFrameArrived(IDeckLinkVideoInputFrame *v, IDeckLinkAudioInputPacket *a) override {
        std::lock_guard<std::mutex> lock(m);
        if (!v || frames.size() >= kCaptured)
            return S_OK;
        v->AddRef();
        if (a)
            a->AddRef();
        frames.push_back({v, a});
        cv.notify_all();
        return S_OK;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<IDeckLinkVideoInputFrame *, IDeckLinkAudioInputPacket *>> frames;
};

void BM_capture_path_1080i25(benchmark::State &state) {
    IDeckLinkIterator *it = CreateDeckLinkIteratorInstance();
    IDeckLink *dev = nullptr;
    IDeckLinkInput *in = nullptr;
    if (!it || it->Next(&dev) != S_OK ||
        dev->QueryInterface(IID_IDeckLinkInput, reinterpret_cast<void **>(&in)) != S_OK) {
        state.SkipWithError("simulated card not on LD_LIBRARY_PATH");
        return;
    }
    dl_bench::hd_matrix hd;
    instance &inst = hd.inst;

    // Capture a few frames from the card into the program's pinned buffers.
    auto *provider = new HostMemoryAllocatorProvider(&inst);
    keeping_callback cb;
    in->SetCallback(&cb);
    in->EnableVideoInputWithAllocatorProvider(bmdModeHD1080i50, bmdFormat10BitYUV, 0, provider);
    in->EnableAudioInput(bmdAudioSampleRate48kHz, bmdAudioSampleType16bitInteger, 8);
    in->StartStreams();
    {
        std::unique_lock<std::mutex> lock(cb.m);
        cb.cv.wait_for(lock, std::chrono::seconds(10), [&] { return cb.frames.size() >= kCaptured; });
    }
    in->StopStreams();
    if (cb.frames.size() < kCaptured) {
        state.SkipWithError("the card delivered no frames");
        return;
    }

    surfaces_init(INPUT_SURFACE_SIZE);
    cudaStream_t upload = nullptr, convert = nullptr;
    cudaStreamCreate(&upload);
    cudaStreamCreate(&convert);
    cuda_pix_scale_ctx *scalers[2] = {nullptr, nullptr};
    double cpu = 0, wall = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        auto w0 = std::chrono::steady_clock::now();
        auto [video, audio] = cb.frames[size_t(frames) % kCaptured];
        double c0 = dl_bench::cpu_ns();
        auto *f = new decklink_input_frame(&inst, video, audio);
        f->upload(upload);
        cudaStreamSynchronize(upload);
        f->convert(0, convert, scalers);
        cudaStreamSynchronize(convert);
        f->setup_audio();
        f->setup_meta();
        f->frame_idx = -22; // the pool frame is not the matrix's here
        delete f;
        cpu += dl_bench::cpu_ns() - c0;
        wall += double(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - w0)
                           .count());
        frames++;
    }
    g_path_cpu_ns = frames ? cpu / double(frames) : 0;
    state.counters["cpu_ms_per_frame"] = g_path_cpu_ns / 1e6;
    const double wall_per_frame = frames ? wall / double(frames) : 0;
    state.counters["vs_period"] = wall_per_frame / 40e6;
    if (g_memcpy_ns > 0)
        state.counters["vs_memcpy"] = wall_per_frame / g_memcpy_ns;

    for (auto [v, a] : cb.frames) {
        v->Release();
        if (a)
            a->Release();
    }
    in->DisableAudioInput();
    in->DisableVideoInput();
    in->SetCallback(nullptr);
    surfaces_release();
    cudaStreamDestroy(upload);
    cudaStreamDestroy(convert);
    provider->Release();
    in->Release();
    dev->Release();
    it->Release();
}

void BM_program_cpu_share_1080i25(benchmark::State &state) {
    for (auto _ : state) {
        vorlix_test::temp_dir dir("dl-in-bench");
        vorlix_test::matrix_fixture m(vorlix_test::matrix_options().with_mode("").with_pool(8));
        if (!m.start()) {
            state.SkipWithError("matrix did not start");
            return;
        }
        std::string conf = dl_test::write_card_config(dir, {{"recorder", ""}});
        auto in = dl_test::decklink_program(DECKLINK_INPUT_BIN, dir, "in",
                                            {"--matrix=" + m.matrix_path(), "--input=3", "--device=0"},
                                            conf);
        in->start();
        // Flowing after the warm-up clear and the second prefill.
        if (!in->wait_for("queue prefilling finished", std::chrono::seconds(40), 2)) {
            state.SkipWithError("capture did not flow");
            return;
        }
        dl_bench::report_cpu_share(state, in->pid(), g_path_cpu_ns);
        in->stop();
    }
}

} // namespace

BENCHMARK(BM_memcpy_all_cores)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_capture_path_1080i25)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_program_cpu_share_1080i25)->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char **argv) {
    return dl_bench::run_benchmarks(argc, argv);
}
