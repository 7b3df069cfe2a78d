// Frames per second that one sender carries through the stand-in NDI
// runtime into one frame synchroniser (distinct frames captured), at
// 1920x1080 BGRA and UYVY, against memcpy of the same bytes on one core in
// the same run. Target: at least 0.1x memcpy's frames per second.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ndi_lib.h"

namespace {

using clk = std::chrono::steady_clock;

// Copies for at least one second and divides the copies made by the time measured after the last
// one, so the overrun of the final copy is counted too.
double memcpy_fps(size_t bytes) {
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    auto t0 = clk::now();
    int n = 0;
    while (clk::now() - t0 < std::chrono::seconds(1)) {
        memcpy(b.data(), a.data(), bytes);
        // Feeds a byte of the result back into the source, so each copy depends on the one before
        // and can't be optimised away.
        a[size_t(n) % bytes] ^= b[0];
        n++;
    }
    return n / std::chrono::duration<double>(clk::now() - t0).count();
}

// Runs the sender on its own thread while this thread captures as fast as it can; each frame's
// timecode is its sequence number, which is how new frames are told from repeats.
double ndi_fps(NDIlib_FourCC_video_type_e fourcc, int bpp, const std::string &name) {
    const int w = 1920, h = 1080;
    NDIlib_send_create_t sc{name.c_str(), nullptr, false, false};
    NDIlib_send_instance_t s = NDIlib_send_create(&sc);
    NDIlib_find_instance_t f = NDIlib_find_create_v2(nullptr);
    std::string url;
    while (url.empty()) {
        NDIlib_find_wait_for_sources(f, 100);
        uint32_t n = 0;
        const NDIlib_source_t *src = NDIlib_find_get_current_sources(f, &n);
        for (uint32_t i = 0; i < n; i++)
            if (name == src[i].p_ndi_name)
                url = src[i].p_url_address;
    }
    // The url was copied into a string because the finder owns the source list and its strings.
    NDIlib_find_destroy(f);
    NDIlib_recv_instance_t r = NDIlib_recv_create_v3(nullptr);
    NDIlib_framesync_instance_t fs = NDIlib_framesync_create(r);
    NDIlib_source_t src{name.c_str(), url.c_str()};
    NDIlib_recv_connect(r, &src);

    // An asynchronous send keeps using its buffer until the next send call, so two buffers
    // alternate.
    std::vector<uint8_t> bufs[2] = {std::vector<uint8_t>(size_t(w) * h * bpp, 1),
                                    std::vector<uint8_t>(size_t(w) * h * bpp, 2)};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        for (int64_t i = 0; !stop; i++) {
            NDIlib_video_frame_v2_t v{};
            v.xres = w;
            v.yres = h;
            v.FourCC = fourcc;
            v.frame_rate_N = 25;
            v.frame_rate_D = 1;
            v.line_stride_in_bytes = w * bpp;
            v.timecode = i;
            v.p_data = bufs[i & 1].data();
            NDIlib_send_send_video_async(s, &v);
        }
        // The null frame waits until the runtime has let go of the last buffer.
        NDIlib_send_send_video_async(s, nullptr);
    });
    int64_t last = -1, distinct = 0;
    auto t0 = clk::now();
    bool started = false;
    while (clk::now() - t0 < std::chrono::seconds(2)) {
        NDIlib_video_frame_v2_t v;
        NDIlib_framesync_capture_video(fs, &v, NDIlib_frame_format_type_progressive);
        // The synchroniser repeats its last picture when nothing newer has come, and gives no data
        // before the first one.
        if (v.p_data && v.timecode != last) {
            // The first frame only restarts the clock, leaving connection time out: timecodes 7,
            // 7, 9 count as one. If no frame arrives, the loop ends after two seconds with 0.
            if (!started) {
                started = true;
                t0 = clk::now();
            } else {
                distinct++;
            }
            last = v.timecode;
        }
        NDIlib_framesync_free_video(fs, &v);
    }
    double fps = distinct / std::chrono::duration<double>(clk::now() - t0).count();
    stop = true;
    // The thread uses the sender and the buffers, so it must end before either goes.
    sender.join();
    NDIlib_framesync_destroy(fs);
    NDIlib_recv_destroy(r);
    NDIlib_send_destroy(s);
    return fps;
}

} // namespace

int main() {
    // A writable array, since mkdtemp replaces the X's in place.
    char dir[] = "/tmp/vorlix-ndi-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    setenv("VORLIX_NDI_DIR", dir, 1);
    struct kase {
        const char *name;
        NDIlib_FourCC_video_type_e fourcc;
        int bpp;
    };
    for (const kase &k : {kase{"BGRA", NDIlib_FourCC_type_BGRA, 4},
                          kase{"UYVY", NDIlib_FourCC_type_UYVY, 2}}) {
        // BGRA moves 1920 x 1080 x 4 = 8294400 bytes a frame, UYVY half that.
        double m = memcpy_fps(size_t(1920) * 1080 * size_t(k.bpp));
        double n = ndi_fps(k.fourcc, k.bpp, std::string("bench-") + k.name);
        printf("1920x1080 %s: %.1f frames/s through the runtime, memcpy %.1f frames/s, ratio %.3f "
               "(target 0.1: %s)\n",
               k.name, n, m, n / m, n / m >= 0.1 ? "met" : "missed");
    }
    std::string cmd = std::string("rm -rf ") + dir;
    // A missed target is only printed; the exit status tells whether the directory was removed.
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
