// Audio meters of the multiviewer windows: per channel a peak-style meter
// with fixed ballistics, per stereo pair a libebur128 loudness state, fed
// on one worker thread per window through a triple buffer so that the frame
// loop never waits. 16 level slots per window (slot 0 unused):
//   1..8    level of channel k - 1 in dB relative to full scale
//   9, 10   momentary and short-term loudness of pair 0 (channels 0, 1)
//   11..16  the same for pairs 1..3
// Slot k is fed and recomputed when bit k - 1 of a submission's mask is set.
#pragma once

#include <pthread.h>

#include <cstdint>

#define METER_SLOTS 17
#define METER_MAX_CHANNELS 128
#define METER_BUF_BYTES 1536000

#include <ebur128.h>

struct meter {
    int32_t type; // 0, 5, 10 or 200
    double level; // ballistic level, full scale 1.0
    double peak;  // largest level since creation or the last reset
};

int meter_create(int type, meter **m);
int meter_destroy(meter **m);
int meter_update(meter *m, double x, double dt);
void meter_step(double *level, double x, double a, double dt);
int meter_level_db(const meter *m, double *out, double reference);
int meter_peak_db(const meter *m, double *out, double reference);
int meter_peak_db_reset(meter *m, double *out, double reference);
int meter_level(const meter *m, double *out);
int meter_peak(const meter *m, double *out);

struct audio_meter_buf {
    int32_t count; // sample frames
    int32_t mask;
    int16_t samples[METER_BUF_BYTES / 2];
};

struct audio_meter_ctx {
    meter *meters[METER_MAX_CHANNELS];
    ebur128_state *loudness[4];
    int32_t channels;
    int32_t rate;
    double slots[METER_SLOTS]; // read without a lock, one aligned 64-bit value each
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_t thread;
    int32_t stop;
    audio_meter_buf *ready;
    audio_meter_buf *free_bufs[3];
    audio_meter_buf *owned[3];
    int32_t started;
};

// 0, or -12 without memory (nothing kept). Every slot starts at minus
// infinity, the quietest reading.
int audio_meter_init(audio_meter_ctx *ctx, int channels, int rate);
int audio_meter_release(audio_meter_ctx *ctx);
// Hands count sample frames of `channels` interleaved samples to the
// worker; a submission the worker has not taken yet is dropped (newest wins).
int audio_meter_submit(audio_meter_ctx *ctx, const int16_t *samples, int count, int mask);
double audio_meter_get(const audio_meter_ctx *ctx, int slot);
void audio_meter_feed(audio_meter_ctx *ctx, const int16_t *samples, int count, int mask);
double audio_meter_slot_value(audio_meter_ctx *ctx, int slot);
