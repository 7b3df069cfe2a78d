// Per-pin audio of the MP3 output: each listened pin collects the first two
// channels of its frames and encodes blocks of 1,152 stereo samples with its
// own LAME encoder.
#pragma once

#include <cstdint>

#include "matrix/client/matrix_segment.h"

#define MP3_PINS 128            // index = pin + 64
#define MP3_BLOCK 1152          // stereo samples per MP3 frame
#define MP3_BUFFER_SAMPLES 3840 // holds a block's rest plus a whole frame's audio
#define MP3_OUT_SIZE 8640       // LAME's worst case for one block: 1.25 x 1152 + 7200

struct lame_global_struct;

struct mp3_pin {
    int16_t samples[MP3_BUFFER_SAMPLES][2];
    int32_t count; // stereo samples buffered
    int64_t seq;   // MP3 chunks queued for this pin so far
    int64_t carry; // of the samples-per-frame cadence (mp3_frame_samples)
    lame_global_struct *lame;
};

// The number of audio sample frames a frame carries: its
// MATRIX_META_AUDIO_SAMPLES slot when that holds a usable count, else
// 48,000 x rate_den / rate_num of the matrix, with the remainder carried in
// *carry (in 1/rate_num samples; null: no carry, truncated); at most
// MATRIX_AUDIO_SAMPLES.
int mp3_frame_samples(int32_t rate_num, int32_t rate_den, const matrix_frame *f,
                      int64_t *carry = nullptr);

// Appends channels 0 and 1 of the first n sample frames of an 8-channel block.
void mp3_pin_append(mp3_pin *p, const int16_t *audio, int n);

// The encoder of the pin, created on first use (128 kbit/s, stereo, 48 kHz,
// joint stereo); null when LAME cannot be set up.
lame_global_struct *mp3_pin_encoder(mp3_pin *p);
// Drops the buffered samples and the encoder state: the next listener starts
// a fresh stream.
void mp3_pin_reset(mp3_pin *p);

// Encodes the first buffered block into out and moves the rest to the front;
// the encoder's byte count, or its negative failure (logged; the buffered
// samples are dropped then).
int mp3_pin_encode_block(mp3_pin *p, unsigned char *out, int out_size);

// While more than one block is buffered: encodes the first block and calls
// sink(bytes, length, chunk number) when the encoder gave bytes; the pin's
// chunk number then advances. The encoder's failure, or 0.
template <typename Sink> int mp3_pin_encode(mp3_pin *p, Sink &&sink) {
    unsigned char out[MP3_OUT_SIZE];
    while (p->count > MP3_BLOCK) {
        int r = mp3_pin_encode_block(p, out, sizeof out);
        if (r < 0)
            return r;
        if (r > 0)
            sink(out, r, p->seq++);
    }
    return 0;
}
