// VorlixDVE3D: two matrix sources as textured panels of the built-in 3D
// sequences, rendered offscreen with OpenGL and published on a matrix input.
#include <GL/gl.h>

#include <cstdlib>
#include <cstring>

#include "client/oxtel/oxtel_layer.h"
#include "common/element/element.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "elements/dve3d/graphics_3d.h"
#include "elements/dve3d/sequences.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

const char *const kMain = "main";

// The routing record that dve3d_desc registers by its offset in instance. The asserts below pin
// its layout to five packed int32 values, 20 bytes in all, so adding or reordering a field stops
// the build. amend goes up by one with each SetConnections call, which lets a reader of GetTally
// notice a change even when the pins are the same.
struct connections_rec {
    int32_t amend;
    int32_t inpA;   // v > 0: matrix output v; v <= 0: matrix input -v
    int32_t inpB;
    int32_t out;    // published on matrix input |out|; 0: not published
    int32_t bypass; // stored and reported only
};
static_assert(sizeof(connections_rec) == 20);
static_assert(offsetof(connections_rec, amend) == 0);
static_assert(offsetof(connections_rec, inpA) == 4);
static_assert(offsetof(connections_rec, inpB) == 8);
static_assert(offsetof(connections_rec, out) == 12);
static_assert(offsetof(connections_rec, bypass) == 16);

// State of one running element. Control calls and the frame path share connections under
// base.lock, and pb is given the same mutex in dve3d_setup. a_idx, b_idx and out_idx carry the
// current frame's pool indexes from dve3d_frame to fb_swap_cb, so they mean something only during
// that call.
struct instance {
    element_base base; // base.lock: the recursive instance mutex
    connections_rec connections;
    int32_t state;
    int32_t black_idx;
    int32_t a_idx, b_idx, out_idx;
    graphics_3d g;
    dve_playback pb;
    int32_t oxtel_port;
    oxtel_endpoint oxtel;
    int32_t oxtel_running;
    oxtel_receiver oxtel_rx;
    int32_t gl_ready;
};

// Oxtel handlers get an oxtel_cmd_ctx, not the instance itself; its instance pointer is the one
// dve3d_setup puts into oxtel_rx.
instance *inst_of(void *ctx) {
    return static_cast<instance *>(static_cast<oxtel_cmd_ctx *>(ctx)->instance);
}

// ---- XML-RPC ----------------------------------------------------------------

xmlrpc_value *ctl_method_SetConnections(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                        void *) {
    auto *inst = static_cast<instance *>(server_info);
    int32_t a = 0, b = 0, out = 0, bypass = 0;
    // Parameters that do not decompose end the call before the connections are touched.
    if (!CTL_DECOMPOSE(env, params, "(iiii)", &a, &b, &out, &bypass))
        return nullptr;
    logger_printf(LOGGER_INFO, "%s: inpA=%d, inpB=%d, out=%d, bypass=%d", __func__, a, b, out,
                  bypass);
    // One change under the mutex, amend last: no frame and no saved file
    // sees half of it.
    pthread_mutex_lock(&inst->base.lock);
    inst->connections.inpA = a;
    inst->connections.inpB = b;
    inst->connections.out = out;
    inst->connections.bypass = bypass;
    inst->connections.amend++;
    pthread_mutex_unlock(&inst->base.lock);
    return xmlrpc_build_value(env, "i", 0);
}

xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *server_info, void *) {
    auto *inst = static_cast<instance *>(server_info);
    pthread_mutex_lock(&inst->base.lock);
    // A copy taken under the mutex gives five values from the same change, and the reply can then
    // be built without holding up the frame path.
    const connections_rec c = inst->connections;
    pthread_mutex_unlock(&inst->base.lock);
    return xmlrpc_build_value(env, "{s:i,s:i,s:i,s:i,s:i}", "amend", c.amend, "inpA", c.inpA,
                              "inpB", c.inpB, "out", c.out, "bypass", c.bypass);
}

// Sequence 0 runs the loaded sequence in reverse; above 0 loads it and runs
// it forwards when that succeeds.
int load_and_run(instance *inst, int seq) {
    if (seq == 0)
        return dve_sequence_run(&inst->pb, -1);
    // Negative numbers are ignored and reported as 0, the same as in load_with_action.
    if (seq < 0)
        return 0;
    // A failed load returns its negative result and nothing is started.
    const int r = dve_sequence_load(&inst->pb, seq);
    if (r < 0)
        return r;
    return dve_sequence_run(&inst->pb, 1);
}

// Sequence 0 unloads; above 0 the load's result.
int load_with_action(instance *inst, int seq) {
    if (seq == 0)
        return dve_sequence_unload(&inst->pb);
    return seq > 0 ? dve_sequence_load(&inst->pb, seq) : 0;
}

xmlrpc_value *ctl_method_LoadAndRunDVESequence(xmlrpc_env *env, xmlrpc_value *params,
                                               void *server_info, void *) {
    int32_t p1 = 0, p2 = 0, p3 = 0;
    if (!CTL_DECOMPOSE(env, params, "(iii)", &p1, &p2, &p3))
        return nullptr;
    logger_printf(LOGGER_INFO, "%s: param1=%d, param2=%d, param3=%d", __func__, p1, p2, p3);
    // Only the first parameter selects the sequence; the other two are logged. The caller gets the
    // load or run result, unlike the Oxtel handlers below, which return 0 in either case.
    return xmlrpc_build_value(env, "i", load_and_run(static_cast<instance *>(server_info), p1));
}

xmlrpc_value *ctl_method_LoadDVESequenceWithAction(xmlrpc_env *env, xmlrpc_value *params,
                                                   void *server_info, void *) {
    int32_t p1 = 0, p2 = 0;
    if (!CTL_DECOMPOSE(env, params, "(ii)", &p1, &p2))
        return nullptr;
    logger_printf(LOGGER_INFO, "%s: param1=%d, param2=%d", __func__, p1, p2);
    return xmlrpc_build_value(env, "i",
                              load_with_action(static_cast<instance *>(server_info), p1));
}

// Common body of the three methods that take two integers. Direction is 1 for forwards, -1 for
// reverse and 0 to accept and log the call without touching the playback. func is passed in so
// that the log shows the public method's name and not run_method. The reply is 0 whatever
// dve_sequence_run returns.
template <int Direction>
xmlrpc_value *run_method(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                         const char *func) {
    int32_t p1 = 0, p2 = 0;
    if (!ctl_decompose(env, params, func, __LINE__, "(ii)", &p1, &p2))
        return nullptr;
    logger_printf(LOGGER_INFO, "%s: params1=%d, param2=%d", func, p1, p2);
    if (Direction != 0)
        dve_sequence_run(&static_cast<instance *>(server_info)->pb, Direction);
    return xmlrpc_build_value(env, "i", 0);
}

xmlrpc_value *ctl_method_RunDVESequence(xmlrpc_env *env, xmlrpc_value *params, void *si, void *) {
    return run_method<1>(env, params, si, __func__);
}
xmlrpc_value *ctl_method_RunDVESequenceInReverse(xmlrpc_env *env, xmlrpc_value *params, void *si,
                                                 void *) {
    return run_method<-1>(env, params, si, __func__);
}
xmlrpc_value *ctl_method_SetDVELoadAction(xmlrpc_env *env, xmlrpc_value *params, void *si,
                                          void *) {
    return run_method<0>(env, params, si, __func__);
}

// The pair of null pointers ends the table, so new methods go above it.
const ctl_method dve3d_methods[] = {
    {"VorlixDVE3D.GetLabels", ctl_method_GetLabels},
    {"VorlixDVE3D.SetConnections", ctl_method_SetConnections},
    {"VorlixDVE3D.GetTally", ctl_method_GetTally},
    {"VorlixDVE3D.LoadAndRunDVESequence", ctl_method_LoadAndRunDVESequence},
    {"VorlixDVE3D.LoadDVESequenceWithAction", ctl_method_LoadDVESequenceWithAction},
    {"VorlixDVE3D.RunDVESequence", ctl_method_RunDVESequence},
    {"VorlixDVE3D.RunDVESequenceInReverse", ctl_method_RunDVESequenceInReverse},
    {"VorlixDVE3D.SetDVELoadAction", ctl_method_SetDVELoadAction},
    {nullptr, nullptr},
};

// ---- Oxtel ------------------------------------------------------------------

int _LoadAndRunDVESequence(void *ctx, int seq, int dur, int bus) {
    logger_printf(LOGGER_ERROR, "%s: (seq=%d, dur=%d, bus=%d)", __func__, seq, dur, bus);
    // The result is dropped: a sequence that fails to load still answers 0 to the Oxtel side.
    load_and_run(inst_of(ctx), seq);
    return 0;
}
int _RunDVESequence(void *ctx, int dur, int bus) {
    logger_printf(LOGGER_ERROR, "%s: (dur=%d, bus=%d)", __func__, dur, bus);
    dve_sequence_run(&inst_of(ctx)->pb, 1);
    return 0;
}
int _RunDVESequenceInReverse(void *ctx, int dur, int bus) {
    logger_printf(LOGGER_ERROR, "%s: (dur=%d, bus=%d)", __func__, dur, bus);
    dve_sequence_run(&inst_of(ctx)->pb, -1);
    return 0;
}
int _LoadDVESequenceWithAction(void *ctx, int seq, int action) {
    logger_printf(LOGGER_ERROR, "%s: (seq=%d, bus=%d)", __func__, seq, action);
    load_with_action(inst_of(ctx), seq);
    return 0;
}
int _PlayDVESequence(void *ctx, int seq, int bus) {
    logger_printf(LOGGER_ERROR, "%s: (seq=%d, bus=%d)", __func__, seq, bus);
    dve_sequence_run(&inst_of(ctx)->pb, 1);
    return 0;
}

// Starts from a zeroed table, so commands without a handler here stay null pointers. The table is
// filled by name, which keeps it independent of the order of the members.
oxtel_cmd_callbacks dve3d_callbacks() {
    oxtel_cmd_callbacks t{};
    t.LoadAndRunDVESequence = _LoadAndRunDVESequence;
    t.RunDVESequence = _RunDVESequence;
    t.RunDVESequenceInReverse = _RunDVESequenceInReverse;
    t.LoadDVESequenceWithAction = _LoadDVESequenceWithAction;
    t.PlayDVESequence = _PlayDVESequence;
    return t;
}
const oxtel_cmd_callbacks dve3d_oxtel_table = dve3d_callbacks();

const opts_entry dve3d_options[] = {
    OPTS_INT("oxtel-port", 173, instance, oxtel_port, "<PORT>", "Oxtel server port (0: none)"),
    OPTS_END,
};

// ---- frame path -------------------------------------------------------------

int fetch_pin(matrix_segment *seg, int pin) {
    // Pin 3 reads matrix output 3, pin -2 reads matrix input 2, and pin 0 reads matrix input 0.
    // dve3d_frame takes a negative result as no frame.
    return pin > 0 ? vorlix_matrix_get_output(seg, pin) : vorlix_matrix_get_input(seg, -pin);
}

// Called by graphics_3d_swap_buffer while the three pixel buffers are mapped for CUDA. ptrs[0]
// holds the picture just rendered and goes to the output frame; ptrs[1] and ptrs[2] receive
// sources A and B for the textures. The work is queued on the stream, so dve3d_frame has to
// synchronise before it publishes the output or gives the sources back.
void fb_swap_cb(void *user, void *ptrs[3]) {
    auto *inst = static_cast<instance *>(user);
    matrix_segment *seg = inst->base.segment;
    const int W = seg->width, H = seg->height;
    cudaStream_t st = inst->g.stream;
    matrix_frame &out = seg->frames[inst->out_idx];
    // The output is silent: this clears the audio that dve3d_frame copied from source A for the
    // embedded commands.
    memset(out.audio, 0, sizeof out.audio);
    void *dst = inst->base.frames[inst->out_idx];
    const void *a = inst->base.frames[inst->a_idx];
    const void *b = inst->base.frames[inst->b_idx];
    const int stride = out.stride;
    // Format 1 frames are YUVA and need converting both ways, since the GL side works in BGRA.
    // Other formats are copied as they are, four bytes per pixel.
    if (seg->pixel_format == 1) {
        cuda_pix_conv_bgra_to_yuva(W, H, ptrs[0], W * 4, dst, stride, st);
        cuda_pix_conv_yuva_to_bgra(W, H, a, seg->frames[inst->a_idx].stride, ptrs[1], W * 4, st);
        cuda_pix_conv_yuva_to_bgra(W, H, b, seg->frames[inst->b_idx].stride, ptrs[2], W * 4, st);
        return;
    }
    // Matrix frames have their own stride while the pixel buffers are packed at W * 4 bytes, so
    // the copies go row by row with separate pitches. A flat copy would skew the picture wherever
    // the two differ.
    const struct {
        void *d;
        size_t dp;
        const void *s;
        size_t sp;
    } copies[] = {{dst, size_t(stride), ptrs[0], size_t(W) * 4},
                  {ptrs[1], size_t(W) * 4, a, size_t(seg->frames[inst->a_idx].stride)},
                  {ptrs[2], size_t(W) * 4, b, size_t(seg->frames[inst->b_idx].stride)}};
    for (const auto &c : copies) {
        const cudaError_t e = cudaMemcpy2DAsync(c.d, c.dp, c.s, c.sp, size_t(W) * 4, size_t(H),
                                                cudaMemcpyDeviceToDevice, st);
        if (e != cudaSuccess)
            logger_printf(LOGGER_ERROR, "%s:%d: cudaMemcpy2D failed: %s (%d)", __FILE__, __LINE__,
                          cuda_error_name(int(e)), int(e));
    }
}

// Produces one output frame: fetches both sources, takes a free pool frame, lets embedded commands
// act, renders, then swaps and publishes. It returns 0 even when the frame is skipped.
int dve3d_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    cudaStream_t st = inst->g.stream;
    pthread_mutex_lock(&inst->base.lock);
    // The pins are read once, so a SetConnections call during rendering affects the next frame and
    // not the second half of this one.
    const connections_rec c = inst->connections;
    int a = fetch_pin(seg, c.inpA), b = fetch_pin(seg, c.inpB);
    // A source without a frame is replaced by the black one. It takes a reference of its own,
    // because the decref at the end treats a and b like fetched frames; if both fall back, black
    // gains two references and loses two.
    if (a < 0 && inst->black_idx >= 0 && vorlix_matrix_frame_incref(seg, inst->black_idx) > 0)
        a = inst->black_idx;
    if (b < 0 && inst->black_idx >= 0 && vorlix_matrix_frame_incref(seg, inst->black_idx) > 0)
        b = inst->black_idx;
    const int out = vorlix_matrix_frame_pool(seg);
    if (out < 0 || a < 0 || b < 0) {
        // No free pool frame: nothing is published, the sources go back.
        pthread_mutex_unlock(&inst->base.lock);
        for (int f : {a, b, out})
            if (f >= 0)
                vorlix_matrix_frame_decref(seg, f);
        return 0;
    }
    inst->a_idx = a;
    inst->b_idx = b;
    inst->out_idx = out;
    matrix_frame &of = seg->frames[out];
    const matrix_frame &af = seg->frames[a];
    // The output first carries A's picture, audio and metadata, because oxtel_embedded_run_frame
    // below is given the output frame. The rendered picture replaces the video later, in
    // fb_swap_cb.
    cudaMemcpyAsync(inst->base.frames[out], inst->base.frames[a],
                    size_t(of.stride) * size_t(seg->height), cudaMemcpyDeviceToDevice, st);
    memcpy(of.audio, af.audio, sizeof of.audio);
    memcpy(of.meta, af.meta, sizeof of.meta);
    pthread_mutex_unlock(&inst->base.lock);

    // Source A's commands act before this frame is rendered.
    oxtel_embedded_run_frame(&inst->oxtel_rx, seg, out, true, "loop");

    // Waits until the copy of A queued above has finished before the GL work begins.
    cudaStreamSynchronize(st);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    dve_sequence_render(&inst->pb);
    glFinish();
    // The swap reads the rendered picture back first and uploads A and B to the textures
    // afterwards. The sources fetched in this call therefore show up in the picture of the next
    // call, one frame later.
    graphics_3d_swap_buffer(&inst->g, fb_swap_cb, inst);
    // The copies queued by fb_swap_cb must be done before others can see the output and before A
    // and B may be reused.
    cudaStreamSynchronize(st);
    // The sign is dropped, so 3 and -3 both publish on input 3. With 0 the sequence is still
    // rendered and moves on, but nothing is published.
    if (c.out != 0)
        vorlix_matrix_set_input(seg, c.out < 0 ? -c.out : c.out, out);
    // Gives back this call's own references to the three frames.
    for (int f : {out, a, b})
        vorlix_matrix_frame_decref(seg, f);
    return 0;
}

int dve3d_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    // The playback needs its lock and size before the Oxtel server starts, because a command may
    // arrive as soon as it listens.
    inst->pb.lock = &inst->base.lock;
    inst->pb.width = seg->width;
    inst->pb.height = seg->height;
    inst->oxtel_rx = oxtel_receiver{&dve3d_oxtel_table, inst, 0, "", nullptr, nullptr};
    // oxtel_running is set only when serving succeeded, and dve3d_teardown stops the server only
    // then. A server that fails to start does not stop the element.
    if (inst->oxtel_port != 0)
        inst->oxtel_running =
            oxtel_receiver_serve(&inst->oxtel, inst->oxtel_port, &inst->oxtel_rx) == 0;
    if (cudaStreamCreate(&inst->g.stream) != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s: cudaStreamCreate failed", kMain);
        return -12;
    }
    inst->black_idx = vorlix_matrix_frame_pool(seg);
    if (inst->black_idx >= 0) {
        matrix_frame &f = seg->frames[inst->black_idx];
        cudaMemset(inst->base.frames[inst->black_idx], 0, size_t(f.stride) * seg->height);
        memset(f.audio, 0, sizeof f.audio);
    }
    inst->g.width = seg->width;
    inst->g.height = seg->height;
    inst->g.cu_ctx = inst->base.cu_ctx;
    inst->g.cu_device = inst->base.device;
    if (int r = graphics_3d_init(&inst->g)) {
        logger_printf(LOGGER_ERROR, "%s: Failed to initialize OpenGL: %d", kMain, r);
        return r;
    }
    inst->gl_ready = 1;
    // The texture names exist only after graphics_3d_init. Textures 1 and 2 are the ones that the
    // swap fills from sources A and B.
    inst->pb.tex_a = inst->g.tex[1];
    inst->pb.tex_b = inst->g.tex[2];
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    // Alpha 0 leaves the area around the panels transparent. The depth test lets the nearer panel
    // cover the farther one whatever the drawing order.
    glClearColor(0, 0, 0, 0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    return 0;
}

// Checks what was really acquired before releasing it, so it also fits a setup that stopped
// halfway.
void dve3d_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    dve_sequence_unload(&inst->pb);
    // Goes before the stream is destroyed, as the CUDA registrations belong to the same graphics
    // state.
    graphics_3d_release(&inst->g);
    if (inst->g.stream) {
        cudaStreamDestroy(inst->g.stream);
        inst->g.stream = nullptr;
    }
    if (inst->black_idx >= 0) {
        vorlix_matrix_frame_decref(inst->base.segment, inst->black_idx);
        inst->black_idx = -1;
    }
    if (inst->oxtel_running) {
        oxtel_net_stop(&inst->oxtel);
        oxtel_net_release(&inst->oxtel);
        inst->oxtel_running = 0;
    }
}

void dve3d_defaults(void *p) {
    // Index 0 is a valid pool frame. Without -1 here, a teardown before the black frame was taken
    // would release a frame that belongs to someone else.
    static_cast<instance *>(p)->black_idx = -1;
}

// Ties the element together for element_main: the mutex is requested as recursive, and connections
// and state are given by their offsets in instance.
const element_desc dve3d_desc = {
    "VorlixDVE3D",
    "VorlixDVE3D 1.0",
    39601,
    ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX_RECURSIVE,
    sizeof(instance),
    dve3d_options,
    nullptr,
    dve3d_methods,
    ELEMENT_RECORD_OFFSET(instance, connections),
    ELEMENT_RECORD_OFFSET(instance, state),
    dve3d_defaults,
    nullptr,
    nullptr,
    dve3d_setup,
    dve3d_frame,
    nullptr,
    dve3d_teardown,
    nullptr,
};

} // namespace

int main(int argc, char **argv) {
    return element_main(&dve3d_desc, argc, argv);
}
