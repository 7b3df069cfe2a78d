// VorlixDelay: every frame the source (--inp) is stored in a ring of host
// slots (picture as v210 in pinned memory, audio and metadata as they are),
// and the slot stored `delay` frames earlier is published on --out. The
// delay is set over XML-RPC and kept in the "state" file; the ring's size is
// fixed by --pool-limit.
#include <cstdlib>
#include <cstring>

#include <cuda_runtime.h>

#include "common/element/element.h"
#include "common/frame_pass/frame_pass.h"
#include "common/picture/cuda_blend.h"
#include "common/picture/cuda_pix_conv.h"
#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

// Both the size of the slot array and the upper bound of --pool-limit, so an accepted limit cannot
// index past the array.
constexpr int kSlotsMax = 1500;

struct instance {
    element_base base;
    struct {
        int32_t amend, delay;
    } state;
    struct {
        int32_t amend, inp, out;
    } connections;
    struct {
        int32_t limit;  // ring slots (--pool-limit)
        int32_t stride; // v210 line size
        int32_t sz;     // bytes of one stored picture
        int32_t wr, rd; // slots written and read this frame
        void *enc, *dec; // v210 pictures of the incoming and outgoing frame
        // Only the first limit entries are filled by delay_setup; teardown skips the null ones.
        matrix_frame *slots[kSlotsMax]; // dev_ptr: the pinned v210 picture
    } pool;
    int32_t v210;
    int32_t black; // transparent black with silence; -1 = none (yet)
    cudaStream_t stream;
};
static_assert(sizeof(instance::state) == 8);
static_assert(sizeof(instance::connections) == 12);

// The delay is changed by the XML-RPC methods without the mutex, so it is read and written
// atomically.
int32_t load(const int32_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// a mod n in 0 .. n - 1 for any a (a delay from a state file may be negative).
int32_t ring_mod(int64_t a, int32_t n) {
    // The remainder takes the sign of a, so a negative one is shifted up: -3 with n = 10 gives -3,
    // then 7. n must be above 0, which the option's range and the default ensure.
    const int64_t r = a % n;
    return static_cast<int32_t>(r < 0 ? r + n : r);
}

// Steps down only from 3 or more, so stepping ends at 2, while SetDelay also takes 1. A refused
// step leaves both the delay and amend alone and still returns 0.
xmlrpc_value *ctl_method_StepDelayMinus(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    auto *inst = static_cast<instance *>(info);
    const int32_t d = load(&inst->state.delay);
    if (d > 2) {
        __atomic_store_n(&inst->state.delay, d - 1, __ATOMIC_RELAXED);
        return ctl_amend_ok(env, &inst->state.amend);
    }
    logger_printf(LOGGER_INFO, "%s:%d: future value of %d will be out of range",
                  "ctl_method_StepDelayMinus", 15, d);
    return xmlrpc_build_value(env, "i", 0);
}

// The largest delay is limit - 1. A delay equal to limit would wrap the write slot onto the read
// slot and give no delay at all. With 10 slots, 8 steps to 9 and 9 is refused.
xmlrpc_value *ctl_method_StepDelayPlus(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    auto *inst = static_cast<instance *>(info);
    const int32_t d = load(&inst->state.delay);
    if (d < inst->pool.limit - 1) {
        __atomic_store_n(&inst->state.delay, d + 1, __ATOMIC_RELAXED);
        return ctl_amend_ok(env, &inst->state.amend);
    }
    logger_printf(LOGGER_INFO, "%s:%d: future value of %d will be out of range",
                  "ctl_method_StepDelayPlus", 15, d);
    return xmlrpc_build_value(env, "i", 0);
}

// Reports limit as well, from which a client can tell the largest delay, limit - 1.
xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    auto *inst = static_cast<instance *>(info);
    return xmlrpc_build_value(env, "{s:i,s:i,s:i}", "amend", load(&inst->state.amend), "delay",
                              load(&inst->state.delay), "limit", inst->pool.limit);
}

// Takes 1 to limit - 1. Other values are logged and leave the state as it was.
xmlrpc_value *ctl_method_SetDelay(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    auto *inst = static_cast<instance *>(info);
    int v = 0;
    if (!ctl_decompose(env, params, "ctl_method_SetDelay", 17, "(i)", &v))
        return nullptr;
    if (v > 0 && v < inst->pool.limit) {
        __atomic_store_n(&inst->state.delay, v, __ATOMIC_RELAXED);
        return ctl_amend_ok(env, &inst->state.amend);
    }
    logger_printf(LOGGER_INFO, "%s:%d: value %d out of range", "ctl_method_SetDelay", 24, v);
    return xmlrpc_build_value(env, "i", 0);
}

const ctl_method delay_methods[] = {
    {"VorlixDelay.StepDelayMinus", ctl_method_StepDelayMinus},
    {"VorlixDelay.StepDelayPlus", ctl_method_StepDelayPlus},
    {"VorlixDelay.GetTally", ctl_method_GetTally},
    {"VorlixDelay.SetDelay", ctl_method_SetDelay},
    {nullptr, nullptr},
};

const opts_entry delay_options[] = {
    OPTS_INT("inp", 171, instance, connections.inp, "<N>", "source pin"),
    OPTS_INT("out", 172, instance, connections.out, "<N>", "matrix input of the result"),
    OPTS_INT_RANGE("pool-limit", 173, instance, pool.limit, "<N>", "ring slots (1 ... 1500)", 1,
                   kSlotsMax),
    OPTS_END,
};

const char delay_usage[] = "VorlixDelay 1.0\n"
                           "Usage:\n"
                           "    --port=<N>                         xmlrpc control port\n"
                           "    --matrix=<PATH>                    path of shared mem key\n"
                           "    --demonize                         run in the background\n"
                           "    --log-file-name=<STR>              log file path\n"
                           "    --log-rotate-interval=<INT>        seconds between log file "
                           "rotations\n"
                           "    -h, --help                         Show this help and usage\n";

void delay_defaults(void *p) {
    // Ten slots allow delays of up to 9 frames.
    static_cast<instance *>(p)->pool.limit = 10;
}

int delay_early_setup(void *p) {
    static_cast<instance *>(p)->black = -1;
    return 0;
}

// Prepares the stream and black frame, then the two device buffers, then the host ring. Each slot
// costs one pinned picture plus a matrix_frame for audio and metadata, so host memory grows
// directly with --pool-limit.
int delay_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    if (seg->pixel_format != MATRIX_PIXEL_FORMAT_YUVA) {
        // The v210 ring reads and writes 8 bytes per pixel.
        logger_printf(LOGGER_ERROR, "%s: the matrix is bgra; the delay works on yuva matrices only",
                      "main");
        return -1;
    }
    inst->v210 = 1;
    if (frame_pass_setup(&inst->base, &inst->stream, &inst->black) != 0)
        return -1;

    auto &pool = inst->pool;
    // A v210 line is padded to whole groups of 48 pixels, 128 bytes each: 1920 pixels make 40
    // groups and 5120 bytes, and 1280 round up to 27 groups and 3456 bytes.
    pool.stride = (seg->width + 47) / 48 * 128;
    // The device buffers get one line more than pool.sz, the size that is copied to and from the
    // slots.
    const size_t coded = static_cast<size_t>(pool.stride) * (seg->height + 1);
    if (cudaMalloc(&pool.enc, coded) != cudaSuccess || cudaMalloc(&pool.dec, coded) != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s: cudaMalloc of the v210 pictures failed", "main");
        return -12;
    }
    pool.sz = pool.stride * seg->height;
    logger_printf(LOGGER_ERROR, "%s:%d: v210=%d, pool.stride=%d, pool.sz=%d, pool.limit=%d", "main",
                  172, inst->v210, pool.stride, pool.sz, pool.limit);
    for (int i = 0; i < pool.limit; ++i) {
        // Zeroed, so a slot read before it was ever written yields zero audio and metadata.
        pool.slots[i] = static_cast<matrix_frame *>(calloc(1, sizeof(matrix_frame)));
        if (!pool.slots[i]) {
            logger_printf(LOGGER_ERROR, "%s:%d: failed to allocate frame buffer [%d]", "main", 180,
                          i);
            return -12;
        }
        void *pic = nullptr;
        // Pinned host memory lets the asynchronous copies in delay_frame run on the stream without
        // blocking the caller.
        if (cudaHostAlloc(&pic, static_cast<size_t>(pool.sz), cudaHostAllocMapped) != cudaSuccess) {
            logger_printf(LOGGER_ERROR, "%s:%d: failed to allocate frame surface [%d]", "main", 192,
                          i);
            return -12;
        }
        // The first frames after start read slots that have not been stored yet: with a delay of 5
        // and 10 slots, the first five ticks publish this zeroed picture.
        memset(pic, 0, static_cast<size_t>(pool.sz));
        pool.slots[i]->dev_ptr = pic;
    }
    return 0;
}

// Stores the incoming picture in one slot and brings back another in the same tick. Both early
// returns come before the ring moves, so the delay counts stored frames, not ticks.
int delay_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    auto &pool = inst->pool;
    // May fill in inst->black, so it runs before the black frame is offered as the fallback
    // source.
    frame_pass_black_ensure(&inst->base, inst->stream, &inst->black);

    pthread_mutex_lock(&inst->base.lock);
    const int32_t inp = load(&inst->connections.inp), out = load(&inst->connections.out);
    const int src = frame_pass_source(&inst->base, inp, inst->black);
    if (src < 0) {
        // No source and no black frame yet: nothing to store.
        pthread_mutex_unlock(&inst->base.lock);
        return 0;
    }
    const int dst = vorlix_matrix_frame_pool(seg);
    if (dst < 0) {
        pthread_mutex_unlock(&inst->base.lock);
        // The source is already held at this point and has to be given back on this path too.
        vorlix_matrix_frame_decref(seg, src);
        return 0;
    }

    // rd moves one slot per stored frame and wr runs delay slots ahead of it. With 10 slots, a
    // delay of 3 and rd at 9, rd becomes 0 and wr 3, and slot 3 is read three frames later. A new
    // delay moves wr only; rd keeps its pace.
    pool.rd = ring_mod(static_cast<int64_t>(pool.rd) + 1, pool.limit);
    pool.wr = ring_mod(static_cast<int64_t>(pool.rd) + load(&inst->state.delay), pool.limit);
    matrix_frame &s = seg->frames[src], &d = seg->frames[dst];
    matrix_frame *wr = pool.slots[pool.wr], *rd = pool.slots[pool.rd];
    // The four steps run in this order on one stream. The store comes before the fetch, so if wr
    // and rd are the same slot, as with a single slot or a stored delay of 0, the current picture
    // comes out.
    cuda_pix_conv_yuva_to_v210(seg->width, seg->height, inst->base.frames[src], s.stride, pool.enc,
                               pool.stride, inst->stream);
    cudaMemcpyAsync(wr->dev_ptr, pool.enc, static_cast<size_t>(pool.sz), cudaMemcpyDeviceToHost,
                    inst->stream);
    cudaMemcpyAsync(pool.dec, rd->dev_ptr, static_cast<size_t>(pool.sz), cudaMemcpyHostToDevice,
                    inst->stream);
    cuda_pix_conv_v210_to_yuva(seg->width, seg->height, pool.dec, pool.stride,
                               inst->base.frames[dst], d.stride, inst->stream);
    // These copies run on the CPU at once, but keep the same order, storing before fetching, so
    // sound and metadata stay with their picture when wr equals rd.
    memcpy(wr->audio, s.audio, sizeof wr->audio);
    memcpy(wr->meta, s.meta, sizeof wr->meta);
    memcpy(d.audio, rd->audio, sizeof d.audio);
    memcpy(d.meta, rd->meta, sizeof d.meta);
    pthread_mutex_unlock(&inst->base.lock);
    // The output must be complete before it is published, and the next tick reuses enc and dec.
    // Waiting after the unlock keeps the mutex free meanwhile.
    cudaStreamSynchronize(inst->stream);

    // The sign of out is ignored and 0 publishes nothing, though the ring has still advanced.
    if (out != 0)
        vorlix_matrix_set_input(seg, out < 0 ? -out : out, dst);
    // Both references taken in this tick are returned, whether or not dst was published.
    vorlix_matrix_frame_decref(seg, dst);
    vorlix_matrix_frame_decref(seg, src);
    return 0;
}

void delay_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    auto &pool = inst->pool;
    logger_printf(LOGGER_INFO, "%s: Main loop finished", "main");
    cudaFree(pool.enc);
    cudaFree(pool.dec);
    pool.enc = pool.dec = nullptr;
    // Walks the whole array rather than limit entries, so a partly filled ring is handled too. A
    // slot can exist without a picture if its pinned allocation failed.
    for (auto *&slot : pool.slots) {
        if (!slot)
            continue;
        if (slot->dev_ptr)
            cudaFreeHost(slot->dev_ptr);
        free(slot);
        slot = nullptr;
    }
    // The stream goes last, after the buffers its copies used.
    frame_pass_teardown(&inst->base, &inst->stream, &inst->black);
}

} // namespace

// A const object at namespace scope has internal linkage by default; this declaration makes it
// external so that main.cpp can link to it.
extern const element_desc delay_element;
const element_desc delay_element = {
    .name = "VorlixDelay",
    .version = "VorlixDelay 1.0",
    .default_port = 39801,
    .flags = ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX_RECURSIVE | ELEMENT_NO_LOAD_CONNECTIONS,
    .instance_size = sizeof(instance),
    .options = delay_options,
    .usage_extra = nullptr,
    .methods = delay_methods,
    .connections_offset = offsetof(instance, connections),
    .connections_size = sizeof(instance::connections),
    .state_offset = offsetof(instance, state),
    .state_size = sizeof(instance::state),
    .defaults = delay_defaults,
    .install_signals = nullptr,
    .early_setup = delay_early_setup,
    .setup = delay_setup,
    .frame = delay_frame,
    .run = nullptr,
    .teardown = delay_teardown,
    .late_teardown = nullptr,
    .usage_text = delay_usage,
};
