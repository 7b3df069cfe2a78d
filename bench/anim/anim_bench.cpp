// Frames per second of the clip decoder (loader, feeder, the stand-in's
// NV12 into device memory) plus the NV12 to yuva conversion, unpaced and
// in-process, on a 250-frame 1920x1080 H.264 clip made for the run; against
// `ffmpeg -threads N -i clip -f null -` with the decoder's own thread count.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <cuda_runtime.h>

#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "elements/anim/decoder.h"

// The exit status tells whether all 250 frames came through; the speed ratio is only printed and
// never fails the run.
int main() {
    using clk = std::chrono::steady_clock;
    logger_set_stderr(0);
    char tmpl[] = "/tmp/anim-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl, clip = dir + "/clip.mp4";
    // With -bf 2 the clip holds B-frames, so the decoder has to reorder pictures as well as decode
    // them.
    const std::string make = "ffmpeg -y -nostdin -loglevel error -f lavfi -i "
                             "testsrc2=size=1920x1080:rate=25 -frames:v 250 -c:v libx264 "
                             "-preset veryfast -bf 2 -pix_fmt yuv420p '" +
                             clip + "'";
    if (system(make.c_str()) != 0)
        return 1;

    decoder_loader *ld = nullptr;
    if (decoder_init(&ld) != 0)
        return 1;
    void *out = nullptr;
    // Eight bytes per pixel, so a row is 1920 * 8 = 15360 bytes and the whole picture 16,588,800.
    const int ls = 1920 * 8;
    cudaMalloc(&out, size_t(ls) * 1080);
    cudaStream_t stream;
    cudaStreamCreate(&stream);

    // The clock starts before the load, so opening the clip counts here just as it does in the
    // ffmpeg run.
    const auto t0 = clk::now();
    decoder_trigger_load(ld, clip.c_str());
    int frames = 0;
    while (decoder_set_playing(ld, 1) != 0)
        usleep(100);
    int threads = 0;
    {
        // The mutex guards ld->current while it is read. If there is no current clip or context,
        // threads stays 0, which ffmpeg takes as automatic.
        pthread_mutex_lock(&ld->mutex);
        if (ld->current && ld->current->dec_ctx)
            threads = ld->current->dec_ctx->thread_count;
        pthread_mutex_unlock(&ld->mutex);
    }
    auto idle_since = clk::now();
    // The ten seconds apply to one gap between frames, not to the run, because idle_since is reset
    // after each frame.
    while (frames < 250 && clk::now() - idle_since < std::chrono::seconds(10)) {
        hwdec_frame *f = nullptr;
        if (decoder_get_frame(ld, &f) != 0) {
            usleep(50);
            continue;
        }
        cuda_pix_conv_NV12_to_yuva(1920, 1080, f->planes[0], f->pitches[0], f->planes[1],
                                   f->pitches[1], out, ls, stream);
        // The conversion runs on the stream, so it must finish before the frame is freed;
        // otherwise its planes could be reused while still being read. It also keeps unfinished
        // work out of the timing.
        cudaStreamSynchronize(stream);
        hwdec_frame_free(&f);
        frames++;
        idle_since = clk::now();
    }
    const double ours = std::chrono::duration<double>(clk::now() - t0).count();
    decoder_destroy(&ld);

    const std::string ref = "ffmpeg -nostdin -loglevel error -threads " + std::to_string(threads) +
                            " -i '" + clip + "' -f null -";
    const auto t1 = clk::now();
    const int rr = system(ref.c_str());
    const double theirs = std::chrono::duration<double>(clk::now() - t1).count();

    // For example, 250 frames in 2 s are 125 fps; against a reference of 2.5 s, or 100 fps, the
    // ratio is 1.25.
    const double fps = frames / ours, ref_fps = 250 / theirs;
    printf("decoder + NV12->yuva, 1920x1080 H.264, %d frames, %d decoder threads: %.1f fps\n",
           frames, threads, fps);
    printf("ffmpeg -threads %d -f null (%s): %.1f fps\n", threads, rr == 0 ? "ok" : "failed",
           ref_fps);
    printf("ratio: %.2f (target at least 0.8)\n", fps / ref_fps);

    cudaFree(out);
    cudaStreamDestroy(stream);
    remove(clip.c_str());
    rmdir(dir.c_str());
    return frames == 250 ? 0 : 1;
}
