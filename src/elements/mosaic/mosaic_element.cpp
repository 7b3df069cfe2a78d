// VorlixMosaic: every frame the active maps (a source pin, a rectangle in
// the source, where it lands in the output) are copied in map order, without
// scaling, onto a transparent black pool frame, which is published on matrix
// input |out_pin| with silent audio and no metadata. The maps and out_pin are
// set over XML-RPC and kept in the "connections" file.
#include <algorithm>
#include <cstring>

#include <cuda_runtime.h>

#include "common/element/element.h"
#include "common/frame_pass/frame_pass.h"
#include "common/picture/cuda_blend.h"
#include "common/runtime/logger.h"
#include "matrix/client/matrix_labels.h"
#include "matrix/client/vorlix_matrix.h"
#include "mosaic.h"

namespace {

using instance = mosaic_instance;

// Relaxed is enough because each field is read by itself. A caller that needs several fields to
// agree has to take the instance lock instead.
int32_t load(const int32_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// On failure the fault is already set in env, so the caller just returns nullptr. The 7 in both
// messages is written out and must follow kMosaicMaps.
bool map_index_ok(xmlrpc_env *env, const char *func, int idx) {
    if (idx >= 0 && idx < kMosaicMaps)
        return true;
    logger_printf(LOGGER_ERROR, "%s: map index %d outside 0 ... 7", func, idx);
    xmlrpc_env_set_fault_formatted(env, -34, "%s: map index %d outside 0 ... 7", func, idx);
    return false;
}

// Reads without the lock, field by field, so a reply given during a SaveMap can mix old and new
// coordinates of a map.
xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    auto *inst = static_cast<instance *>(info);
    const mosaic_connections &c = inst->connections;
    xmlrpc_value *maps = xmlrpc_array_new(env);
    for (const mosaic_map &m : c.maps) {
        xmlrpc_value *v = xmlrpc_build_value(
            env, "{s:i,s:i,s:i,s:i,s:i,s:i,s:i}", "pin", load(&m.pin), "src_x", load(&m.src_x),
            "src_y", load(&m.src_y), "src_w", load(&m.src_w), "src_h", load(&m.src_h), "dst_x",
            load(&m.dst_x), "dst_y", load(&m.dst_y));
        if (v) {
            // The array takes its own reference to the item, so the local one is released straight
            // after.
            xmlrpc_array_append_item(env, maps, v);
            xmlrpc_DECREF(v);
        }
    }
    // The "A" format also adds a reference, which is why maps is released below whether or not the
    // reply was built.
    xmlrpc_value *r = xmlrpc_build_value(env, "{s:i,s:i,s:A}", "amend", load(&c.amend), "out_pin",
                                         load(&c.out_pin), "maps", maps);
    xmlrpc_DECREF(maps);
    return r;
}

// A nonzero dir sets out_pin and ignores idx; dir 0 sets the pin of map idx. That is why the index
// is checked for dir 0 alone.
xmlrpc_value *ctl_method_SetPin(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    auto *inst = static_cast<instance *>(info);
    int dir = 0, idx = 0, pin = 0;
    if (!ctl_decompose(env, params, "ctl_method_SetPin", 17, "(iii)", &dir, &idx, &pin))
        return nullptr;
    if (dir == 0 && !map_index_ok(env, "ctl_method_SetPin", idx))
        return nullptr;
    pthread_mutex_lock(&inst->base.lock);
    if (dir != 0)
        __atomic_store_n(&inst->connections.out_pin, pin, __ATOMIC_RELAXED);
    else
        __atomic_store_n(&inst->connections.maps[idx].pin, pin, __ATOMIC_RELAXED);
    // amend rises with each accepted change, inside the same locked section as the change itself.
    __atomic_add_fetch(&inst->connections.amend, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&inst->base.lock);
    logger_printf(LOGGER_INFO, "%s: dir=%d, idx=%d, pin=%d", "ctl_method_SetPin", dir, idx, pin);
    return xmlrpc_build_value(env, "i", 0);
}

// Stores the rectangle and its landing point but leaves the map's pin alone. Values are not
// range-checked here: a rectangle that cannot be shown is accepted, and active() then skips it on
// every frame.
xmlrpc_value *ctl_method_SaveMap(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    auto *inst = static_cast<instance *>(info);
    int idx = 0, v[6] = {};
    if (!ctl_decompose(env, params, "ctl_method_SaveMap", 19, "(iiiiiii)", &idx, &v[0], &v[1],
                       &v[2], &v[3], &v[4], &v[5]))
        return nullptr;
    if (!map_index_ok(env, "ctl_method_SaveMap", idx))
        return nullptr;
    // The lock keeps the six stores together for mosaic_frame, which copies the maps under the
    // same lock and so cannot see half a rectangle.
    pthread_mutex_lock(&inst->base.lock);
    mosaic_map &m = inst->connections.maps[idx];
    int32_t *fields[6] = {&m.src_x, &m.src_y, &m.src_w, &m.src_h, &m.dst_x, &m.dst_y};
    for (int k = 0; k < 6; ++k)
        __atomic_store_n(fields[k], v[k], __ATOMIC_RELAXED);
    __atomic_add_fetch(&inst->connections.amend, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&inst->base.lock);
    return xmlrpc_build_value(env, "i", 0);
}

const ctl_method mosaic_methods[] = {
    {"VorlixMosaic.GetLabels", ctl_method_GetLabels},
    {"VorlixMosaic.GetTally", ctl_method_GetTally},
    {"VorlixMosaic.SetPin", ctl_method_SetPin},
    {"VorlixMosaic.SaveMap", ctl_method_SaveMap},
    {nullptr, nullptr},
};

const char mosaic_usage[] = "VorlixMosaic 1.0\n"
                            "Usage:\n"
                            "    --port=<N>                         xmlrpc control port\n"
                            "    --matrix=<PATH>                    path of shared mem key\n"
                            "    --demonize                         run in the background\n"
                            "    --log-file-name=<STR>              log file path\n"
                            "    --log-rotate-interval=<INT>        seconds between log file "
                            "rotations\n"
                            "    -h, --help                         Show this help and usage\n";

// Frame index 0 counts as a real frame in the tests for >= 0, so the empty markers must be
// negative before anything looks at them.
int mosaic_early_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    inst->black = -1;
    for (int &s : inst->src)
        s = -22;
    return 0;
}

int mosaic_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    return frame_pass_setup(&inst->base, &inst->stream, &inst->black);
}

// A map is active when it names a source and a rectangle of positive size
// that starts inside both pictures; negative values make it inactive.
bool active(const mosaic_map &m, int width, int height) {
    // The start tests also guarantee that the clipped width and height in mosaic_frame are at
    // least 1. A rectangle may still run over the right or bottom edge; it is clipped there, not
    // rejected.
    return m.pin != 0 && m.src_w > 0 && m.src_h > 0 && m.src_x >= 0 && m.src_y >= 0 &&
           m.dst_x >= 0 && m.dst_y >= 0 && m.src_x < width && m.src_y < height &&
           m.dst_x < width && m.dst_y < height;
}

// Drops the references held in src and marks the entries empty, so a second call does nothing.
void release_sources(instance *inst) {
    for (int &s : inst->src) {
        if (s >= 0)
            vorlix_matrix_frame_decref(inst->base.segment, s);
        s = -22;
    }
}

// Works in three passes: take a reference to the source of each active map, queue the copies onto
// a fresh pool frame, then wait, publish and release. Later maps cover earlier ones where they
// overlap, because the copies are queued in map order on one stream.
int mosaic_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    // Read once, so the off test and the publishing at the end use the same pin even if SetPin
    // changes it meanwhile.
    const int32_t out_pin = load(&inst->connections.out_pin);
    if (out_pin == 0)
        return 0;
    frame_pass_black_ensure(&inst->base, inst->stream, &inst->black);
    pthread_mutex_lock(&inst->base.lock);
    // The rest of the frame uses this copy, so the lock is not held during GPU work and a map
    // cannot change between the check and its copy.
    memcpy(inst->snapshot, inst->connections.maps, sizeof inst->snapshot);
    pthread_mutex_unlock(&inst->base.lock);

    const int width = seg->width, height = seg->height;
    int count = 0;
    for (int i = 0; i < kMosaicMaps; ++i) {
        const mosaic_map &m = inst->snapshot[i];
        inst->src[i] = -22;
        if (!active(m, width, height))
            continue;
        // Counted before the source is fetched: an active map whose source fails still leads to a
        // published picture, black where that map would be.
        ++count;
        const int s = frame_pass_source(&inst->base, m.pin, inst->black);
        inst->src[i] = s < 0 ? -22 : s;
    }
    if (count == 0)
        return 0; // the input keeps its last mosaic

    const int dst = vorlix_matrix_frame_pool(seg);
    // Without a pool frame this round is skipped, but the sources already taken must still be
    // given back.
    if (dst < 0) {
        release_sources(inst);
        return 0;
    }
    frame_pass_clear(&inst->base, dst, inst->stream); // silent audio too
    // Bytes per pixel, used for the horizontal offsets and the row length; vertical offsets use
    // the stride of the frame concerned.
    const size_t px = seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA ? 8 : 4;
    matrix_frame &d = seg->frames[dst];
    for (int i = 0; i < kMosaicMaps; ++i) {
        if (inst->src[i] < 0)
            continue;
        const mosaic_map &m = inst->snapshot[i];
        // Clips against both pictures. With width 1920, src_x 1800, src_w 400 and dst_x 0 this
        // gives min(400, 120, 1920) = 120 columns.
        const int w = std::min({m.src_w, width - m.src_x, width - m.dst_x});
        const int h = std::min({m.src_h, height - m.src_y, height - m.dst_y});
        const matrix_frame &s = seg->frames[inst->src[i]];
        const char *from = static_cast<const char *>(inst->base.frames[inst->src[i]]) +
                           static_cast<size_t>(m.src_y) * s.stride + m.src_x * px;
        char *to = static_cast<char *>(inst->base.frames[dst]) +
                   static_cast<size_t>(m.dst_y) * d.stride + m.dst_x * px;
        cudaMemcpy2DAsync(to, d.stride, from, s.stride, w * px, h, cudaMemcpyDeviceToDevice,
                          inst->stream);
    }
    for (matrix_meta &meta : d.meta)
        meta.type = 0;
    // The copies are asynchronous: publishing before this wait would show an unfinished picture,
    // and releasing the sources would let their frames be reused while still being read.
    cudaStreamSynchronize(inst->stream);
    // The sign of out_pin does not matter: 5 and -5 both publish on input 5. The reference from
    // the pool is dropped only afterwards.
    vorlix_matrix_set_input(seg, out_pin < 0 ? -out_pin : out_pin, dst);
    vorlix_matrix_frame_decref(seg, dst);
    release_sources(inst);
    return 0;
}

// Counterpart of mosaic_setup, given the same stream and black frame.
void mosaic_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    frame_pass_teardown(&inst->base, &inst->stream, &inst->black);
}

} // namespace

// The offsets and sizes below locate the connections record and the state inside the instance, so
// they must follow any change to mosaic_instance.
const element_desc mosaic_element = {
    .name = "VorlixMosaic",
    .version = "VorlixMosaic 1.0",
    .default_port = 39501,
    .flags = ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX | ELEMENT_EXACT_CONNECTIONS,
    .instance_size = sizeof(instance),
    .options = nullptr,
    .usage_extra = nullptr,
    .methods = mosaic_methods,
    .connections_offset = offsetof(instance, connections),
    .connections_size = sizeof(mosaic_connections),
    .state_offset = offsetof(instance, state),
    .state_size = sizeof(int32_t),
    .defaults = nullptr,
    .install_signals = nullptr,
    .early_setup = mosaic_early_setup,
    .setup = mosaic_setup,
    .frame = mosaic_frame,
    .run = nullptr,
    .teardown = mosaic_teardown,
    .late_teardown = nullptr,
    .usage_text = mosaic_usage,
};
