/*
 * Measures audio levels and loudness on a worker thread, so the thread that delivers samples only
 * copies them. A submitted block goes from the free list to the single ready place, from there to
 * the worker, and back to the free list. The worker feeds the level meters and the EBU R128
 * states, then stores the results in slots that readers load atomically without the mutex. The
 * mutex guards the buffer pointers and the stop flag, not the metering itself. The simple meter
 * functions also work alone, without a context or thread.
 */
#include "elements/multi/audio_meter.h"

#include <ebur128.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// The release time constant, a single-precision constant widened.
const double kRelease = double(1.15f);

// Attack factor for meter_step: the larger it is, the faster the level rises. Type 0 has none,
// because meter_update handles it before calling here.
double attack(int type) {
    switch (type) {
    case 5:
        return 923;
    case 10:
        return 466;
    case 200:
        return 49;
    default:
        return 0;
    }
}

double level_db(double v, double reference) {
    // The factor is 20 / ln 10, so this equals 20 log10(v / reference): 0.5 against 1.0 gives
    // about -6.02 dB, and a level of 0 gives minus infinity.
    return double(8.68588924407959f) * double(logf(float(v / reference)));
}

// The caller must hold the mutex.
void put_free(audio_meter_ctx *c, audio_meter_buf *b) {
    for (auto &f : c->free_bufs)
        if (!f) {
            f = b;
            return;
        }
}

void *audio_meter_proc(void *arg) {
    auto *c = static_cast<audio_meter_ctx *>(arg);
    for (;;) {
        pthread_mutex_lock(&c->mutex);
        while (!c->stop && !c->ready)
            pthread_cond_wait(&c->cond, &c->mutex);
        // Stop is tested before ready, so a block still waiting at shutdown is dropped unmeasured.
        if (c->stop) {
            pthread_mutex_unlock(&c->mutex);
            break;
        }
        audio_meter_buf *b = c->ready;
        c->ready = nullptr;
        pthread_mutex_unlock(&c->mutex);

        // Runs without the mutex, so a submitter is not held up by the metering. The buffer is in
        // neither list meanwhile and belongs to this thread.
        audio_meter_feed(c, b->samples, b->count, b->mask);
        for (int k = 1; k < METER_SLOTS; k++)
            if (b->mask & (1 << (k - 1)))
                __atomic_store_n(reinterpret_cast<uint64_t *>(&c->slots[k]),
                                 [](double v) {
                                     // The double is stored as its 64-bit pattern in one atomic
                                     // write, so a reader cannot get half of an old and half of a
                                     // new value.
                                     uint64_t u;
                                     memcpy(&u, &v, 8);
                                     return u;
                                 }(audio_meter_slot_value(c, k)),
                                 __ATOMIC_RELAXED);

        pthread_mutex_lock(&c->mutex);
        put_free(c, b);
        pthread_mutex_unlock(&c->mutex);
    }
    return nullptr;
}

} // namespace

// An unknown type leaves *m untouched, while a failed allocation sets it to null. A new meter
// starts with level and peak at 0.
int meter_create(int type, meter **m) {
    if (!m || (type != 0 && type != 5 && type != 10 && type != 200))
        return -1;
    *m = static_cast<meter *>(calloc(1, sizeof(meter)));
    if (!*m)
        return -1;
    (*m)->type = type;
    return 0;
}

int meter_destroy(meter **m) {
    if (!m || !*m)
        return -1;
    free(*m);
    *m = nullptr;
    return 0;
}

// One Euler step of length dt. While x is above the level it heads for a / (1 + a) of x, for a =
// 466 about 0.998 x, with a time constant of 1.15 / 467 s, roughly 2.5 ms. Otherwise it decays
// with 1.15 s. The factor a must not be 0, as it is a divisor.
void meter_step(double *level, double x, double a, double dt) {
    x = fabs(x);
    if (x > *level)
        *level += (a / kRelease) * (x - ((1 + a) / a) * *level) * dt;
    else
        *level += (-dt / kRelease) * *level;
}

int meter_update(meter *m, double x, double dt) {
    if (!m)
        return -1;
    if (m->type == 0)
        m->level = fabs(x);
    else
        meter_step(&m->level, x, attack(m->type), dt);
    // The peak follows the smoothed level, not the raw sample, so a very short spike counts only
    // as far as the level rose.
    if (fabs(m->level) > fabs(m->peak))
        m->peak = m->level;
    return 0;
}

int meter_level_db(const meter *m, double *out, double reference) {
    if (!m)
        return -1;
    *out = level_db(m->level, reference);
    return 0;
}
int meter_peak_db(const meter *m, double *out, double reference) {
    if (!m)
        return -1;
    *out = level_db(m->peak, reference);
    return 0;
}
int meter_peak_db_reset(meter *m, double *out, double reference) {
    // Reads first and clears after, so the caller gets the peak since the last reset.
    if (meter_peak_db(m, out, reference))
        return -1;
    m->peak = 0;
    return 0;
}
int meter_level(const meter *m, double *out) {
    if (!m)
        return -1;
    *out = m->level;
    return 0;
}
int meter_peak(const meter *m, double *out) {
    if (!m)
        return -1;
    *out = m->peak;
    return 0;
}

int audio_meter_init(audio_meter_ctx *c, int channels, int rate) {
    // Zeroing everything first lets audio_meter_release run after a partial setup: started is 0
    // and pointers not yet set are null.
    memset(c, 0, sizeof *c);
    if (channels < 0 || channels > 8)
        channels = channels < 0 ? 0 : 8; // four loudness states: at most 8 channels
    c->channels = channels;
    c->rate = rate;
    for (double &s : c->slots)
        s = -std::numeric_limits<double>::infinity();
    // Three buffers cover one in the worker, one ready and one being filled, so a single
    // submitting thread finds a free one.
    for (int i = 0; i < 3; i++) {
        c->owned[i] = static_cast<audio_meter_buf *>(calloc(1, sizeof(audio_meter_buf)));
        c->free_bufs[i] = c->owned[i];
        if (!c->owned[i]) {
            audio_meter_release(c);
            return -12;
        }
    }
    for (int j = 0; j < channels; j++)
        meter_create(10, &c->meters[j]);
    for (int p = 0; p < channels / 2; p++)
        c->loudness[p] = ebur128_init(2, unsigned(rate), EBUR128_MODE_S | EBUR128_MODE_HISTOGRAM);
    pthread_mutex_init(&c->mutex, nullptr);
    pthread_cond_init(&c->cond, nullptr);
    c->started = pthread_create(&c->thread, nullptr, audio_meter_proc, c) == 0;
    return 0;
}

int audio_meter_release(audio_meter_ctx *c) {
    if (c->started) {
        pthread_mutex_lock(&c->mutex);
        c->stop = 1;
        pthread_cond_signal(&c->cond);
        // Unlock before joining: the worker needs the mutex to wake and see stop. Buffers and
        // meters are freed only after it has ended.
        pthread_mutex_unlock(&c->mutex);
        pthread_join(c->thread, nullptr);
        c->started = 0;
        pthread_mutex_destroy(&c->mutex);
        pthread_cond_destroy(&c->cond);
    }
    for (auto &b : c->owned) {
        free(b);
        b = nullptr;
    }
    for (auto &f : c->free_bufs)
        f = nullptr;
    c->ready = nullptr;
    for (auto &m : c->meters)
        if (m)
            meter_destroy(&m);
    for (auto &l : c->loudness)
        if (l)
            ebur128_destroy(&l);
    return 0;
}

int audio_meter_submit(audio_meter_ctx *c, const int16_t *samples, int count, int mask) {
    // At least 1, to avoid dividing by zero in the limit below when there are no channels.
    const int per_frame = c->channels > 0 ? c->channels : 1;
    if (count < 0)
        count = 0;
    if (count > METER_BUF_BYTES / 2 / per_frame)
        count = METER_BUF_BYTES / 2 / per_frame;
    audio_meter_buf *b = nullptr;
    pthread_mutex_lock(&c->mutex);
    for (auto &f : c->free_bufs)
        if (f) {
            b = f;
            f = nullptr;
            break;
        }
    pthread_mutex_unlock(&c->mutex);
    if (!b)
        return -11;
    b->count = count;
    b->mask = mask;
    // Copied outside the mutex, which is fine because the buffer has left the free list and is not
    // ready yet.
    memcpy(b->samples, samples, size_t(count) * c->channels * 2);
    pthread_mutex_lock(&c->mutex);
    // The newest block wins: one the worker has not picked up goes back to the free list and is
    // not measured.
    if (c->ready)
        put_free(c, c->ready);
    c->ready = b;
    pthread_cond_signal(&c->cond);
    pthread_mutex_unlock(&c->mutex);
    return 0;
}

double audio_meter_get(const audio_meter_ctx *c, int slot) {
    if (slot < 1 || slot >= METER_SLOTS)
        return -std::numeric_limits<double>::infinity();
    const uint64_t u =
        __atomic_load_n(reinterpret_cast<const uint64_t *>(&c->slots[slot]), __ATOMIC_RELAXED);
    double v;
    memcpy(&v, &u, 8);
    return v;
}

// The meters and loudness states have no lock, so while the worker runs no other thread may call
// this.
void audio_meter_feed(audio_meter_ctx *c, const int16_t *samples, int count, int mask) {
    const int ch = c->channels;
    const double dt = 1.0 / c->rate;
    for (int i = 0; i < count; i++)
        for (int j = 0; j < ch; j++)
            if (mask & (1 << j))
                meter_update(c->meters[j], samples[i * ch + j] / 32767.0, dt);
    std::vector<int16_t> pair(size_t(count) * 2);
    for (int p = 0; p < ch / 2; p++) {
        // Bits 8 and 9 ask for the first pair, bits 10 and 11 for the second. Either bit feeds the
        // pair, since both loudness values come from one state.
        if (!(mask & (0x300 << (2 * p))) || !c->loudness[p])
            continue;
        for (int i = 0; i < count; i++) {
            pair[2 * i] = samples[i * ch + 2 * p];
            pair[2 * i + 1] = samples[i * ch + 2 * p + 1];
        }
        ebur128_add_frames_short(c->loudness[p], pair.data(), size_t(count));
    }
}

// Slots 1 to 8 are channel levels in dB; from 9 on, odd slots are momentary and even ones
// short-term loudness. Slot 12 gives pair (12 - 9) / 2 = 1, short-term. A missing meter or state
// yields 0.
double audio_meter_slot_value(audio_meter_ctx *c, int slot) {
    if (slot < 1 || slot > 16)
        return 0;
    if (slot <= 8) {
        double v = 0;
        meter_level_db(c->meters[slot - 1], &v, 1.0);
        return v;
    }
    const int pair = (slot - 9) / 2;
    ebur128_state *st = pair < 4 ? c->loudness[pair] : nullptr;
    if (!st)
        return 0;
    double v = 0;
    const int r = (slot % 2) ? ebur128_loudness_momentary(st, &v) : ebur128_loudness_shortterm(st, &v);
    return r == EBUR128_SUCCESS ? v : 0;
}
