// One matrix frame onto the card: a pinned buffer wrapped in a card frame,
// timecode, VANC packets, the picture converted into the buffer, the audio,
// and the frame scheduled at its place in the playback timeline.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "io/decklink/output/output.h"
#include "matrix/client/matrix_segment.h"

namespace {

// One full frame of zeroed samples for all channels, which send_frame hands out in place of the
// matrix audio. Its length is why the duration is capped at MATRIX_AUDIO_SAMPLES before it is
// used.
const int16_t k_silence[MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS] = {};

const char *const fn = "send_frame";

// Stamps the arrival time, in the process's local time zone, under three RP188 formats. It runs
// before set_matrix_timecode, so a timecode carried by the frame can replace it.
void set_wallclock_timecode(IDeckLinkMutableVideoFrame *frame, const timeval &arrived) {
    time_t secs = arrived.tv_sec;
    tm t{};
    localtime_r(&secs, &t);
    // The frame number counts 40 ms steps within the second, so it runs from 0 to 24 whatever the
    // card's own rate: 520000 us gives 13 and 999999 us gives 24.
    uint8_t ff = uint8_t(arrived.tv_usec / 40000);
    for (BMDTimecodeFormat f : {bmdTimecodeRP188Any, bmdTimecodeRP188LTC, bmdTimecodeRP188VITC2})
        frame->SetTimecodeFromComponents(f, uint8_t(t.tm_hour), uint8_t(t.tm_min),
                                         uint8_t(t.tm_sec), ff, 0);
}

// The first MATRIX_META_TC slot that reads as four numbers overrides the
// wall-clock timecode.
void set_matrix_timecode(IDeckLinkMutableVideoFrame *frame, const matrix_frame &mf, int height) {
    for (const matrix_meta &m : mf.meta) {
        if (m.type != MATRIX_META_TC)
            continue;
        char text[MATRIX_META_DATA_LEN + 1];
        memcpy(text, m.data, MATRIX_META_DATA_LEN);
        // The slot may be filled to its last byte without a terminator, so the copy has one extra
        // byte that stops sscanf and the log line from reading on.
        text[MATRIX_META_DATA_LEN] = '\0';
        int h, mi, s, f;
        if (sscanf(text, "%d:%d:%d:%d", &h, &mi, &s, &f) != 4) {
            logger_printf(LOGGER_ERROR, "%s:%d: failed to parse MATRIX_META_TC=[%s]", fn, __LINE__,
                          text);
            // A slot that does not parse is only logged. A later MATRIX_META_TC slot can still
            // supply the timecode, and if none does the wall-clock one stays.
            continue;
        }
        // Pictures below 720 lines get VITC as the first format and taller ones get RP188: 576
        // selects bmdTimecodeVITC, 1080 selects bmdTimecodeRP188Any. The LTC and VITC2 calls below
        // are made for both.
        BMDTimecodeFormat first = height < 720 ? bmdTimecodeVITC : bmdTimecodeRP188Any;
        HRESULT hr = frame->SetTimecodeFromComponents(first, uint8_t(h), uint8_t(mi), uint8_t(s),
                                                      uint8_t(f), 0);
        // Only the first format's result is checked and logged; a refusal there does not stop the
        // two calls that follow.
        if (hr != S_OK)
            logger_printf(LOGGER_ERROR, "%s:%d: SetTimecodeFromComponents(%d, %d, %d, %d) failed, hr=%d",
                          fn, __LINE__, h, mi, s, f, int(hr));
        frame->SetTimecodeFromComponents(bmdTimecodeRP188LTC, uint8_t(h), uint8_t(mi), uint8_t(s),
                                         uint8_t(f), 0);
        frame->SetTimecodeFromComponents(bmdTimecodeRP188VITC2, uint8_t(h), uint8_t(mi),
                                         uint8_t(s), uint8_t(f), 0);
        return;
    }
}

// Replaces the frame's packets with the matrix frame's VANC slots, in slot
// order; null when the frame has no packet list.
IDeckLinkVideoFrameAncillaryPackets *attach_vanc(instance *inst, IDeckLinkMutableVideoFrame *frame,
                                                 const matrix_frame &mf) {
    IDeckLinkVideoFrameAncillaryPackets *list = nullptr;
    if (frame->QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets,
                              reinterpret_cast<void **>(&list)) != S_OK ||
        !list) {
        logger_printf(LOGGER_ERROR, "%s: QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets) failed",
                      fn);
        return nullptr;
    }
    // Clears whatever the list already holds, so that the frame carries just the packets of this
    // matrix frame.
    decklink_each_packet(list, fn, [&](IDeckLinkAncillaryPacket *p) { list->DetachPacket(p); });
    for (const matrix_meta &m : mf.meta) {
        if (m.type != MATRIX_META_VANC)
            continue;
        // Record layout as read here: byte 0 is the DID, byte 1 the SDID, bytes 2 and 3 the line
        // number and bytes 4 and 5 the payload size, low byte first in both pairs.
        const uint8_t *r = reinterpret_cast<const uint8_t *>(m.data);
        uint32_t size = output_dev_vanc::record_size(r);
        if (size > OUTPUT_VANC_PAYLOAD_MAX) {
            // Its payload would run past the slot.
            logger_printf(LOGGER_ERROR, "%s: VANC record DID=0x%02X SDID=0x%02X size %u exceeds %d, not attached",
                          fn, r[0], r[1], size, OUTPUT_VANC_PAYLOAD_MAX);
            continue;
        }
        auto *packet = new output_dev_vanc(inst, m.data);
        if (inst->base.opts.debug) {
            logger_printf(LOGGER_TRACE, "%s:%d: DID=0x%04X SDID=0x%04X", "output_dev_vanc", __LINE__,
                          r[0], r[1]);
            logger_printf(LOGGER_TRACE, "%s:%d: LINE_LOW=0x%04X LINE_HIGH=0x%04X", "output_dev_vanc",
                          __LINE__, r[2], r[3]);
            logger_printf(LOGGER_TRACE, "%s:%d: SIZE_LOW=0x%04X SIZE_HIGH=0x%04X", "output_dev_vanc",
                          __LINE__, r[4], r[5]);
        }
        packet->AddRef(); // held across AttachPacket, so a refusal deletes it below
        if (list->AttachPacket(packet) != S_OK)
            logger_printf(LOGGER_ERROR, "%s: AttachPacket failed", fn);
        else if (inst->base.opts.debug)
            logger_printf(LOGGER_ERROR, "%s: vanc packet attached", fn);
        // Drops the reference taken above. An attached packet lives on through the list's own
        // reference, while a refused one is deleted here.
        packet->Release();
    }
    // The caller owns the reference that QueryInterface added and must release it. send_frame does
    // so after the audio timing step.
    return list;
}

// Waits until the work queued on the context's stream is done. A failure is only logged here,
// whereas the last wait in send_frame also raises the stop counter.
void sync_stream(output_ctx *ctx) {
    cudaError_t e = cudaStreamSynchronize(ctx->stream);
    if (e != cudaSuccess)
        logger_printf(LOGGER_ERROR, "%s:%d: cudaStreamSynchronize failed: %s (%d)", fn, __LINE__,
                      cuda_error_name(e), int(e));
}

// Queues a copy from the GPU to host memory and returns without waiting, so dst may not be read
// until the stream has been synchronized. width_bytes is the part of each row that is copied; the
// two pitches are the distances between row starts.
void copy_picture(output_ctx *ctx, void *dst, int32_t dpitch, const void *src, int32_t spitch,
                  int32_t width_bytes, int32_t height) {
    cudaError_t e = cudaMemcpy2DAsync(dst, size_t(dpitch), src, size_t(spitch), size_t(width_bytes),
                                      size_t(height), cudaMemcpyDeviceToHost, ctx->stream);
    if (verbose_logging)
        logger_printf(LOGGER_ERROR,
                      "%s:%d: cudaMemcpy2DAsync(dst=%p, dpitch=%d, src=%p, spitch=%d, width=%d, height=%d)",
                      fn, __LINE__, dst, dpitch, src, spitch, width_bytes, height);
    if (e != cudaSuccess)
        logger_printf(LOGGER_INFO, "%s:%d: cudaMemcpyAsync(%p, %d, | %p, %d, | %d, %d, 0x%p)=%d", fn,
                      __LINE__, dst, dpitch, src, spitch, width_bytes, height,
                      static_cast<void *>(ctx->stream), int(e));
}

} // namespace

// Reads the sample count from a metadata slot: the result is 1 to MATRIX_AUDIO_SAMPLES, or -1 for
// anything else. Text after the digits is ignored, so "1920 x" gives 1920, while "x", "0" and "-5"
// give -1. A number too big for long saturates in strtol and fails the upper limit.
int32_t output_audio_samples(const char *text) {
    char buf[32];
    // At most 31 bytes are taken, which leaves room for the terminator and keeps strtol inside buf
    // even when the slot has none.
    size_t n = strnlen(text, sizeof buf - 1);
    memcpy(buf, text, n);
    buf[n] = '\0';
    char *end = nullptr;
    long v = strtol(buf, &end, 10);
    if (end == buf || v < 1 || v > MATRIX_AUDIO_SAMPLES)
        return -1;
    return int32_t(v);
}

// Sends one queue entry at position st->i, which is read here but not advanced. The early returns
// happen before anything is scheduled and leave last_index and the audio history as they were.
// Work on ctx->stream is asynchronous, so the picture copy may still be running while the audio is
// scheduled; the wait before ScheduleVideoFrame closes that gap.
void send_frame(output_ctx *ctx, output_loop_state *st, const output_queue_entry &entry) {
    instance *inst = ctx->inst;
    matrix_segment *seg = inst->base.segment;
    const matrix_frame &mf = seg->frames[entry.frame_idx];
    const int width = seg->width, height = seg->height;

    if (verbose_logging)
        logger_printf(LOGGER_ERROR, "%s:%d: frame_idx=%d", fn, __LINE__, entry.frame_idx);

    // 2. Buffer and frame.
    IDeckLinkVideoBuffer *buffer = nullptr;
    if (st->allocator->AllocateVideoBuffer(&buffer) != S_OK || !buffer) {
        logger_printf(LOGGER_ERROR, "%s:%d: AllocateVideoBuffer failed", fn, __LINE__);
        return;
    }
    void *bytes = nullptr;
    if (buffer->GetBytes(&bytes) != S_OK || !bytes) {
        logger_printf(LOGGER_ERROR, "%s:%d: GetBytes failed", fn, __LINE__);
        // From here on this function holds a buffer reference, so each exit has to release it.
        buffer->Release();
        return;
    }
    IDeckLinkMutableVideoFrame *frame = nullptr;
    if (st->output->CreateVideoFrameWithBuffer(width, height, st->row_bytes, st->pixel_format, 0,
                                               buffer, &frame) != S_OK ||
        !frame) {
        logger_printf(LOGGER_ERROR, "%s:%d: CreateVideoFrame(%d, %d, %d) failed", fn, __LINE__,
                      width, height, st->row_bytes);
        buffer->Release();
        return;
    }

    // 3, 4. Timecode: the time of day unless the frame carries its own.
    set_wallclock_timecode(frame, entry.arrived);
    set_matrix_timecode(frame, mf, height);

    // 5. VANC.
    IDeckLinkVideoFrameAncillaryPackets *packets = attach_vanc(inst, frame, mf);

    // 6. Picture.
    const void *src = inst->base.frames[entry.frame_idx];
    const int32_t spitch = mf.stride;
    const int32_t row = int32_t(frame->GetRowBytes());
    const int32_t fh = int32_t(frame->GetHeight());
    const bool yuva = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    // The scratch picture is allocated on first need and kept in the context for later frames. A
    // BGRA source going to a BGRA card format needs no conversion and therefore no scratch.
    if (!ctx->scratch && (st->pixel_format != bmdFormat8BitBGRA || yuva)) {
        // One row more than the picture is reserved: with 5120-byte rows and 1080 lines this is
        // 5120 * 1081 = 5534720 bytes.
        size_t size = size_t(row) * size_t(height + 1);
        if (cudaMalloc(&ctx->scratch, size) == cudaSuccess) {
            if (st->pixel_format == bmdFormat10BitYUV) {
                // The v210 branch below copies whole rows, padding included, so bytes that the
                // converter does not write reach the card as zeros.
                cudaMemset(ctx->scratch, 0, size);
                logger_printf(LOGGER_INFO, "%s:%d: cudaMalloc(%zu)=%p)", fn, __LINE__, size,
                              ctx->scratch);
            }
        } else {
            // Keeps the pointer null so that the branches below skip the conversion and the next
            // call tries the allocation again.
            ctx->scratch = nullptr;
        }
    }
    if (!src) {
        logger_printf(LOGGER_ERROR, "%s:%d: frame %d is not mapped", fn, __LINE__, entry.frame_idx);
    } else if (frame->GetPixelFormat() == bmdFormat8BitBGRA) {
        if (yuva && ctx->scratch) {
            cuda_pix_conv_yuva_to_bgra(width, height, src, spitch, ctx->scratch, row, ctx->stream);
            // BGRA takes four bytes per pixel, so a 1920-pixel row copies 7680 bytes even if the
            // card's row is longer.
            copy_picture(ctx, bytes, row, ctx->scratch, row, width * 4, fh);
        } else if (!yuva) {
            // The matrix picture is already BGRA here, so it is copied straight from its own pitch
            // to the card's.
            copy_picture(ctx, bytes, row, src, spitch, width * 4, fh);
        }
    } else if (ctx->scratch && frame->GetPixelFormat() == bmdFormat8BitYUV) {
        if (verbose_logging)
            logger_printf(LOGGER_ERROR, "%s:%d: cuda_pix_conv_bgra_to_UYVY709(%d,%d,  %p,%ld,  %p,%d,  )",
                          fn, __LINE__, width, height, ctx->scratch, long(row), src, spitch);
        // This converter takes the destination before the source, the reverse of the two YUVA
        // converters. Swapping the pairs would write into the shared matrix picture.
        cuda_pix_conv_bgra_to_UYVY709(width, height, ctx->scratch, row, src, spitch, ctx->stream);
        sync_stream(ctx);
        // UYVY takes two bytes per pixel: 1920 pixels make 3840 bytes.
        copy_picture(ctx, bytes, row, ctx->scratch, row, width * 2, fh);
    } else if (ctx->scratch) {
        if (verbose_logging)
            logger_printf(LOGGER_ERROR, "%s:%d: cuda_pix_conv_yuva_to_v210(%d,%d,  %p,%d,  %p,%ld,  )",
                          fn, __LINE__, width, height, src, spitch, ctx->scratch, long(row));
        // Card formats other than BGRA and UYVY end up here and are converted as v210.
        cuda_pix_conv_yuva_to_v210(width, height, src, spitch, ctx->scratch, row, ctx->stream);
        sync_stream(ctx);
        // v210 packs six pixels into 16 bytes, so the row length is no plain multiple of the width
        // and the full row is copied.
        copy_picture(ctx, bytes, row, ctx->scratch, row, row, fh);
    }

    // 7. Audio timing at 48 kHz.
    int64_t apts = st->i * 48000 * ctx->m_duration / ctx->m_timescale;
    // Both values are in samples and rounded down. With a duration of 1001 and a timescale of
    // 30000, adur is 1601 (from 1601.6), but apts for frame 5 is 8008, not 5 * 1601 = 8005,
    // because it is computed from the frame number and does not add up the rounding.
    int64_t adur = ctx->m_duration * 48000 / ctx->m_timescale;
    if (packets) {
        int32_t audio_samples = -1;
        for (const matrix_meta &m : mf.meta)
            if (m.type == MATRIX_META_AUDIO_SAMPLES) {
                audio_samples = output_audio_samples(m.data);
                // The first MATRIX_META_AUDIO_SAMPLES slot decides, even when its text is refused;
                // then the computed timing stands.
                break;
            }
        if (audio_samples > 0) {
            // Where the previous counted frame's audio ended, which is where this frame's should
            // start if the sound is to run on without a gap or overlap.
            int64_t apts_from_prev = ctx->apts_prev + ctx->adur_prev;
            bool dbg = inst->base.opts.debug != 0;
            auto trace = [&] {
                logger_printf(LOGGER_TRACE, "%s:%d: adur=%ld, apts=% ld", fn, __LINE__, long(adur),
                              long(apts));
                logger_printf(LOGGER_TRACE, "%s:%d: adur_prev=%ld, apts_prev=% ld", fn, __LINE__,
                              long(ctx->adur_prev), long(ctx->apts_prev));
                logger_printf(LOGGER_TRACE, "%s:%d: apts_from_prev=%ld, apts - apts_from_prev=% ld",
                              fn, __LINE__, long(apts_from_prev), long(apts - apts_from_prev));
            };
            if (dbg) {
                logger_printf(LOGGER_TRACE, "%s:%d: audio_samples=%d", fn, __LINE__, audio_samples);
                trace();
            }
            // A difference of up to five samples is taken as rounding, and the audio is joined to
            // the previous end. At 1001/30000, frame 6 computes 9609; if the last audio began at
            // 8008 with 1600 samples, it ended at 9608, so apts becomes 9608 and adur the carried
            // count. A zero end or a larger jump keeps the computed pair and restarts the chain
            // from it.
            if (apts_from_prev != 0 && llabs(apts - apts_from_prev) <= 5) {
                apts = apts_from_prev;
                adur = audio_samples;
            } else {
                logger_printf(LOGGER_ERROR, "%s:%d: apts and adur precalculated", fn, __LINE__);
                trace();
            }
            // Recorded only for frames with a usable sample count; other frames leave the previous
            // end as it was.
            ctx->apts_prev = apts;
            ctx->adur_prev = adur;
        }
        packets->Release();
    }
    if (adur > MATRIX_AUDIO_SAMPLES)
        adur = MATRIX_AUDIO_SAMPLES;

    // 8, 9. Audio: silence on a repeated frame.
    const int16_t *audio = entry.frame_idx == st->last_index ? k_silence : mf.audio;
    // Stays 0 when the audio goes to the callback, so the closing log line then shows awrt=0.
    uint32_t awrt = 0;
    if (ctx->audio_callback) {
        // With a callback set, the samples are queued there and this function schedules none
        // itself.
        ctx->audio_callback->audio_queue_push(apts, audio, adur);
    } else {
        if (st->output->ScheduleAudioSamples(const_cast<int16_t *>(audio), uint32_t(adur), apts,
                                             48000, &awrt) != S_OK)
            logger_printf(LOGGER_ERROR, "%s: ScheduleAudioSamples failed", fn);
        else if (int64_t(awrt) < adur) {
            logger_printf(LOGGER_ERROR, "%s: ScheduleAudioSamples adur=[%ld], awrt=[%d]", fn,
                          long(adur), int(awrt));
            // Also switches on the sync and timing log lines further down in this same call.
            dump_request = 1;
        }
    }

    // 10. The picture must be in the buffer before the card may read it.
    cudaError_t e = cudaStreamSynchronize(ctx->stream);
    if (e != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s:%d: cudaStreamSynchronize failed: %s", fn, __LINE__,
                      cuda_error_name(e));
        logger_printf(LOGGER_ERROR, "%s:%d: unreal/fata condition happens will try to exit...", fn,
                      __LINE__);
        // Asks for a stop by raising the shared counter atomically instead of exiting here; the
        // call still runs to its end and releases what it holds.
        __atomic_add_fetch(inst->base.opts.stop, 1, __ATOMIC_ACQ_REL);
    } else if (verbose_logging || dump_request) {
        logger_printf(LOGGER_ERROR, "%s:%d: cuda stream synced", fn, __LINE__);
    }

    // 11. Schedule; on success the card's completion drops this reference.
    if (st->output->ScheduleVideoFrame(frame, st->i * ctx->m_duration, ctx->m_duration,
                                       ctx->m_timescale) != S_OK) {
        logger_printf(LOGGER_ERROR, "%s: ScheduleVideoFrame[%ld] failed", fn, long(st->i));
        frame->Release();
    }
    if (verbose_logging || dump_request)
        logger_printf(LOGGER_ERROR,
                      "%s:%d: apts=%ld, adur=%ld, vpts=%ld, m_timescale=%ld, m_duration=%ld, awrt=%d",
                      fn, __LINE__, long(apts), long(adur), long(st->i * ctx->m_duration),
                      long(ctx->m_timescale), long(ctx->m_duration), int(awrt));

    // 13.
    buffer->Release();
    // Lets the next call recognize a repeat of this matrix frame and send silence instead of
    // playing the same audio twice.
    st->last_index = entry.frame_idx;
}
