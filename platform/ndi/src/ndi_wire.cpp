/*
 * Holds the common ground of the loopback runtime: finding the registry directory, opening a
 * stream socket to a local port, and moving whole blocks of bytes over it. Connecting sizes the
 * buffers itself, so callers go straight on to the transfer loops. The two exported functions
 * stand apart: one reports whether the registry directory is usable, the other converts planar
 * float audio to interleaved 16-bit samples.
 */
#include "ndi_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <ctime>

#include "ndi_lib.h"

namespace ndi_wire {

std::string registry_dir() {
    const char *dir = getenv("VORLIX_NDI_DIR");
    std::string d;
    if (dir && *dir) {
        d = dir;
    } else {
        const char *tmp = getenv("TMPDIR");
        d = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorlix-ndi";
    }
    // The result is ignored because an existing directory also makes mkdir fail; NDIlib_initialize
    // finds out by stat whether the path is usable. Only the last path component is created.
    mkdir(d.c_str(), 0777);
    return d;
}

bool write_all(int fd, const void *data, size_t size) {
    auto *p = static_cast<const char *>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool read_all(int fd, void *data, size_t size) {
    auto *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed the stream. Part of the block may already be in data, so a
        // false result leaves its contents incomplete.
        if (n <= 0)
            return false;
        p += n;
        size -= size_t(n);
    }
    return true;
}

void set_buffers(int fd) {
    // Whole pictures in flight: fewer wake-ups per frame on loopback.
    int size = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

int connect_loopback(int port) {
    // Checked before the narrowing below, where 65616 would otherwise wrap to port 80.
    if (port <= 0 || port > 65535)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Done before connect because TCP settles its window scaling during the handshake.
    set_buffers(fd);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int64_t now_100ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Widened before multiplying; 2 s and 345 ns give 20000003.
    return int64_t(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

} // namespace ndi_wire

extern "C" bool NDIlib_initialize(void) {
    // Only the registry directory is needed.
    std::string d = ndi_wire::registry_dir();
    struct stat st {};
    return stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

extern "C" void NDIlib_util_audio_to_interleaved_16s_v2(const NDIlib_audio_frame_v2_t *src,
                                                        NDIlib_audio_frame_interleaved_16s_t *dst) {
    if (!src || !dst || !dst->p_data)
        return;
    dst->sample_rate = src->sample_rate;
    dst->no_channels = src->no_channels;
    dst->no_samples = src->no_samples;
    dst->timecode = src->timecode;
    // Full scale is 10^(level / 20) of float audio: +-1.0 at level 0.
    double scale = 32768.0;
    // One step per decibel: level 20 divides by about 10, so 1.0 becomes 3277, while at level 0 it
    // reaches 32768 and is clipped to 32767.
    for (int l = 0; l < dst->reference_level; l++)
        scale /= 1.1220184543019633; // 1 dB
    for (int l = 0; l > dst->reference_level; l--)
        scale *= 1.1220184543019633;
    for (int c = 0; c < src->no_channels; c++) {
        // Each channel is its own plane, found by a stride in bytes, not floats. A null source
        // yields silence.
        const float *in = src->p_data
                              ? reinterpret_cast<const float *>(
                                    reinterpret_cast<const char *>(src->p_data) +
                                    size_t(c) * size_t(src->channel_stride_in_bytes))
                              : nullptr;
        for (int i = 0; i < src->no_samples; i++) {
            double v = in ? double(in[i]) * scale : 0.0;
            long r = lround(v);
            if (r > 32767)
                r = 32767;
            if (r < -32768)
                r = -32768;
            // In stereo, sample 3 of channel 1 lands at index 7.
            dst->p_data[size_t(i) * size_t(src->no_channels) + size_t(c)] = int16_t(r);
        }
    }
}
