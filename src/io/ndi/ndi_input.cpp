/*
 * Runs two threads over one instance: discovery rewrites the source table, while the capture loop
 * drives the NDI receiver and its frame synchroniser. The two share the table under base.lock,
 * where a pick waits in source_idx until the loop takes it and connects. Each pass of the loop
 * finishes the frame begun by the pass before, then captures a picture, queues its upload and
 * conversion on one CUDA stream, and adds the audio. That split gives the GPU a whole tick to
 * work, but it fixes the order: wait for the stream first, then publish, then free the capture.
 */
#include "io/ndi/ndi_input.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "matrix/client/matrix_pacer.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// Holds the mutex for the enclosing scope. Copying is deleted because a second guard on the same
// lock would unlock it twice.
struct mutex_guard {
    explicit mutex_guard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~mutex_guard() { pthread_mutex_unlock(m_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

  private:
    pthread_mutex_t *m_;
};

bool stopping(ndi_input_instance *inst) {
    return element_stopping(inst);
}

// Bytes per pixel of the first plane; 0 marks a FourCC the loop cannot convert. UYVA counts as 2
// like UYVY, so its separate alpha plane is neither measured nor uploaded.
int bytes_per_pixel(uint32_t fourcc) {
    switch (fourcc) {
    case NDIlib_FourCC_type_BGRA:
    case NDIlib_FourCC_type_BGRX:
        return 4;
    case NDIlib_FourCC_type_UYVY:
    case NDIlib_FourCC_type_UYVA:
        return 2;
    default:
        return 0;
    }
}

} // namespace

// The tests build on each other: the stride test needs a known pixel size, and the byte count is
// taken in size_t after the stride has passed. For UYVY at 1920 x 1080 the stride must be at least
// 3840, and 3840 x 1080 = 4,147,200 bytes must fit in staging. Null means the picture is accepted.
const char *ndi_picture_refusal(uint32_t fourcc, int xres, int yres, int stride, int width,
                                int height, size_t staging) {
    if (xres != width || yres != height)
        return "size differs from the matrix";
    const int bpp = bytes_per_pixel(fourcc);
    if (bpp == 0)
        return "unsupported FourCC";
    if (stride < xres * bpp)
        return "line stride below the picture width";
    if (size_t(stride) * size_t(yres) > staging)
        return "picture larger than the staging buffer";
    return nullptr;
}

// Thread body. It looks at the stop count at least about once a second, because the wait for a
// change in the sources times out after 1000 ms; the join at the end of input_loop can take that
// long.
void *ndi_lookup_proc(void *arg) {
    static const char *fn = "ndi_lookup_proc";
    auto *inst = static_cast<ndi_input_instance *>(arg);
    NDIlib_find_instance_t find = NDIlib_find_create_v2(nullptr);
    if (!find) {
        logger_printf(LOGGER_ERROR, "%s: NDIlib_find_create_v2 failed", fn);
        return nullptr;
    }
    while (!stopping(inst)) {
        if (!NDIlib_find_wait_for_sources(find, 1000))
            continue;
        uint32_t n = 0;
        // The list and its strings belong to the finder, so the entries are copied into the
        // instance instead of keeping the pointers.
        const NDIlib_source_t *list = NDIlib_find_get_current_sources(find, &n);
        logger_printf(LOGGER_INFO, "%s: found %u sources", fn, n);
        for (uint32_t i = 0; i < n; i++)
            logger_printf(LOGGER_INFO, "%s:     [%3u] %s | %s", fn, i,
                          list[i].p_ndi_name ? list[i].p_ndi_name : "",
                          list[i].p_url_address ? list[i].p_url_address : "");
        // The table holds 128 sources; further ones are not listed.
        uint32_t kept = n < NDI_SOURCES_MAX ? n : NDI_SOURCES_MAX;
        if (n > kept)
            logger_printf(LOGGER_ERROR, "%s: %u sources, only the first %d are listed", fn, n,
                          NDI_SOURCES_MAX);
        // Taken after the logging, so the lock covers just the copying. The guard lasts to the end
        // of the pass, which makes the entries, the count and amend change together for a reader
        // holding the lock.
        mutex_guard l(&inst->base.lock);
        for (uint32_t i = 0; i < kept; i++) {
            strlcpy(inst->sources[i].p_ndi_name, list[i].p_ndi_name ? list[i].p_ndi_name : "",
                    NDI_TEXT_MAX);
            strlcpy(inst->sources[i].p_url_address,
                    list[i].p_url_address ? list[i].p_url_address : "", NDI_TEXT_MAX);
        }
        inst->sources_cnt = int32_t(kept);
        // Counts rewrites of the table; GetSources returns it, so a client can tell that the list
        // was replaced.
        inst->amend++;
    }
    NDIlib_find_destroy(find);
    return nullptr;
}

// Returns -22 if the NDI library does not start, else 0 once stopped. Resources made here are
// released at the end in dependency order, so leaving the loop goes through break or the loop
// condition, not a return.
int input_loop(ndi_input_instance *inst) {
    static const char *fn = "input_loop";
    matrix_segment *seg = inst->base.segment;
    if (!NDIlib_initialize()) {
        logger_printf(LOGGER_ERROR, "%s: NDIlib_initialize failed", fn);
        return -22;
    }
    cudaStream_t stream = nullptr;
    cudaStreamCreate(&stream);
    pthread_t lookup;
    const bool lookup_started = pthread_create(&lookup, nullptr, ndi_lookup_proc, inst) == 0;
    NDIlib_recv_instance_t recv = NDIlib_recv_create_v3(nullptr);
    NDIlib_framesync_instance_t sync = NDIlib_framesync_create(recv);
    {
        // Clears the pick before the first pass; from here on a value of 0 or more is a request
        // not yet served.
        mutex_guard l(&inst->base.lock);
        inst->source_idx = -1;
    }
    const bool yuva = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    // Index of the frame filled in the previous pass, on which this loop still holds a reference;
    // negative means there is none.
    int pending = -22;
    void *staging = nullptr;
    size_t staging_size = 0;
    bool refusal_logged = false;
    NDIlib_video_frame_v2_t video{};
    NDIlib_audio_frame_v2_t audio{};
    matrix_pacer pace{seg, fn};

    while (!stopping(inst)) {
        // 1.
        if (vorlix_matrix_pacer_wait(&pace) == MATRIX_ERR_SERVER_GONE) {
            // Raising the stop count also ends the discovery thread, which is joined below and
            // would otherwise keep running.
            __atomic_add_fetch(inst->base.opts.stop, 1, __ATOMIC_ACQ_REL);
            break;
        }

        // 2. The frame of the previous pass.
        if (pending >= 0) {
            // The upload and conversion queued last pass must be complete before the frame is
            // published. The wait also comes before step 4, which frees the host picture that the
            // asynchronous upload reads.
            cudaStreamSynchronize(stream);
            // The sign of the input is dropped, so the default of -1 publishes on matrix input 1.
            if (inst->input != 0)
                vorlix_matrix_set_input(seg, abs(inst->input), pending);
            // Drops the reference obtained from the pool, whether or not the frame was published.
            vorlix_matrix_frame_decref(seg, pending);
            pending = -22;
        }

        // 3. A switch costs this pass.
        char *sw_name = nullptr, *sw_url = nullptr;
        {
            mutex_guard l(&inst->base.lock);
            if (inst->source_idx >= 0) {
                const ndi_source_entry &e = inst->sources[inst->source_idx];
                // The strings are duplicated under the lock because discovery may rewrite the
                // entry as soon as it is released; connecting then happens without holding up the
                // other threads.
                sw_name = strdup(e.p_ndi_name);
                sw_url = strdup(e.p_url_address);
                // Consumes the pick, so that one request causes one connect.
                inst->source_idx = -1;
                strlcpy(inst->name, e.p_ndi_name, NDI_TEXT_MAX);
            }
        }
        if (sw_name || sw_url) {
            NDIlib_source_t src{sw_name, sw_url};
            NDIlib_recv_connect(recv, &src);
            logger_printf(LOGGER_INFO, "%s: switched to %s | %s", fn, sw_name ? sw_name : "",
                          sw_url ? sw_url : "");
            free(sw_name);
            free(sw_url);
            // A new source may have its refusal logged again.
            refusal_logged = false;
            continue;
        }

        // 4. The previous captures become the reported ones.
        inst->last_video_frame = video;
        inst->last_audio_frame = audio;
        if (video.p_data)
            NDIlib_framesync_free_video(sync, &video);
        if (audio.p_data)
            NDIlib_framesync_free_audio(sync, &audio);
        // Cleared so that a null p_data means nothing to free, both in the next pass and after the
        // loop.
        video = NDIlib_video_frame_v2_t{};
        audio = NDIlib_audio_frame_v2_t{};

        // 5. Video.
        NDIlib_framesync_capture_video(sync, &video, NDIlib_frame_format_type_progressive);
        // No picture yet, or one of another size. The capture stays in video, so the next pass
        // still reports its size through last_video_frame and frees it.
        if (!video.p_data || video.xres != seg->width || video.yres != seg->height)
            continue;

        // 6. A pool frame.
        int f = vorlix_matrix_frame_pool(seg);
        // Without a frame this tick publishes nothing; the capture is freed by the next pass.
        if (f < 0) {
            logger_printf(LOGGER_INFO, "%s: vorlix_matrix_frame_pool failed with %d", fn, f);
            continue;
        }
        void *dst = inst->base.frames[f];
        const int32_t dst_stride = seg->frames[f].stride;

        // 7. Staging.
        if (!staging) {
            // Sized by the matrix frame's own stride and allocated once, at the first picture of
            // the right size. If the allocation fails, staging stays null and the next such
            // picture tries again.
            const size_t size = size_t(dst_stride) * size_t(seg->height);
            if (cudaError_t e = cudaMalloc(&staging, size); e != cudaSuccess) {
                logger_printf(LOGGER_ERROR, "%s:%d: cudaMalloc failed: %s", fn, __LINE__,
                              cuda_error_name(e));
                staging = nullptr;
            } else {
                staging_size = size;
            }
        }
        // A picture that does not fit what the staging buffer and the frame
        // hold is skipped, and said once per source.
        if (const char *why =
                ndi_picture_refusal(video.FourCC, video.xres, video.yres,
                                    video.line_stride_in_bytes, seg->width, seg->height,
                                    staging ? staging_size : SIZE_MAX)) {
            if (!refusal_logged)
                logger_printf(LOGGER_ERROR, "%s: pictures of %s skipped: %s", fn, inst->name,
                              why);
            refusal_logged = true;
            // The pool reference has to be returned here, because pending is not set on this path.
            vorlix_matrix_frame_decref(seg, f);
            continue;
        }
        if (staging && dst) {
            const size_t bytes = size_t(video.line_stride_in_bytes) * size_t(video.yres);
            if (cudaError_t e = cudaMemcpyAsync(staging, video.p_data, bytes,
                                                cudaMemcpyHostToDevice, stream);
                e != cudaSuccess)
                logger_printf(LOGGER_ERROR, "%s:%d: cudaMemcpy failed: %s", fn, __LINE__,
                              cuda_error_name(e));
            // 8. Conversion by FourCC; a bgra matrix gets 8-bit pictures.
            const int stride = video.line_stride_in_bytes;
            // BGRA and BGRX share one path. With a bgra matrix they need no conversion, only a row
            // copy of width x 4 bytes that bridges the two strides; 4:2:2 pictures go through a
            // converter in either case.
            const bool rgb = video.FourCC == NDIlib_FourCC_type_BGRA ||
                             video.FourCC == NDIlib_FourCC_type_BGRX;
            if (yuva && rgb)
                cuda_pix_conv_bgra_to_yuva(seg->width, seg->height, staging, stride, dst,
                                           dst_stride, stream);
            else if (yuva)
                cuda_pix_conv_CbY0CrY1_to_yuva(seg->width, seg->height, staging, stride, dst,
                                               dst_stride, stream);
            else if (rgb)
                cudaMemcpy2DAsync(dst, size_t(dst_stride), staging, size_t(stride),
                                  size_t(seg->width) * 4, size_t(seg->height),
                                  cudaMemcpyDeviceToDevice, stream);
            else
                cuda_pix_conv_UYVY709_to_bgra(seg->width, seg->height, staging, stride, dst,
                                              dst_stride, stream);
        }

        // 9. Audio, straight into the frame's block.
        int samples = seg->rate_num > 0 ? int(int64_t(seg->rate_den) * 48000 / seg->rate_num) : 0;
        // Keeps the interleaved write inside the frame's audio block. The count is rounded down:
        // 25/1 gives 1920 samples, 30000/1001 gives 1601 from 1601.6.
        if (samples > MATRIX_AUDIO_SAMPLES)
            samples = MATRIX_AUDIO_SAMPLES;
        NDIlib_framesync_capture_audio(sync, &audio, 48000, MATRIX_AUDIO_CHANNELS, samples);
        NDIlib_audio_frame_interleaved_16s_t a16{};
        a16.reference_level = 0;
        // The converter writes 16-bit samples directly into the matrix frame, so the frame must
        // not be published before this call.
        a16.p_data = seg->frames[f].audio;
        NDIlib_util_audio_to_interleaved_16s_v2(&audio, &a16);
        // Hands the frame and its reference to the next pass.
        pending = f;
    }

    // 3 (after the loop).
    if (pending >= 0) {
        // A last frame is released without being published, after the GPU has finished writing to
        // it.
        cudaStreamSynchronize(stream);
        vorlix_matrix_frame_decref(seg, pending);
    }
    if (video.p_data)
        NDIlib_framesync_free_video(sync, &video);
    if (audio.p_data)
        NDIlib_framesync_free_audio(sync, &audio);
    cudaStreamDestroy(stream);
    if (staging)
        cudaFree(staging);
    // The captures were freed above because they belong to the synchroniser, and the synchroniser
    // goes before the receiver it was created on.
    NDIlib_framesync_destroy(sync);
    NDIlib_recv_destroy(recv);
    if (lookup_started)
        pthread_join(lookup, nullptr);
    return 0;
}

namespace {

const opts_entry kOptions[] = {
    OPTS_STRING("name", 152, ndi_input_instance, name, "<STR>",
                "initial source name (does not connect)"),
    OPTS_INT("input", 153, ndi_input_instance, input, "<N>",
             "matrix input receiving the frames (absolute value; 0 publishes nothing)"),
    OPTS_INT("output", 154, ndi_input_instance, output, "<N>", "accepted, not used"),
    OPTS_END,
};

// With source_idx at -1 a name given by option is just a label: nothing connects until SetSource
// makes a pick.
void defaults(void *p) {
    auto *inst = static_cast<ndi_input_instance *>(p);
    inst->input = -1;
    inst->output = -1;
    inst->source_idx = -1;
}

int run(void *p) {
    return input_loop(static_cast<ndi_input_instance *>(p));
}

// The descriptor keeps the address of the method table, not its contents, so the order in which
// the source files are initialised does not matter.
element_desc make_desc() {
    element_desc d{};
    d.name = NDI_INPUT_PROGRAM;
    d.version = NDI_INPUT_PROGRAM " 1.0.0";
    d.default_port = NDI_INPUT_PORT;
    d.flags = ELEMENT_XMLRPC | ELEMENT_MUTEX_RECURSIVE | ELEMENT_NO_PORT | ELEMENT_LOG_ATTACH;
    d.instance_size = sizeof(ndi_input_instance);
    d.options = kOptions;
    d.methods = ndi_input_methods;
    d.defaults = defaults;
    d.run = run;
    return d;
}

} // namespace

const element_desc ndi_input_element = make_desc();
