// One captured picture: taken at arrival on the card's thread (times,
// timecode, VANC), then uploaded into a GPU surface, converted into a matrix
// pool frame and given its audio and metadata on the engine's thread.
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "io/decklink/input/input.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// A frame object owns what its capture needs until it is deleted: references on the card's video
// and audio objects, up to two GPU surfaces and one matrix pool frame. The calls build on one
// another: upload fills the surface, convert reads it and records the pool index, and setup_audio
// and setup_meta write into the matrix frame at that index. upload and convert queue GPU work
// without waiting for it, so the caller must synchronize the stream before the next stage or the
// delete. Surfaces come from one shared stack guarded by g_surface_mutex.
std::mutex g_surface_mutex;
std::vector<void *> g_surfaces;
size_t g_surface_size = INPUT_SURFACE_SIZE;

} // namespace

void surfaces_init(size_t size) {
    std::lock_guard<std::mutex> lock(g_surface_mutex);
    // A pool that already holds entries keeps its size, so a second call does not enlarge it.
    if (!g_surfaces.empty())
        return;
    // The constant is a floor: a 1920x1080 picture in the 10-bit capture format needs 5120 * 1080
    // = 5,529,600 bytes, so the surfaces stay at 8,912,896.
    g_surface_size = std::max<size_t>(size, INPUT_SURFACE_SIZE);
    for (int i = 0; i < INPUT_SURFACES; i++) {
        void *p = nullptr;
        cudaError_t r = cudaMalloc(&p, g_surface_size);
        logger_printf(LOGGER_ERROR, "%s: cudaMalloc(%p, %d)=%d", "surfaces_init", p,
                      int(g_surface_size), int(r));
        g_surfaces.push_back(r == cudaSuccess ? p : nullptr);
    }
}

size_t surface_size(void) {
    return g_surface_size;
}

void *surface_get(void) {
    std::lock_guard<std::mutex> lock(g_surface_mutex);
    void *p = nullptr;
    if (!g_surfaces.empty()) {
        p = g_surfaces.back();
        g_surfaces.pop_back();
    }
    if (!p)
        logger_printf(LOGGER_ERROR, "%s: no more free surfaces", "surface_get");
    return p;
}

void surface_return(void *p) {
    std::lock_guard<std::mutex> lock(g_surface_mutex);
    g_surfaces.push_back(p);
}

void surfaces_release(void) {
    // surface_get takes the mutex itself and std::mutex is not recursive, so the lock for the
    // final clear comes after this loop. Surfaces still held by frames are not in the list, so
    // those frames must be deleted first.
    while (void *p = surface_get())
        logger_printf(LOGGER_ERROR, "%s: cudaFree(%p)=%d", "surfaces_release", p, int(cudaFree(p)));
    std::lock_guard<std::mutex> lock(g_surface_mutex);
    g_surfaces.clear();
}

decklink_input_frame::decklink_input_frame(instance *i, IDeckLinkVideoInputFrame *video,
                                           IDeckLinkAudioInputPacket *audio)
    : inst(i), video_frame(video), audio_packet(audio) {
    static const char *const fn = "decklink_input_frame";
    const bool debug = inst->base.opts.debug != 0;
    // This is 4 MiB for each frame and is left uninitialised; just the first vanc_packets_cnt
    // records hold data.
    vanc_packets = new uint8_t[INPUT_VANC_RECORDS][INPUT_VANC_RECORD];

    BMDTimeValue t = 0, d = 0;
    if (video->GetHardwareReferenceTimestamp(1000000000, &t, &d) != S_OK)
        logger_printf(LOGGER_ERROR, "%s: GetHardwareReferenceTimestamp() failed", fn);
    else {
        hw_ref_timestamp = t;
        if (debug)
            logger_printf(LOGGER_INFO, "%s: HardwareReferenceTimestamp timeScale=%ld, frameTime=%ld, frameDuration=%ld",
                          fn, 1000000000L, long(t), long(d));
    }
    timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock time in microseconds since the epoch, whereas hw_ref_timestamp counts
    // nanoseconds, the time scale asked for above.
    arrived = int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;

    IDeckLinkTimecode *tc = nullptr;
    // RP188 is tried first and VITC is the fallback; a success code without an object counts as a
    // failure.
    if ((video->GetTimecode(bmdTimecodeRP188Any, &tc) == S_OK && tc) ||
        (video->GetTimecode(bmdTimecodeVITC, &tc) == S_OK && tc)) {
        const char *s = nullptr;
        tc->GetString(&s);
        // The string is used after the timecode object is released; it belongs to this frame and
        // is freed in the destructor.
        timecodeString = const_cast<char *>(s);
        tc->Release();
        if (debug)
            logger_printf(LOGGER_ERROR, "%s: timecodeString=[%s]", fn, timecodeString ? timecodeString : "");
    } else if (debug) {
        logger_printf(LOGGER_ERROR, "%s: GetTimecode failed", fn);
    }

    IDeckLinkVideoFrameAncillaryPackets *list = nullptr;
    if (video->QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets, reinterpret_cast<void **>(&list)) != S_OK ||
        !list) {
        logger_printf(LOGGER_ERROR, "%s: QueryInterface(IID_IDeckLinkVideoFrameAncillaryPackets) failed", fn);
    } else {
        int skipped = 0;
        decklink_each_packet(list, fn, [&](IDeckLinkAncillaryPacket *p) {
            const void *data = nullptr;
            uint32_t size = 0;
            uint8_t did = p->GetDID(), sdid = p->GetSDID();
            uint32_t line = p->GetLineNumber();
            p->GetBytes(bmdAncillaryPacketFormatUInt8, &data, &size);
            if (debug)
                logger_printf(LOGGER_TRACE, "%s: VANC DID=0x%02X, SDID=0x%02X, LINE=%d, SIZE=%d", fn, did,
                              sdid, int(line), int(size));
            // Records hold 4,090 payload bytes; the list holds 1,024 records.
            if (!data || size > INPUT_VANC_PAYLOAD_MAX || vanc_packets_cnt >= INPUT_VANC_RECORDS) {
                skipped++;
                return;
            }
            uint8_t *r = vanc_packets[vanc_packets_cnt++];
            r[0] = did;
            r[1] = sdid;
            r[2] = uint8_t(line);
            r[3] = uint8_t(line >> 8);
            r[4] = uint8_t(size);
            r[5] = uint8_t(size >> 8);
            memcpy(r + 6, data, size);
        });
        if (skipped)
            logger_printf(LOGGER_ERROR, "%s: %d VANC packets skipped (over %d bytes or %d packets)", fn,
                          skipped, INPUT_VANC_PAYLOAD_MAX, INPUT_VANC_RECORDS);
        list->Release();
    }

    // The engine uses the picture after the card's callback has returned, so the frame takes its
    // own references on video, buffer and audio here, and the destructor drops them.
    video->AddRef();
    if (video->QueryInterface(IID_IDeckLinkVideoBuffer, reinterpret_cast<void **>(&video_buffer)) != S_OK) {
        video_buffer = nullptr;
        logger_printf(LOGGER_ERROR, "%s:%d: QueryInterface(IID_IDeckLinkVideoBuffer) failed", fn, __LINE__);
    }
    if (audio)
        audio->AddRef();
}

decklink_input_frame::~decklink_input_frame() {
    // A returned surface can go to another frame at once, so no GPU work may still be using it
    // when the frame is deleted.
    if (surface)
        surface_return(surface);
    if (rescale_surface)
        surface_return(rescale_surface);
    // The index stays at -22 until convert runs, so a frame dropped before that gives back no pool
    // frame.
    if (frame_idx >= 0)
        vorlix_matrix_frame_decref(inst->base.segment, frame_idx);
    if (video_buffer)
        video_buffer->Release();
    if (video_frame)
        video_frame->Release();
    if (audio_packet)
        audio_packet->Release();
    free(timecodeString);
    delete[] vanc_packets;
}

void decklink_input_frame::upload(cudaStream_t stream) {
    static const char *const fn = "decklink_input_frame";
    size_t size = size_t(video_frame->GetHeight()) * size_t(video_frame->GetRowBytes());
    // A picture larger than a surface is neither uploaded nor converted.
    if (size > surface_size()) {
        too_large = true;
        return;
    }
    surface = surface_get();
    void *bytes = nullptr;
    if (video_buffer)
        video_buffer->GetBytes(&bytes);
    // Starts as a failure code, so missing host memory or a missing surface is logged in the same
    // way as a failed copy.
    int r = 17;
    // The copy may still be running when upload returns; the reference in video_buffer keeps the
    // host memory alive until the stream has been synchronized.
    if (bytes && surface)
        r = int(cudaMemcpyAsync(surface, bytes, size, cudaMemcpyHostToDevice, stream));
    if (r != 0)
        logger_printf(LOGGER_ERROR, "%s:%d: cudaMemcpyAsync(%p, %p, %d) failed: %d", fn, __LINE__, surface,
                      bytes, int(size), r);
}

bool decklink_input_frame::convert(int32_t idx, cudaStream_t stream, cuda_pix_scale_ctx *scalers[2]) {
    static const char *const fn = "decklink_input_frame";
    // Stored before the first return, so from here on the destructor gives the pool frame back,
    // also when false is returned.
    frame_idx = idx;
    matrix_segment *seg = inst->base.segment;
    void *dst = inst->base.frames[idx];
    const int32_t stride = seg->frames[idx].stride;
    const int32_t mw = seg->width, mh = seg->height;
    const int32_t w = int32_t(video_frame->GetWidth()), h = int32_t(video_frame->GetHeight());
    const int32_t pitch = int32_t(video_frame->GetRowBytes());
    const bool yuva = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    const BMDPixelFormat fmt = video_frame->GetPixelFormat();
    // False is kept for a picture that does not fit, which makes the loop drop the frame. A
    // missing surface or destination returns true with nothing drawn.
    if (too_large || !surface || !dst)
        return !too_large;
    // Two pairings are converted, 10-bit to YUVA and 8-bit to BGRA; the two crossed ones only log
    // and leave the destination untouched. The loop derives the card format from the matrix
    // format, so the pair it asks for is a supported one.
    auto conv = [&](int32_t cw, int32_t ch, void *to, int32_t to_pitch) {
        if (fmt == bmdFormat10BitYUV && yuva)
            cuda_pix_conv_v210_to_yuva(cw, ch, surface, pitch, to, to_pitch, stream);
        else if (fmt == bmdFormat8BitYUV && !yuva)
            cuda_pix_conv_UYVY709_to_bgra(cw, ch, surface, pitch, to, to_pitch, stream);
        else if (fmt == bmdFormat10BitYUV || fmt == bmdFormat8BitYUV)
            logger_printf(LOGGER_TRACE, "%s:%d NOT implemented", fn, __LINE__);
    };
    if (w == mw && h == mh) {
        conv(w, h, dst, stride);
    } else if (!inst->rescale) {
        // The whole frame is filled first, because a smaller picture covers only its top left
        // part: 1280x720 on a 1920x1080 matrix leaves the right and bottom to the fill. A larger
        // picture is cropped to the matrix size by the min calls below.
        if (yuva)
            cuda_pix_draw_bar_yuva(mw, mh, dst, stride, 0, 0, mw, mh, 0x0000800080001000ull, stream);
        else
            cuda_pix_draw_bar_bgra(mw, mh, dst, stride, 0, 0, mw, mh, 0, stream);
        conv(std::min(w, mw), std::min(h, mh), dst, stride);
    } else {
        // Eight bytes a pixel, rounded up to a multiple of 512: a width of 720 gives 5760, which
        // becomes 6144, while 1920 gives 15,360 and stays.
        const int32_t P = (w * 8 + 511) / 512 * 512;
        // With surfaces of 8,912,896 bytes, 720x576 needs 6144 * 576 = 3,538,944 and passes, while
        // 1920x1080 needs 15,360 * 1080 = 16,588,800 and is refused.
        if (size_t(P) * size_t(h) > surface_size())
            return false; // the intermediate would not fit a surface
        rescale_surface = surface_get();
        if (!rescale_surface)
            return true;
        conv(w, h, rescale_surface, P);
        // Created on first need and kept by the caller, so later frames reuse them; each field has
        // its own context.
        for (int k = 0; k < 2; k++)
            if (!scalers[k])
                cuda_pix_scale_ctx_create(&scalers[k], 0, 0, 0, 0, yuva ? 1 : 0);
        cuda_pix_scale_src_with_offset(scalers[0], rescale_surface, 0, w, h / 2, 2 * P, dst, mw, mh / 2,
                                       2 * stride, stream);
        cuda_pix_scale_src_with_offset(scalers[1], static_cast<char *>(rescale_surface) + P, 0, w, h / 2,
                                       2 * P, static_cast<char *>(dst) + stride, mw, mh / 2, 2 * stride,
                                       stream);
    }
    return true;
}

void decklink_input_frame::setup_audio() {
    matrix_frame &mf = inst->base.segment->frames[frame_idx];
    void *bytes = nullptr;
    if (audio_packet && audio_packet->GetBytes(&bytes) == S_OK && bytes) {
        // One sample frame is 16 bytes, 8 channels of 16 bits as enabled in the device loop, so
        // 1920 of them make 30,720 bytes. The clamp keeps a longer packet inside the matrix frame.
        size_t n = std::min<size_t>(size_t(audio_packet->GetSampleFrameCount()) * 16, sizeof mf.audio);
        memcpy(mf.audio, bytes, n);
    } else {
        memset(mf.audio, 0, sizeof mf.audio);
    }
}

void decklink_input_frame::setup_meta() {
    matrix_frame &mf = inst->base.segment->frames[frame_idx];
    int slot = 0;
    auto put = [&](int32_t type, const void *data, size_t n) {
        mf.meta[slot].type = type;
        memcpy(mf.meta[slot].data, data, std::min<size_t>(n, MATRIX_META_DATA_LEN));
        slot++;
    };
    char text[32];
    if (timecodeString) {
        // One byte is kept back for the terminator, so a long timecode is cut but still ends in a
        // zero within the slot. The copy in s supplies that zero at the cut.
        size_t n = strnlen(timecodeString, MATRIX_META_DATA_LEN - 1);
        std::string s(timecodeString, n);
        put(MATRIX_META_TC, s.c_str(), n + 1);
    }
    if (arrived) {
        // snprintf does not count the terminator, so one is added to store it with the digits.
        int n = snprintf(text, sizeof text, "%ld", long(arrived));
        put(MATRIX_META_ARRIVED, text, size_t(n) + 1);
    }
    if (hw_ref_timestamp) {
        int n = snprintf(text, sizeof text, "%ld", long(hw_ref_timestamp));
        put(MATRIX_META_HW_REF_TIMESTAMP, text, size_t(n) + 1);
    }
    for (int k = 0; k < vanc_packets_cnt; k++) {
        // The entries above take at most three slots, so the limit is tested just here, before
        // each packet; the packets left over are dropped.
        if (slot == MATRIX_META_SLOTS) {
            logger_printf(LOGGER_ERROR, "%s: metas overrun, vanc_packets_cnt=%d", "setup_meta", vanc_packets_cnt);
            break;
        }
        const uint8_t *r = vanc_packets[k];
        // The shift binds before the or, so bytes 2C 01 give 0x2C | 0x100 = 300, and the header
        // brings the length to 306. put cuts a record that is longer than a slot.
        put(MATRIX_META_VANC, r, size_t(r[4] | r[5] << 8) + 6);
    }
}
