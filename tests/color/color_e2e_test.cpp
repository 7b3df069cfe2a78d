// VorlixColor end to end: a real matrix, a source with known words, audio and
// metadata, the corrector driven over XML-RPC and its result read back and
// compared with the builders' tables applied on the host.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xmlrpc-c/base.h>

#include <cuda_runtime.h>

#include "common/lut/cuda_pix_lut.h"
#include "common/picture/cuda_pix_conv.h"
#include "elements/color/color.h"
#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/lut/lut_host.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;

namespace {

// Packed as publish_source packs its words: luma in bits 0 to 15, Cb in 16 to 31, Cr in 32 to 47,
// alpha on top. Here alpha is 0, both chroma words sit at the neutral 0x8000 and luma is 0x1000.
constexpr uint64_t kTransparentBlack = 0x0000800080001000ull;
constexpr int kMetaType = 7;
const std::string kMeta = "colour-test-meta";

// A VorlixColor process on a private port, log and state directory.
class color_proc {
  public:
    // Nothing runs yet: the constructor picks the port and the paths, and start() launches. As
    // they stay fixed for the object's life, a second start() finds the state directory the first
    // run saved to. port_ is declared before args_, so it is set when the argument is built.
    color_proc(const temp_dir &dir, const std::string &matrix)
        : port_(free_tcp_port()), state_(dir.file("color-state")), log_(dir.file("color.log")) {
        args_ = {"--matrix=" + matrix, "--port=" + std::to_string(port_),
                 "--log-file-name=" + log_, "--state-save=" + state_};
        out_ = dir.file("color.out");
    }
    bool start() {
        // A new process object replaces the previous one, so callers stop the running program
        // before they start it again.
        proc_ = std::make_unique<process>(VORLIX_COLOR, args_, std::vector<std::pair<std::string, std::string>>{}, out_);
        return proc_->start();
    }
    bool ready() {
        return wait_until(
            [&] {
                // A new client per try with a short timeout, so one hung connection cannot use up
                // the 40 seconds. Ready means that an RPC call was answered, not just that the
                // process exists.
                rpc_client c(port_, 2s);
                return c.call("VorlixColor.GetTally", "()").ok;
            },
            40s);
    }
    rpc_client rpc() const { return rpc_client(port_, 10s); }
    std::string log() const { return read_file(log_); }
    bool log_has(const std::string &text, std::chrono::milliseconds t = 10s) const {
        // Searches the whole log at each poll, so a line written before this call matches too. Use
        // log_count to tell one occurrence from several.
        return wait_until([&] { return log().find(text) != std::string::npos; }, t);
    }
    int log_count(const std::string &text) const {
        const std::string l = log();
        int n = 0;
        // Moves on by one character after a hit, so overlapping matches count separately: "aa" is
        // found twice in "aaa".
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1))
            n++;
        return n;
    }
    process &proc() { return *proc_; }
    const std::string &state_dir() const { return state_; }

  private:
    int port_;
    std::string state_, log_, out_;
    std::vector<std::string> args_;
    std::unique_ptr<process> proc_;
};

// The decoded GetTally answer. Functions 0 to 2 have integer parameters, kept by name in params;
// function 3 has a string one, kept in foo as "name=value".
struct tally {
    int amend = 0, inp = 0, out = 0;
    int en[4] = {};
    std::map<std::string, int> params[3];
    std::string foo;
};

// Empty when the call fails, when funcs is absent or does not have four entries, or when decoding
// faults, so callers test the result before reading it.
std::optional<tally> get_tally(rpc_client &c) {
    rpc_result r = c.call("VorlixColor.GetTally", "()");
    if (!r.ok)
        return std::nullopt;
    tally t;
    // A missing member becomes -1, which the checks for 0 after a fresh start then reject.
    t.amend = r.member_int("amend").value_or(-1);
    t.inp = r.member_int("inp").value_or(-1);
    t.out = r.member_int("out").value_or(-1);
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *funcs = nullptr;
    xmlrpc_struct_find_value(&env, r.value, "funcs", &funcs);
    if (env.fault_occurred || !funcs || xmlrpc_array_size(&env, funcs) != 4) {
        xmlrpc_env_clean(&env);
        return std::nullopt;
    }
    for (int i = 0; i < 4; i++) {
        xmlrpc_value *f = nullptr, *en = nullptr, *params = nullptr;
        xmlrpc_array_read_item(&env, funcs, i, &f);
        xmlrpc_struct_find_value(&env, f, "en", &en);
        xmlrpc_struct_find_value(&env, f, "params", &params);
        // The find and read calls hand out new references, so each value obtained here is released
        // once it has been read. A member that is not found leaves its pointer null, hence the
        // tests.
        if (en) {
            xmlrpc_read_int(&env, en, &t.en[i]);
            xmlrpc_DECREF(en);
        }
        for (int k = 0; params && k < xmlrpc_struct_size(&env, params); k++) {
            xmlrpc_value *key = nullptr, *val = nullptr;
            xmlrpc_struct_read_member(&env, params, k, &key, &val);
            const char *name = nullptr;
            xmlrpc_read_string(&env, key, &name);
            if (i < 3) {
                int v = 0;
                xmlrpc_read_int(&env, val, &v);
                t.params[i][name] = v;
            } else {
                const char *s = nullptr;
                xmlrpc_read_string(&env, val, &s);
                t.foo = std::string(name) + "=" + (s ? s : "");
                // xmlrpc_read_string allocates the string it returns, so it is freed here, after
                // the copy into foo. The same holds for name below.
                free(const_cast<char *>(s));
            }
            free(const_cast<char *>(name));
            xmlrpc_DECREF(key);
            xmlrpc_DECREF(val);
        }
        if (params)
            xmlrpc_DECREF(params);
        if (f)
            xmlrpc_DECREF(f);
    }
    xmlrpc_DECREF(funcs);
    // Taken before the clean, because env may not be consulted after it. A fault in the loops
    // above thus still discards the half-filled tally.
    const bool bad = env.fault_occurred;
    xmlrpc_env_clean(&env);
    if (bad)
        return std::nullopt;
    return t;
}

int call_int(rpc_client &c, const char *method, const char *fmt, int a, int b) {
    // A call that yields no integer becomes -999, so a comparison with 0 fails and prints a value
    // that stands out.
    return c.call(method, fmt, a, b).as_int().value_or(-999);
}

typedef std::vector<uint64_t> pic;

pic map_host(const cuda_pix_lut_ctx &c, const pic &in) {
    pic out(in.size());
    for (size_t i = 0; i < in.size(); i++)
        out[i] = lut_map_host(c, in[i]);
    return out;
}

// Function 1: yuva -> 16-bit BGRA, the tables, and back (the stand-in's
// device memory is host memory).
pic balance_round_trip(const cuda_pix_lut_ctx &c, const pic &in, int w, int h) {
    void *a = nullptr, *b = nullptr;
    // Both forms take 8 bytes per pixel, so one size serves both buffers and the rows are packed
    // with a pitch of w * 8.
    cudaMalloc(&a, in.size() * 8);
    cudaMalloc(&b, in.size() * 8);
    cudaStream_t s = nullptr;
    cudaStreamCreate(&s);
    cuda_pix_conv_yuva_to_BGRA(w, h, in.data(), w * 8, a, w * 8, s);
    // The conversion is queued on the stream; without this wait the copy into mid could read words
    // not yet written.
    cudaStreamSynchronize(s);
    pic mid(static_cast<uint64_t *>(a), static_cast<uint64_t *>(a) + in.size());
    pic mapped = map_host(c, mid);
    // The mapped words go back into the same buffer, which is the input of the conversion back to
    // yuva.
    memcpy(a, mapped.data(), in.size() * 8);
    cuda_pix_conv_BGRA_to_yuva(w, h, a, w * 8, b, w * 8, s);
    cudaStreamSynchronize(s);
    pic out(static_cast<uint64_t *>(b), static_cast<uint64_t *>(b) + in.size());
    cudaStreamDestroy(s);
    cudaFree(a);
    cudaFree(b);
    return out;
}

// The test's own copy of the corrector's settings. It starts from the same defaults and must be
// changed along with the RPC calls, since expected() works from it alone.
struct settings {
    bool en[4] = {};
    lut_contrast_params contrast = lut_contrast_defaults;
    lut_balance_params balance = lut_balance_defaults;
    lut_hsb_params hsb = lut_hsb_defaults;
};

// Applies the enabled functions in the order 0, 1, 2, 3, each on the previous one's result. The
// order matters because the tables do not commute in general. With nothing enabled the source
// comes back unchanged.
pic expected(const settings &s, const pic &src, int w, int h) {
    pic cur = src;
    if (s.en[0]) {
        host_lut l(false);
        lut_build_contrast(&l.c, &s.contrast);
        cur = map_host(l.c, cur);
    }
    if (s.en[1]) {
        host_lut l(false);
        lut_build_balance(&l.c, &s.balance);
        cur = balance_round_trip(l.c, cur, w, h);
    }
    if (s.en[2]) {
        host_lut l(true);
        lut_build_hsb(&l.c, &s.hsb);
        cur = map_host(l.c, cur);
    }
    if (s.en[3]) {
        host_lut l(false);
        // Identity tables still pass each word through lut_map_host, so whatever that lookup does
        // to a word is part of the expected picture.
        lut_build_identity(&l.c);
        cur = map_host(l.c, cur);
    }
    return cur;
}

// Compares whole 64-bit words with no tolerance, alpha included. want must hold width * height
// words in packed rows, as its size is not checked.
bool picture_is(const matrix_frame_copy &f, const pic &want) {
    for (int y = 0; y < f.height; y++)
        for (int x = 0; x < f.width; x++)
            if (f.pixel_yuva(x, y) != want[size_t(y) * f.width + x])
                return false;
    return true;
}

std::vector<int16_t> source_audio() {
    std::vector<int16_t> a(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS);
    // A sawtooth in steps of 3 that fits 16 bits: index 0 gives -30000, 10000 gives 0, 19999 gives
    // 29997, and 20000 starts again at -30000. A shifted or swapped sample therefore shows up.
    for (size_t i = 0; i < a.size(); i++)
        a[i] = int16_t(int(i % 20000) * 3 - 30000);
    return a;
}

class ColorE2E : public ::testing::Test {
  protected:
    // Needs a started matrix, for its size and segment. It also fills src, from which the expected
    // pictures are computed, so it has to run before the first wait_output.
    void publish_source(int input) {
        const int w = m.width(), h = m.height();
        src.resize(size_t(w) * h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Each component has its own multipliers, so swapped components or rows are
                // noticed. Pixel (1, 0) gives luma 89, Cb 2311, Cr 41 and alpha 7; pixel (0, 1)
                // gives 263, 17, 3163 and 11. The mask wraps larger sums to 16 bits.
                const uint64_t Y = (uint64_t(x) * 89 + uint64_t(y) * 263) & 0xFFFF;
                const uint64_t cb = (uint64_t(x) * 2311 + uint64_t(y) * 17) & 0xFFFF;
                const uint64_t cr = (uint64_t(y) * 3163 + uint64_t(x) * 41) & 0xFFFF;
                const uint64_t a = (uint64_t(x) * 7 + uint64_t(y) * 11) & 0xFFFF;
                src[size_t(y) * w + x] = Y | cb << 16 | cr << 32 | a << 48;
            }
        const int f = m.pool_frame();
        ASSERT_GE(f, 0);
        const int stride = m.segment()->frames[f].stride;
        // The stride is in bytes and may exceed w * 8, so rows are copied one by one and the
        // padding stays 0.
        std::vector<uint8_t> bytes(size_t(stride) * h);
        for (int y = 0; y < h; y++)
            memcpy(bytes.data() + size_t(y) * stride, src.data() + size_t(y) * w, size_t(w) * 8);
        m.write_picture(f, bytes.data(), bytes.size());
        const auto audio = source_audio();
        m.write_audio(f, audio.data(), audio.size());
        ASSERT_TRUE(m.add_meta(f, kMetaType, kMeta));
        ASSERT_EQ(m.publish(input, f), 0);
        // Released after the publish, so that the frame does not become free for reuse before the
        // input has it.
        m.release(f);
    }
    // Waits until the frame on matrix input `input` shows `want` with the
    // source's audio and metadata.
    bool wait_output(int input, const pic &want, std::chrono::milliseconds t = 15s) {
        const auto audio = source_audio();
        return wait_until(
            [&] {
                auto f = m.fetch_input(input);
                // The cheap comparisons come first; the picture is compared pixel by pixel once
                // audio and metadata match.
                return f && f->audio == audio && f->meta_of(kMetaType) == kMeta &&
                       picture_is(*f, want);
            },
            t);
    }
    bool wait_output(int input, const settings &s) {
        // The expected picture is computed once, before the polling starts, from the settings as
        // they are at this call.
        return wait_output(input, expected(s, src, m.width(), m.height()));
    }

    matrix_fixture m{matrix_options().with_mode("pal").with_pool(16)};
    pic src;
};

// One long scenario in which later steps rely on earlier ones: the saved record near the end
// contains the parameters and counters left by the calls before it. Adding or removing a call here
// means adjusting want below.
TEST_F(ColorE2E, ChainControlsStateAndPool) {
    ASSERT_TRUE(m.start());
    temp_dir dir("vorlix-color");
    color_proc c(dir, m.matrix_path());
    publish_source(1);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.ready());
    rpc_client rpc = c.rpc();

    // Fresh start: every function disabled, defaults in place, nothing published.
    auto t = get_tally(rpc);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->amend, 0);
    EXPECT_EQ(t->out, 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(t->en[i], 0);
    EXPECT_EQ(t->params[0]["contrast"], 100);
    EXPECT_EQ(t->params[0]["gamma_weight"], 100);
    EXPECT_EQ(t->params[0]["gamma_r"], 10);
    EXPECT_EQ(t->params[1].size(), 10u);
    EXPECT_EQ(t->params[2]["s"], 10);
    EXPECT_EQ(t->foo, "foo=bar");

    // SetPin: which 0 is the source, any other the result.
    EXPECT_EQ(call_int(rpc, "VorlixColor.SetPin", "(ii)", 0, -1), 0);
    EXPECT_EQ(call_int(rpc, "VorlixColor.SetPin", "(ii)", 7, 12), 0);
    settings s;
    ASSERT_TRUE(wait_output(12, src)) << "copy of the source";

    // Function 0 with defaults is the identity; then a contrast change.
    EXPECT_EQ(call_int(rpc, "VorlixColor.FuncEn", "(ii)", 0, 1), 0);
    s.en[0] = true;
    // The expected picture is the one already on the output, so an immediate check could pass on a
    // frame made before the change. Six ticks give the corrector time to apply it.
    ASSERT_TRUE(m.wait_ticks(6, 5s));
    ASSERT_TRUE(wait_output(12, src)) << "function 0 defaults";
    EXPECT_EQ(rpc.call("VorlixColor.FuncParam", "(iis)", 0, 50, "contrast").as_int(), 0);
    EXPECT_EQ(rpc.call("VorlixColor.FuncParam", "(iis)", 0, 5, "brightness").as_int(), 0);
    s.contrast.contrast = 50;
    s.contrast.brightness = 5;
    ASSERT_TRUE(wait_output(12, s)) << "function 0";

    // Function 1 alone, through the BGRA round trip.
    call_int(rpc, "VorlixColor.FuncEn", "(ii)", 0, 0);
    call_int(rpc, "VorlixColor.FuncEn", "(ii)", 1, 1);
    rpc.call("VorlixColor.FuncParam", "(iis)", 1, 40, "rs");
    rpc.call("VorlixColor.FuncParam", "(iis)", 1, -30, "bh");
    s.en[0] = false;
    s.en[1] = true;
    s.balance.rs = 40;
    s.balance.bh = -30;
    ASSERT_TRUE(wait_output(12, s)) << "function 1";
    // An unknown name: logged, parameters unchanged, the tables rebuilt alike.
    EXPECT_EQ(rpc.call("VorlixColor.FuncParam", "(iis)", 1, 77, "contrast").as_int(), 0);
    EXPECT_TRUE(c.log_has("ctl_method_FuncParam: unknow parameter [contrast]"));
    t = get_tally(rpc);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->params[1]["rs"], 40);
    EXPECT_EQ(t->params[0]["contrast"], 50);
    ASSERT_TRUE(m.wait_ticks(6, 5s));
    ASSERT_TRUE(wait_output(12, s)) << "function 1 after an unknown name";

    // Function 2 alone: hue, saturation and brightness.
    call_int(rpc, "VorlixColor.FuncEn", "(ii)", 1, 0);
    call_int(rpc, "VorlixColor.FuncEn", "(ii)", 2, 1);
    rpc.call("VorlixColor.FuncParam", "(iis)", 2, 30, "h");
    rpc.call("VorlixColor.FuncParam", "(iis)", 2, 15, "s");
    rpc.call("VorlixColor.FuncParam", "(iis)", 2, 3, "b");
    s.en[1] = false;
    s.en[2] = true;
    s.hsb = {30, 15, 3};
    ASSERT_TRUE(wait_output(12, s)) << "function 2";

    // All four chained; function 3 changes nothing but amend.
    t = get_tally(rpc);
    ASSERT_TRUE(t);
    const int amend = t->amend;
    EXPECT_EQ(rpc.call("VorlixColor.FuncParam", "(iis)", 3, 5, "h").as_int(), 0);
    t = get_tally(rpc);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->amend, amend + 1);
    EXPECT_EQ(t->params[2]["h"], 30);
    for (int i = 0; i < 4; i++)
        call_int(rpc, "VorlixColor.FuncEn", "(ii)", i, 1);
    for (bool &e : s.en)
        e = true;
    ASSERT_TRUE(wait_output(12, s)) << "all four";

    // A function outside 0..3 is a fault and writes nothing.
    t = get_tally(rpc);
    rpc_result bad = rpc.call("VorlixColor.FuncEn", "(ii)", 7, 0);
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(rpc.call("VorlixColor.FuncEn", "(ii)", -1, 0).ok);
    auto t2 = get_tally(rpc);
    ASSERT_TRUE(t && t2);
    EXPECT_EQ(t2->amend, t->amend);
    // A decoding fault is answered and logged.
    EXPECT_FALSE(rpc.call("VorlixColor.SetPin", "(s)", "x").ok);
    EXPECT_TRUE(c.log_has("ctl_method_SetPin:17: xmlrpc_decompose_value()"));

    // out -4 publishes on input 4.
    call_int(rpc, "VorlixColor.SetPin", "(ii)", 1, -4);
    ASSERT_TRUE(wait_output(4, s)) << "out -4";

    // The pool exhausted in the middle of the chain: the frame is skipped,
    // logged once, and the corrector recovers.
    // Frames the corrector holds in a pass come back to the pool after it:
    // keep taking them until a pass has found none.
    std::vector<int> hog;
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            // Takes frames until the pool gives none. The 1 ms log wait below keeps the polling
            // quick, so frames the corrector returns are soon taken as well.
            for (int f; (f = m.pool_frame()) >= 0;)
                hog.push_back(f);
            return c.log_has("main: no free pool frame, frames skipped", 1ms);
        },
        20s));
    for (int k = 0; k < 3 && !hog.empty(); k++) { // out 0, out 1, t1: t2 is missing
        m.release(hog.back());
        hog.pop_back();
    }
    ASSERT_TRUE(m.wait_ticks(10, 5s));
    EXPECT_TRUE(c.proc().running());
    // Several ticks have passed with the pool short, so a message per skipped frame would give a
    // count above 1.
    EXPECT_EQ(c.log_count("no free pool frame"), 1);
    for (int f : hog)
        m.release(f);
    hog.clear();
    ASSERT_TRUE(c.log_has("main: pool frames available again"));
    ASSERT_TRUE(wait_output(4, s)) << "after the pool shortage";

    // A missing source: transparent black with silent audio.
    call_int(rpc, "VorlixColor.SetPin", "(ii)", 0, -9);
    call_int(rpc, "VorlixColor.FuncEn", "(ii)", 0, 0);
    call_int(rpc, "VorlixColor.FuncEn", "(ii)", 1, 0);
    call_int(rpc, "VorlixColor.FuncEn", "(ii)", 2, 0);
    call_int(rpc, "VorlixColor.FuncEn", "(ii)", 3, 0);
    ASSERT_TRUE(wait_until(
        [&] {
            auto f = m.fetch_input(4);
            if (!f || f->pixel_yuva(0, 0) != kTransparentBlack ||
                f->pixel_yuva(f->width - 1, f->height - 1) != kTransparentBlack)
                return false;
            for (int16_t a : f->audio)
                if (a)
                    return false;
            return true;
        },
        15s));
    // Back to the real source with function 2 alone. s.hsb still holds 30, 15 and 3 from before,
    // matching what the corrector kept.
    call_int(rpc, "VorlixColor.SetPin", "(ii)", 0, -1);
    call_int(rpc, "VorlixColor.FuncEn", "(ii)", 2, 1);
    s.en[0] = s.en[1] = s.en[3] = false;

    // connections byte for byte once saved.
    t = get_tally(rpc);
    ASSERT_TRUE(t);
    color_connections want{};
    want.amend = t->amend;
    want.inp = -1;
    want.out = -4;
    for (int i = 0; i < 4; i++) {
        want.funcs[i].magic = COLOR_MAGIC;
        want.funcs[i].contrast = lut_contrast_defaults;
        want.funcs[i].hsb = lut_hsb_defaults;
        want.funcs[i].balance = lut_balance_defaults;
    }
    // Only each function's own group holds its defaults; the others start 0.
    want.funcs[0].balance = {};
    want.funcs[0].hsb = {};
    want.funcs[1].contrast = {};
    want.funcs[1].hsb = {};
    want.funcs[2].contrast = {};
    want.funcs[2].balance = {};
    want.funcs[3].contrast = {};
    want.funcs[3].balance = {};
    want.funcs[3].hsb = {};
    want.funcs[0].contrast.contrast = 50;
    want.funcs[0].contrast.brightness = 5;
    // The contrast and brightness calls.
    want.funcs[0].counter = 2;
    want.funcs[1].balance.rs = 40;
    want.funcs[1].balance.bh = -30;
    // The rs and bh calls plus the one with the unknown name, which counts although it changed no
    // parameter.
    want.funcs[1].counter = 3;
    want.funcs[2].hsb = {30, 15, 3};
    want.funcs[2].counter = 3;
    want.funcs[2].en = 1;
    const std::string path = c.state_dir() + "/connections";
    std::string bytes;
    // Polled because the save may come some time after the last change. bytes keeps the matching
    // record for the truncation step below.
    EXPECT_TRUE(wait_until(
        [&] {
            bytes = read_file(path);
            return bytes.size() == sizeof want && memcmp(bytes.data(), &want, sizeof want) == 0;
        },
        15s))
        << "connections: " << bytes.size() << " bytes";
    ASSERT_TRUE(wait_output(4, s)) << "before the restart";

    // After a restart the settings are back and the chain runs as before.
    EXPECT_EQ(c.proc().stop(), 0);
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.ready());
    EXPECT_TRUE(c.log_has("state_load_connections: state_load loaded 396 bytes"));
    rpc_client rpc2 = c.rpc();
    t = get_tally(rpc2);
    ASSERT_TRUE(t);
    // The change counter continues from the saved value instead of starting again at 0.
    EXPECT_EQ(t->amend, want.amend);
    EXPECT_EQ(t->out, -4);
    EXPECT_EQ(t->en[2], 1);
    EXPECT_EQ(t->params[2]["h"], 30);
    ASSERT_TRUE(wait_output(4, s)) << "after the restart";

    // A 395-byte record is ignored: the defaults apply.
    EXPECT_EQ(c.proc().stop(), 0);
    // The valid record less its last byte, written while the program is stopped so that a save
    // cannot replace it before the next start reads it.
    ASSERT_TRUE(write_file(path, bytes.substr(0, 395)));
    ASSERT_TRUE(c.start());
    ASSERT_TRUE(c.ready());
    EXPECT_TRUE(c.log_has("/connections, 396)=395"));
    rpc_client rpc3 = c.rpc();
    t = get_tally(rpc3);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->amend, 0);
    EXPECT_EQ(t->out, 0);
    EXPECT_EQ(t->en[2], 0);
    EXPECT_EQ(t->params[0]["contrast"], 100);
    EXPECT_EQ(t->params[2]["h"], 0);
    EXPECT_EQ(t->params[2]["s"], 10);
    EXPECT_EQ(c.proc().stop(), 0);
}

TEST(ColorBgra, RefusedOnABgraMatrix) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(8).with_bgra());
    ASSERT_TRUE(m.start());
    temp_dir dir("vorlix-color");
    color_proc c(dir, m.matrix_path());
    ASSERT_TRUE(c.start());
    // The program has to end by itself, so there is no ready() or stop() here; an empty result
    // means it was still running after 60 seconds.
    auto st = c.proc().wait_exit(60s);
    ASSERT_TRUE(st);
    EXPECT_NE(*st, 0);
    EXPECT_TRUE(c.log_has("colour correction needs a yuva matrix"));
}

} // namespace
