// VorlixLayerMix: the source (inp) carries the name of the clip it plays in
// a MATRIX_META_FILE_NAME record. When the first non-empty name equals a
// selector's file name, the output is that selector's background with the
// source composited over it by the source's alpha, the background's audio
// remapped by the source's MATRIX_META_AMAP record, and the source's
// metadata; otherwise the output is the source unchanged. Published on
// matrix input |out|.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cuda_runtime.h>

#include "common/element/element.h"
#include "common/frame_pass/frame_pass.h"
#include "common/picture/cuda_blend.h"
#include "common/runtime/logger.h"
#include "matrix/client/matrix_labels.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

constexpr int kSelectors = 8;
constexpr int kText = 4096;
// Sample frames the audio map covers: 48 kHz at 25 frames per second.
constexpr int kRemapSamples = 1920;

// Either text may fill its whole field without a NUL when it comes from a loaded record, so
// readers must bound their access with text_len or a terminated copy.
struct layermix_selector {
    char file[kText]; // clip name; empty matches nothing
    char pin[kText];  // background pin as decimal text
};
struct layermix_connections {
    int32_t amend;
    int32_t inp; // > 0 matrix output, <= 0 matrix input -inp
    int32_t out; // result on input |out|; 0 = not published
    layermix_selector selectors[kSelectors];
};
// The "connections" file is this record byte for byte.
static_assert(offsetof(layermix_connections, inp) == 4);
static_assert(offsetof(layermix_connections, out) == 8);
static_assert(offsetof(layermix_connections, selectors) == 12);
static_assert(offsetof(layermix_connections, selectors[1]) == 12 + 8192);
static_assert(offsetof(layermix_connections, selectors[0].pin) == 12 + 4096);
static_assert(offsetof(layermix_connections, selectors[7].pin) == 12 + 8192 * 7 + 4096);
// 12 bytes of integers plus 8 selectors of 8192 bytes each; changing a field size or the selector
// count breaks the stored layout.
static_assert(sizeof(layermix_connections) == 65548);
static_assert(MATRIX_META_DATA_LEN == kText);

// The selectors are rewritten and matched under base.lock, while amend, inp and out are accessed
// as single atomic values.
struct instance {
    element_base base;
    layermix_connections connections;
    int32_t state;
    int32_t black; // all-zero picture with silence; -1 = none (yet)
    cudaStream_t stream;
};

// Relaxed order gives an untorn value but no ordering between fields, so inp and out are each
// taken on their own.
int32_t load(const int32_t *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Length of a text field that may lack its NUL (a loaded record).
size_t text_len(const char *field) {
    return strnlen(field, kText);
}

xmlrpc_value *text_array(xmlrpc_env *env, const layermix_connections &c,
                         char (layermix_selector::*field)[kText]) {
    xmlrpc_value *a = xmlrpc_array_new(env);
    for (const layermix_selector &s : c.selectors) {
        const char *t = s.*field;
        xmlrpc_value *v = ctl_string_new(env, t, text_len(t));
        if (v) {
            xmlrpc_array_append_item(env, a, v);
            // The array took its own reference when the item was appended; this drops the one from
            // creation.
            xmlrpc_DECREF(v);
        }
    }
    return a;
}

xmlrpc_value *ctl_method_GetTally(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    auto *inst = static_cast<instance *>(info);
    const layermix_connections &c = inst->connections;
    xmlrpc_value *pins = text_array(env, c, &layermix_selector::pin);
    xmlrpc_value *files = text_array(env, c, &layermix_selector::file);
    xmlrpc_value *r =
        xmlrpc_build_value(env, "{s:i,s:i,s:i,s:A,s:A}", "amend", load(&c.amend), "inp",
                           load(&c.inp), "out", load(&c.out), "pins", pins, "files", files);
    // The built structure holds its own references to both arrays, so the local ones are released
    // here.
    xmlrpc_DECREF(pins);
    xmlrpc_DECREF(files);
    return r;
}

xmlrpc_value *ctl_method_SetConnections(xmlrpc_env *env, xmlrpc_value *params, void *info,
                                        void *) {
    auto *inst = static_cast<instance *>(info);
    int inp = 0, out = 0;
    // Parsed into locals first, so a call with bad parameters leaves the connections as they were.
    if (!ctl_decompose(env, params, "ctl_method_SetConnections", 18, "(ii)", &inp, &out))
        return nullptr;
    __atomic_store_n(&inst->connections.inp, inp, __ATOMIC_RELAXED);
    __atomic_store_n(&inst->connections.out, out, __ATOMIC_RELAXED);
    return ctl_amend_ok(env, &inst->connections.amend);
}

// Replaces all eight selectors in one call. The 16 strings are file and pin pairs: t[0] and t[1]
// belong to selector 0, t[14] and t[15] to selector 7. An empty file name switches its selector
// off.
xmlrpc_value *ctl_method_SetSelectors(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    auto *inst = static_cast<instance *>(info);
    ctl_str t[2 * kSelectors];
    if (!ctl_decompose(env, params, "ctl_method_SetSelectors", 27, "(ssssssssssssssss)", t[0].out(),
                       t[1].out(), t[2].out(), t[3].out(), t[4].out(), t[5].out(), t[6].out(),
                       t[7].out(), t[8].out(), t[9].out(), t[10].out(), t[11].out(), t[12].out(),
                       t[13].out(), t[14].out(), t[15].out()))
        return nullptr;
    // Held across the whole update so that select_background cannot match a new file name against
    // an old pin.
    pthread_mutex_lock(&inst->base.lock);
    for (int i = 0; i < kSelectors; ++i) {
        layermix_selector &s = inst->connections.selectors[i];
        // Cuts longer text to 4095 bytes and always terminates it.
        snprintf(s.file, sizeof s.file, "%s", t[2 * i].get());
        snprintf(s.pin, sizeof s.pin, "%s", t[2 * i + 1].get());
    }
    __atomic_add_fetch(&inst->connections.amend, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&inst->base.lock);
    return xmlrpc_build_value(env, "i", kSelectors);
}

// The null pair marks the end of the table, which carries no count, so new methods go before it.
const ctl_method layermix_methods[] = {
    {"VorlixLayerMix.GetLabels", ctl_method_GetLabels},
    {"VorlixLayerMix.GetTally", ctl_method_GetTally},
    {"VorlixLayerMix.SetConnections", ctl_method_SetConnections},
    {"VorlixLayerMix.SetSelectors", ctl_method_SetSelectors},
    {nullptr, nullptr},
};

const char layermix_usage[] = "VorlixLayerMix 1.0\n"
                              "Usage:\n"
                              "    --port=<N>                         xmlrpc control port\n"
                              "    --matrix=<PATH>                    path of shared mem key\n"
                              "    --demonize                         run in the background\n"
                              "    --log-file-name=<STR>              log file path\n"
                              "    --log-rotate-interval=<INT>        seconds between log file "
                              "rotations\n"
                              "    -h, --help                         Show this help and usage\n";

int layermix_early_setup(void *p) {
    // 0 is a usable frame index, so "no black frame" has to be marked explicitly before setup
    // runs.
    static_cast<instance *>(p)->black = -1;
    return 0;
}

int layermix_setup(void *p) {
    auto *inst = static_cast<instance *>(p);
    return frame_pass_setup(&inst->base, &inst->stream, &inst->black, true);
}

// The background named by the source's first non-empty file name: 1 with
// *bg set (a frame or -1 when even black is missing), 0 when none is
// selected. Called under the instance mutex.
int select_background(instance *inst, const matrix_frame &src, int *bg) {
    for (const matrix_meta &m : src.meta) {
        if (m.type != MATRIX_META_FILE_NAME)
            continue;
        const size_t len = text_len(m.data);
        if (inst->base.opts.debug)
            logger_printf(LOGGER_INFO, "%s:%d: MATRIX_META_FILE_NAME=[%.*s]", "main", 195,
                          static_cast<int>(len), m.data);
        // Empty names are passed over and the search goes on; the first non-empty one decides, and
        // later records are not looked at even if it matches nothing.
        if (len == 0)
            continue;
        for (const layermix_selector &s : inst->connections.selectors) {
            // Length and bytes must both agree, so "clip" does not match "clip2". As len is above
            // 0 here, a selector with an empty file name cannot match. With duplicate names the
            // lowest selector wins.
            if (text_len(s.file) == len && memcmp(s.file, m.data, len) == 0) {
                // One byte longer than the field, because atoi needs a terminator that the stored
                // text may lack. Text without a leading number gives pin 0.
                char pin[kText + 1];
                memcpy(pin, s.pin, kText);
                pin[kText] = 0;
                *bg = frame_pass_source(&inst->base, atoi(pin), inst->black);
                return 1;
            }
        }
        return 0;
    }
    return 0;
}

// Channel l of the output takes the map's byte l: '0' ... '7' that channel
// of the background, every other byte (a NUL, '8', '9', a letter) channel 0.
void remap_audio(int16_t *dst, const int16_t *bg, const char *map) {
    // Resolves the map once, before the sample loop. A map starting "10" swaps the first two
    // channels: output 0 takes background channel 1 and output 1 takes channel 0. The two buffers
    // must be distinct, since in place the second read would see an already overwritten sample.
    int pick[MATRIX_AUDIO_CHANNELS];
    for (int l = 0; l < MATRIX_AUDIO_CHANNELS; ++l)
        pick[l] = map[l] >= '0' && map[l] <= '7' ? map[l] - '0' : 0;
    for (int n = 0; n < kRemapSamples; ++n)
        for (int l = 0; l < MATRIX_AUDIO_CHANNELS; ++l)
            dst[n * MATRIX_AUDIO_CHANNELS + l] = bg[n * MATRIX_AUDIO_CHANNELS + pick[l]];
}

// Gathers source and background, builds the result in a pool frame, waits for the GPU and then
// publishes. Each frame index obtained here carries a reference that every later exit path has to
// drop.
int layermix_frame(void *p) {
    auto *inst = static_cast<instance *>(p);
    matrix_segment *seg = inst->base.segment;
    // Tried on each frame, so a black frame that could not be had earlier can still turn up.
    frame_pass_black_ensure(&inst->base, inst->stream, &inst->black, true);
    const int src = frame_pass_source(&inst->base, load(&inst->connections.inp), inst->black);
    if (src < 0)
        return 0; // no source and no black frame yet
    int bg = -1;
    // Covers the selector texts while they are compared and the chosen pin is read; the copy and
    // blend run without the lock, so control calls do not wait for them.
    pthread_mutex_lock(&inst->base.lock);
    const bool selected = select_background(inst, seg->frames[src], &bg) == 1;
    pthread_mutex_unlock(&inst->base.lock);
    // When a selector matched but not even black was available, no pool frame is taken and this
    // frame is skipped, leaving the matrix input untouched.
    const int dst = selected && bg < 0 ? -1 : vorlix_matrix_frame_pool(seg);
    if (dst < 0) {
        // Reached with a valid bg when only the pool frame is missing, so the background reference
        // has to go back too.
        if (bg >= 0)
            vorlix_matrix_frame_decref(seg, bg);
        vorlix_matrix_frame_decref(seg, src);
        return 0;
    }

    const matrix_frame &s = seg->frames[src];
    matrix_frame &d = seg->frames[dst];
    memcpy(d.meta, s.meta, sizeof d.meta);
    const char *map = nullptr;
    // There is no break, so the last map record wins. The pointer leads into the source frame and
    // stays usable only while src is still referenced.
    for (const matrix_meta &m : s.meta)
        if (m.type == MATRIX_META_AMAP)
            map = m.data;
    // The picture that fills the output first: the background when a selector matched, otherwise
    // the source itself.
    const int from = selected ? bg : src;
    // Only queued here. The blend below goes onto the same stream, which runs its work in order,
    // so it finds the background already in dst.
    cudaMemcpyAsync(inst->base.frames[dst], inst->base.frames[from],
                    static_cast<size_t>(d.stride) * seg->height, cudaMemcpyDeviceToDevice,
                    inst->stream);
    // The map applies only to a selected background; without a map, or with no selector matched,
    // the audio is copied unchanged.
    if (selected && map)
        remap_audio(d.audio, seg->frames[bg].audio, map);
    else
        memcpy(d.audio, seg->frames[from].audio, sizeof d.audio);
    if (selected)
        cuda_blend_1over1(static_cast<uint32_t>(seg->width), static_cast<uint32_t>(seg->height),
                          inst->base.frames[src], inst->base.frames[dst],
                          static_cast<uint32_t>(s.stride), inst->stream,
                          seg->pixel_format == MATRIX_PIXEL_FORMAT_YUVA);
    // Has to come before publishing and before the references are dropped; otherwise readers could
    // get an unfinished picture, and src or bg could be reused while the GPU still reads them.
    cudaStreamSynchronize(inst->stream);
    const int32_t out = load(&inst->connections.out);
    // The sign is ignored, so 4 and -4 both publish on input 4. With 0 the frame is still built
    // but goes nowhere.
    if (out != 0)
        vorlix_matrix_set_input(seg, out < 0 ? -out : out, dst);
    vorlix_matrix_frame_decref(seg, dst);
    vorlix_matrix_frame_decref(seg, src);
    if (bg >= 0)
        vorlix_matrix_frame_decref(seg, bg);
    return 0;
}

void layermix_teardown(void *p) {
    auto *inst = static_cast<instance *>(p);
    frame_pass_teardown(&inst->base, &inst->stream, &inst->black);
}

} // namespace

// A const object at namespace scope has internal linkage by default; this earlier extern
// declaration makes the definition visible to main.cpp.
extern const element_desc layermix_element;
// The connections and state records are described by offset and size inside the instance, so
// moving a field needs no change here.
const element_desc layermix_element = {
    .name = "VorlixLayerMix",
    .version = "VorlixLayerMix 1.0",
    .default_port = 39201,
    .flags = ELEMENT_XMLRPC | ELEMENT_STATE | ELEMENT_MUTEX | ELEMENT_EXACT_CONNECTIONS,
    .instance_size = sizeof(instance),
    .options = nullptr,
    .usage_extra = nullptr,
    .methods = layermix_methods,
    .connections_offset = offsetof(instance, connections),
    .connections_size = sizeof(layermix_connections),
    .state_offset = offsetof(instance, state),
    .state_size = sizeof(int32_t),
    .defaults = nullptr,
    .install_signals = nullptr,
    .early_setup = layermix_early_setup,
    .setup = layermix_setup,
    .frame = layermix_frame,
    .run = nullptr,
    .teardown = layermix_teardown,
    .late_teardown = nullptr,
    .usage_text = layermix_usage,
};
