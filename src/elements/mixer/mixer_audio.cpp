// The audio mix: two channels of each of strips 0..7 at their fader gains,
// audio-follows-video crossfades during auto transitions, the master fader,
// and 16-bit results on channels 0 and 1.
#include <cmath>
#include <cstring>

#include "elements/mixer/mixer.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// Truncation toward zero into 64 bits; beyond the range it saturates, NaN gives 0.
int64_t to_i64(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= 9223372036854775807.0)
        return INT64_MAX;
    if (v <= -9223372036854775808.0)
        return INT64_MIN;
    return int64_t(v);
}

int64_t add_sat(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int16_t to_i16(int64_t v) {
    return int16_t(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

} // namespace

double mixer_gain(int32_t level) {
    return pow(10.0, double(level) / 100.0 / 20.0);
}

int mixer_result_samples(const matrix_segment *seg, int64_t frame_number) {
    const int64_t num = seg->rate_num, den = seg->rate_den;
    if (num <= 0 || den <= 0)
        return MATRIX_AUDIO_SAMPLES;
    // Sample frames up to frame k, rounded to the nearest: at 30000/1001 the
    // counts run 1,602, 1,601, 1,602, 1,601, 1,602.
    const int64_t k = frame_number < 0 ? 0 : frame_number % num;
    auto upto = [&](int64_t frames) {
        return (2 * MATRIX_AUDIO_RATE * den * frames + num) / (2 * num);
    };
    const int64_t n = upto(k + 1) - upto(k);
    return n < MATRIX_AUDIO_SAMPLES ? int(n) : MATRIX_AUDIO_SAMPLES;
}

void mixer_audio_mix(instance *inst) {
    matrix_segment *seg = inst->base.segment;
    const mixer_state &s = inst->snap_state;
    const mixer_connections &c = inst->snap_conn;
    const int n_out = inst->amix_samples;
    memset(inst->amix_acc, 0, sizeof inst->amix_acc);
    memset(inst->amix_out, 0, sizeof inst->amix_out);
    memset(inst->amix_copy, 0, sizeof inst->amix_copy);

    const int pgm_src = mixer_bus_source(s.pgm.src), prv_src = mixer_bus_source(s.prv.src);
    const mixer_transition &a = s.auto_trans;
    for (int i = 0; i < MIXER_MIXED_STRIPS; i++) {
        const mixer_strip &st = c.strips[i];
        const mixer_fader &f = s.faders[i];
        if (st.inp == 0 || f.mute)
            continue;
        // A strip naming no slot or no channel of the block is silent.
        if (st.inp < 1 || st.inp > MIXER_SLOTS || st.l < 0 || st.l >= MATRIX_AUDIO_CHANNELS ||
            st.r < 0 || st.r >= MATRIX_AUDIO_CHANNELS)
            continue;
        double g = mixer_gain(f.level);
        const int k = st.inp - 1;
        if (f.follow) {
            if (a.running) {
                if (k != pgm_src && k != prv_src)
                    continue;
                if (a.duration > 0)
                    g *= k == pgm_src ? double(a.duration - a.counter - 1) / a.duration
                                      : double(a.counter) / a.duration;
            } else if (k != pgm_src) {
                continue;
            }
        }
        const int fr = mixer_fetch(inst, c.input_pin[k]);
        if (fr < 0)
            continue;
        const matrix_frame &frame = seg->frames[fr];
        // A frame that carries fewer samples than this frame's count adds
        // silence for the rest.
        int n = vorlix_matrix_frame_audio_samples(&frame);
        if (n <= 0 || n > n_out)
            n = n_out;
        const int16_t *in = frame.audio;
        int64_t *acc = inst->amix_acc;
        for (int j = 0; j < n; j++) {
            const int b = j * MATRIX_AUDIO_CHANNELS;
            acc[b] = add_sat(acc[b], to_i64(double(in[b + st.l]) * g));
            acc[b + 1] = add_sat(acc[b + 1], to_i64(double(in[b + st.r]) * g));
        }
        vorlix_matrix_frame_decref(seg, fr);
    }

    const mixer_fader &m = s.faders[MIXER_MASTER];
    const double gm = m.mute ? 0.0 : mixer_gain(m.level);
    for (int j = 0; j < n_out; j++)
        for (int ch = 0; ch < 2; ch++) {
            const int b = j * MATRIX_AUDIO_CHANNELS + ch;
            inst->amix_out[b] = to_i16(to_i64(double(inst->amix_acc[b]) * gm));
        }
    memcpy(inst->amix_copy, inst->amix_out, sizeof inst->amix_copy);
}
