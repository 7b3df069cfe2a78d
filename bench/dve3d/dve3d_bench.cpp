// The 3D DVE's per-frame work at 1080 lines on a yuva matrix, the cube flip
// mid-run, unpaced: render, read-back into PBO 0 and map, the result to
// yuva and both sources to BGRA, unmap and uploads, each stage timed.
// Against a bare glReadPixels into a PBO plus map of the same 1920x1080
// BGRA picture, measured in the same run.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "elements/dve3d/graphics_3d.h"
#include "elements/dve3d/sequences.h"

namespace {

using clk = std::chrono::steady_clock;
// Fractional milliseconds since t, on the same monotonic clock that t must come from.
double ms_since(clk::time_point t) {
    return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

// Travels through graphics_3d_swap_buffer as the user pointer of cb. The three pictures share one
// stride in bytes, and convert_ms is a running sum that only main resets.
struct frame_set {
    void *out, *a, *b;
    int stride;
    int W, H;
    cudaStream_t st;
    double convert_ms;
};

// Runs inside graphics_3d_swap_buffer. The picture at ptrs[0] is read as the result, while ptrs[1]
// and ptrs[2] are written from the two sources. The BGRA sides have W * 4 = 7680 bytes per row.
void cb(void *user, void *ptrs[3]) {
    auto *f = static_cast<frame_set *>(user);
    const auto t = clk::now();
    cuda_pix_conv_bgra_to_yuva(f->W, f->H, ptrs[0], f->W * 4, f->out, f->stride, f->st);
    cuda_pix_conv_yuva_to_bgra(f->W, f->H, f->a, f->stride, ptrs[1], f->W * 4, f->st);
    cuda_pix_conv_yuva_to_bgra(f->W, f->H, f->b, f->stride, ptrs[2], f->W * 4, f->st);
    // Waits for whatever the conversions left queued on the stream, so the time added below covers
    // their execution and not just their submission.
    cudaStreamSynchronize(f->st);
    f->convert_ms += ms_since(t);
}

} // namespace

int main() {
    logger_set_stderr(0);
    const int W = 1920, H = 1080, runs = 20;
    graphics_3d g{};
    g.width = W;
    g.height = H;
    // The same stream goes into fs.st below, so one synchronize on it covers the conversions of cb
    // as well.
    cudaStreamCreate(&g.stream);
    if (graphics_3d_init(&g) != 0)
        return 1;
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    glClearColor(0, 0, 0, 0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    // The stride is 1920 * 8 = 15360 bytes, twice that of the BGRA pictures.
    frame_set fs{nullptr, nullptr, nullptr, W * 8, W, H, g.stream, 0};
    cudaMalloc(&fs.out, size_t(fs.stride) * H);
    cudaMalloc(&fs.a, size_t(fs.stride) * H);
    cudaMalloc(&fs.b, size_t(fs.stride) * H);
    cudaMemset(fs.a, 0x40, size_t(fs.stride) * H);
    cudaMemset(fs.b, 0x90, size_t(fs.stride) * H);

    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so a thread that already holds the lock can take it again without blocking on
    // itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t lock;
    pthread_mutex_init(&lock, &attr);
    dve_playback pb{};
    pb.lock = &lock;
    pb.width = W;
    pb.height = H;
    pb.tex_a = g.tex[1];
    pb.tex_b = g.tex[2];
    dve_sequence_load(&pb, 43);

    double render = 0, swap = 0, total = 0;
    for (int i = 0; i < runs + 1; i++) {
        // Pass 0 is thrown away here, which leaves 20 of the 21 passes in the sums and makes the
        // division by runs correct. fs.convert_ms has to be cleared too, because cb adds to it on
        // every pass.
        if (i == 1)
            render = swap = total = fs.convert_ms = 0; // the first frame warms up
        // Position and direction are set again before each render, so every pass starts from the
        // same point of the sequence.
        pthread_mutex_lock(&lock);
        pb.position = 37; // mid-flip: both faces show
        pb.direction = 0;
        pthread_mutex_unlock(&lock);
        const auto t0 = clk::now();
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        dve_sequence_render(&pb);
        // GL only queues commands; without this the render time would miss work still pending on
        // the GPU.
        glFinish();
        const double r = ms_since(t0);
        const auto t1 = clk::now();
        graphics_3d_swap_buffer(&g, cb, &fs);
        glFinish();
        cudaStreamSynchronize(g.stream);
        swap += ms_since(t1);
        render += r;
        total += ms_since(t0);
    }
    render /= runs;
    swap /= runs;
    total /= runs;
    // The conversions run inside the swap, so their time is already part of swap and is subtracted
    // from it in the report.
    const double convert = fs.convert_ms / runs;

    // The reference: glReadPixels into a PBO and a map of it.
    double bare = 0;
    for (int i = 0; i < runs + 1; i++) {
        const auto t = clk::now();
        glBindBuffer(GL_PIXEL_PACK_BUFFER, g.pbo[0]);
        // With a pack buffer bound, the last argument is an offset into that buffer, so nullptr
        // means byte 0.
        glReadPixels(0, 0, W, H, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        // Mapping for reading waits until the pixels have arrived, so no glFinish is needed in
        // this loop.
        void *p = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, GLsizeiptr(W) * H * 4, GL_MAP_READ_BIT);
        // Reads one byte from the middle of the picture (4,147,200 of 8,294,400); volatile keeps
        // the access from being optimised away.
        volatile uint8_t sink = p ? static_cast<uint8_t *>(p)[W * H * 2] : 0;
        (void)sink;
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        if (i > 0)
            bare += ms_since(t);
    }
    bare /= runs;

    printf("3D DVE frame at 1920x1080 yuva, cube flip at frame 37 (%d runs):\n", runs);
    printf("  render:                         %8.3f ms\n", render);
    printf("  read-back, map, unmap, uploads: %8.3f ms\n", swap - convert);
    printf("  result to yuva, sources to BGRA: %7.3f ms\n", convert);
    printf("  total:                          %8.3f ms = %.3f of the 40 ms frame period\n", total,
           total / 40.0);
    printf("bare glReadPixels into a PBO and map: %.3f ms; total / bare = %.2f\n", bare,
           total / bare);
    printf("target: total below the frame period (ratio below 1)\n");
    dve_sequence_unload(&pb);
    graphics_3d_release(&g);
    cudaFree(fs.out);
    cudaFree(fs.a);
    cudaFree(fs.b);
    cudaStreamDestroy(g.stream);
    return 0;
}
