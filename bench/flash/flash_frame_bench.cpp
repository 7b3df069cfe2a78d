// Per-field and per-frame GPU work of the template player at 1920 x 1080,
// each against a one-core memcpy of the same bytes in the same run:
// - the field path of SwapBuffers: glReadPixels into the pixel buffer, the
//   CUDA map and the BGRA to yuva conversion into a frame (8,294,400 bytes
//   read back);
// - the weave of two yuva fields into one frame (16,588,800 bytes);
// - the progressive flip, row by row (16,588,800 bytes).
// Targets: the field path within 4x of its memcpy and under the 20 ms field
// of 1080i25; weave and flip within 2x.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "flash/main/app.h"
#include "flash/main/app_parts.h"
#include "flash/main/if.h"
#include "flash/main/res.h"
#include "gpu/flash/cuda_interlace.h"
#include "pepper/ppb_graphics_3d.h"
#include "pepper/ppb_opengles2.h"

namespace {

using clk = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080, kRuns = 30;
constexpr int kStride = W * 8; // yuva

template <typename F> double mean_ms(F &&f) {
    f(); // warm-up
    const auto t0 = clk::now();
    for (int i = 0; i < kRuns; i++)
        f();
    return std::chrono::duration<double, std::milli>(clk::now() - t0).count() / kRuns;
}

double memcpy_ms(size_t bytes) {
    std::vector<char> src(bytes, 1), dst(bytes, 0);
    return mean_ms([&] {
        memcpy(dst.data(), src.data(), bytes);
        asm volatile("" : : "r"(dst.data()) : "memory");
    });
}

void *g_frame;

// The frame path's conversion, into a frame of our own.
int sink(struct app *, void *src, size_t, void *stream) {
    auto s = static_cast<cudaStream_t>(stream);
    cuda_pix_conv_bgra_to_yuva(W, H, src, W * 4, g_frame, kStride, s);
    cudaStreamSynchronize(s);
    return 0;
}

void report(const char *what, double ms, double ref_ms, double ratio_target, double limit_ms) {
    const double ratio = ms / ref_ms;
    const bool ok = ratio <= ratio_target && (limit_ms <= 0 || ms < limit_ms);
    printf("%-34s %8.3f ms  memcpy %7.3f ms  ratio %5.2f (target <= %.0fx%s)  %s\n", what, ms, ref_ms,
           ratio, ratio_target, limit_ms > 0 ? ", < 20 ms" : "", ok ? "ok" : "MISSED");
}

} // namespace

int main() {
    logger_set_stderr(0);
    logger_set_level(0);
    res_init();
    cudaMalloc(&g_frame, size_t(kStride) * H);

    const PP_Instance inst = app_instance_create();
    struct app *app = app_from_instance(inst);
    app->width = W;
    app->height = H;
    app->buffer_swap = sink;
    const auto *g3d = static_cast<const PPB_Graphics3D_1_0 *>(
        get_browser_interface_proc(PPB_GRAPHICS_3D_INTERFACE_1_0));
    const auto *gl = static_cast<const PPB_OpenGLES2_1_0 *>(
        get_browser_interface_proc(PPB_OPENGLES2_INTERFACE_1_0));
    const PP_Resource ctx = g3d->Create(inst, 0, nullptr);
    if (!ctx) {
        fprintf(stderr, "no Graphics3D context\n");
        return 1;
    }
    int n = 0;
    const double clear = mean_ms([&] {
        gl->ClearColor(ctx, float(n++ % 2), 0.5f, 0.25f, 1.0f);
        gl->Clear(ctx, GL_COLOR_BUFFER_BIT);
        gl->Finish(ctx);
    });
    const double field = mean_ms([&] {
        gl->ClearColor(ctx, float(n++ % 2), 0.5f, 0.25f, 1.0f);
        gl->Clear(ctx, GL_COLOR_BUFFER_BIT);
        g3d->SwapBuffers(ctx, PP_CompletionCallback{nullptr, nullptr, 0});
    });

    const size_t frame_bytes = size_t(kStride) * H;
    void *a = nullptr, *b = nullptr, *o = nullptr;
    cudaMalloc(&a, frame_bytes);
    cudaMalloc(&b, frame_bytes);
    cudaMalloc(&o, frame_bytes);
    cudaMemset(a, 0x11, frame_bytes);
    cudaMemset(b, 0x22, frame_bytes);
    cudaStream_t st = nullptr;
    cudaStreamCreate(&st);
    const double weave = mean_ms([&] {
        cuda_interlace_frames(static_cast<const uint32_t *>(a), static_cast<const uint32_t *>(b),
                              static_cast<uint32_t *>(o), kStride / 4, H, st);
        cudaStreamSynchronize(st);
    });
    const double flip = mean_ms([&] {
        for (int i = 0; i < H; i++)
            cudaMemcpyAsync(static_cast<uint8_t *>(o) + ptrdiff_t(i) * kStride,
                            static_cast<const uint8_t *>(a) + ptrdiff_t(H - 1 - i) * kStride,
                            size_t(kStride), cudaMemcpyDeviceToDevice, st);
        cudaStreamSynchronize(st);
    });

    app->buffer_swap = nullptr;
    const double readback = mean_ms([&] {
        g3d->SwapBuffers(ctx, PP_CompletionCallback{nullptr, nullptr, 0});
    });
    printf("template player frame path, %dx%d, mean of %d runs\n", W, H, kRuns);
    report("SwapBuffers field path", field, memcpy_ms(size_t(W) * H * 4), 4, 20);
    printf("  of which: clear and finish %.3f ms, read-back and map %.3f ms\n", clear, readback);
    report("weave (cu_interlace_frames)", weave, memcpy_ms(frame_bytes), 2, 0);
    report("progressive flip", flip, memcpy_ms(frame_bytes), 2, 0);

    res_release(ctx);
    graphics3d_persistent_release();
    res_release(inst);
    res_end();
    return 0;
}
