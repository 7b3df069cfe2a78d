// VorlixLayerMix against a real VorlixMatrix (pal): one table of source
// metadata layouts against the selectors (which background, if any, shows
// under the keyed source), one table of audio maps, a failed background, the
// selector texts cut to their fields, and the connections record byte for
// byte and after a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"

using namespace std::chrono_literals;
using namespace vorlix_test;

namespace {

// Runs the mixer as a separate process beside a matrix, publishes source frames with chosen
// metadata, and compares the pixels, audio and metadata of the frame the mixer puts out. Both
// backgrounds, the connections and the selectors must be in place before the first source frame.
// Each source frame carries a marker record, by which its output is told from earlier ones. The
// later part reads the saved record from disk, edits it while the mixer is stopped, and checks
// that a restart takes its settings from it.
constexpr uint64_t kFg = 0xFFFF700060005000ull;    // left half of the source
// The top 16 bits are the alpha. The colour below them is not zero, so a source passed through
// unchanged can be told from a pixel that is empty altogether.
constexpr uint64_t kClear = 0x0000800080001000ull; // right half: transparent
constexpr uint64_t kBg1 = 0xFFFF800080002000ull, kBg2 = 0xFFFF80008000E000ull;
constexpr int kSrcInput = 3, kOut = 4;
constexpr int kSamples = MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS;

// Channels lie 3000 apart, more than the samples in a frame, so no two channels of one background
// share a value. The largest, background 2, channel 7, sample 2159, is 200 + 21000 + 2159 = 23359
// and fits 16 bits.
int16_t bg_sample(int bg, int n, int c) {
    return static_cast<int16_t>(bg * 100 + c * 3000 + n);
}
// Negative throughout, while background samples are positive, so the sign alone tells which audio
// came out.
int16_t fg_sample(int n, int c) {
    return static_cast<int16_t>(-(c * 3000 + n) - 1);
}

// Fills a pool frame completely before publishing it, since readers may pick it up from then on. A
// failed ASSERT in here leaves this helper but not the calling test.
void publish(matrix_fixture &m, int input, std::vector<uint64_t> halves,
             const std::vector<int16_t> &audio, const std::vector<std::pair<int, std::string>> &meta) {
    const int f = m.pool_frame();
    ASSERT_GE(f, 0);
    const int stride = m.segment()->frames[f].stride, W = m.width(), H = m.height();
    std::vector<uint8_t> pic(size_t(stride) * H);
    // Rows start at multiples of the stride, which may exceed the width times 8 bytes per pixel.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            memcpy(pic.data() + size_t(y) * stride + size_t(x) * 8, &halves[x < W / 2 ? 0 : 1], 8);
    m.write_picture(f, pic.data(), pic.size());
    m.write_audio(f, audio.data(), audio.size());
    for (auto &[type, text] : meta)
        ASSERT_TRUE(m.add_meta(f, type, text));
    ASSERT_EQ(m.publish(input, f), 0);
    m.release(f);
}

// Takes a plain function pointer, so a lambda passed here must capture nothing; the background
// number is written into its body instead. Samples are interleaved, eight channels to each sample.
std::vector<int16_t> audio_of(int16_t (*fn)(int, int)) {
    std::vector<int16_t> a(kSamples);
    for (int n = 0; n < MATRIX_AUDIO_SAMPLES; ++n)
        for (int c = 0; c < MATRIX_AUDIO_CHANNELS; ++c)
            a[size_t(n) * 8 + c] = fn(n, c);
    return a;
}

// The state path, port and arguments outlive the process object, so a renewed process finds the
// record of the one before and answers on the same port.
struct layermix_run {
    std::string state;
    int port = free_tcp_port();
    std::vector<std::string> args;
    std::string out;
    std::unique_ptr<process> proc;

    // The arguments use state and port, which are already set when this body runs.
    explicit layermix_run(const matrix_fixture &m) : state(m.dir().file("layermix-state")) {
        args = {"--matrix=" + m.matrix_path(), "--port=" + std::to_string(port),
                "--state-save=" + state, "--log-file-name=" + m.dir().file("layermix.log"),
                "--debug"};
        out = m.dir().file("layermix.out");
        renew();
    }
    // Replaces the process object without starting it. The caller stops the old process first and
    // starts the new one afterwards.
    void renew() {
        proc = std::make_unique<process>(VORLIX_LAYERMIX_BIN, args,
                                         std::vector<std::pair<std::string, std::string>>{}, out);
    }
    rpc_client rpc() const { return rpc_client(port); }
    // Polls a harmless read call, because the process needs time before it answers.
    bool ready() const {
        return wait_until([&] { return rpc().call("VorlixLayerMix.GetTally", "()").ok; }, 40s);
    }
};

// Sends eight pairs of file name and pin. The vector must hold at least 16 texts, as the indexes
// are not checked.
rpc_result set_selectors(rpc_client &rpc, const std::vector<std::string> &t) {
    return rpc.call("VorlixLayerMix.SetSelectors", "(ssssssssssssssss)", t[0].c_str(),
                    t[1].c_str(), t[2].c_str(), t[3].c_str(), t[4].c_str(), t[5].c_str(),
                    t[6].c_str(), t[7].c_str(), t[8].c_str(), t[9].c_str(), t[10].c_str(),
                    t[11].c_str(), t[12].c_str(), t[13].c_str(), t[14].c_str(), t[15].c_str());
}

// Waits for the output frame that carries the marker record.
std::optional<matrix_frame_copy> frame_marked(matrix_fixture &m, const std::string &marker) {
    // Declared outside the lambda so that the matching frame survives the wait. After a timeout it
    // may hold a frame with another marker, hence the separate empty return.
    std::optional<matrix_frame_copy> f;
    if (!wait_until(
            [&] {
                f = m.fetch_input(kOut);
                return f && f->meta_of(MATRIX_META_OBJECT_NAME) == marker;
            },
            20s))
        return std::nullopt;
    return f;
}

TEST(LayerMix, SelectionAudioMapAndState) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(20));
    ASSERT_TRUE(m.start());
    layermix_run lm(m);
    ASSERT_TRUE(lm.proc->start());
    publish(m, 1, {kBg1, kBg1}, audio_of([](int n, int c) { return bg_sample(1, n, c); }), {});
    publish(m, 2, {kBg2, kBg2}, audio_of([](int n, int c) { return bg_sample(2, n, c); }), {});
    ASSERT_TRUE(lm.ready()) << lm.proc->output();
    auto rpc = lm.rpc();
    // A negative number names a matrix input directly, so the mixer reads input 3 and writes input
    // 4.
    ASSERT_TRUE(rpc.call("VorlixLayerMix.SetConnections", "(ii)", -kSrcInput, -kOut).ok);
    // A negative pin is a matrix input; a positive one is an output, standing for the input that
    // it shows. "clipA" is listed twice to show that the first match counts, and the third-last
    // name pair aside, an empty name must not match an empty metadata record.
    const std::vector<std::string> selectors = {
        "clipA", "-1", "clipB", "-2", "clipA", "-2", "", "-2",
        "clipX", "-30", "clip", "2x", "clipC", " 1", "", ""};
    auto r = set_selectors(rpc, selectors);
    ASSERT_TRUE(r.ok);
    // All eight pairs are counted, the empty ones included.
    EXPECT_EQ(r.as_int(), 8);
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 1, 1).ok);

    const int W = m.width();
    const int F = MATRIX_META_FILE_NAME;
    enum { none, bg1, bg2, failed };
    struct {
        std::vector<std::pair<int, std::string>> meta;
        int shows;
    } cases[] = {
        {{{F, "clipA"}}, bg1},
        {{{F, "clipB"}}, bg2},
        {{{F, ""}, {F, "clipB"}}, bg2},            // an empty name: the next one counts
        {{{F, "clipZ"}, {F, "clipA"}}, none},      // only the first non-empty name
        {{}, none},                                // no name at all
        {{{F, ""}}, none},                         // only an empty name
        {{{MATRIX_META_TC, "10:00:00:00"}, {F, "clipB"}}, bg2}, // other records are skipped
        {{{F, "clip"}}, bg2},                      // "2x": atoi 2, output 2 shows input 2
        {{{F, "cli"}}, none},                      // a prefix is no match
        {{{F, "clipA "}}, none},                   // whole strings compared
        {{{F, "clipX"}}, failed},                  // no frame on input 30
        {{{F, "clipC"}}, bg1},                     // " 1": atoi 1, output 1 shows input 1
    };
    // Output 2 shows input 2 for the "2x" selector.
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 2, 2).ok);
    int k = 0;
    for (auto &c : cases) {
        const std::string marker = "case-" + std::to_string(k++);
        // Works on a copy so that c.meta stays without the marker for the count of names below.
        // The marker goes last and leaves the order of the names as it is.
        auto meta = c.meta;
        meta.push_back({MATRIX_META_OBJECT_NAME, marker});
        publish(m, kSrcInput, {kFg, kClear}, audio_of(fg_sample), meta);
        auto f = frame_marked(m, marker);
        ASSERT_TRUE(f) << marker << "\n" << lm.proc->output();
        EXPECT_EQ(f->pixel_yuva(10, 10), kFg) << marker;
        const uint64_t right = f->pixel_yuva(W - 10, 10);
        // Sample 100 of channel 3 is -9101 in the source, 9200 in background 1 and 9300 in
        // background 2, so one value settles which audio was taken.
        const int16_t s = f->audio[size_t(100) * 8 + 3];
        switch (c.shows) {
        case none:
            // With no selector matching, the source passes through unmixed, colour of the
            // transparent half included.
            EXPECT_EQ(right, kClear) << marker;
            EXPECT_EQ(s, fg_sample(100, 3)) << marker;
            break;
        case bg1:
        case bg2:
            EXPECT_EQ(right, c.shows == bg1 ? kBg1 : kBg2) << marker;
            EXPECT_EQ(s, bg_sample(c.shows == bg1 ? 1 : 2, 100, 3)) << marker;
            EXPECT_EQ(f->audio.back(), bg_sample(c.shows == bg1 ? 1 : 2, 2159, 7)) << marker;
            break;
        case failed:
            // A chosen background without a frame differs from no choice at all: the audio is
            // silence, not the source's. Just the alpha is checked here, not the colour.
            EXPECT_EQ(right >> 48, 0u) << marker; // transparent
            EXPECT_EQ(s, 0) << marker;
            break;
        }
        // The output's metadata is always the source's.
        size_t names = 0;
        for (auto &[type, text] : f->meta)
            names += type == F;
        EXPECT_EQ(names, static_cast<size_t>(std::count_if(
                             c.meta.begin(), c.meta.end(), [&](auto &p) { return p.first == F; })))
            << marker;
    }
    // The number after main is part of the expected text, so a change to that log line has to be
    // followed here.
    EXPECT_TRUE(lm.proc->wait_for("main:195: MATRIX_META_FILE_NAME=[clipZ]", 5s));

    // The audio map under a selected background: output channel l takes the
    // background channel named by byte l; any other byte takes channel 0.
    struct {
        std::vector<std::string> maps;
        // Entry l is the background channel expected on output channel l. For the map "76543210"
        // output channel 0 takes channel 7, so its sample 1 is 100 + 21000 + 1 = 21101.
        int pick[8];
    } audio_cases[] = {
        {{"76543210"}, {7, 6, 5, 4, 3, 2, 1, 0}},
        {{"01234567"}, {0, 1, 2, 3, 4, 5, 6, 7}},
        {{"3"}, {3, 0, 0, 0, 0, 0, 0, 0}},         // short: NUL and zero bytes
        {{"89ab7-#0"}, {0, 0, 0, 0, 7, 0, 0, 0}},  // '8', '9' and letters: channel 0
        {{"11111111", "22222222"}, {2, 2, 2, 2, 2, 2, 2, 2}}, // the last map counts
    };
    for (auto &c : audio_cases) {
        // The last map differs from case to case, which makes it usable as a marker.
        const std::string marker = "audio-" + c.maps.back();
        std::vector<std::pair<int, std::string>> meta = {{F, "clipA"}};
        for (auto &map : c.maps)
            meta.push_back({MATRIX_META_AMAP, map});
        meta.push_back({MATRIX_META_OBJECT_NAME, marker});
        publish(m, kSrcInput, {kFg, kClear}, audio_of(fg_sample), meta);
        auto f = frame_marked(m, marker);
        ASSERT_TRUE(f) << marker;
        EXPECT_EQ(f->pixel_yuva(W - 10, 10), kBg1);
        // Checks samples from the start, middle and later part of the frame, so a map applied to
        // just the first samples would fail.
        for (int n : {0, 1, 999, 1919})
            for (int l = 0; l < 8; ++l)
                ASSERT_EQ(f->audio[size_t(n) * 8 + l], bg_sample(1, n, c.pick[l]))
                    << marker << " sample " << n << " channel " << l;
    }

    // A selector text longer than its field is cut at 4,095 characters.
    std::vector<std::string> longer = selectors;
    // A field has 4096 bytes, of which the last is kept for the NUL, so 5000 characters lose 905.
    longer[0] = std::string(5000, 'f');
    longer[1] = std::string(5000, '7');
    ASSERT_TRUE(set_selectors(rpc, longer).ok);
    auto t = rpc.call("VorlixLayerMix.GetTally", "()");
    ASSERT_TRUE(t.ok);
    auto files = t.member_strings("files");
    auto pins = t.member_strings("pins");
    ASSERT_TRUE(files && pins);
    ASSERT_EQ(files->size(), 8u);
    EXPECT_EQ((*files)[0], std::string(4095, 'f'));
    EXPECT_EQ((*pins)[0].size(), 4095u);
    EXPECT_EQ((*files)[4], "clipX");
    EXPECT_EQ((*pins)[6], " 1");
    EXPECT_EQ(t.member_int("inp"), -kSrcInput);
    EXPECT_EQ(t.member_int("out"), -kOut);
    // Three changes were accepted: the connections once and the selectors twice.
    EXPECT_EQ(t.member_int("amend"), 3);
    // Two texts instead of sixteen are refused, and the count of changes stays at 3, as the record
    // on disk shows below.
    EXPECT_FALSE(rpc.call("VorlixLayerMix.SetSelectors", "(ss)", "a", "b").ok);
    EXPECT_TRUE(lm.proc->wait_for("ctl_method_SetSelectors:27: xmlrpc_decompose_value(): ", 5s));
    EXPECT_FALSE(rpc.call("VorlixLayerMix.SetConnections", "(s)", "a").ok);
    EXPECT_TRUE(lm.proc->wait_for("ctl_method_SetConnections:18: xmlrpc_decompose_value(): ", 5s));
    EXPECT_TRUE(rpc.call("VorlixLayerMix.GetLabels", "()").ok);

    // The record on disk, byte for byte.
    std::string rec;
    // Saving is not tied to the reply of the call, so the file is read again until it carries the
    // third change.
    ASSERT_TRUE(wait_until(
        [&] {
            rec = read_file(lm.state + "/connections");
            int32_t amend = 0;
            // The size is 12 bytes of head plus 8 selectors of two 4096-byte fields, 12 + 65536 =
            // 65548. Checking it first keeps a missing or short file from being read as a number.
            if (rec.size() == 65548)
                memcpy(&amend, rec.data(), 4);
            return amend == 3;
        },
        10s));
    int32_t head[3];
    // The head holds three 32-bit integers: the change count, the input and the output.
    memcpy(head, rec.data(), 12);
    EXPECT_EQ(head[1], -kSrcInput);
    EXPECT_EQ(head[2], -kOut);
    EXPECT_EQ(rec.substr(12, 4096), std::string(4095, 'f') + '\0');
    EXPECT_EQ(rec.substr(12 + 4096, 4096), std::string(4095, '7') + '\0');
    // Selector i starts at 12 + 8192 * i with its name, and its pin follows 4096 bytes later.
    // Selector 4 therefore starts at 32780.
    EXPECT_EQ(std::string(rec.c_str() + 12 + 8192 * 4), "clipX");
    EXPECT_EQ(std::string(rec.c_str() + 12 + 8192 * 4 + 4096), "-30");
    EXPECT_EQ(std::string(rec.c_str() + 12 + 8192 * 7), "");

    // A record whose texts have no NUL is read within its fields; after a
    // restart it is in force.
    EXPECT_EQ(lm.proc->stop(20s), 0);
    std::string edited = rec;
    // Selector 7 is the last one, so these 8192 bytes reach exactly to the end of the record, and
    // a reader looking for a NUL would run past it.
    memset(edited.data() + 12 + 8192 * 7, 'z', 8192); // selector 7: no NUL anywhere
    ASSERT_TRUE(write_file(lm.state + "/connections", edited));
    lm.renew();
    ASSERT_TRUE(lm.proc->start());
    ASSERT_TRUE(lm.ready()) << lm.proc->output();
    t = rpc.call("VorlixLayerMix.GetTally", "()");
    ASSERT_TRUE(t.ok);
    files = t.member_strings("files");
    ASSERT_TRUE(files);
    // The full 4096 bytes come back, one more than a text set by call can have, and none of the
    // pin that follows.
    EXPECT_EQ((*files)[7], std::string(4096, 'z'));
    EXPECT_EQ((*files)[4], "clipX");
    // The count comes from the record, and loading it does not count as a change.
    EXPECT_EQ(t.member_int("amend"), 3);
    // Nothing has been set since the restart. The matrix kept running with its backgrounds, so
    // "clipB" showing background 2 proves that input, output and selectors all came from the
    // record.
    publish(m, kSrcInput, {kFg, kClear}, audio_of(fg_sample),
            {{F, "clipB"}, {MATRIX_META_OBJECT_NAME, "after-restart"}});
    auto f = frame_marked(m, "after-restart");
    ASSERT_TRUE(f) << lm.proc->output();
    EXPECT_EQ(f->pixel_yuva(W - 10, 10), kBg2);
    EXPECT_EQ(lm.proc->stop(20s), 0);
}

} // namespace
