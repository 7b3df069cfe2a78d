/*
 * Buffers a pin's stereo samples and encodes them in fixed blocks, because a video frame's audio
 * rarely matches an MP3 block. The buffer, cadence remainder and encoder all live in mp3_pin.
 */
#include "io/web/mp3/mp3_audio.h"

#include <lame/lame.h>

#include <cstdlib>
#include <cstring>

#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"

int mp3_frame_samples(int32_t rate_num, int32_t rate_den, const matrix_frame *f, int64_t *carry) {
    if (int n = vorlix_matrix_frame_audio_samples(f); n > 0)
        return n;
    if (rate_num <= 0 || rate_den <= 0)
        return 0;
    // In units of 1/rate_num samples: the remainder a frame leaves is carried
    // into the next, so 30000/1001 gives 1,601 and 1,602 in turn (8,008 in
    // five frames) and no sample is lost.
    const int64_t exact = int64_t(MATRIX_AUDIO_RATE) * rate_den + (carry ? *carry : 0);
    // At 30000/1001 the first frame has 48,048,000 / 30,000 = 1,601 and leaves 18,000; the second
    // has 48,066,000, which gives 1,602 and leaves 6,000.
    int64_t n = exact / rate_num;
    if (carry)
        *carry = exact % rate_num;
    return n < MATRIX_AUDIO_SAMPLES ? int(n) : MATRIX_AUDIO_SAMPLES;
}

void mp3_pin_append(mp3_pin *p, const int16_t *audio, int n) {
    // Samples beyond the free room are dropped, never written past the buffer.
    if (n > MP3_BUFFER_SAMPLES - p->count)
        n = MP3_BUFFER_SAMPLES - p->count;
    for (int j = 0; j < n; j++) {
        p->samples[p->count + j][0] = audio[j * MATRIX_AUDIO_CHANNELS];
        p->samples[p->count + j][1] = audio[j * MATRIX_AUDIO_CHANNELS + 1];
    }
    p->count += n;
}

lame_global_struct *mp3_pin_encoder(mp3_pin *p) {
    if (p->lame)
        return p->lame;
    lame_t l = lame_init();
    if (!l) {
        logger_printf(LOGGER_ERROR, "%s: lame_init failed", "mp3_pin_encoder");
        return nullptr;
    }
    lame_set_brate(l, 128);
    lame_set_num_channels(l, 2);
    lame_set_in_samplerate(l, MATRIX_AUDIO_RATE);
    lame_set_mode(l, JOINT_STEREO);
    lame_init_params(l);
    p->lame = l;
    return l;
}

// The chunk number seq is left alone, so it keeps rising across listeners.
void mp3_pin_reset(mp3_pin *p) {
    p->count = 0;
    p->carry = 0;
    if (p->lame)
        lame_close(p->lame);
    p->lame = nullptr;
}

int mp3_pin_encode_block(mp3_pin *p, unsigned char *out, int out_size) {
    lame_t l = mp3_pin_encoder(p);
    int r = l ? lame_encode_buffer_interleaved(l, &p->samples[0][0], MP3_BLOCK, out, out_size) : -1;
    if (r < 0) {
        logger_printf(LOGGER_ERROR, "%s: lame_encode_buffer_interleaved failed with %d", "main", r);
        p->count = 0;
        return r;
    }
    // Needs at least MP3_BLOCK samples buffered. With 2,753 the rest is 1,601, longer than the
    // block it moves over, hence memmove.
    p->count -= MP3_BLOCK;
    memmove(p->samples[0], p->samples[MP3_BLOCK], sizeof(p->samples[0]) * p->count);
    return r;
}
