/*
 * Drives a running mixer over RPC for the tests and works out the pixels its buses should show.
 * The scenario side publishes pictures into the matrix and polls the tally until the mixer is up,
 * after which the connection calls tell it what to take. The expected values come from running the
 * same kind of 18-layer blend on tiny 1 x 2 pictures, so a test compares two words, one per line
 * parity, rather than whole frames. A bus takes two passes: keys and sources first, then the DSKs
 * over that result.
 */
#include "tests/mixer/mixer_scenario.h"

#include <cstring>

#include <cuda_runtime.h>

#include "common/picture/cuda_blend.h"
#include "matrix/client/vorlix_matrix.h"

namespace mixer_test {

scenario::scenario(int pool)
    : element_run(VORLIX_MIXER_BIN, "VorlixMixer.log", "mixer.out", "mixer-state",
                  matrix_options().with_mode("pal").with_pool(pool)) {}

bool scenario::wait_ready() {
    // The control server answers from attach on; bkng turns 1 once the workers run.
    return wait_until(
        [&] {
            // A failed call counts as not ready yet, so t.value is read only when t.ok holds.
            rpc_result t = rpc->call("VorlixMixer.GetTally", "()");
            return t.ok && member_int(t.value, "bkng") == 1;
        },
        30s);
}

int scenario::publish_source(int input, uint64_t (*fn)(int, int, void *), void *arg,
                             const std::vector<int16_t> &audio) {
    return m.publish_frame(
        input,
        [&](int f) {
            matrix_segment *seg = m.segment();
            const int W = seg->width, H = seg->height, stride = seg->frames[f].stride;
            // The buffer starts zeroed, so bytes between the last pixel and the stride stay 0.
            std::vector<uint8_t> pic(size_t(stride) * H);
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) {
                    const uint64_t w = fn(x, y, arg);
                    // Eight bytes a pixel, rows a stride apart: x = 2, y = 1 lands at stride + 16.
                    memcpy(pic.data() + size_t(y) * stride + size_t(x) * 8, &w, 8);
                }
            m.write_picture(f, pic.data(), pic.size());
        },
        audio);
}

int scenario::publish_fill(int input, uint64_t word, const std::vector<int16_t> &audio) {
    return m.publish_fill(input, word, audio);
}

std::string bus_string(xmlrpc_value *tally, const char *bus, const char *what) {
    xmlrpc_value *b = member(tally, bus);
    return b ? member_string(b, what) : "<none>";
}

int bus_src(xmlrpc_value *tally, const char *bus) {
    xmlrpc_value *b = member(tally, bus);
    // A value far from the small source numbers, so a missing bus fails a comparison instead of
    // passing for source 0.
    return b ? member_int(b, "src") : -999999;
}

namespace {
xmlrpc_value *items_array(xmlrpc_env *env, const std::vector<slot_item> &items) {
    xmlrpc_value *a = xmlrpc_array_new(env);
    for (const slot_item &i : items) {
        xmlrpc_value *v = xmlrpc_build_value(env, "(isi)", i.pin, i.title.c_str(), i.tile);
        xmlrpc_array_append_item(env, a, v);
        // The array holds its own reference after the append, so the one from the build is dropped
        // here.
        xmlrpc_DECREF(v);
    }
    return a;
}
} // namespace

rpc_result set_video(rpc_client &rpc, int pgm, int prv, int mult, const std::vector<slot_item> &items) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *a = items_array(&env, items);
    // Numbers go out with the signs the caller gave them; the array must outlive the call and is
    // released after it.
    rpc_result r = rpc.call("VorlixMixer.SetVideoConnections", "(iiiiiiA)", pgm, prv, mult, 16, 4, 4, a);
    xmlrpc_DECREF(a);
    xmlrpc_env_clean(&env);
    return r;
}

rpc_result set_audio(rpc_client &rpc, const std::vector<strip_item> &items) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *a = xmlrpc_array_new(&env);
    for (const strip_item &i : items) {
        xmlrpc_value *v = xmlrpc_build_value(&env, "(isii)", i.inp, i.title.c_str(), i.l, i.r);
        xmlrpc_array_append_item(&env, a, v);
        xmlrpc_DECREF(v);
    }
    rpc_result r = rpc.call("VorlixMixer.SetAudioConnections", "(A)", a);
    xmlrpc_DECREF(a);
    xmlrpc_env_clean(&env);
    return r;
}

// Factors for step c of n, with the odd line half a step ahead of the even one. For n = 25, c = 0
// gives (0, 1310) and c = 24 gives (62913, 64224), so full 65535 is not reached within the steps.
// n must not be 0. A fade-out is had by passing n - c - 1.
std::pair<uint32_t, uint32_t> fade(int c, int n) {
    return {uint32_t(2 * c * 65535 / (2 * n)), uint32_t((2 * c + 1) * 65535 / (2 * n))};
}

namespace {
// One 18-layer blend over 1 x 2 pictures of the given words.
std::pair<uint64_t, uint64_t> blend_pass(const std::vector<layer_spec> &layers) {
    static bool init = (vorlix_matrix_cuda_threads_init(0), true);
    (void)init;
    std::vector<void *> pics;
    // Slots past the given layers keep a null picture and zero factors; layers past the 18th are
    // ignored.
    const void *p[18] = {};
    uint32_t e[18] = {}, o[18] = {};
    for (size_t i = 0; i < layers.size() && i < 18; i++) {
        void *d = nullptr;
        cudaMalloc(&d, 16);
        uint64_t w[2] = {layers[i].word, layers[i].word};
        memcpy(d, w, 16);
        pics.push_back(d);
        p[i] = d;
        e[i] = layers[i].even;
        o[i] = layers[i].odd;
    }
    void *dst = nullptr;
    cudaMalloc(&dst, 16);
    cuda_blend_18to1(1, 2, p[0], e[0], o[0], p[1], e[1], o[1], p[2], e[2], o[2], p[3], e[3], o[3],
                     p[4], e[4], o[4], p[5], e[5], o[5], p[6], e[6], o[6], p[7], e[7], o[7], p[8],
                     e[8], o[8], p[9], e[9], o[9], p[10], e[10], o[10], p[11], e[11], o[11], p[12],
                     e[12], o[12], p[13], e[13], o[13], p[14], e[14], o[14], p[15], e[15], o[15],
                     p[16], e[16], o[16], p[17], e[17], o[17], dst, 8, 0, 1);
    // The blend must have finished before its output is read.
    cudaStreamSynchronize(0);
    uint64_t out[2];
    memcpy(out, dst, 16);
    for (void *d : pics)
        cudaFree(d);
    cudaFree(dst);
    return {out[0], out[1]};
}
} // namespace

std::pair<uint64_t, uint64_t> expected_bus(const std::vector<layer_spec> &first,
                                           const std::vector<layer_spec> &dsks) {
    const auto one = blend_pass(first);
    // The second pass per line: the first pass's line under the DSKs.
    std::vector<layer_spec> even = dsks, odd = dsks;
    for (auto &l : odd)
        l.even = l.odd; // the odd line's factors, seen as line 0
    // Goes last because later layers lie beneath earlier ones. It needs a slot too, so at most 17
    // DSK layers fit. A layer has one word for both lines, while the first pass may give two
    // different words, hence a separate blend per line.
    even.push_back({one.first, 65535, 65535});
    odd.push_back({one.second, 65535, 65535});
    return {blend_pass(even).first, blend_pass(odd).first};
}

} // namespace mixer_test
