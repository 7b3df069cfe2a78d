// The simulated card's loopback feed: every frame that an output device puts
// on air is also written into a memory-mapped file that another process (the
// capture side of an input device, or a test) reads. One file per input
// device, a ring of slots written under a per-slot sequence number (odd while
// a slot is being written), and a CRC-32 shared by recorder, feed and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define VORLIX_DL_FEED_MAGIC 0x46444c56u // "VLDF"
#define VORLIX_DL_FEED_SLOTS 8
#define VORLIX_DL_FEED_AUDIO_MAX 2160 // sample frames of 8 channels per frame
#define VORLIX_DL_FEED_VANC_MAX (256 * 1024)
#define VORLIX_DL_FEED_TC_MAX 4

struct vorlix_dl_feed_header {
    uint32_t magic;
    uint32_t slots;
    uint64_t slot_size; // bytes per slot, header included
    uint64_t seq;       // frames written so far (the newest is seq - 1)
    uint64_t generation;  // bumped each time the output enables video
    uint64_t picture_max; // bytes of the picture area of each slot
};

struct vorlix_dl_feed_tc {
    uint32_t format; // four-character code
    uint8_t hours, minutes, seconds, frames;
};

struct vorlix_dl_feed_slot {
    uint64_t seq;          // odd while written; 2 x frame number + 2 when complete
    int64_t card_time_ns;  // CLOCK_MONOTONIC_RAW when the frame went on air
    int64_t display_time;  // as scheduled
    int64_t duration;
    int64_t scale;
    int32_t width, height, row_bytes;
    uint32_t pixel_format;
    uint32_t audio_samples; // sample frames in the audio area
    uint32_t tc_count;
    vorlix_dl_feed_tc tc[VORLIX_DL_FEED_TC_MAX];
    uint32_t vanc_count; // packets in the VANC area: did, sdid, line (u16), size (u16), bytes
    uint32_t vanc_bytes;
    uint64_t picture_bytes;
    // Followed by: picture (picture_bytes), audio (VORLIX_DL_FEED_AUDIO_MAX x 16
    // bytes), VANC area (VORLIX_DL_FEED_VANC_MAX).
};

inline size_t vorlix_dl_feed_slot_size(size_t picture_max) {
    return (sizeof(vorlix_dl_feed_slot) + picture_max + VORLIX_DL_FEED_AUDIO_MAX * 16 +
            VORLIX_DL_FEED_VANC_MAX + 4095) & ~size_t(4095);
}
inline uint8_t *vorlix_dl_feed_picture(vorlix_dl_feed_slot *s) {
    return reinterpret_cast<uint8_t *>(s + 1);
}
inline int16_t *vorlix_dl_feed_audio(vorlix_dl_feed_slot *s, size_t picture_max) {
    return reinterpret_cast<int16_t *>(vorlix_dl_feed_picture(s) + picture_max);
}
inline uint8_t *vorlix_dl_feed_vanc(vorlix_dl_feed_slot *s, size_t picture_max) {
    return vorlix_dl_feed_picture(s) + picture_max + VORLIX_DL_FEED_AUDIO_MAX * 16;
}
// Path of input device `to`'s feed in directory dir.
inline std::string vorlix_dl_feed_path(const std::string &dir, int to) {
    return dir + "/decklink-loop-" + std::to_string(to) + ".feed";
}

// CRC-32 (IEEE, reflected, as zlib's crc32).
inline uint32_t vorlix_dl_crc32(const void *data, size_t n, uint32_t crc = 0) {
    static uint32_t table[256];
    static bool ready = [] {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}
