// The mixer's frame loop and its two picture workers: gather the frames
// under the instance mutex, let the workers compose programme and preview
// (and the audio worker mix) between the two barriers, draw the
// multiviewer, publish the three results and step the transitions.
#include <cstring>

#include "common/picture/cuda_blend.h"
#include "common/runtime/logger.h"
#include "elements/mixer/mixer.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// Produces the programme, preview and multiviewer pictures with one mixed sound for all three, one
// frame per call of mixer_frame. The frame thread copies both records and collects the frames
// under the instance mutex, then meets three workers at barrier_in. Until barrier_out the workers
// read the snapshots and work frames without a lock, because the frame thread leaves them alone.
// Afterwards that thread draws the multiviewer, publishes, drops its references and steps the
// transitions in the live state. A stop is raised before barrier_in, so all four threads see it in
// the same round and none waits at barrier_out.
const char *const kMain = "main";
constexpr uint64_t kTransparentYuva = 0x0000800080001000ull;

// even and odd are two opacities on the scale of full_opacity; within a fade, odd lies half a
// frame step after even.
struct layer {
    const void *pic;
    uint32_t even, odd;
};

// Up to 18 layers, top first, blended into dst.
struct layer_stack {
    layer l[18] = {};
    int n = 0;
    // An entry beyond the eighteenth is dropped. The fullest stack here is the programme's first
    // pass: four keys and two backgrounds.
    void add(const void *pic, uint32_t even, uint32_t odd) {
        if (n < 18)
            l[n++] = layer{pic, even, odd};
    }
};

// The scale depends on the pixel format, so opacities computed with it fit only a blend that is
// given the same inst->yuva.
uint32_t full_opacity(const instance *inst) {
    return inst->yuva ? 65535u : 255u;
}

// Slots hold -1 when they have no frame; the range check turns that into a null picture and keeps
// the index inside base.frames.
void *pic_of(instance *inst, int f) {
    return f >= 0 && f < MATRIX_FRAMES_MAX ? inst->base.frames[f] : nullptr;
}

void blend(instance *inst, const layer_stack &s, int dst, cudaStream_t stream) {
    matrix_segment *seg = inst->base.segment;
    void *d = pic_of(inst, dst);
    if (!d)
        return;
    // All 18 entries are passed each time; those beyond s.n still have the null picture and zero
    // opacities of their initialiser.
    const layer *l = s.l;
    cuda_blend_18to1(seg->width, seg->height, l[0].pic, l[0].even, l[0].odd, l[1].pic, l[1].even,
                     l[1].odd, l[2].pic, l[2].even, l[2].odd, l[3].pic, l[3].even, l[3].odd,
                     l[4].pic, l[4].even, l[4].odd, l[5].pic, l[5].even, l[5].odd, l[6].pic,
                     l[6].even, l[6].odd, l[7].pic, l[7].even, l[7].odd, l[8].pic, l[8].even,
                     l[8].odd, l[9].pic, l[9].even, l[9].odd, l[10].pic, l[10].even, l[10].odd,
                     l[11].pic, l[11].even, l[11].odd, l[12].pic, l[12].even, l[12].odd, l[13].pic,
                     l[13].even, l[13].odd, l[14].pic, l[14].even, l[14].odd, l[15].pic,
                     l[15].even, l[15].odd, l[16].pic, l[16].even, l[16].odd, l[17].pic,
                     l[17].even, l[17].odd, d, uint32_t(seg->frames[dst].stride), stream,
                     inst->yuva);
}

// Transparent black over the whole picture and silence.
void clear_frame(instance *inst, int f, cudaStream_t stream) {
    // The picture is cleared through the stream, while the samples are zeroed at once by the CPU.
    // Callers synchronise the stream before others use the picture.
    matrix_segment *seg = inst->base.segment;
    void *p = pic_of(inst, f);
    if (p) {
        if (inst->yuva)
            cuda_pix_draw_bar_yuva(seg->width, seg->height, p, seg->frames[f].stride, 0, 0,
                                   seg->width, seg->height, kTransparentYuva, stream);
        else
            cuda_pix_draw_bar_bgra(seg->width, seg->height, p, seg->frames[f].stride, 0, 0,
                                   seg->width, seg->height, 0, stream);
    }
    memset(seg->frames[f].audio, 0, sizeof seg->frames[f].audio);
}

// For pool frames whose picture blend writes later, so only the samples need clearing.
void zero_audio(instance *inst, int f) {
    memset(inst->base.segment->frames[f].audio, 0, sizeof inst->base.segment->frames[f].audio);
}

// Takes a pool frame into *slot; false when none is free.
bool take_pool(instance *inst, int32_t *slot) {
    const int f = vorlix_matrix_frame_pool(inst->base.segment);
    // On failure *slot is left alone and keeps its -1, so release_worker_frames skips it.
    if (f < 0)
        return false;
    *slot = f;
    return true;
}

// Steps 3-7 of a frame: the snapshot and every frame of this frame, under
// the instance mutex. False when the pool ran out (what was taken stays in
// work_frames for release_worker_frames).
bool gather(instance *inst) {
    mixer_work_frames &w = inst->work_frames;
    // Bound to the snapshot before it is filled: c may be read only after the copy below.
    const mixer_connections &c = inst->snap_conn;
    bool ok = true;
    pthread_mutex_lock(&inst->base.lock);
    inst->snap_state = inst->state;
    inst->snap_conn = inst->connections;
    // With an interlaced segment two ticks make one frame, so ticks 6 and 7 both give frame 3 and
    // the same sample count.
    inst->amix_samples = mixer_result_samples(
        inst->base.segment, inst->base.tick_count >> (inst->base.segment->interlaced ? 1 : 0));
    const mixer_state &s = inst->snap_state;
    // The && chain stops at the first failure, so no more frames are taken once the pool is empty.
    ok = ok && take_pool(inst, &w.mult[0]) && take_pool(inst, &w.mult[1]);
    if (ok) {
        clear_frame(inst, w.mult[0], inst->stream);
        clear_frame(inst, w.mult[1], inst->stream);
        // A failed fetch does not fail the frame: the slot becomes -1 and pic_of turns it into a
        // null picture. Only a missing pool frame makes gather return false.
        w.pgm[0] = mixer_fetch(inst, c.input_pin[mixer_bus_source(s.pgm.src)]);
        ok = take_pool(inst, &w.pgm[1]) && take_pool(inst, &w.pgm[2]);
    }
    if (ok) {
        zero_audio(inst, w.pgm[1]);
        zero_audio(inst, w.pgm[2]);
        w.prv[0] = mixer_fetch(inst, c.input_pin[mixer_bus_source(s.prv.src)]);
        ok = take_pool(inst, &w.prv[1]) && take_pool(inst, &w.prv[2]);
    }
    if (ok) {
        zero_audio(inst, w.prv[1]);
        zero_audio(inst, w.prv[2]);
        // Keys are fed from slot 16 on and DSKs from slot 20 on, so a fifth key would run into the
        // first DSK slot. They are fetched even when switched off.
        for (int j = 0; j < MIXER_KEYS; j++)
            w.key[j] = mixer_fetch(inst, c.input_pin[16 + j]);
        for (int j = 0; j < MIXER_DSKS; j++)
            w.dsk[j] = mixer_fetch(inst, c.input_pin[20 + j]);
    }
    pthread_mutex_unlock(&inst->base.lock);
    return ok;
}

void publish(instance *inst, int f, int32_t pin) {
    matrix_segment *seg = inst->base.segment;
    // The three results carry the same sound.
    memcpy(seg->frames[f].audio, inst->amix_copy, sizeof inst->amix_copy);
    // Results go to inputs whatever the sign of the pin: -5 and 5 both mean input 5. INT32_MIN has
    // no positive counterpart, so it becomes INT32_MAX.
    const int input = pin < 0 ? (pin == INT32_MIN ? INT32_MAX : -pin) : pin;
    vorlix_matrix_set_input(seg, input, f);
}

struct worker_cuda {
    CUcontext ctx = nullptr;
    cudaStream_t stream = nullptr;
    const char *name;
    // Has to run on the worker's own thread, because cuCtxCreate makes the new context current for
    // the calling thread. A failure is only logged and the worker still enters its loop, as the
    // barriers count on it.
    worker_cuda(instance *inst, const char *n, bool with_stream) : name(n) {
        logger_printf(LOGGER_INFO, "%s: Entering....", name);
        if (CUresult e = cuCtxCreate(&ctx, CU_CTX_SCHED_BLOCKING_SYNC, inst->base.device);
            e != CUDA_SUCCESS) {
            ctx = nullptr;
            logger_printf(LOGGER_ERROR, "%s: cuCtxCreate failed: %s", name,
                          cuda_error_name(int(e)));
        }
        if (with_stream)
            cudaStreamCreate(&stream);
    }
    ~worker_cuda() {
        logger_printf(LOGGER_INFO, "%s: Breaking....", name);
        // The stream was created in this context, so it goes first.
        if (stream)
            cudaStreamDestroy(stream);
        if (ctx)
            if (CUresult e = cuCtxDestroy(ctx); e != CUDA_SUCCESS)
                logger_printf(LOGGER_ERROR, "%s: cuCtxDestroy failed: %s", name,
                              cuda_error_name(int(e)));
        logger_printf(LOGGER_INFO, "%s: Exiting....", name);
    }
};

// The worker loop: barrier_in, the frame's work unless stopping, barrier_out.
template <typename Work> void worker_loop(instance *inst, Work &&work) {
    for (;;) {
        pthread_barrier_wait(&inst->barrier_in);
        // A stopping worker leaves without visiting barrier_out; mixer_frame returns at the same
        // point, so nobody is left waiting there.
        if (__atomic_load_n(&inst->stop, __ATOMIC_ACQUIRE))
            break;
        work();
        pthread_barrier_wait(&inst->barrier_out);
    }
}

// Works in two passes: keys and backgrounds go into pgm[1], then the DSKs are laid over that
// result into pgm[2]. DSKs thus stay above an auto transition and fade on their own counters.
void compose_pgm(instance *inst, cudaStream_t stream) {
    const mixer_state &s = inst->snap_state;
    const mixer_work_frames &w = inst->work_frames;
    const uint32_t F = full_opacity(inst);
    const mixer_transition &a = s.auto_trans;
    uint32_t e, o;
    layer_stack first;
    for (int j = 0; j < MIXER_KEYS; j++) {
        const void *key = pic_of(inst, w.key[j]);
        if (!a.running) {
            if (s.pgm.key[j])
                first.add(key, F, F);
            continue;
        }
        // A key set on both sides stays full. One that differs fades in when the preview has it
        // and out when the programme has it: at counter 3 of 10 with F 255, fading in gives 76 and
        // 89, fading out uses step 6 and gives 153 and 165.
        const bool A = s.pgm.key[j], B = s.prv.key[j];
        if (A && B) {
            first.add(key, F, F);
        } else if (!A && !B) {
            first.add(key, 0, 0);
        } else {
            mixer_fade_pair(B ? a.counter : a.duration - a.counter - 1, a.duration, F, &e, &o);
            first.add(key, e, o);
        }
    }
    // The incoming background fades in over the outgoing one, which stays at full opacity beneath
    // it. Without bkng only the keys change.
    if (a.running && s.bkng) {
        mixer_fade_pair(a.counter, a.duration, F, &e, &o);
        first.add(pic_of(inst, w.prv[0]), e, o);
    }
    first.add(pic_of(inst, w.pgm[0]), F, F);
    blend(inst, first, w.pgm[1], stream);
    cudaStreamSynchronize(stream);

    layer_stack second;
    for (int j = 0; j < MIXER_DSKS; j++) {
        const mixer_transition &t = s.dsk_trans[j];
        if (!s.pgm.dsk[j] && !t.running)
            continue;
        if (!t.running) {
            second.add(pic_of(inst, w.dsk[j]), F, F);
            continue;
        }
        // A set flag means that the DSK is leaving, so its steps count down; a clear one means
        // that it is arriving. The flag flips only when the transition ends.
        mixer_fade_pair(s.pgm.dsk[j] ? t.duration - t.counter - 1 : t.counter, t.duration, F, &e,
                        &o);
        second.add(pic_of(inst, w.dsk[j]), e, o);
    }
    second.add(pic_of(inst, w.pgm[1]), F, F);
    blend(inst, second, w.pgm[2], stream);
    // The picture must be finished before this worker reaches barrier_out, since mixer_frame
    // publishes it after that.
    cudaStreamSynchronize(stream);
}

// Uses the same two passes as compose_pgm but takes no account of running transitions: each layer
// is fully on or left out.
void compose_prv(instance *inst, cudaStream_t stream) {
    const mixer_state &s = inst->snap_state;
    const mixer_work_frames &w = inst->work_frames;
    const uint32_t F = full_opacity(inst);
    layer_stack first;
    for (int j = 0; j < MIXER_KEYS; j++)
        if (s.prv.key[j])
            first.add(pic_of(inst, w.key[j]), F, F);
    first.add(pic_of(inst, w.prv[0]), F, F);
    blend(inst, first, w.prv[1], stream);
    cudaStreamSynchronize(stream);
    layer_stack second;
    for (int j = 0; j < MIXER_DSKS; j++)
        if (s.prv.dsk[j])
            second.add(pic_of(inst, w.dsk[j]), F, F);
    second.add(pic_of(inst, w.prv[1]), F, F);
    blend(inst, second, w.prv[2], stream);
    cudaStreamSynchronize(stream);
}

void log_trace(instance *inst, int line, const char *what) {
    if (inst->base.opts.debug > 0)
        logger_printf(LOGGER_ERROR, "%s:%d %s", kMain, line, what);
}

} // namespace

// Splits each of the n steps in half: even is the share at the start of step c, odd the share at
// its middle. With c 24, n 25 and F 65535 the pair is 62913 and 64224, so a fade does not reach F
// by itself; the full layer comes once the transition has ended.
void mixer_fade_pair(int32_t c, int32_t n, uint32_t F, uint32_t *even, uint32_t *odd) {
    // Values from a state file may lie outside the fade: hold them to its ends.
    if (n <= 0) {
        *even = *odd = F;
        return;
    }
    // The arithmetic is done in 64 bits, so a large duration cannot overflow the product with F.
    const int64_t cc = c < 0 ? 0 : (c >= n ? n - 1 : c);
    *even = uint32_t(2 * cc * int64_t(F) / (2 * int64_t(n)));
    *odd = uint32_t((2 * cc + 1) * int64_t(F) / (2 * int64_t(n)));
}

// A positive pin names an output; zero and negative pins name the input of the opposite value, so
// -3 reads input 3. The caller owes one decref for a result of 0 or more, whether it is the wanted
// frame or the black one.
int mixer_fetch(instance *inst, int32_t pin) {
    matrix_segment *seg = inst->base.segment;
    int f;
    if (pin > 0)
        f = vorlix_matrix_get_output(seg, pin);
    else
        f = pin == INT32_MIN ? -34 : vorlix_matrix_get_input(seg, -pin);
    if (f >= 0)
        return f;
    if (inst->black < 0)
        return -1;
    // The extra reference lets callers release the black frame like any other without using up the
    // one held since setup.
    vorlix_matrix_frame_incref(seg, inst->black);
    return inst->black;
}

int release_worker_frames(instance *inst) {
    mixer_work_frames &w = inst->work_frames;
    if (inst->base.opts.debug > 0)
        logger_printf(LOGGER_ERROR,
                      "%s: black=%d, mult=[%d, %d], pgm=[%d, %d, %d], prv=[%d, %d, %d], key=[%d, "
                      "%d, %d, %d], dsk=[%d, %d, %d, %d]",
                      "release_worker_frames", inst->black, w.mult[0], w.mult[1], w.pgm[0],
                      w.pgm[1], w.pgm[2], w.prv[0], w.prv[1], w.prv[2], w.key[0], w.key[1],
                      w.key[2], w.key[3], w.dsk[0], w.dsk[1], w.dsk[2], w.dsk[3]);
    auto drop = [inst](int32_t *slots, int n) {
        for (int i = 0; i < n; i++) {
            if (slots[i] >= 0)
                vorlix_matrix_frame_decref(inst->base.segment, slots[i]);
            // Clearing the slot makes a second call harmless, as happens when teardown follows a
            // completed frame. Workers must not be using the frames at this point.
            slots[i] = -1;
        }
    };
    drop(w.mult, 2);
    drop(w.key, MIXER_KEYS);
    drop(w.dsk, MIXER_DSKS);
    drop(w.pgm, 3);
    drop(w.prv, 3);
    return 0;
}

// Runs on the live state with the mutex held by the caller, so a stop or new duration sent while
// the frame was drawn already counts.
void mixer_step_transitions(mixer_state *s) {
    for (int j = 0; j < MIXER_DSKS; j++) {
        mixer_transition &t = s->dsk_trans[j];
        if (!t.running || t.hold)
            continue;
        // With duration 10 the counter runs from 0 to 9, and the tenth step ends the fade and
        // flips the flag.
        if (++t.counter >= t.duration) {
            t.running = 0;
            s->pgm.dsk[j] ^= 1;
            s->amend++;
            logger_printf(LOGGER_INFO, "%s: dsk[%d] transition finished: %d", kMain, j,
                          s->pgm.dsk[j]);
        }
    }
    mixer_transition &a = s->auto_trans;
    // The conditions stand before the increment, so a held or stopped transition does not advance.
    if (a.running && !a.hold && ++a.counter >= a.duration) {
        a.running = 0;
        if (s->bkng) {
            const int32_t src = s->pgm.src;
            s->pgm.src = s->prv.src;
            s->prv.src = src;
        }
        for (int j = 0; j < MIXER_KEYS; j++)
            s->pgm.key[j] = s->prv.key[j];
        s->amend++;
        logger_printf(LOGGER_INFO, "%s: auto transition finished", kMain);
    }
}

void *worker_pgm_proc(void *p) {
    auto *inst = static_cast<instance *>(p);
    // Lives on this thread's stack: the context is destroyed here too, after the loop has ended.
    worker_cuda cu(inst, "worker_pgm_proc", true);
    worker_loop(inst, [&] { compose_pgm(inst, cu.stream); });
    return nullptr;
}

void *worker_prv_proc(void *p) {
    auto *inst = static_cast<instance *>(p);
    worker_cuda cu(inst, "worker_prv_proc", true);
    worker_loop(inst, [&] { compose_prv(inst, cu.stream); });
    return nullptr;
}

void *worker_amix_proc(void *p) {
    auto *inst = static_cast<instance *>(p);
    // Mixing uses no GPU stream, so none is created.
    worker_cuda cu(inst, "worker_amix_proc", false);
    logger_printf(LOGGER_ERROR, "%s: s=[%d, %d, %d]", "worker_amix_proc",
                  int(sizeof inst->amix_acc), int(sizeof inst->amix_out),
                  int(sizeof inst->amix_copy));
    worker_loop(inst, [&] { mixer_audio_mix(inst); });
    return nullptr;
}

int mixer_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    inst->yuva = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA;
    // Set before anything can fail, so that mixer_fetch and teardown can tell whether a black
    // frame exists.
    inst->black = -1;
    memset(&inst->work_frames, 0xFF, sizeof inst->work_frames); // every entry -1

    if (cudaStreamCreate(&inst->stream) != cudaSuccess)
        logger_printf(LOGGER_ERROR, "%s: cudaStreamCreate failed", kMain);
    // This reference is held until teardown, because mixer_fetch falls back on the frame whenever
    // a pin gives none.
    inst->black = vorlix_matrix_frame_pool(seg);
    if (inst->black < 0) {
        logger_printf(LOGGER_ERROR, "%s: no free pool frame for the black frame (%d)", kMain,
                      inst->black);
        inst->black = -1;
        return -1;
    }
    clear_frame(inst, inst->black, inst->stream);
    cudaStreamSynchronize(inst->stream);

    text_renderer_init();
    if (text_renderer_create(&inst->renderer) != 0)
        logger_printf(LOGGER_ERROR, "%s: text_renderer_create failed", kMain);
    for (auto &ctx : inst->scale)
        if (cuda_pix_scale_ctx_create(&ctx, 0, 0, 0, 0, inst->yuva) != 0)
            logger_printf(LOGGER_ERROR, "%s: cuda_pix_scale_ctx_create failed", kMain);

    // Four parties: the three workers and the thread that calls mixer_frame. Both barriers must
    // exist before the first worker starts.
    pthread_barrier_init(&inst->barrier_in, nullptr, 4);
    pthread_barrier_init(&inst->barrier_out, nullptr, 4);
    inst->barriers_ready = 1;
    void *(*const procs[3])(void *) = {worker_pgm_proc, worker_prv_proc, worker_amix_proc};
    for (int i = 0; i < 3; i++) {
        if (pthread_create(&inst->workers[i], nullptr, procs[i], inst) != 0) {
            logger_printf(LOGGER_ERROR, "%s: pthread_create failed", kMain);
            return -1;
        }
        // Counts only threads that really started; teardown relies on it to decide between joining
        // and detaching.
        inst->workers_started++;
    }

    pthread_mutex_lock(&inst->base.lock);
    // Set on each start, whatever the loaded state held, so the first cut or auto transition also
    // swaps the sources.
    inst->state.bkng = 1;
    inst->state.amend++;
    pthread_mutex_unlock(&inst->base.lock);
    return 0;
}

int mixer_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    const bool gathered = gather(inst);
    // Waits for the clears that gather queued on this stream.
    cudaStreamSynchronize(inst->stream);
    // The flag goes up before barrier_in, so the workers read it straight after the barrier.
    if (element_stopping(inst))
        __atomic_store_n(&inst->stop, 1, __ATOMIC_RELEASE);

    if (!gathered) {
        // No pool frame for a result: nothing of this frame is drawn or
        // published; the workers wait for the next one.
        if (!inst->pool_short)
            logger_printf(LOGGER_ERROR, "%s: no free pool frame, frames are skipped", kMain);
        // Remembers the shortage so that it is logged once and not for each skipped frame.
        // Transitions do not advance on skipped frames.
        inst->pool_short = 1;
        release_worker_frames(inst);
        // When stopping, the code goes on to barrier_in even without frames, because the workers
        // need that meeting to end.
        if (!inst->stop)
            return 0;
    } else if (inst->pool_short) {
        logger_printf(LOGGER_INFO, "%s: pool frames free again, mixing resumes", kMain);
        inst->pool_short = 0;
    }

    log_trace(inst, __LINE__, "barrier_in...");
    pthread_barrier_wait(&inst->barrier_in);
    log_trace(inst, __LINE__, "barrier_in DONE");
    // The workers have left their loops, so waiting at barrier_out would block for ever. Frames
    // still held are dropped in teardown.
    if (inst->stop)
        return -1;
    log_trace(inst, __LINE__, "barrier_out...");
    pthread_barrier_wait(&inst->barrier_out);
    log_trace(inst, __LINE__, "barrier_out DONE");

    // From barrier_out until the next barrier_in only this thread works on the frames.
    mixer_multiviewer(inst, inst->stream);
    log_trace(inst, __LINE__, "multiviewer");

    const mixer_work_frames &w = inst->work_frames;
    const mixer_connections &c = inst->snap_conn;
    publish(inst, w.pgm[2], c.pgm_pin);
    publish(inst, w.prv[2], c.prv_pin);
    publish(inst, w.mult[1], c.mult_pin);
    (void)seg;
    // Has to follow the publishing, since it drops the mixer's references and resets the slots to
    // -1.
    release_worker_frames(inst);
    inst->frame_count++;

    pthread_mutex_lock(&inst->base.lock);
    mixer_step_transitions(&inst->state);
    pthread_mutex_unlock(&inst->base.lock);
    return 0;
}

void mixer_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    if (inst->workers_started == 3) {
        // The loop ended before it raised the flag: one more barrier_in ends the workers.
        if (!__atomic_load_n(&inst->stop, __ATOMIC_ACQUIRE)) {
            __atomic_store_n(&inst->stop, 1, __ATOMIC_RELEASE);
            pthread_barrier_wait(&inst->barrier_in);
        }
        release_worker_frames(inst);
        for (pthread_t &t : inst->workers)
            pthread_join(t, nullptr);
        logger_printf(LOGGER_INFO, "%s: Workers finished", kMain);
    } else {
        // A worker could not start: the others wait at barrier_in for ever
        // and end with the process.
        release_worker_frames(inst);
        for (int i = 0; i < inst->workers_started; i++)
            pthread_detach(inst->workers[i]);
    }
    if (inst->renderer)
        text_renderer_destroy(&inst->renderer);
    for (auto &ctx : inst->scale)
        if (ctx)
            cuda_pix_scale_ctx_destroy(&ctx);
    if (inst->stream)
        cudaStreamDestroy(inst->stream);
    inst->stream = nullptr;
    // Destroying a barrier on which a thread still waits is undefined, so this happens only after
    // all three workers have been joined.
    if (inst->barriers_ready && inst->workers_started == 3) {
        pthread_barrier_destroy(&inst->barrier_in);
        pthread_barrier_destroy(&inst->barrier_out);
    }
    // Given back last, after the workers that could fetch it have ended.
    if (inst->black >= 0)
        vorlix_matrix_frame_decref(inst->base.segment, inst->black);
    inst->black = -1;
}
