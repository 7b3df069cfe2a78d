// Declarations of the NDI runtime calls (major version 3) that the suite's
// NDI programs make, with the fields of the records they use. They are our
// own, written for the stand-in runtime of this directory (libndi.so.3): it
// announces senders in a registry directory and carries frames over
// loopback TCP, for one machine.
//
// The stand-in's environment: VORLIX_NDI_DIR names the registry directory
// (default "$TMPDIR/vorlix-ndi", /tmp without TMPDIR).
#pragma once

#include <cstdint>

#define NDI_LIB_FOURCC(a, b, c, d)                                                                 \
    (uint32_t(uint8_t(a)) | (uint32_t(uint8_t(b)) << 8) | (uint32_t(uint8_t(c)) << 16) |           \
     (uint32_t(uint8_t(d)) << 24))

// FourCCs: the four bytes in memory order.
enum NDIlib_FourCC_video_type_e : uint32_t {
    NDIlib_FourCC_type_UYVY = NDI_LIB_FOURCC('U', 'Y', 'V', 'Y'),
    NDIlib_FourCC_type_UYVA = NDI_LIB_FOURCC('U', 'Y', 'V', 'A'),
    NDIlib_FourCC_type_BGRA = NDI_LIB_FOURCC('B', 'G', 'R', 'A'),
    NDIlib_FourCC_type_BGRX = NDI_LIB_FOURCC('B', 'G', 'R', 'X'),
};

enum NDIlib_frame_format_type_e {
    NDIlib_frame_format_type_interleaved = 0,
    NDIlib_frame_format_type_progressive = 1,
    NDIlib_frame_format_type_field_0 = 2,
    NDIlib_frame_format_type_field_1 = 3,
};

struct NDIlib_source_t {
    const char *p_ndi_name;
    const char *p_url_address;
};

struct NDIlib_video_frame_v2_t {
    int xres, yres;
    NDIlib_FourCC_video_type_e FourCC;
    int frame_rate_N, frame_rate_D;
    float picture_aspect_ratio;
    NDIlib_frame_format_type_e frame_format_type;
    int64_t timecode; // 100 ns units
    uint8_t *p_data;
    int line_stride_in_bytes;
    const char *p_metadata;
    int64_t timestamp; // 100 ns units, when the frame was received
};

// Float planar audio.
struct NDIlib_audio_frame_v2_t {
    int sample_rate, no_channels, no_samples;
    int64_t timecode;
    float *p_data;
    int channel_stride_in_bytes;
    const char *p_metadata;
    int64_t timestamp;
};

// Interleaved 16-bit audio; reference_level in dB of headroom (0: +-1.0 of
// float audio is full scale).
struct NDIlib_audio_frame_interleaved_16s_t {
    int sample_rate, no_channels, no_samples;
    int64_t timecode;
    int reference_level;
    int16_t *p_data;
};

struct NDIlib_find_create_t {
    bool show_local_sources;
    const char *p_groups;
    const char *p_extra_ips;
};

struct NDIlib_recv_create_v3_t {
    NDIlib_source_t source_to_connect_to;
    int color_format;
    int bandwidth;
    bool allow_video_fields;
    const char *p_ndi_recv_name;
};

struct NDIlib_send_create_t {
    const char *p_ndi_name;
    const char *p_groups;
    bool clock_video, clock_audio;
};

typedef struct ndi_find *NDIlib_find_instance_t;
typedef struct ndi_recv *NDIlib_recv_instance_t;
typedef struct ndi_framesync *NDIlib_framesync_instance_t;
typedef struct ndi_send *NDIlib_send_instance_t;

extern "C" {

bool NDIlib_initialize(void);

// Discovery. wait_for_sources returns true as soon as the list of live
// senders differs from the one last seen, false after the timeout; the list
// got from get_current_sources is in a stable order and stays valid until
// the next call on that finder.
NDIlib_find_instance_t NDIlib_find_create_v2(const NDIlib_find_create_t *settings);
bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t find, uint32_t timeout_ms);
const NDIlib_source_t *NDIlib_find_get_current_sources(NDIlib_find_instance_t find,
                                                       uint32_t *count);
void NDIlib_find_destroy(NDIlib_find_instance_t find);

// Reception. connect copies the strings; it may switch at any time (null:
// disconnect); the synchroniser then starts empty for the new source.
NDIlib_recv_instance_t NDIlib_recv_create_v3(const NDIlib_recv_create_v3_t *settings);
void NDIlib_recv_connect(NDIlib_recv_instance_t recv, const NDIlib_source_t *source);
void NDIlib_recv_destroy(NDIlib_recv_instance_t recv);

// The frame synchroniser: video returns at once with the newest frame (the
// same again when nothing is new; p_data null before the first), valid until
// freed; audio gives exactly the samples asked for, silence where there is
// none, the backlog capped at about 200 ms.
NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t recv);
void NDIlib_framesync_destroy(NDIlib_framesync_instance_t fs);
void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t fs,
                                    NDIlib_video_frame_v2_t *video,
                                    NDIlib_frame_format_type_e field_type);
void NDIlib_framesync_free_video(NDIlib_framesync_instance_t fs, NDIlib_video_frame_v2_t *video);
void NDIlib_framesync_capture_audio(NDIlib_framesync_instance_t fs,
                                    NDIlib_audio_frame_v2_t *audio, int sample_rate,
                                    int no_channels, int no_samples);
void NDIlib_framesync_free_audio(NDIlib_framesync_instance_t fs, NDIlib_audio_frame_v2_t *audio);

// Float planar to interleaved 16-bit into dst->p_data (the caller's buffer of
// no_channels x no_samples samples), clipped and rounded.
void NDIlib_util_audio_to_interleaved_16s_v2(const NDIlib_audio_frame_v2_t *src,
                                             NDIlib_audio_frame_interleaved_16s_t *dst);

// Sending. With clocking off nothing blocks for pacing. The async video call
// returns at once and reads the buffer until the next video call on that
// sender returns; the call with null returns once the last buffer is
// released.
NDIlib_send_instance_t NDIlib_send_create(const NDIlib_send_create_t *settings);
void NDIlib_send_destroy(NDIlib_send_instance_t send);
void NDIlib_send_send_video_async(NDIlib_send_instance_t send,
                                  const NDIlib_video_frame_v2_t *video);
void NDIlib_util_send_send_audio_interleaved_16s(NDIlib_send_instance_t send,
                                                 const NDIlib_audio_frame_interleaved_16s_t *audio);
}
