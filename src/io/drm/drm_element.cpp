/*
 * Plugs the display output into the element shell: the descriptor built at the end supplies the
 * hooks, options and instance offsets. Early setup opens the device, setup starts the output and
 * flipper threads, and the frame hook then fills a free buffer for each running slot and makes it
 * the head that the flipper thread shows. Slot states, buffer counts and head indexes are shared
 * with those threads under the slot lock. Teardown joins the threads; late teardown closes the
 * device they used.
 */
#include "io/drm/drm_element.h"

#include <cstring>

#include "common/runtime/logger.h"
#include "io/drm/drm_ctl.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

const char *const kMain = "main";

instance *of(void *p) {
    return static_cast<instance *>(p);
}

const opts_entry kOptions[] = {
    OPTS_INT("drm-dev", 152, instance, drm.drm_dev, "<N>",
             "DRM card number: /dev/dri/card<N> (default 0)"),
    OPTS_END,
};

int drm_early_setup(void *p) {
    instance *inst = of(p);
    drm_output *d = &inst->drm;
    d->sys = drm_sys_select();
    d->connections = &inst->connections;
    d->stop = inst->base.opts.stop;
    if (drm_output_open(d) != 0) {
        // The release steps of a failed start; the shell then says "Bye!".
        drm_output_release(d);
        logger_printf(LOGGER_INFO, "%s: releasing instance", kMain);
        return -1;
    }
    return 0;
}

int drm_setup(void *p) {
    instance *inst = of(p);
    matrix_segment *seg = inst->base.segment;
    inst->black_idx = -1;
    for (drm_slot_work &w : inst->work)
        w.chosen = -1;
    if (pthread_create(&inst->output_thread, nullptr, drm_output_thread, &inst->drm) != 0)
        return -11;
    if (pthread_create(&inst->flipper_thread, nullptr, drm_flipper_thread, &inst->drm) != 0) {
        // The output thread leaves its loop only once the stop counter is non-zero, so the counter
        // is raised before the join. The threads flag is not set on this path, so drm_teardown
        // does not join again.
        __atomic_add_fetch(inst->base.opts.stop, 1, __ATOMIC_ACQ_REL);
        pthread_join(inst->output_thread, nullptr);
        return -11;
    }
    inst->threads = true;
    if (cudaError_t e = cudaStreamCreate(&inst->stream); e != cudaSuccess)
        logger_printf(LOGGER_ERROR, "%s: cudaStreamCreate failed: %s", kMain, cuda_error_name(e));
    if (seg->pixel_format != MATRIX_PIXEL_FORMAT_YUVA)
        logger_printf(LOGGER_INFO, "%s: bgra matrix, pictures are copied without conversion",
                      kMain);
    int black = vorlix_matrix_frame_pool(seg);
    if (black < 0 || !inst->base.frames[black]) {
        logger_printf(LOGGER_ERROR, "%s: no pool frame for the substitute picture (%d)", kMain,
                      black);
        if (black >= 0)
            vorlix_matrix_frame_decref(seg, black);
        return -12;
    }
    inst->black_idx = black;
    cudaMemset(inst->base.frames[black], 0,
               size_t(seg->frames[black].stride) * size_t(seg->height));
    memset(seg->frames[black].audio, 0, sizeof seg->frames[black].audio);
    logger_printf(LOGGER_INFO, "%s: black_idx=%d", kMain, black);
    return 0;
}

// The pin's frame with a reference for this tick, the substitute when the
// pin has none.
int take_frame(instance *inst, int pin) {
    matrix_segment *seg = inst->base.segment;
    // Pins from 1 up are matrix outputs, zero and below are inputs with the sign removed: pin 3
    // reads output 3, pin -2 input 2 and pin 0 input 0.
    int f = pin >= 1 ? vorlix_matrix_get_output(seg, pin) : vorlix_matrix_get_input(seg, -pin);
    if (f >= 0 && inst->base.frames[f])
        return f;
    // A frame number without a picture address still carries a reference, which is dropped before
    // the substitute takes its own; the caller owes one decref either way.
    if (f >= 0)
        vorlix_matrix_frame_decref(seg, f);
    vorlix_matrix_frame_incref(seg, inst->black_idx);
    return inst->black_idx;
}

// Scales (when the sizes differ), converts and copies frame f into the
// chosen buffer of slot s on the stream.
void render_slot(instance *inst, int s, int f) {
    matrix_segment *seg = inst->base.segment;
    drm_output_buf &b = inst->drm.crtcs[s].bufs[inst->work[s].chosen];
    drm_render_picture(&inst->work[s], inst->base.frames[f], seg->frames[f].stride, seg->width,
                       seg->height, seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA, b.map,
                       int32_t(b.pitch), int(b.width), int(b.height), inst->stream);
}

int drm_frame(void *p) {
    instance *inst = of(p);
    drm_output *d = &inst->drm;
    // 2. Slot states and buffers.
    for (int s = 0; s < DRM_OUTPUT_CRTCS; s++) {
        drm_output_crtc *c = &d->crtcs[s];
        drm_slot_work &w = inst->work[s];
        w.chosen = -1;
        drm_slot_lock l(c);
        // The output thread acts on STOPPING, and a requested stop is moved there between
        // pictures, so no render into this slot's buffers is under way when that thread sees it.
        if (c->state == DRM_OUTPUT_STOP_REQUESTED) {
            c->state = DRM_OUTPUT_STOPPING;
            drm_output_amend(d);
        } else if (c->state == DRM_OUTPUT_RUNNING) {
            for (int b = 0; b < DRM_OUTPUT_BUFS; b++) {
                // Taking the count under the lock reserves the buffer for rendering. When none has
                // a zero count, the slot skips this tick and keeps its head.
                if (c->bufs[b].use == 0) {
                    c->bufs[b].use++;
                    w.chosen = b;
                    break;
                }
            }
        }
    }
    // 3. Frames.
    for (int s = 0; s < DRM_OUTPUT_CRTCS; s++) {
        drm_output_crtc *c = &d->crtcs[s];
        c->frame_idx = inst->work[s].chosen >= 0 ? take_frame(inst, inst->connections.pin[s]) : -22;
    }
    // 4, 5. GPU work on one stream, one synchronisation.
    bool any = false;
    for (int s = 0; s < DRM_OUTPUT_CRTCS; s++) {
        if (inst->work[s].chosen >= 0) {
            render_slot(inst, s, d->crtcs[s].frame_idx);
            any = true;
        }
    }
    if (!any)
        return 0;
    // Waits before the heads move, so the flipper does not queue a buffer whose copy is still
    // running, and before the frames lose their references. A failure is only logged.
    if (cudaError_t e = cudaStreamSynchronize(inst->stream); e != cudaSuccess)
        logger_printf(LOGGER_ERROR, "%s:%d: cudaStreamSynchronize failed: %s", kMain, __LINE__,
                      cuda_error_name(e));
    // 6. New heads, then the frames go back.
    for (int s = 0; s < DRM_OUTPUT_CRTCS; s++) {
        drm_output_crtc *c = &d->crtcs[s];
        drm_slot_work &w = inst->work[s];
        if (w.chosen < 0)
            continue;
        {
            drm_slot_lock l(c);
            // The count taken when the buffer was chosen carries over to its role as head, so only
            // the old head's count drops. With head 0 in flight and buffer 1 chosen, buffer 0 goes
            // from 2 to 1 and buffer 1 stays at 1.
            if (c->head_buf_idx >= 0)
                c->bufs[c->head_buf_idx].use--;
            c->head_buf_idx = w.chosen;
        }
        vorlix_matrix_frame_decref(inst->base.segment, c->frame_idx);
        c->frame_idx = -22;
        w.chosen = -1;
    }
    return 0;
}

void drm_teardown(void *p) {
    instance *inst = of(p);
    drm_output *d = &inst->drm;
    if (inst->stream)
        cudaStreamDestroy(inst->stream);
    inst->stream = nullptr;
    if (inst->black_idx >= 0)
        vorlix_matrix_frame_decref(inst->base.segment, inst->black_idx);
    inst->black_idx = -1;
    for (int s = 0; s < DRM_OUTPUT_CRTCS; s++) {
        drm_slot_work_release(&inst->work[s]);
        drm_output_crtc *c = &d->crtcs[s];
        drm_slot_lock l(c);
        // Does not wait for drm_frame to turn a requested stop into STOPPING. A slot with a start
        // requested is left to the output thread, which drops it once the stop counter is set.
        if (c->state == DRM_OUTPUT_RUNNING || c->state == DRM_OUTPUT_STOP_REQUESTED)
            c->state = DRM_OUTPUT_STOPPING;
    }
    // Nothing in this function raises the stop counter; it must already be non-zero, or the joins
    // wait for ever.
    if (inst->threads) {
        pthread_join(inst->output_thread, nullptr);
        pthread_join(inst->flipper_thread, nullptr);
        inst->threads = false;
    }
}

void drm_late_teardown(void *p) {
    drm_output_release(&of(p)->drm);
    logger_printf(LOGGER_INFO, "%s: releasing instance", kMain);
}

element_desc make_desc() {
    element_desc d{};
    d.name = DRM_PROGRAM;
    d.version = DRM_PROGRAM " 1.0.0";
    d.default_port = DRM_DEFAULT_PORT;
    d.flags = ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_EXACT_CONNECTIONS;
    d.instance_size = sizeof(instance);
    d.options = kOptions;
    d.methods = drm_methods;
    d.connections_offset = offsetof(instance, connections);
    d.connections_size = sizeof(drm_connections);
    d.state_offset = offsetof(instance, state);
    d.state_size = sizeof(int32_t);
    d.early_setup = drm_early_setup;
    d.setup = drm_setup;
    d.frame = drm_frame;
    d.teardown = drm_teardown;
    d.late_teardown = drm_late_teardown;
    return d;
}

} // namespace

const element_desc drm_element = make_desc();
