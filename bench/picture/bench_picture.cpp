// Main-road conversions, the scaler and the 18-layer blend at 1920x1080 in
// GB/s (bytes read + bytes written), each against a memcpy moving the same
// bytes over all cores (a copy kernel on the same stand-in pool), a
// single-core memcpy, and libswscale doing the same work on the same pictures
// with as many slice threads as there are cores: point chroma sampling where
// ours picks or repeats chroma, full chroma where ours converts every pixel's
// colour, and of the formats and flags that do that work, the fastest (each
// candidate is measured; the table names the winner). Prints the ratios at the
// end (best of the repetitions, e.g. --benchmark_repetitions=3).
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <cuda_runtime.h>

#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/picture/cuda_pix_scale.h"
#include "gpu/pix/pix_launch.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

constexpr int W = 1920, H = 1080;
constexpr int YUVA_LS = W * 8, BGRA_LS = W * 4, V210_LS = 5120, UYVY_LS = W * 2;

void *dev_alloc(size_t n, uint8_t seed) {
    void *p = nullptr;
    if (cudaMalloc(&p, n) != cudaSuccess)
        abort();
    auto *b = static_cast<uint8_t *>(p);
    uint32_t s = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        s = s * 1103515245u + 12345u;
        b[i] = uint8_t(s >> 16);
    }
    return p;
}

// Pictures shared by all cases; v210 words keep bits 30-31 clear.
struct pictures {
    void *v210, *yuva, *yuva2, *bgra, *uyvy, *half, *opaque;
    std::vector<void *> layers;
    pictures() {
        v210 = dev_alloc(size_t(V210_LS) * H, 1);
        for (size_t i = 0; i < size_t(V210_LS) * H / 4; i++)
            static_cast<uint32_t *>(v210)[i] &= 0x3FFFFFFF;
        yuva = dev_alloc(size_t(YUVA_LS) * H, 2);
        yuva2 = dev_alloc(size_t(YUVA_LS) * H, 3);
        bgra = dev_alloc(size_t(BGRA_LS) * H, 4);
        uyvy = dev_alloc(size_t(UYVY_LS) * H, 5);
        half = dev_alloc(size_t(YUVA_LS / 2) * H / 2, 6);
        opaque = dev_alloc(size_t(YUVA_LS) * H, 7);
        for (int p = 0; p < W * H; p++)
            static_cast<uint16_t *>(opaque)[4 * p + 3] = 0xFFFF;
        for (int i = 0; i < 18; i++) {
            void *l = dev_alloc(size_t(YUVA_LS) * H, uint8_t(10 + i));
            // translucent layers: every layer contributes, none stops the loop
            for (int p = 0; p < W * H; p++)
                static_cast<uint16_t *>(l)[4 * p + 3] = uint16_t(0x2000 + 0x100 * i);
            layers.push_back(l);
        }
    }
};
pictures &pics() {
    static pictures p;
    return p;
}

// 32 threads per line, each copying 1/32 of it (every line size here is a
// multiple of 32), so that the grid is large enough to use the pool.
VORLIX_KERNEL void cu_bench_copy_line(VORLIX_THREAD t, void *dst, const void *src, int bytes) {
    const int y = pix_thread_y(t), part = bytes / 32, off = pix_thread_x(t) * part;
    memcpy(pix_line<uint8_t>(dst, bytes, y) + off, pix_line<uint8_t>(src, bytes, y) + off,
           size_t(part));
}

void parallel_copy(void *dst, const void *src, int line_bytes, int lines) {
    vorlix_cuda_launch<cu_bench_copy_line>(dim3(1, unsigned(lines)), dim3(32, 1), 0, dst, src,
                                           line_bytes);
}

// One way for libswscale to do a case's work: formats that carry the same
// samples as ours and flags that sample the same way.
// The floor of the 18-layer blend: only reading its 18 pictures, 32 threads
// a line as in the copy, each folding its part of every layer into one word.
struct bench_layers {
    const void *pic[18];
};
VORLIX_KERNEL void cu_bench_read_layers(VORLIX_THREAD t, VORLIX_BY_VALUE(bench_layers) l,
                                        uint64_t *sink, int bytes) {
    const int y = pix_thread_y(t), part = bytes / 32, x = pix_thread_x(t);
    uint64_t v = 0;
    for (int i = 0; i < 18; i++) {
        const uint64_t *p = pix_line<uint64_t>(l.pic[i], bytes, y) + x * (part / 8);
        for (int k = 0; k < part / 8; k++)
            v ^= p[k];
    }
    sink[y * 32 + x] = v;
}

void parallel_read_layers() {
    static std::vector<uint64_t> sink(32 * H);
    bench_layers l;
    for (int i = 0; i < 18; i++)
        l.pic[i] = pics().layers[size_t(i)];
    vorlix_cuda_launch<cu_bench_read_layers>(dim3(1, H), dim3(32, 1), 0, l, sink.data(), YUVA_LS);
}

struct sws_case {
    AVPixelFormat src, dst;
    int flags;
};

struct conv_case {
    const char *name;
    bool repack; // no colour arithmetic
    size_t src_bytes, dst_bytes;
    std::function<void()> run;
    std::vector<sws_case> sws; // the candidates; empty: no libswscale counterpart
    int dw = W, dh = H;        // destination size
    double target = 0;         // the ratio to the all-core memcpy it must stay within
};

// Our 16-bit Y, Cb, Cr, A pictures are packed AYUV64 or planar YUVA444P16 to
// libswscale; its 10-bit 4:2:2 planar stands for v210, which it cannot read.
constexpr AVPixelFormat YUVA_PACKED = AV_PIX_FMT_AYUV64LE, YUVA_PLANAR = AV_PIX_FMT_YUVA444P16LE;
// Chroma picked or repeated, never filtered.
constexpr int SWS_PICK = SWS_POINT;
// Every pixel's own chroma to or from RGB (no horizontal chroma sharing).
constexpr int SWS_FULL_CHROMA = SWS_POINT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;

std::vector<sws_case> both_yuva_forms(AVPixelFormat other, bool yuva_is_src, int flags) {
    if (yuva_is_src)
        return {{YUVA_PACKED, other, flags}, {YUVA_PLANAR, other, flags}};
    return {{other, YUVA_PACKED, flags}, {other, YUVA_PLANAR, flags}};
}

std::string sws_name(const sws_case &c) {
    std::string f = c.flags & SWS_POINT           ? "point"
                    : c.flags & SWS_FAST_BILINEAR ? "fast_bilinear"
                    : c.flags & SWS_BILINEAR      ? "bilinear"
                    : c.flags & SWS_AREA          ? "area"
                                                  : "other";
    if (c.flags & SWS_FULL_CHR_H_INT)
        f += "+full_chroma";
    return std::string(av_get_pix_fmt_name(c.src)) + ">" + av_get_pix_fmt_name(c.dst) + "/" + f;
}

std::vector<conv_case> cases() {
    pictures &p = pics();
    const size_t Y = size_t(YUVA_LS) * H, B = size_t(BGRA_LS) * H, V = size_t(V210_LS) * H,
                 U = size_t(UYVY_LS) * H, Q = Y / 4;
    return {
        {"v210_to_yuva",
         true,
         V,
         Y,
         [&p] { cuda_pix_conv_v210_to_yuva(W, H, p.v210, V210_LS, p.yuva2, YUVA_LS, 0); },
         both_yuva_forms(AV_PIX_FMT_YUV422P10LE, false, SWS_PICK)},
        {"yuva_to_v210",
         true,
         Y,
         V,
         [&p] { cuda_pix_conv_yuva_to_v210(W, H, p.yuva, YUVA_LS, p.v210, V210_LS, 0); },
         both_yuva_forms(AV_PIX_FMT_YUV422P10LE, true, SWS_PICK)},
        {"UYVY_to_yuva",
         true,
         U,
         Y,
         [&p] { cuda_pix_conv_CbY0CrY1_to_yuva(W, H, p.uyvy, UYVY_LS, p.yuva2, YUVA_LS, 0); },
         both_yuva_forms(AV_PIX_FMT_UYVY422, false, SWS_PICK)},
        {"yuva_to_bgra",
         false,
         Y,
         B,
         [&p] { cuda_pix_conv_yuva_to_bgra(W, H, p.yuva, YUVA_LS, p.bgra, BGRA_LS, 0); },
         both_yuva_forms(AV_PIX_FMT_BGRA, true, SWS_FULL_CHROMA)},
        {"bgra_to_yuva",
         false,
         B,
         Y,
         [&p] { cuda_pix_conv_bgra_to_yuva(W, H, p.bgra, BGRA_LS, p.yuva2, YUVA_LS, 0); },
         both_yuva_forms(AV_PIX_FMT_BGRA, false, SWS_FULL_CHROMA)},
        {"scale_yuva_1080_to_540",
         false,
         Y,
         Q,
         [&p] {
             static cuda_pix_scale_ctx *ctx = [] {
                 cuda_pix_scale_ctx *c = nullptr;
                 cuda_pix_scale_ctx_create(&c, 0, 0, 0, 0, 1);
                 return c;
             }();
             cuda_pix_scale_src_with_offset(ctx, p.yuva, 0, W, H, YUVA_LS, p.half, W / 2, H / 2,
                                            YUVA_LS / 2, 0);
         },
         // 2 x 2 means: the two-tap filters, in both forms of our pictures.
         {{YUVA_PACKED, YUVA_PACKED, SWS_FAST_BILINEAR},
          {YUVA_PACKED, YUVA_PACKED, SWS_BILINEAR},
          {YUVA_PACKED, YUVA_PACKED, SWS_AREA},
          {YUVA_PLANAR, YUVA_PLANAR, SWS_FAST_BILINEAR},
          {YUVA_PLANAR, YUVA_PLANAR, SWS_BILINEAR},
          {YUVA_PLANAR, YUVA_PLANAR, SWS_AREA}},
         W / 2,
         H / 2,
         3},
        {"blend_18_layers_yuva",
         false,
         18 * Y,
         Y,
         [&p] {
             const auto &l = p.layers;
             const uint32_t M = 65535;
             cuda_blend_18to1(W, H, l[0], M, M, l[1], M, M, l[2], M, M, l[3], M, M, l[4], M, M,
                              l[5], M, M, l[6], M, M, l[7], M, M, l[8], M, M, l[9], M, M, l[10], M,
                              M, l[11], M, M, l[12], M, M, l[13], M, M, l[14], M, M, l[15], M, M,
                              l[16], M, M, l[17], M, M, p.yuva2, YUVA_LS, 0, 1);
         },
         {},
         W,
         H,
         2},
        // A programme picture: three translucent overlays over an opaque
        // background, the other 14 layers absent.
        {"blend_3_over_opaque_yuva",
         false,
         4 * Y,
         Y,
         [&p] {
             const auto &l = p.layers;
             const uint32_t M = 65535;
             cuda_blend_18to1(W, H, l[0], M, M, l[1], M, M, l[2], M, M, nullptr, 0, 0, nullptr, 0,
                              0, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0,
                              nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr,
                              0, 0, nullptr, 0, 0, nullptr, 0, 0, nullptr, 0, 0, p.opaque, M, M,
                              p.yuva2, YUVA_LS, 0, 1);
         },
         {}},
        // An opaque top layer: the 17 below are never read.
        {"blend_opaque_top_yuva",
         false,
         Y,
         Y,
         [&p] {
             const auto &l = p.layers;
             const uint32_t M = 65535;
             cuda_blend_18to1(W, H, p.opaque, M, M, l[1], M, M, l[2], M, M, l[3], M, M, l[4], M, M,
                              l[5], M, M, l[6], M, M, l[7], M, M, l[8], M, M, l[9], M, M, l[10], M,
                              M, l[11], M, M, l[12], M, M, l[13], M, M, l[14], M, M, l[15], M, M,
                              l[16], M, M, l[17], M, M, p.yuva2, YUVA_LS, 0, 1);
         },
         {}},
    };
}

// The memcpy baseline moves as many bytes as the operation reads and writes:
// (src + dst) / 2 bytes copied, as 1080 lines of a multiple of 32 bytes.
int copy_line_bytes(const conv_case &c) {
    return int((c.src_bytes + c.dst_bytes) / 2 / H) & ~31;
}
// Source and destination of the baseline, large enough for every case.
std::pair<void *, void *> copy_buffers() {
    static const size_t n = size_t(YUVA_LS) * H * 10;
    static std::pair<void *, void *> b{dev_alloc(n, 40), dev_alloc(n, 41)};
    return b;
}

// libswscale frames filled with the bytes of our pictures (samples kept within
// their format's depth).
struct sws_run {
    SwsContext *ctx = nullptr;
    AVFrame *src = nullptr, *dst = nullptr;
    sws_run(const sws_case &c, int dw, int dh) {
        ctx = sws_alloc_context();
        av_opt_set_int(ctx, "srcw", W, 0);
        av_opt_set_int(ctx, "srch", H, 0);
        av_opt_set_int(ctx, "src_format", c.src, 0);
        av_opt_set_int(ctx, "dstw", dw, 0);
        av_opt_set_int(ctx, "dsth", dh, 0);
        av_opt_set_int(ctx, "dst_format", c.dst, 0);
        av_opt_set_int(ctx, "sws_flags", c.flags, 0);
        av_opt_set_int(ctx, "threads", int(std::thread::hardware_concurrency()), 0);
        if (sws_init_context(ctx, nullptr, nullptr) < 0)
            abort();
        src = av_frame_alloc();
        src->format = c.src;
        src->width = W;
        src->height = H;
        av_frame_get_buffer(src, 0);
        const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(c.src);
        const int depth = d->comp[0].depth;
        for (int i = 0; i < 4 && src->data[i]; i++) {
            const bool full = i == 0 || !(d->flags & AV_PIX_FMT_FLAG_PLANAR);
            const int lines = full ? H : H >> d->log2_chroma_h;
            const uint8_t *seed = static_cast<const uint8_t *>(pics().yuva);
            const size_t n = size_t(src->linesize[i]) < size_t(YUVA_LS) ? size_t(src->linesize[i])
                                                                         : size_t(YUVA_LS);
            for (int y = 0; y < lines; y++) {
                uint8_t *line = src->data[i] + size_t(y) * src->linesize[i];
                memcpy(line, seed + size_t(y) * YUVA_LS, n);
                if (depth > 8 && depth < 16)
                    for (size_t k = 0; k + 1 < n; k += 2)
                        line[k + 1] &= uint8_t((1 << (depth - 8)) - 1);
            }
        }
        dst = av_frame_alloc();
        dst->format = c.dst;
        dst->width = dw;
        dst->height = dh;
        av_frame_get_buffer(dst, 0);
    }
    ~sws_run() {
        av_frame_free(&src);
        av_frame_free(&dst);
        sws_freeContext(ctx);
    }
    void run() { sws_scale_frame(ctx, dst, src); }
};

// Best real time per iteration over the repetitions, by benchmark name.
std::map<std::string, double> seconds;

class capture_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
                const double t = r.real_accumulated_time / double(r.iterations);
                auto it = seconds.find(r.run_name.function_name);
                if (it == seconds.end() || t < it->second)
                    seconds[r.run_name.function_name] = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    vorlix_matrix_cuda_threads_init(0);
    benchmark::Initialize(&argc, argv);
    static std::vector<conv_case> all = cases();
    for (const conv_case &c : all) {
        const double bytes = double(c.src_bytes + c.dst_bytes);
        benchmark::RegisterBenchmark((std::string("vorlix/") + c.name).c_str(),
                                     [&c, bytes](benchmark::State &s) {
                                         for (auto _ : s)
                                             c.run();
                                         s.SetBytesProcessed(
                                             int64_t(bytes * double(s.iterations())));
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("memcpy_all_cores/") + c.name).c_str(),
            [&c](benchmark::State &s) {
                const int line = copy_line_bytes(c);
                for (auto _ : s)
                    parallel_copy(copy_buffers().second, copy_buffers().first, line, H);
                s.SetBytesProcessed(int64_t(2.0 * line * H * double(s.iterations())));
            })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("memcpy_one_core/") + c.name).c_str(),
                                     [&c](benchmark::State &s) {
                                         const size_t n = size_t(copy_line_bytes(c)) * H;
                                         for (auto _ : s)
                                             memcpy(copy_buffers().second, copy_buffers().first, n);
                                         s.SetBytesProcessed(
                                             int64_t(2.0 * double(n) * double(s.iterations())));
                                     })
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        for (const sws_case &sc : c.sws)
            benchmark::RegisterBenchmark(
                (std::string("swscale/") + c.name + "/" + sws_name(sc)).c_str(),
                [&c, &sc, bytes](benchmark::State &s) {
                    sws_run r(sc, c.dw, c.dh);
                    for (auto _ : s)
                        r.run();
                    s.SetBytesProcessed(int64_t(bytes * double(s.iterations())));
                })
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("read_18_layers_all_cores",
                                 [](benchmark::State &s) {
                                     for (auto _ : s)
                                         parallel_read_layers();
                                     s.SetBytesProcessed(int64_t(18.0 * YUVA_LS * H *
                                                                 double(s.iterations())));
                                 })
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    copy_buffers(); // allocated and filled here, not inside the first timed copy
    capture_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\n%-24s %9s %9s %11s %11s %9s %12s %7s %10s  %s\n", "1920x1080", "ms", "GB/s",
           "memcpy(all)", "memcpy(one)", "swscale", "t/memcpy_all", "target", "sws/t",
           "fastest libswscale form of the same work");
    for (const conv_case &c : all) {
        const std::string n = c.name;
        const double t = seconds["vorlix/" + n], ma = seconds["memcpy_all_cores/" + n],
                     m1 = seconds["memcpy_one_core/" + n];
        double sw = 0;
        std::string how;
        for (const sws_case &sc : c.sws) {
            const double v = seconds["swscale/" + n + "/" + sws_name(sc)];
            if (v > 0 && (sw == 0 || v < sw))
                sw = v, how = sws_name(sc);
        }
        if (t <= 0)
            continue;
        printf("%-24s %9.3f %9.2f %9.3fms %9.3fms ", n.c_str(), t * 1e3,
               double(c.src_bytes + c.dst_bytes) / t / 1e9, ma * 1e3, m1 * 1e3);
        if (sw > 0)
            printf("%7.3fms", sw * 1e3);
        else
            printf("%9s", "-");
        printf(" %12.2f ", t / ma);
        if (c.target > 0)
            printf("%6.0fx ", c.target);
        else
            printf("%7s ", "-");
        if (sw > 0)
            printf("%10.2f  %s%s\n", sw / t, how.c_str(), c.repack ? " (repack)" : "");
        else
            printf("%10s%s\n", "-", c.repack ? "  (repack)" : "");
    }
    const double rd = seconds["read_18_layers_all_cores"],
                 bl = seconds["vorlix/blend_18_layers_yuva"],
                 mc = seconds["memcpy_all_cores/blend_18_layers_yuva"];
    if (rd > 0 && bl > 0 && mc > 0)
        printf("\nreading the 18 layers alone: %.3f ms = %.2f x memcpy(all); "
               "the blend takes %.2f x that\n",
               rd * 1e3, rd / mc, bl / rd);
    benchmark::Shutdown();
    return 0;
}
