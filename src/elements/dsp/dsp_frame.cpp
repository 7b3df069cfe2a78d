// The DSP's per-frame work, under the instance mutex from the fetch of the
// sources to the end of the GPU work.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/picture/cuda_blend.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "elements/dsp/dsp.h"
#include "gpu/dsp/cuda_alpha.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

const char *const kMain = "main";

// The names are part of the text that broadcast sends to WebSocket clients, so changing one
// changes what they receive.
const char *meta_name(int32_t type) {
    switch (type) {
    case MATRIX_META_TC: return "TC";
    case MATRIX_META_OBJECT_NAME: return "OBJECT_NAME";
    case MATRIX_META_FILE_NAME: return "FILE_NAME";
    case MATRIX_META_ARRIVED: return "ARRIVED";
    case MATRIX_META_VANC: return "VANC";
    case MATRIX_META_HW_REF_TIMESTAMP: return "HW_REF_TIMESTAMP";
    case MATRIX_META_OXTEL: return "OXTEL";
    default: return "UNDEFINED";
    }
}

// A record's text: up to its first NUL, at most its 4,096 bytes.
size_t meta_len(const matrix_meta &m) {
    return utils_strnlen(m.data, MATRIX_META_DATA_LEN);
}

// Returns the lowest matching slot or -1. Asked for MATRIX_META_FREE it finds an empty slot, which
// is how the embed functions get room for a record.
int first_of(const matrix_frame &f, int32_t type) {
    for (int i = 0; i < MATRIX_META_SLOTS; i++)
        if (f.meta[i].type == type)
            return i;
    return -1;
}

// Copies a record's text into a 4,096-byte buffer, terminated.
void meta_text(const matrix_frame &f, int32_t type, char *out) {
    int i = first_of(f, type);
    if (i < 0) {
        out[0] = '\0';
        return;
    }
    size_t n = meta_len(f.meta[i]);
    // One byte is kept for the terminator: a record that fills all its bytes loses the last one.
    if (n > DSP_TEXT - 1)
        n = DSP_TEXT - 1;
    memcpy(out, f.meta[i].data, n);
    out[n] = '\0';
}

// Frame index of a pin (v > 0 output v, v <= 0 input -v), or the blank frame
// with a reference of its own.
int fetch(dsp_instance *inst, int32_t pin) {
    matrix_segment *seg = inst->base.segment;
    // Pin 3 reads output 3, pin -2 reads input 2 and pin 0 reads input 0. Each path yields a
    // reference that dsp_frame gives back, which is why the blank frame needs an extra one.
    int f = pin < 1 ? vorlix_matrix_get_input(seg, -pin) : vorlix_matrix_get_output(seg, pin);
    if (f < 0) {
        f = inst->blank_idx;
        vorlix_matrix_frame_incref(seg, f);
    }
    return f;
}

// Sends one message per record in the form "source tick NAME text", with source 0 for aux and 1
// for main. VANC records are left out because they hold binary bytes, not text.
void broadcast(dsp_instance *inst, int source, const matrix_frame &f) {
    char raw[DSP_TEXT + 128];
    for (int i = 0; i < MATRIX_META_SLOTS; i++) {
        const matrix_meta &m = f.meta[i];
        if (m.type == MATRIX_META_FREE || m.type == MATRIX_META_VANC)
            continue;
        int n = snprintf(raw, sizeof(raw), "%d %ld %s ", source, long(inst->base.tick_count),
                         meta_name(m.type));
        size_t len = meta_len(m);
        // The prefix shares the buffer with the record, so the text gives way if both do not fit.
        // The buffer is handed on by length and needs no terminator.
        if (size_t(n) + len > sizeof(raw))
            len = sizeof(raw) - size_t(n);
        memcpy(raw + n, m.data, len);
        // WebSocket text must be valid UTF-8 while a record may hold any bytes, so the whole line
        // is cleaned in the instance's scratch buffer, which the mutex protects.
        size_t out = utils_utf8_sanitize(inst->ws_scratch, sizeof(inst->ws_scratch), raw,
                                         size_t(n) + len);
        ws_server_push(&inst->ws, 0, inst->ws_scratch, int(out));
    }
}

// Moves the collected commands into the first free record of the output frame. All pending
// commands travel in one record, each ended by a colon.
void embed_oxtel(dsp_instance *inst, matrix_frame &out) {
    if (!inst->oxtel_running || !inst->oxtel_pending[0])
        return;
    int i = first_of(out, MATRIX_META_FREE);
    if (i < 0)
        return; // waits for a later frame, more commands are added to it
    out.meta[i].type = MATRIX_META_OXTEL;
    memset(out.meta[i].data, 0, MATRIX_META_DATA_LEN);
    strlcpy(out.meta[i].data, inst->oxtel_pending, MATRIX_META_DATA_LEN);
    logger_printf(LOGGER_ERROR, "%s:%d [%d]=[%s]", kMain, __LINE__, i, inst->oxtel_pending);
    // Must come before the refill, which appends at the current end of the pending text. Otherwise
    // the commands just sent would go out again.
    inst->oxtel_pending[0] = '\0';
    dsp_oxtel_refill(inst);
}

void record_timecodes(dsp_instance *inst, const matrix_frame &main, const matrix_frame &aux) {
    for (int s = 0; s < 2; s++) {
        // Shifts the history by one place and drops the oldest entry. The areas overlap, hence
        // memmove.
        memmove(inst->tc_history[s][1], inst->tc_history[s][0],
                size_t(DSP_TC_HISTORY - 1) * DSP_TEXT);
        // Runs for every processed frame, so a frame without a timecode records an empty text and
        // the entries stay one frame apart.
        meta_text(s == 0 ? main : aux, MATRIX_META_TC, inst->tc_history[s][0]);
    }
}

void embed_ltc(dsp_instance *inst, matrix_frame &out) {
    // The copied timecode is removed first, even if no LTC timecode can be made below. This also
    // frees a slot, so a frame whose records are all in use can still take the new one.
    int tc = first_of(out, MATRIX_META_TC);
    if (tc >= 0)
        out.meta[tc].type = MATRIX_META_FREE;
    const dsp_connections &c = inst->connections;
    char text[128];
    // Has to run once per frame, since each successful call advances the timecode by one. It does
    // so even when no slot is found below, which keeps later frames right.
    if (!dsp_ltc_frame(&inst->ltc, c.ltc_source, inst->base.tick_time, c.ltc_offset, text))
        return;
    int i = first_of(out, MATRIX_META_FREE);
    if (i < 0)
        return; // this frame's timecode is lost
    out.meta[i].type = MATRIX_META_TC;
    memset(out.meta[i].data, 0, MATRIX_META_DATA_LEN);
    strlcpy(out.meta[i].data, text, MATRIX_META_DATA_LEN);
}

// Rewrites the output audio, interleaved sample by sample, from a map with one source per output
// channel. A map value of 2 takes main channel 2, 10 takes aux channel 2 (10 - 8) and 16 gives
// silence.
void embed_audio(const int32_t *map, const matrix_frame &main, const matrix_frame &aux,
                 matrix_frame &out) {
    for (int k = 0; k < DSP_AUDIO_FRAMES; k++) {
        const int16_t *m = main.audio + k * MATRIX_AUDIO_CHANNELS;
        const int16_t *a = aux.audio + k * MATRIX_AUDIO_CHANNELS;
        int16_t *o = out.audio + k * MATRIX_AUDIO_CHANNELS;
        for (int ch = 0; ch < MATRIX_AUDIO_CHANNELS; ch++) {
            int32_t s = map[ch];
            // Values outside 0 to 16 fall back to main channel 0, so a map set by a client cannot
            // index past the samples.
            if (s < 0 || s > 16)
                s = 0;
            o[ch] = s < 8 ? m[s] : s < 16 ? a[s - 8] : int16_t(0);
        }
    }
}

// Returns 0 for a missing record as well as for text that is no number, so fill_key treats 0 as
// "no timestamp".
int64_t hw_ref(const matrix_frame &f) {
    char text[DSP_TEXT];
    meta_text(f, MATRIX_META_HW_REF_TIMESTAMP, text);
    return text[0] ? atoll(text) : 0;
}

// Logs changes in the hardware timestamps, then queues the key work. hw_ref_state is 1 with only
// main present, 2 with only aux, 3 with both and 0 with none; comparing it with the last frame
// keeps a steady state from filling the log.
void fill_key(dsp_instance *inst, const matrix_frame &main, const matrix_frame &aux) {
    int64_t m = hw_ref(main), a = hw_ref(aux);
    if (m && a) {
        int64_t diff = m - a;
        if (inst->hw_ref_state != 3) {
            inst->hw_ref_state = 3;
            logger_printf(LOGGER_ERROR, "%s: HW_REF (%ld, %ld), diff=%ldns", kMain, long(m),
                          long(a), long(diff));
            // Back to the middle class when both timestamps appear, so a difference already beyond
            // 40 ms is reported by the class check right below.
            inst->hw_ref_class = 0;
        }
        int cls = dsp_hw_ref_class(diff);
        if (cls != inst->hw_ref_class) {
            inst->hw_ref_class = cls;
            logger_printf(LOGGER_ERROR, "%s: HW_REF_DIFF %ldns", kMain, long(diff));
        }
    } else if (m) {
        if (inst->hw_ref_state != 1) {
            inst->hw_ref_state = 1;
            logger_printf(LOGGER_ERROR, "%s: HW_REF (%ld, none)", kMain, long(m));
        }
    } else if (a) {
        if (inst->hw_ref_state != 2) {
            inst->hw_ref_state = 2;
            logger_printf(LOGGER_ERROR, "%s: HW_REF (none, %ld)", kMain, long(a));
        }
    } else if (inst->hw_ref_state != 0) {
        inst->hw_ref_state = 0;
        logger_printf(LOGGER_ERROR, "%s: HW_REF (none, none)", kMain);
    }
    matrix_segment *seg = inst->base.segment;
    const int stride = seg->frames[inst->out_idx].stride;
    // Queued on the stream that already carries the picture copy from dsp_frame. A stream runs its
    // work in order, so this sees the finished copy in the output frame.
    cuda_alpha_from_Y_yuva(seg->width, seg->height, inst->base.frames[inst->out_idx],
                           inst->base.frames[inst->aux_idx], stride,
                           seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA, inst->stream);
}

} // namespace

// Sorts a difference in nanoseconds into below, within or above 40 ms either way. The limits count
// as within: 40000000 gives 0 and 40000001 gives 1.
int dsp_hw_ref_class(int64_t diff) {
    return diff < -40000000 ? -1 : diff > 40000000 ? 1 : 0;
}

// Makes one output frame: fetches main and aux, copies main into a pool frame, applies the enabled
// changes to that copy and publishes it. The source frames are only read. A return of 0 also
// covers a skipped frame.
int dsp_frame(void *p) {
    auto *inst = static_cast<dsp_instance *>(p);
    matrix_segment *seg = inst->base.segment;
    pthread_mutex_lock(&inst->base.lock);
    const dsp_connections &c = inst->connections;
    inst->inp_idx = fetch(inst, c.inp);
    inst->aux_idx = fetch(inst, c.aux);
    inst->out_idx = vorlix_matrix_frame_pool(seg);
    if (inst->out_idx < 0) {
        // Logged on the first failure only. pool_failing stays set until a frame is available
        // again, so a long shortage gives one line at its start and one at its end.
        if (!inst->pool_failing)
            logger_printf(LOGGER_ERROR, "%s: no free pool frame, skipping frames", kMain);
        inst->pool_failing = 1;
        pthread_mutex_unlock(&inst->base.lock);
        // The sources were already referenced, so a skipped frame must release them or they would
        // never return to the pool.
        vorlix_matrix_frame_decref(seg, inst->inp_idx);
        vorlix_matrix_frame_decref(seg, inst->aux_idx);
        return 0;
    }
    if (inst->pool_failing)
        logger_printf(LOGGER_ERROR, "%s: pool frames free again", kMain);
    inst->pool_failing = 0;

    matrix_frame &main = seg->frames[inst->inp_idx];
    matrix_frame &aux = seg->frames[inst->aux_idx];
    matrix_frame &out = seg->frames[inst->out_idx];
    // Only queued here. Source and output frames must keep their references until the synchronize
    // below.
    cudaMemcpyAsync(inst->base.frames[inst->out_idx], inst->base.frames[inst->inp_idx],
                    size_t(out.stride) * size_t(seg->height), cudaMemcpyDeviceToDevice,
                    inst->stream);
    memcpy(out.audio, main.audio, sizeof(out.audio));
    // From here on the embed functions change the copied records of the output frame, never those
    // of the sources.
    memcpy(out.meta, main.meta, sizeof(out.meta));
    for (const matrix_meta &m : out.meta)
        if (m.type == MATRIX_META_VANC) {
            // Unsigned bytes, because a plain char of 80h would be widened with its sign and
            // printed as FFFFFF80h.
            const auto *d = reinterpret_cast<const unsigned char *>(m.data);
            logger_printf(LOGGER_ERROR,
                          "%s: VANC DID=%.02Xh, SDID=%.02Xh, LINE_LOW=%.02Xh, LINE_HIGH=%.02Xh, "
                          "SIZE_LOW=%.02Xh, SIZE_HIGH=%.02Xh",
                          kMain, d[0], d[1], d[2], d[3], d[4], d[5]);
        }
    if (inst->ws.context) {
        broadcast(inst, 0, aux);
        broadcast(inst, 1, main);
    }
    // Runs before embed_ltc, so Oxtel commands cannot take the slot that embed_ltc frees by
    // removing the old timecode.
    embed_oxtel(inst, out);
    // Reads the sources, not the output, so the history shows the incoming timecodes and not the
    // embedded one.
    record_timecodes(inst, main, aux);
    if (c.ltc_embed_enabled)
        embed_ltc(inst, out);
    if (c.audio_embed_enabled)
        embed_audio(c.audio_embed, main, aux, out);
    if (c.fill_key_sync_enabled)
        fill_key(inst, main, aux);
    // Copied while locked, since a setter may change the pin as soon as the mutex is released.
    const int32_t out_pin = c.out;
    pthread_mutex_unlock(&inst->base.lock);
    // The picture must be complete before it is published, and the sources may be reused once
    // released. Waiting after the unlock leaves setters free to run meanwhile.
    cudaStreamSynchronize(inst->stream);
    // The sign is dropped, so 5 and -5 both publish to input 5. With 0 the frame is made and then
    // just released.
    if (out_pin != 0)
        vorlix_matrix_set_input(seg, out_pin < 0 ? -out_pin : out_pin, inst->out_idx);
    vorlix_matrix_frame_decref(seg, inst->out_idx);
    vorlix_matrix_frame_decref(seg, inst->inp_idx);
    vorlix_matrix_frame_decref(seg, inst->aux_idx);
    return 0;
}

namespace dsp {

// Adds one received command to the pending text or, when that is full, to the waiting ring.
// dsp_frame empties both, so they are touched only under the instance mutex.
int oxtel_recv_cb(oxtel_endpoint *, int, void *user, char *text, int len) {
    auto *inst = static_cast<dsp_instance *>(user);
    logger_printf(LOGGER_ERROR, "%s: |%s|", "oxtel_recv_cb", text);
    if (len < 0)
        return 0;
    // The command needs room for its colon and the terminator. One that can never fit would sit at
    // the head of the waiting ring and block all commands behind it.
    if (len + 1 > DSP_TEXT - 1) {
        logger_printf(LOGGER_ERROR, "%s: command of %d bytes never fits a record, dropped",
                      "oxtel_recv_cb", len);
        return 0;
    }
    pthread_mutex_lock(&inst->base.lock);
    size_t have = strlen(inst->oxtel_pending);
    // Appends directly only while nothing waits. A short command that still fits would otherwise
    // overtake longer ones received earlier.
    if (inst->oxtel_wait_count == 0 && have + size_t(len) + 1 <= DSP_TEXT - 1) {
        memcpy(inst->oxtel_pending + have, text, size_t(len));
        inst->oxtel_pending[have + size_t(len)] = ':';
        inst->oxtel_pending[have + size_t(len) + 1] = '\0';
    } else if (inst->oxtel_wait_count < DSP_OXTEL_WAIT) {
        // First free place behind the waiting commands, wrapping at the end of the ring.
        int k = (inst->oxtel_wait_head + inst->oxtel_wait_count) % DSP_OXTEL_WAIT;
        memcpy(inst->oxtel_wait[k].text, text, size_t(len));
        inst->oxtel_wait[k].len = len;
        inst->oxtel_wait_count++;
    } else {
        logger_printf(LOGGER_ERROR, "%s: %d commands wait already, dropped |%s|", "oxtel_recv_cb",
                      DSP_OXTEL_WAIT, text);
    }
    pthread_mutex_unlock(&inst->base.lock);
    return 0;
}

} // namespace dsp

// Moves waiting commands into the pending text, oldest first. The caller holds the instance mutex.
void dsp_oxtel_refill(dsp_instance *inst) {
    size_t have = strlen(inst->oxtel_pending);
    while (inst->oxtel_wait_count > 0) {
        auto &w = inst->oxtel_wait[inst->oxtel_wait_head];
        // Stops at the first command that does not fit, even if a later one would, to keep the
        // order of arrival.
        if (have + size_t(w.len) + 1 > DSP_TEXT - 1)
            break;
        memcpy(inst->oxtel_pending + have, w.text, size_t(w.len));
        have += size_t(w.len);
        inst->oxtel_pending[have++] = ':';
        inst->oxtel_pending[have] = '\0';
        inst->oxtel_wait_head = (inst->oxtel_wait_head + 1) % DSP_OXTEL_WAIT;
        inst->oxtel_wait_count--;
    }
}
