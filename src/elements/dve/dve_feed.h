// The position feed's messages: "A<mode>,x,y,w,h,alpha" each followed by
// ':'. Cutting and parsing are kept apart from the socket so they can be
// tested and fuzzed on their own.
#pragma once

#include <cstdint>

// One position for one frame: a feed sample, the sequencer's output, and the
// frame loop's slice.
struct flash_remote_field {
    float x, y, w, h; // destination rectangle in pixels
    float alpha;      // opacity 0..1
};
struct flash_remote_sample {
    int64_t time_ns; // when the feed parsed it (feed samples only)
    int64_t idx;     // running number (feed) or animation position (sequencer)
    int32_t mode;    // audio: 0 silent, 1 unchanged, 2 scaled by the opacity
    flash_remote_field field1; // first field, the even lines
    flash_remote_field field2; // second field, the odd lines
    char reserved[4];
};

// Parses one message (without its ':'): 0 and the mode and field 1 stored,
// or -22 (the sample keeps its values). A number that is not finite or whose
// truncation does not fit an int32 makes the message fail.
int flash_remote_parse(const char *msg, flash_remote_sample *out);

// Takes every complete message out of the front of buf (pending bytes;
// *pending is updated), copying each into msg (msg_size bytes, NUL-
// terminated, cut when longer) and calling on_msg with it.
void flash_remote_cut(char *buf, int32_t *pending, char *msg, int32_t msg_size,
                      void (*on_msg)(void *user, const char *msg), void *user);

// True when v is finite and its truncation fits an int32.
bool dve_number_ok(double v);
