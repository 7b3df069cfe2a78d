// Reception: a receiver thread keeps a connection to the chosen sender and
// hands every frame to the receiver's frame synchroniser, which keeps the
// newest picture and a capped backlog of audio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ndi_lib.h"
#include "ndi_wire.h"

namespace {

// Receives frames on one thread per receiver and lets callers take them at their own pace.
// recv_loop connects to the current url, read_stream stores each picture as newest or appends
// audio to the queues, and the capture calls take from there under the synchroniser's mutex.
// Pictures are shared by reference count, so a frame handed out outlives its replacement. Locks
// are nested in the order g_link, receiver mutex, synchroniser mutex; another order could
// deadlock.
struct video_buf {
    ndi_wire::header h;
    int64_t received;
    std::vector<uint8_t> data;
};

// About 200 ms at 48 kHz.
constexpr size_t kAudioBacklog = 9600;
// Channels past the sixteenth are dropped on arrival and read back as silence.
constexpr int kMaxChannels = 16;

} // namespace

struct ndi_recv;

struct ndi_framesync {
    std::mutex m;
    ndi_recv *owner = nullptr; // null once either side is destroyed (g_link)
    std::shared_ptr<video_buf> newest;
    // Frames handed out and not yet freed, by their data pointer.
    std::multimap<const uint8_t *, std::shared_ptr<video_buf>> held;
    // One queue per channel; the first audio_channels queues hold equally many samples, because
    // delivery, trimming, capture and clearing treat them alike.
    std::deque<float> audio[kMaxChannels];
    int audio_channels = 0;
    int audio_rate = 48000;
    int64_t audio_timecode = 0;
    // Owns the sample buffers handed out, until they are freed or the synchroniser is destroyed.
    std::map<float *, std::unique_ptr<float[]>> audio_held;
};

struct ndi_recv {
    std::mutex m;
    std::string name, url;
    // Raised by every connect, so the thread can tell that the stream it is still reading belongs
    // to an earlier choice, even when the url is the same.
    unsigned generation = 0;
    ndi_framesync *fs = nullptr;
    std::atomic<bool> closing{false};
    std::thread thread;
};

namespace {

// Guards the links between receivers and their synchronisers, so either can
// be destroyed first.
std::mutex g_link;

// Senders of this runtime listen on loopback: "127.0.0.1:PORT".
int connect_url(const std::string &url) {
    size_t colon = url.rfind(':');
    if (colon == std::string::npos || url.compare(0, colon, "127.0.0.1") != 0)
        return -1;
    return ndi_wire::connect_loopback(atoi(url.c_str() + colon + 1));
}

// The caller holds the receiver's mutex and has checked that the payload is channels x samples
// floats; without that the pointer arithmetic could run past d. The data is planar: with 480
// samples, channel 1 starts at float 480.
void deliver_audio(ndi_framesync *fs, const ndi_wire::header &h, const std::vector<uint8_t> &d) {
    std::lock_guard<std::mutex> l(fs->m);
    const int ch = h.channels < kMaxChannels ? h.channels : kMaxChannels;
    // A new channel count empties all queues, or the channels would differ in length.
    if (ch != fs->audio_channels) {
        for (auto &q : fs->audio)
            q.clear();
        fs->audio_channels = ch;
    }
    fs->audio_rate = h.sample_rate;
    fs->audio_timecode = h.timecode;
    const float *p = reinterpret_cast<const float *>(d.data());
    for (int c = 0; c < ch; c++) {
        auto &q = fs->audio[c];
        q.insert(q.end(), p + size_t(c) * size_t(h.samples), p + size_t(c + 1) * size_t(h.samples));
        // The oldest samples go first: 9500 queued plus 480 new make 9980, so 380 are dropped.
        while (q.size() > kAudioBacklog)
            q.pop_front();
    }
}

// Reads messages from fd until the stream ends, the source changes or the
// receiver closes; false when the connection broke.
bool read_stream(ndi_recv *r, int fd, unsigned generation) {
    // Picture buffers are reused once nobody holds them any more, so a frame
    // costs no allocation and no fresh pages.
    std::vector<std::shared_ptr<video_buf>> spare;
    std::vector<uint8_t> audio;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms limit lets an idle connection notice closing or a switch; without it the
        // thread would sit here until data came.
        int n = poll(&p, 1, 100);
        {
            std::lock_guard<std::mutex> l(r->m);
            if (r->closing || r->generation != generation)
                return true;
        }
        if (n <= 0)
            continue;
        ndi_wire::header h{};
        // After a wrong magic the start of the next message can't be found, so the connection is
        // given up. The payload limit is tested before any buffer is sized from it.
        if (!ndi_wire::read_all(fd, &h, sizeof h) || h.magic != ndi_wire::kMagic ||
            h.payload > ndi_wire::kMaxPayload)
            return false;
        if (h.type == ndi_wire::kVideo) {
            std::shared_ptr<video_buf> v;
            for (auto &b : spare)
                if (b.use_count() == 1) {
                    v = b;
                    break;
                }
            if (!v) {
                v = std::make_shared<video_buf>();
                if (spare.size() < 8)
                    spare.push_back(v);
            }
            v->data.resize(h.payload);
            if (h.payload && !ndi_wire::read_all(fd, v->data.data(), h.payload))
                return false;
            v->h = h;
            v->received = ndi_wire::now_100ns();
            std::lock_guard<std::mutex> l(r->m);
            // A switch while the frame was read: it is the old source's.
            if (r->generation != generation)
                return true;
            // NDIlib_framesync_destroy clears r->fs under the receiver's mutex, so holding that
            // mutex keeps fs alive here.
            if (ndi_framesync *fs = r->fs) {
                std::lock_guard<std::mutex> fl(fs->m);
                fs->newest = std::move(v);
            }
            continue;
        }
        // The payload of any message that is not video is read in full, so that the next read
        // starts at a header; what is not well-formed audio is then ignored.
        audio.resize(h.payload);
        if (h.payload && !ndi_wire::read_all(fd, audio.data(), h.payload))
            return false;
        std::lock_guard<std::mutex> l(r->m);
        if (r->generation != generation)
            return true;
        if (r->fs && h.type == ndi_wire::kAudio && h.channels > 0 && h.samples > 0 &&
            uint64_t(h.channels) * uint64_t(h.samples) * 4 == h.payload)
            deliver_audio(r->fs, h, audio);
    }
}

void recv_loop(ndi_recv *r) {
    while (!r->closing) {
        std::string url;
        unsigned generation;
        {
            // Url and generation are copied together, so a connect that comes during the
            // connection attempt is noticed by read_stream.
            std::lock_guard<std::mutex> l(r->m);
            url = r->url;
            generation = r->generation;
        }
        int fd = url.empty() ? -1 : connect_url(url);
        if (fd >= 0) {
            read_stream(r, fd, generation);
            close(fd);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

} // namespace

extern "C" NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t *settings) {
    auto *r = new (std::nothrow) ndi_recv;
    if (!r)
        return nullptr;
    if (settings && settings->source_to_connect_to.p_url_address)
        r->url = settings->source_to_connect_to.p_url_address;
    r->thread = std::thread(recv_loop, r);
    return r;
}

extern "C" void NDIlib_recv_connect(NDIlib_recv_instance_t r, const NDIlib_source_t *source) {
    if (!r)
        return;
    std::lock_guard<std::mutex> l(r->m);
    r->name = source && source->p_ndi_name ? source->p_ndi_name : "";
    r->url = source && source->p_url_address ? source->p_url_address : "";
    r->generation++;
    // Frames of the previous source are not the new source's: the
    // synchroniser starts empty again (frames handed out stay valid).
    if (r->fs) {
        std::lock_guard<std::mutex> fl(r->fs->m);
        r->fs->newest.reset();
        for (auto &q : r->fs->audio)
            q.clear();
    }
}

extern "C" void NDIlib_recv_destroy(NDIlib_recv_instance_t r) {
    if (!r)
        return;
    // The thread uses r and r->fs, so it must end before the link is cut and r deleted.
    r->closing = true;
    r->thread.join();
    {
        std::lock_guard<std::mutex> g(g_link);
        if (r->fs)
            r->fs->owner = nullptr;
    }
    delete r;
}

extern "C" NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t r) {
    if (!r)
        return nullptr;
    auto *fs = new (std::nothrow) ndi_framesync;
    if (!fs)
        return nullptr;
    std::lock_guard<std::mutex> g(g_link);
    std::lock_guard<std::mutex> l(r->m);
    r->fs = fs;
    fs->owner = r;
    return fs;
}

extern "C" void NDIlib_framesync_destroy(NDIlib_framesync_instance_t fs) {
    if (!fs)
        return;
    {
        std::lock_guard<std::mutex> g(g_link);
        // owner is null when the receiver went first; g_link keeps it from being deleted between
        // this test and the lock.
        if (fs->owner) {
            std::lock_guard<std::mutex> l(fs->owner->m);
            fs->owner->fs = nullptr;
        }
    }
    delete fs;
}

extern "C" void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t fs,
                                               NDIlib_video_frame_v2_t *v,
                                               NDIlib_frame_format_type_e) {
    if (!v)
        return;
    *v = NDIlib_video_frame_v2_t{};
    if (!fs)
        return;
    std::lock_guard<std::mutex> l(fs->m);
    if (!fs->newest)
        return;
    const video_buf &b = *fs->newest;
    v->xres = b.h.xres;
    v->yres = b.h.yres;
    v->FourCC = NDIlib_FourCC_video_type_e(b.h.fourcc);
    v->frame_rate_N = b.h.rate_n;
    v->frame_rate_D = b.h.rate_d;
    v->picture_aspect_ratio = b.h.aspect;
    v->frame_format_type = NDIlib_frame_format_type_e(b.h.format);
    v->timecode = b.h.timecode;
    v->line_stride_in_bytes = b.h.stride;
    v->timestamp = b.received;
    v->p_data = const_cast<uint8_t *>(b.data.data());
    // An empty picture is not held, because NDIlib_framesync_free_video does nothing on a null
    // pointer.
    if (b.data.empty()) {
        v->p_data = nullptr;
        return;
    }
    // Each capture adds its own reference, even to the same picture: two captures need two frees,
    // and each free erases one entry.
    fs->held.emplace(v->p_data, fs->newest);
}

extern "C" void NDIlib_framesync_free_video(NDIlib_framesync_instance_t fs,
                                            NDIlib_video_frame_v2_t *v) {
    if (!fs || !v || !v->p_data)
        return;
    std::lock_guard<std::mutex> l(fs->m);
    auto it = fs->held.find(v->p_data);
    if (it != fs->held.end())
        fs->held.erase(it);
    v->p_data = nullptr;
}

extern "C" void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t fs,
                                               NDIlib_audio_frame_v2_t *a, int sample_rate,
                                               int no_channels, int no_samples) {
    if (!a)
        return;
    *a = NDIlib_audio_frame_v2_t{};
    if (!fs || no_channels <= 0 || no_samples <= 0 || no_channels > 64 || no_samples > 48000)
        return;
    auto buf = std::make_unique<float[]>(size_t(no_channels) * size_t(no_samples));
    std::lock_guard<std::mutex> l(fs->m);
    // Channel 0 speaks for all, as the queues are equally long. With 300 samples queued and 480
    // asked for, take is 300 and the last 180 are filled with silence.
    size_t avail = fs->audio_channels > 0 ? fs->audio[0].size() : 0;
    size_t take = avail < size_t(no_samples) ? avail : size_t(no_samples);
    for (int c = 0; c < no_channels; c++) {
        float *out = buf.get() + size_t(c) * size_t(no_samples);
        if (c < fs->audio_channels) {
            auto &q = fs->audio[c];
            std::copy(q.begin(), q.begin() + long(take), out);
        }
        std::fill(out + (c < fs->audio_channels ? take : 0), out + no_samples, 0.0f);
    }
    // Every queue advances, also those of channels not asked for, so that the channels stay
    // aligned.
    for (int c = 0; c < fs->audio_channels; c++)
        fs->audio[c].erase(fs->audio[c].begin(), fs->audio[c].begin() + long(take));
    a->sample_rate = sample_rate;
    a->no_channels = no_channels;
    a->no_samples = no_samples;
    a->timecode = fs->audio_timecode;
    a->channel_stride_in_bytes = no_samples * int(sizeof(float));
    a->timestamp = ndi_wire::now_100ns();
    a->p_data = buf.get();
    fs->audio_held[buf.get()] = std::move(buf);
}

extern "C" void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t fs,
                                            NDIlib_audio_frame_v2_t *a) {
    if (!fs || !a || !a->p_data)
        return;
    std::lock_guard<std::mutex> l(fs->m);
    fs->audio_held.erase(a->p_data);
    a->p_data = nullptr;
}
