// cuda_pix_lut_apply per 1920 x 1080 frame (16-bit, four components) with a
// 1D and a 2D context, as ratios to an all-core memcpy of the same bytes and
// to FFmpeg's lutyuv (yuva444p16le) and lut3d (nearest, 33-point identity
// cube, rgba64le) run through the ffmpeg CLI (each filter's run minus a null
// filter run over the same frames); the four builders and the whole chain
// with all four functions as shares of the 40 ms frame period.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <cuda_runtime.h>

#include "bench/support/memcpy_reference.h"
#include "common/lut/cuda_pix_lut.h"
#include "common/picture/cuda_pix_conv.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// Eight bytes per pixel give LS = 15360 bytes per row and BYTES = 16,588,800 per frame.
constexpr int W = 1920, H = 1080, LS = W * 8;
constexpr size_t BYTES = size_t(LS) * H;

// Seconds per frame or per build, written by the benchmarks and read by main once they have all
// run. The library may call a benchmark several times while it looks for an iteration count, and
// the last call's value stays. One excluded by a filter leaves its 0.
double t_memcpy, t_1d, t_2d, t_contrast, t_balance, t_hsb, t_identity, t_chain;

// Three frames of BYTES each and the stream the work is queued on, released together at the end of
// the scope. Only a gets a picture; b and c are written before they are read.
struct frame_bufs {
    void *a = nullptr, *b = nullptr, *c = nullptr;
    cudaStream_t s = nullptr;
    frame_bufs() {
        cudaMalloc(&a, BYTES);
        cudaMalloc(&b, BYTES);
        cudaMalloc(&c, BYTES);
        auto *p = static_cast<uint64_t *>(a);
        // An odd multiplier modulo 2^64 maps different i to different values, so no two of the
        // 2,073,600 pixels are equal and the lookups do not keep hitting one table entry.
        for (size_t i = 0; i < BYTES / 8; i++)
            p[i] = i * 0x9E3779B97F4A7C15ull;
        cudaStreamCreate(&s);
    }
    ~frame_bufs() {
        cudaStreamDestroy(s);
        cudaFree(a);
        cudaFree(b);
        cudaFree(c);
    }
};

void BM_memcpy(benchmark::State &state) {
    t_memcpy = memcpy_all_cores(state, BYTES);
}

// Shared body of the 1D and 2D cases. The context is created and filled outside the timed
// function, so *out holds the cost of the apply alone.
void apply_bench(benchmark::State &state, int two_d, double *out) {
    frame_bufs f;
    cuda_pix_lut_ctx *c = nullptr;
    cuda_pix_lut_ctx_create(&c, two_d);
    lut_build_identity(c);
    *out = time_frames(state, [&] {
        // The synchronize belongs in the timed function; otherwise queued work could fall outside
        // the measurement.
        cuda_pix_lut_apply(c, W, H, f.a, LS, f.b, LS, f.s);
        cudaStreamSynchronize(f.s);
    });
    cuda_pix_lut_ctx_destroy(&c);
}
void BM_apply_1d(benchmark::State &state) {
    apply_bench(state, 0, &t_1d);
}
void BM_apply_2d(benchmark::State &state) {
    apply_bench(state, 1, &t_2d);
}

// Each iteration rebuilds the tables of the same context, which keeps its creation and destruction
// out of the time.
template <typename Build> void build_bench(benchmark::State &state, int two_d, double *out, Build b) {
    cuda_pix_lut_ctx *c = nullptr;
    cuda_pix_lut_ctx_create(&c, two_d);
    *out = time_frames(state, [&] { b(c); });
    cuda_pix_lut_ctx_destroy(&c);
}
void BM_build_contrast(benchmark::State &state) {
    // Works on a copy, because BM_chain reads the shared defaults.
    lut_contrast_params p = lut_contrast_defaults;
    p.gamma = 12;
    build_bench(state, 0, &t_contrast, [&](cuda_pix_lut_ctx *c) { lut_build_contrast(c, &p); });
}
void BM_build_balance(benchmark::State &state) {
    // The values are matched to the fields by position, so reordering the struct would silently
    // change what is measured.
    lut_balance_params p = {0, 10, 20, 30, 5, 5, 5, -10, -20, -30};
    build_bench(state, 0, &t_balance, [&](cuda_pix_lut_ctx *c) { lut_build_balance(c, &p); });
}
void BM_build_hsb(benchmark::State &state) {
    lut_hsb_params p = {30, 12, 2};
    build_bench(state, 1, &t_hsb, [&](cuda_pix_lut_ctx *c) { lut_build_hsb(c, &p); });
}
void BM_build_identity(benchmark::State &state) {
    // Uses a 2D context, so the reported identity time is not that of the 1D tables in BM_apply_1d
    // or in the last step of BM_chain.
    build_bench(state, 1, &t_identity, [&](cuda_pix_lut_ctx *c) { lut_build_identity(c); });
}

// The corrector's chain with all four functions, tables steady.
void BM_chain(benchmark::State &state) {
    frame_bufs f;
    cuda_pix_lut_ctx *c[4] = {};
    // Only index 2 gets a 2D context, as it holds the hsb tables; the other three are 1D.
    for (int i = 0; i < 4; i++)
        cuda_pix_lut_ctx_create(&c[i], i == 2);
    lut_build_contrast(c[0], &lut_contrast_defaults);
    lut_build_balance(c[1], &lut_balance_defaults);
    lut_build_hsb(c[2], &lut_hsb_defaults);
    lut_build_identity(c[3]);
    // The picture goes a, b, c, a, b, c, a, so no step reads the frame it writes. The last step
    // leaves its result in a, which the next iteration takes as its source.
    t_chain = time_frames(state, [&] {
        cuda_pix_lut_apply(c[0], W, H, f.a, LS, f.b, LS, f.s);
        // The balance step works on BGRA, hence a conversion on either side of it. This BGRA also
        // has LS bytes per row, that is, 8 bytes per pixel.
        cuda_pix_conv_yuva_to_BGRA(W, H, f.b, LS, f.c, LS, f.s);
        cuda_pix_lut_apply(c[1], W, H, f.c, LS, f.a, LS, f.s);
        cuda_pix_conv_BGRA_to_yuva(W, H, f.a, LS, f.b, LS, f.s);
        cuda_pix_lut_apply(c[2], W, H, f.b, LS, f.c, LS, f.s);
        cuda_pix_lut_apply(c[3], W, H, f.c, LS, f.a, LS, f.s);
        // One wait is enough, since all six calls use the same stream.
        cudaStreamSynchronize(f.s);
    });
    for (auto &x : c)
        cuda_pix_lut_ctx_destroy(&x);
}

// Seconds of one ffmpeg run; negative when it failed.
double ffmpeg_run(const std::string &filter, int frames) {
    // The time includes process start and the generation of the test frames, which
    // ffmpeg_filter_cost cancels out. The filter is placed in single quotes for the shell, so it
    // must not contain one itself.
    const std::string cmd = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=s=1920x1080:r=25 "
                            "-frames:v " + std::to_string(frames) + " -vf '" + filter +
                            "' -f null - 2>/dev/null";
    const auto t0 = std::chrono::steady_clock::now();
    const int r = system(cmd.c_str());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r == 0 ? s : -1;
}

// Per-frame cost of a filter: its run minus the null-filter run, over frames.
double ffmpeg_filter_cost(const std::string &format, const std::string &filter, int frames) {
    // Both runs convert to the same format, so that conversion drops out of the difference too.
    // For example, 3.0 s with the filter and 1.0 s without over 100 frames give 0.02 s per frame.
    const double with = ffmpeg_run("format=" + format + "," + filter, frames);
    const double without = ffmpeg_run("format=" + format + ",null", frames);
    // A single failed run makes the difference meaningless; print_ratio shows the -1 as not
    // measured.
    if (with < 0 || without < 0)
        return -1;
    return (with - without) / frames;
}

// A 33-point identity cube for lut3d (red fastest); its path.
std::string write_identity_cube() {
    const char *tmp = getenv("TMPDIR");
    const std::string path = std::string(tmp ? tmp : "/tmp") + "/vorlix_lut_bench_identity33.cube";
    FILE *f = fopen(path.c_str(), "w");
    if (!f)
        return path;
    fprintf(f, "LUT_3D_SIZE 33\n");
    // Writes 33 * 33 * 33 = 35,937 entries. Dividing by 32 puts the last point at exactly 1.0 and
    // point 16 at 0.5.
    for (int b = 0; b < 33; b++)
        for (int g = 0; g < 33; g++)
            for (int r = 0; r < 33; r++)
                fprintf(f, "%.6f %.6f %.6f\n", r / 32.0, g / 32.0, b / 32.0);
    fclose(f);
    return path;
}

// Both s and ff are seconds per frame. A t_memcpy of 0, as when a filter skipped BM_memcpy, prints
// a ratio of 0 instead of dividing by it.
void print_ratio(const char *what, double s, double ff, const char *ffname, double target) {
    printf("%s: %.3f ms per frame = %.2f x memcpy (target at most %gx)", what, s * 1e3,
           t_memcpy > 0 ? s / t_memcpy : 0, target);
    if (ff > 0)
        printf("; %s %.3f ms per frame (%s)\n", ffname, ff * 1e3, s <= ff ? "not slower" : "slower");
    else
        printf("; %s not measured (ffmpeg failed)\n", ffname);
}

} // namespace

BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_1d)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_2d)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_contrast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_balance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_hsb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_build_identity)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_chain)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    vorlix_matrix_cuda_threads_init(0);
    benchmark::Initialize(&argc, argv);
    // Fills the t_ variables, so it has to come before any of the printing below.
    benchmark::RunSpecifiedBenchmarks();
    const int frames = 100;
    const double ff_lutyuv = ffmpeg_filter_cost("yuva444p16le", "lutyuv=y=val:u=val:v=val", frames);
    const std::string cube = write_identity_cube();
    const double ff_lut3d =
        ffmpeg_filter_cost("rgba64le", "lut3d=file=" + cube + ":interp=nearest", frames);
    // The cube can go now, because system() returned only after ffmpeg had ended.
    remove(cube.c_str());
    printf("\nmemcpy over all cores of %.1f MB: %.3f ms\n", BYTES / 1e6, t_memcpy * 1e3);
    print_ratio("1D apply", t_1d, ff_lutyuv, "ffmpeg lutyuv", 4);
    print_ratio("2D apply", t_2d, ff_lut3d, "ffmpeg lut3d", 6);
    const struct {
        const char *name;
        double s;
    } shares[] = {{"lut_build_contrast", t_contrast}, {"lut_build_balance", t_balance},
                  {"lut_build_hsb", t_hsb},           {"lut_build_identity", t_identity},
                  {"chain of four functions", t_chain}};
    // As an example, 0.004 s prints as 4.00 ms and 10% of the period.
    for (auto &x : shares)
        printf("%s: %.2f ms = %.0f%% of the 40 ms frame period\n", x.name, x.s * 1e3,
               x.s / 0.040 * 100);
    return 0;
}
