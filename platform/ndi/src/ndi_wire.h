// What the stand-in runtime shares between its parts: the registry
// directory, the loopback wire format and socket helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ndi_wire {

constexpr uint32_t kMagic = 0x4e444976; // "vIDN"
enum : uint32_t { kVideo = 1, kAudio = 2 };

#pragma pack(push, 1)
struct header {
    uint32_t magic;
    uint32_t type;
    int32_t xres, yres;
    uint32_t fourcc;
    int32_t rate_n, rate_d;
    float aspect;
    int32_t format;
    int64_t timecode;
    int32_t stride;
    int32_t sample_rate, channels, samples;
    uint32_t payload; // bytes after the header
};
#pragma pack(pop)

// Largest payload accepted from a sender (an 8K BGRA picture).
constexpr uint32_t kMaxPayload = 7680u * 4320u * 4u + 7680u * 4320u;

// The registry directory (created when missing).
std::string registry_dir();
// Whole writes and reads on a socket; false on error or end of stream.
bool write_all(int fd, const void *data, size_t size);
bool read_all(int fd, void *data, size_t size);
// Large socket buffers for picture streams.
void set_buffers(int fd);
// A TCP connection to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);
// 100 ns units of the real-time clock.
int64_t now_100ns();

} // namespace ndi_wire
