// VorlixIONDIOutput: one matrix output as an NDI stream. The main loop,
// paced by the matrix clock, copies each frame of --output into pinned host
// memory as 8-bit BGRA with a copy of its audio and queues it; ndi_sender
// hands audio and then video (asynchronously) to the NDI runtime, starting
// once two frames are queued.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include <cuda_runtime.h>

#include "common/element/element.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "io/shell/io_shell.h"
#include "matrix/client/matrix_pacer.h"
#include "matrix/client/vorlix_matrix.h"
#include "ndi_lib.h"

#define NDI_OUTPUT_PROGRAM "VorlixIONDIOutput"
// The sender waits for two entries before every send, so it leaves at least one queued; the other
// places absorb delays in the sender.
#define NDI_FIFO_ENTRIES 4
// Four queued buffers, two held by the sender and one being filled make seven at most, so eight
// slots take back every buffer in circulation.
#define NDI_FREE_BUFFERS 8
// A full block of 16-bit samples, whatever number of them a frame uses.
#define NDI_AUDIO_BYTES (MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS * 2)

namespace {

// Owns buffer (pinned host memory) and audio (from malloc) until fifo_entry_release. frame_idx
// serves to recognise a repeated frame; the matrix reference is already gone when the sender reads
// it.
struct ndi_fifo_entry {
    void *buffer;
    int64_t tick_time;
    int32_t frame_idx;
    int32_t line_size;
    int16_t *audio;
    int32_t samples; // the frame's own sample count
};

struct instance;

// The mutex guards count, fifo and free_buffers; cond tells the sender that an entry or a stop has
// arrived. The other fields are set before the thread starts and stay fixed while it runs.
struct ndi_fifo {
    instance *inst;
    NDIlib_send_instance_t sender;
    NDIlib_send_create_t settings;
    matrix_segment *segment;
    void **frames;
    pthread_t thread;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int32_t count;
    ndi_fifo_entry fifo[NDI_FIFO_ENTRIES];
    void *free_buffers[NDI_FREE_BUFFERS];
};

struct instance {
    element_base base;
    char name[4096];
    int32_t output;
    int32_t input;
    ndi_fifo fifo;
};

// As long as a full audio block, so it can stand in for any entry's sound at the same sample
// count.
const int16_t g_silence[MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS] = {};

bool stopping(instance *inst) {
    return element_stopping(inst);
}

// Returns the pinned buffer to the free list, or frees it when no slot is empty, and clears the
// entry. An empty entry passes through without effect, as prev does in the sender's first pass. It
// takes the mutex itself, so the caller must not hold it.
void fifo_entry_release(ndi_fifo *f, ndi_fifo_entry *e) {
    free(e->audio);
    e->audio = nullptr;
    if (e->buffer) {
        pthread_mutex_lock(&f->mutex);
        bool kept = false;
        for (void *&slot : f->free_buffers)
            if (!slot) {
                slot = e->buffer;
                kept = true;
                break;
            }
        pthread_mutex_unlock(&f->mutex);
        if (!kept)
            cudaFreeHost(e->buffer);
    }
    *e = ndi_fifo_entry{};
}

void *ndi_sender(void *arg) {
    static const char *fn = "ndi_sender";
    auto *f = static_cast<ndi_fifo *>(arg);
    matrix_segment *seg = f->segment;
    logger_printf(LOGGER_INFO, "%s: entering...", fn);
    ndi_fifo_entry prev{};
    int32_t prev_idx = -1;
    for (;;) {
        ndi_fifo_entry e{};
        pthread_mutex_lock(&f->mutex);
        // The condition is tested again after every wake-up, since run broadcasts on each frame it
        // reads, even one it could not queue.
        while (!stopping(f->inst) && f->count < 2)
            pthread_cond_wait(&f->cond, &f->mutex);
        bool stop = stopping(f->inst);
        if (!stop) {
            // Takes the oldest entry and moves the rest down one place, so index 0 is always next.
            // The vacated place is cleared, because ownership has moved to e.
            e = f->fifo[0];
            for (int i = 1; i < f->count; i++)
                f->fifo[i - 1] = f->fifo[i];
            f->count--;
            f->fifo[f->count] = ndi_fifo_entry{};
        }
        pthread_mutex_unlock(&f->mutex);
        // Entries still queued at a stop are not sent; run frees them after the join.
        if (stop)
            break;

        // A repeated matrix frame repeats its picture, not its sound.
        NDIlib_audio_frame_interleaved_16s_t a{};
        a.sample_rate = 48000;
        a.no_channels = MATRIX_AUDIO_CHANNELS;
        a.no_samples = e.samples;
        // NDI timecodes count in units of 100 ns, hence the division. The picture below gets the
        // same value, which ties the two together.
        a.timecode = e.tick_time / 100;
        a.reference_level = 0;
        // For indexes 7, 7, 8 the second entry is sent as silence of its usual length, so the
        // audio stream keeps its timing.
        a.p_data = const_cast<int16_t *>(e.frame_idx == prev_idx ? g_silence : e.audio);
        NDIlib_util_send_send_audio_interleaved_16s(f->sender, &a);

        NDIlib_video_frame_v2_t v{};
        v.xres = seg->width;
        v.yres = seg->height;
        v.FourCC = NDIlib_FourCC_type_BGRA;
        v.frame_rate_N = seg->rate_num;
        v.frame_rate_D = seg->rate_den;
        // A zero denominator gives 0, which NDI takes as square pixels.
        v.picture_aspect_ratio = seg->dar_den ? float(seg->dar_num) / float(seg->dar_den) : 0.0f;
        v.frame_format_type = seg->interlaced ? NDIlib_frame_format_type_interleaved
                                              : NDIlib_frame_format_type_progressive;
        v.timecode = e.tick_time / 100;
        v.p_data = static_cast<uint8_t *>(e.buffer);
        v.line_stride_in_bytes = e.line_size;
        NDIlib_send_send_video_async(f->sender, &v);

        // The previous buffer is free once the next video call has returned.
        fifo_entry_release(f, &prev);
        prev = e;
        prev_idx = e.frame_idx;
    }
    logger_printf(LOGGER_INFO, "%s: interrupted", fn);
    // A null picture makes NDI finish with the last one, so its buffer can then be released.
    NDIlib_send_send_video_async(f->sender, nullptr);
    fifo_entry_release(f, &prev);
    logger_printf(LOGGER_INFO, "%s: exiting...", fn);
    return nullptr;
}

// The frame's own sample count, else the matrix rate's, at most one block.
int frame_samples(matrix_segment *seg, const matrix_frame *frame) {
    // A count of 0 or less means the frame carries none, and the rate decides.
    int n = vorlix_matrix_frame_audio_samples(frame);
    if (n <= 0 && seg->rate_num > 0)
        n = int(int64_t(MATRIX_AUDIO_RATE) * seg->rate_den / seg->rate_num);
    return n < MATRIX_AUDIO_SAMPLES ? n : MATRIX_AUDIO_SAMPLES;
}

// Sets up the queue and the sender thread, feeds them until a stop or an error, then tears down in
// reverse. After the loop starts, errors leave by break or failed so that the shared teardown
// runs.
int run(void *p) {
    static const char *fn = "main";
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    ndi_fifo *f = &inst->fifo;
    *f = ndi_fifo{};
    f->inst = inst;
    f->segment = seg;
    f->frames = inst->base.frames;
    pthread_mutex_init(&f->mutex, nullptr);
    pthread_cond_init(&f->cond, nullptr);
    cudaStream_t stream = nullptr;
    cudaStreamCreate(&stream);
    f->settings.p_ndi_name = inst->name;
    f->settings.p_groups = nullptr;
    // Both clocks are off because the matrix pacer already sets the rhythm; NDI must not add a
    // wait of its own.
    f->settings.clock_video = false;
    f->settings.clock_audio = false;
    f->sender = NDIlib_send_create(&f->settings);
    const bool yuva = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    void *staging = nullptr;
    bool sender_started = false;
    int status = 0;
    if (!f->sender) {
        logger_printf(LOGGER_ERROR, "%s: NDIlib_send_create failed", fn);
        status = -1;
    } else {
        sender_started = pthread_create(&f->thread, nullptr, ndi_sender, f) == 0;
    }

    int32_t line = 0;
    // With this flag a wait that returns 0 leaves the segment locked, so the output is read within
    // the tick just reached. The loop must then unlock it itself.
    matrix_pacer pace{seg, fn, MATRIX_PACER_HOLD_LOCK};
    bool failed = !sender_started;
    while (!failed && !stopping(inst)) {
        int w = vorlix_matrix_pacer_wait(&pace);
        if (w == MATRIX_ERR_SERVER_GONE) {
            status = w;
            break;
        }
        int idx = w == 0 ? vorlix_matrix_get_output(seg, inst->output) : -1;
        if (w == 0)
            vorlix_matrix_unlock(seg);
        // Nothing on the output, or a frame not mapped in this process; in the second case a
        // reference was obtained and has to go back.
        if (idx < 0 || !inst->base.frames[idx]) {
            if (idx >= 0)
                vorlix_matrix_frame_decref(seg, idx);
            continue;
        }
        const matrix_frame *frame = &seg->frames[idx];

        // 3.
        if (line == 0) {
            // Set by the first frame and kept. Every host buffer has height x line bytes, which is
            // why a recycled one fits. At a width of 1920 a yuva matrix gives 7680 bytes a line; a
            // bgra matrix uses the frame's own stride.
            line = yuva ? seg->width * 4 : frame->stride;
            if (yuva &&
                cudaMalloc(&staging, size_t(seg->height) * size_t(line)) != cudaSuccess) {
                logger_printf(LOGGER_ERROR, "%s:%d: cudaMalloc failed", fn, __LINE__);
                staging = nullptr;
                vorlix_matrix_frame_decref(seg, idx);
                status = -12;
                break;
            }
        }
        // 4.
        void *buf = nullptr;
        // Reuses a buffer the sender has finished with; a new pinned one is allocated only when
        // the list is empty, which happens mainly in the first frames.
        pthread_mutex_lock(&f->mutex);
        for (void *&slot : f->free_buffers)
            if (slot) {
                buf = slot;
                slot = nullptr;
                break;
            }
        pthread_mutex_unlock(&f->mutex);
        if (!buf) {
            if (cudaError_t e = cudaHostAlloc(&buf, size_t(seg->height) * size_t(line),
                                              cudaHostAllocMapped);
                e != cudaSuccess) {
                logger_printf(LOGGER_ERROR, "%s:%d: cudaHostAlloc failed: %s", fn, __LINE__,
                              cuda_error_name(e));
                vorlix_matrix_frame_decref(seg, idx);
                status = -12;
                break;
            }
        }
        // 5.
        const void *src = inst->base.frames[idx];
        if (yuva) {
            // Conversion and download are queued on the same stream, so the copy reads staging
            // after the conversion has written it.
            cuda_pix_conv_yuva_to_bgra(seg->width, seg->height, src, frame->stride, staging, line,
                                       stream);
            src = staging;
        }
        cudaError_t e = cudaMemcpyAsync(buf, src, size_t(seg->height) * size_t(line),
                                        cudaMemcpyDeviceToHost, stream);
        if (e == cudaSuccess)
            e = cudaStreamSynchronize(stream);
        // 6.
        bool queued = false;
        if (e != cudaSuccess) {
            logger_printf(LOGGER_ERROR, "%s:%d: cudaMemcpy failed: %s", fn, __LINE__,
                          cuda_error_name(e));
            failed = true;
        } else if (__atomic_load_n(&f->count, __ATOMIC_ACQUIRE) <= NDI_FIFO_ENTRIES - 1) {
            ndi_fifo_entry entry{};
            entry.buffer = buf;
            entry.tick_time = pace.tick_time;
            entry.frame_idx = idx;
            entry.line_size = line;
            entry.samples = frame_samples(seg, frame);
            entry.audio = static_cast<int16_t *>(malloc(NDI_AUDIO_BYTES));
            if (entry.audio) {
                // The sound is copied because the matrix frame is released in this pass, long
                // before the sender plays it.
                memcpy(entry.audio, frame->audio, NDI_AUDIO_BYTES);
                pthread_mutex_lock(&f->mutex);
                f->fifo[f->count++] = entry;
                pthread_mutex_unlock(&f->mutex);
                queued = true;
            }
        } else {
            logger_printf(LOGGER_ERROR, "%s:%d: FIFO overrun", fn, __LINE__);
        }
        // 7.
        pthread_mutex_lock(&f->mutex);
        pthread_cond_broadcast(&f->cond);
        pthread_mutex_unlock(&f->mutex);
        vorlix_matrix_frame_decref(seg, idx);
        // A buffer that was not queued has no other owner, so it is freed here.
        if (!queued)
            cudaFreeHost(buf);
    }

    // After the loop: the sender stops too.
    __atomic_add_fetch(inst->base.opts.stop, 1, __ATOMIC_ACQ_REL);
    // Broadcasting under the mutex means the sender cannot miss the wake-up between its test and
    // its wait.
    pthread_mutex_lock(&f->mutex);
    pthread_cond_broadcast(&f->cond);
    pthread_mutex_unlock(&f->mutex);
    if (sender_started)
        pthread_join(f->thread, nullptr);
    // After the join no other thread uses the queue, so what is left is freed without the lock.
    // The free list is emptied after the join too, because the sender returns its last buffer on
    // the way out.
    for (int i = 0; i < f->count; i++) {
        free(f->fifo[i].audio);
        cudaFreeHost(f->fifo[i].buffer);
    }
    f->count = 0;
    pthread_cond_destroy(&f->cond);
    pthread_mutex_destroy(&f->mutex);
    for (void *&slot : f->free_buffers)
        if (slot) {
            cudaFreeHost(slot);
            slot = nullptr;
        }
    // Destroyed after the join, since the sender thread uses it up to its last call.
    if (f->sender)
        NDIlib_send_destroy(f->sender);
    if (staging)
        cudaFree(staging);
    cudaStreamDestroy(stream);
    return status;
}

const opts_entry kOptions[] = {
    OPTS_STRING("name", 152, instance, name, "<STR>", "NDI name of the stream"),
    OPTS_INT("output", 153, instance, output, "<N>", "matrix output sent (default -1: none)"),
    OPTS_INT("input", 154, instance, input, "<N>", "accepted, not used"),
    OPTS_END,
};

// An output of -1 selects none, so without the option the loop keeps pace but queues nothing.
void defaults(void *p) {
    auto *inst = static_cast<instance *>(p);
    inst->output = -1;
    inst->input = -1;
}

int install_signals(void *) {
    return io_shell_sighandler_install();
}

// Sets neither control methods nor the XML-RPC flag: the stream is configured by options alone and
// keeps its name and output while it runs.
element_desc make_desc() {
    element_desc d{};
    d.name = NDI_OUTPUT_PROGRAM;
    d.version = NDI_OUTPUT_PROGRAM " 1.0.0";
    d.flags = ELEMENT_NO_PORT | ELEMENT_LOG_ATTACH;
    d.instance_size = sizeof(instance);
    d.options = kOptions;
    d.defaults = defaults;
    d.install_signals = install_signals;
    d.run = run;
    return d;
}

const element_desc ndi_output_element = make_desc();

} // namespace

int main(int argc, char **argv) {
    return element_main(&ndi_output_element, argc, argv);
}
