// Sending: a sender listens on a loopback port, announces itself in the
// registry and writes every frame to each connected receiver. Video goes
// out from a worker thread, so the async call returns at once; the next
// video call waits until the worker has finished with the previous buffer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ndi_lib.h"
#include "ndi_wire.h"

// Serves frames to the receivers connected over loopback TCP, using two threads per sender. The
// acceptor adds connections to conns; the worker takes a video frame from the single job slot and
// broadcasts it, while audio is converted and written on the caller's thread. conn_mutex is held
// for whole messages, so video and audio can't mix within a stream. Video calls and destruction
// first wait for has_job and busy to clear, because the pixels are the caller's and are not
// copied.
struct ndi_send {
    int listen_fd = -1;
    // Pipe that gets the acceptor out of its poll, which has no timeout.
    int wake[2] = {-1, -1};
    std::string entry_path;
    std::thread acceptor, worker;

    std::mutex conn_mutex; // the connections and every write to them
    std::vector<int> conns;

    std::mutex job_mutex;
    std::condition_variable job_cv;
    // has_job: a frame waits in the slot; busy: the worker is using its pixels. The buffer is in
    // use while either is set.
    bool has_job = false, busy = false, closing = false;
    NDIlib_video_frame_v2_t job{};
};

namespace {

// Tells the entry files of several senders in one process apart.
std::atomic<unsigned> g_seq{0};

// Writes one message to every receiver; a receiver that fails is dropped.
void broadcast(ndi_send *s, const ndi_wire::header &h, const void *a, size_t an,
               const void *b = nullptr, size_t bn = 0) {
    std::lock_guard<std::mutex> l(s->conn_mutex);
    for (size_t i = 0; i < s->conns.size();) {
        int fd = s->conns[i];
        if (ndi_wire::write_all(fd, &h, sizeof h) && (an == 0 || ndi_wire::write_all(fd, a, an)) &&
            (bn == 0 || ndi_wire::write_all(fd, b, bn))) {
            i++;
            continue;
        }
        // Part of the message may have gone out, after which the receiver couldn't find the next
        // header, so the connection is closed. i stays, as the next connection moves into its
        // place.
        close(fd);
        s->conns.erase(s->conns.begin() + long(i));
    }
}

void accept_loop(ndi_send *s) {
    for (;;) {
        pollfd p[2] = {{s->listen_fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents)
            return;
        if (!(p[0].revents & POLLIN))
            continue;
        int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // A receiver that stops reading is dropped instead of stalling the sender.
        ndi_wire::set_buffers(fd);
        // Writes happen under conn_mutex, so a blocked one holds up every other receiver; one
        // second is the limit for a single send.
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::lock_guard<std::mutex> l(s->conn_mutex);
        s->conns.push_back(fd);
    }
}

void video_loop(ndi_send *s) {
    std::unique_lock<std::mutex> l(s->job_mutex);
    for (;;) {
        s->job_cv.wait(l, [&] { return s->has_job || s->closing; });
        if (!s->has_job)
            return;
        NDIlib_video_frame_v2_t v = s->job;
        s->has_job = false;
        // Set before the lock is given up, so that no waiter sees both flags clear while the
        // pixels are being read.
        s->busy = true;
        l.unlock();
        ndi_wire::header h{};
        h.magic = ndi_wire::kMagic;
        h.type = ndi_wire::kVideo;
        h.xres = v.xres;
        h.yres = v.yres;
        h.fourcc = v.FourCC;
        h.rate_n = v.frame_rate_N;
        h.rate_d = v.frame_rate_D;
        h.aspect = v.picture_aspect_ratio;
        h.format = v.frame_format_type;
        h.timecode = v.timecode;
        h.stride = v.line_stride_in_bytes;
        // 1920x1080 UYVA with a stride of 3840 gives 4147200 bytes here and 2073600 more for
        // alpha, 6220800 in all.
        size_t bytes = size_t(v.line_stride_in_bytes) * size_t(v.yres);
        // UYVA carries an alpha plane of one byte per pixel after the picture.
        if (v.FourCC == NDIlib_FourCC_type_UYVA)
            bytes += size_t(v.xres) * size_t(v.yres);
        if (v.p_data && bytes <= ndi_wire::kMaxPayload) {
            h.payload = uint32_t(bytes);
            broadcast(s, h, v.p_data, bytes);
        }
        l.lock();
        s->busy = false;
        s->job_cv.notify_all();
    }
}

// Waits until the worker has let go of the last buffer.
void wait_idle(ndi_send *s, std::unique_lock<std::mutex> &l) {
    // The wait gives up l and takes it again; the caller goes on with the lock held, so nobody can
    // fill the slot in between.
    s->job_cv.wait(l, [&] { return !s->has_job && !s->busy; });
}

} // namespace

extern "C" NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t *settings) {
    auto *s = new (std::nothrow) ndi_send;
    if (!s)
        return nullptr;
    s->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one; getsockname reads it back into a.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s->listen_fd < 0 || bind(s->listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(s->listen_fd, 16) != 0 ||
        getsockname(s->listen_fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
        pipe2(s->wake, O_CLOEXEC) != 0) {
        if (s->listen_fd >= 0)
            close(s->listen_fd);
        delete s;
        return nullptr;
    }
    const std::string name = settings && settings->p_ndi_name ? settings->p_ndi_name : "";
    const std::string url = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::string dir = ndi_wire::registry_dir();
    const std::string base = dir + "/" + std::to_string(getpid()) + "-" +
                             std::to_string(g_seq.fetch_add(1));
    s->entry_path = base + ".src";
    // Written under another name and renamed when complete: scan reads only .src files and so
    // doesn't meet a half-written entry.
    FILE *f = fopen((base + ".part").c_str(), "we");
    if (f) {
        fprintf(f, "%d\n%s\n", int(getpid()), url.c_str());
        fwrite(name.data(), 1, name.size(), f);
        fclose(f);
        rename((base + ".part").c_str(), s->entry_path.c_str());
    }
    s->acceptor = std::thread(accept_loop, s);
    s->worker = std::thread(video_loop, s);
    return s;
}

extern "C" void NDIlib_send_destroy(NDIlib_send_instance_t s) {
    if (!s)
        return;
    // Unlisted first, so that new scans no longer offer this sender during the shutdown.
    unlink(s->entry_path.c_str());
    {
        std::unique_lock<std::mutex> l(s->job_mutex);
        wait_idle(s, l);
        s->closing = true;
        s->job_cv.notify_all();
    }
    s->worker.join();
    char b = 1;
    if (write(s->wake[1], &b, 1) < 0) {
    }
    s->acceptor.join();
    for (int fd : s->conns)
        close(fd);
    close(s->listen_fd);
    close(s->wake[0]);
    close(s->wake[1]);
    delete s;
}

extern "C" void NDIlib_send_send_video_async(NDIlib_send_instance_t s,
                                             const NDIlib_video_frame_v2_t *video) {
    if (!s)
        return;
    std::unique_lock<std::mutex> l(s->job_mutex);
    wait_idle(s, l);
    if (!video)
        return;
    s->job = *video;
    s->has_job = true;
    s->job_cv.notify_all();
}

extern "C" void NDIlib_util_send_send_audio_interleaved_16s(
    NDIlib_send_instance_t s, const NDIlib_audio_frame_interleaved_16s_t *audio) {
    if (!s || !audio || audio->no_channels <= 0 || audio->no_samples <= 0 ||
        audio->no_channels > 64 || audio->no_samples > 48000)
        return;
    const int ch = audio->no_channels, n = audio->no_samples;
    std::vector<float> planar(size_t(ch) * size_t(n), 0.0f);
    // One dB is a factor of 10^(1/20), about 1.122. The sample 16384 becomes 0.5 at level 0, 5.0
    // at level 20 and 0.05 at level -20.
    double scale = 1.0 / 32768.0;
    for (int l = 0; l < audio->reference_level; l++)
        scale *= 1.1220184543019633;
    for (int l = 0; l > audio->reference_level; l--)
        scale /= 1.1220184543019633;
    // Without data the block goes out as silence. With 2 channels of 3 samples, interleaved sample
    // 2 (i 1, c 0) lands at planar index 1.
    if (audio->p_data)
        for (int i = 0; i < n; i++)
            for (int c = 0; c < ch; c++)
                planar[size_t(c) * size_t(n) + size_t(i)] =
                    float(audio->p_data[size_t(i) * size_t(ch) + size_t(c)] * scale);
    ndi_wire::header h{};
    h.magic = ndi_wire::kMagic;
    h.type = ndi_wire::kAudio;
    h.timecode = audio->timecode;
    h.sample_rate = audio->sample_rate;
    h.channels = ch;
    h.samples = n;
    h.payload = uint32_t(planar.size() * sizeof(float));
    broadcast(s, h, planar.data(), planar.size() * sizeof(float));
}
