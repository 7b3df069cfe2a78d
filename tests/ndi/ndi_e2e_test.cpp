// The NDI programs end to end through the stand-in runtime: a matrix
// output's picture and tone go VorlixIONDIOutput -> runtime ->
// VorlixIONDIInput -> another matrix input; ndi_probe sources in every
// FourCC, size and stride, many sources and a name that is not UTF-8;
// ndi_probe receivers of the outputs (format, timecodes, silence for a
// repeated frame, 1,601/1,602 samples at 30000/1001, nothing without
// --output); and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

#include <xmlrpc-c/base.h>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::process;
using vorlix_test::temp_dir;
using vorlix_test::wait_until;

namespace {

// Four 16-bit lanes, lowest first: Y 0x9000, Cb 0xA000, then 0x6000, with full alpha 0xFFFF on
// top. The checks further down unpack pixels with the same shifts, Y from bits 0-15 and Cb from
// bits 16-31.
const uint64_t kWord = 0xFFFF'6000'A000'9000ull; // opaque, a mid colour

// Publishes a new frame on input 9 at every frame tick while `on`: a flat
// picture and a continuous 1 kHz tone at -20 dBFS on all 8 channels; with
// `counts`, each frame also names its sample count (1,601 / 1,602).
struct publisher {
    // The thread starts in the constructor body, when `on` and `quit` already hold their values,
    // so run() never reads them unset. The fixture is held by reference and must outlive the
    // publisher.
    publisher(matrix_fixture &m, int samples, bool counts) : m(m), samples(samples), counts(counts) {
        t = std::thread([this] { run(); });
    }
    // Joining can take as long as one tick wait, up to 2 s when the matrix no longer ticks,
    // because `quit` is only looked at between waits.
    ~publisher() {
        quit = true;
        t.join();
    }
    // The sample phase and the frame number live across passes, which keeps the tone free of jumps
    // where one frame ends and the next begins.
    void run() {
        int64_t phase = 0, n = 0;
        while (!quit) {
            // The wait comes before the test of `on`, so a paused publisher still sleeps from tick
            // to tick instead of spinning. While paused the phase stands still, and the tone later
            // resumes where it stopped.
            if (!m.wait_frame_tick(2s) || !on)
                continue;
            // A negative index means no frame was obtained. The tick is then skipped without
            // advancing `phase` or `n`, so the next frame carries on the tone unbroken.
            int f = m.pool_frame();
            if (f < 0)
                continue;
            m.fill_yuva(f, kWord);
            int count = counts ? ((n % 5) % 2 ? 1602 : 1601) : samples;
            // The buffer has the full MATRIX_AUDIO_SAMPLES length whatever `count` is; samples
            // past `count` stay zero. `count` must not exceed that length.
            std::vector<int16_t> pcm(size_t(MATRIX_AUDIO_SAMPLES) * 8, 0);
            for (int i = 0; i < count; i++) {
                // 3276.8 is a tenth of 32768, which is -20 dB. At 48 kHz one period of the tone
                // takes 48 samples.
                auto v = int16_t(lround(3276.8 * sin(2 * M_PI * 1000.0 * double(phase + i) / 48000)));
                for (int c = 0; c < 8; c++)
                    pcm[size_t(i) * 8 + size_t(c)] = v;
            }
            // Advances by the samples that carry tone, not by the buffer length; otherwise the
            // zero tail would count as time and the sine would jump.
            phase += count;
            m.write_audio(f, pcm.data(), pcm.size());
            if (counts)
                m.add_meta(f, MATRIX_META_AUDIO_SAMPLES, std::to_string(count));
            m.publish(9, f);
            m.release(f);
            n++;
        }
    }
    matrix_fixture &m;
    int samples;
    bool counts;
    // Both flags are written by the test thread and read by the worker, hence atomic.
    std::atomic<bool> on{true}, quit{false};
    std::thread t;
};

// Gives null when the struct has no such key. The caller must not release the result and may use
// it only while the struct itself is held, as `r` does in sources().
xmlrpc_value *member(xmlrpc_value *s, const char *name) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *v = nullptr;
    xmlrpc_struct_find_value(&env, s, name, &v);
    xmlrpc_env_clean(&env);
    if (v)
        xmlrpc_DECREF(v); // borrowed for the caller, kept alive by the struct
    return v;
}

// Gives "" for a value that is not a string. The variant with a length is used so that the bytes
// are copied by count and not up to the first zero.
std::string str(xmlrpc_value *v) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const char *s = nullptr;
    size_t len = 0;
    xmlrpc_read_string_lp(&env, v, &len, &s);
    // On a fault `s` is still null, so the string is built only after this check; free() of null
    // does nothing.
    std::string out = env.fault_occurred ? "" : std::string(s, len);
    free(const_cast<char *>(s));
    xmlrpc_env_clean(&env);
    return out;
}

// Names of GetSources, in table order.
std::vector<std::string> sources(vorlix_test::rpc_client &c) {
    // A failed call looks the same as an empty table, which suits the callers: they poll and
    // simply try again.
    auto r = c.call("VorlixIONDIInput.GetSources", "()");
    std::vector<std::string> out;
    if (!r.ok)
        return out;
    xmlrpc_value *list = member(r.value, "sources");
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    int n = xmlrpc_array_size(&env, list);
    for (int i = 0; i < n; i++) {
        xmlrpc_value *e = nullptr;
        xmlrpc_array_read_item(&env, list, i, &e);
        // Positions must match the server's table, because index_of() hands the position in this
        // vector to SetSource.
        out.push_back(str(member(e, "p_ndi_name")));
        // Unlike member(), xmlrpc_array_read_item leaves the caller with a reference of its own,
        // dropped once the name has been copied.
        xmlrpc_DECREF(e);
    }
    xmlrpc_env_clean(&env);
    return out;
}

// Members are destroyed in reverse order, so the directory with the registry and logs goes last,
// after the three matrix servers.
struct scenario {
    temp_dir dir{"ndi-e2e"};
    matrix_fixture a{matrix_options().with_mode("pal").with_pool(12)};
    matrix_fixture hd{matrix_options().with_mode("ntsc_hd").with_pool(4)};
    matrix_fixture gone{matrix_options().with_mode("pal").with_pool(4)}; // killed at the end
    // Programs and probes all get the same registry directory; it is how they find each other, and
    // it keeps them apart from NDI programs using another registry.
    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"VORLIX_NDI_DIR", dir.file("reg")}};
    }
    // Only builds the process; the caller has to start() it. The program's own log and its
    // captured output go to two files with the same stem, so `log` must differ for each process.
    std::unique_ptr<process> program(const char *bin, std::vector<std::string> args,
                                     const std::string &log) {
        args.push_back("--log-file-name=" + dir.file(log + ".log"));
        return std::make_unique<process>(bin, args, env(), dir.file(log + ".out"));
    }
    std::unique_ptr<process> probe(std::vector<std::string> args, const std::string &log) {
        return std::make_unique<process>(NDI_PROBE_BIN, args, env(), dir.file(log + ".out"));
    }
};

// The JSON lines of a probe receiver's output that hold text.
std::vector<std::string> lines_with(const std::string &out, const std::string &text) {
    std::vector<std::string> v;
    size_t p = 0;
    while (p < out.size()) {
        size_t e = out.find('\n', p);
        std::string l = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
        if (l.find(text) != std::string::npos)
            v.push_back(l);
        // Handles a last line without a newline, and ends the loop there: npos + 1 wraps to 0 and
        // would start the scan again from the top.
        if (e == std::string::npos)
            break;
        p = e + 1;
    }
    return v;
}

// Reads the first number after `"name":`. The 3 skips two quotes and the colon, so for "samples"
// parsing starts 10 characters after the match. A missing field gives -1, which fails the
// comparisons made with it.
long field(const std::string &line, const std::string &name) {
    size_t p = line.find("\"" + name + "\":");
    return p == std::string::npos ? -1 : atol(line.c_str() + p + name.size() + 3);
}

// One long scenario whose stages build on each other: the sources started early stay up for later
// stages, and the input program is run three times in turn, each time stopped or ended before the
// next one starts.
TEST(NdiPrograms, CarryPictureAndSoundThroughTheRuntime) {
    scenario s;
    ASSERT_TRUE(s.a.start() && s.hd.start() && s.gone.start())
        << s.a.log() << s.hd.log() << s.gone.log();
    // Input 9 is the one the publishers fill, so output 3 here and output 1 of the HD matrix show
    // their pictures.
    ASSERT_TRUE(s.a.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 3, 9).ok);
    ASSERT_TRUE(s.hd.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 1, 9).ok);
    // 1920 samples are one PAL frame at 48 kHz (48000 / 25). The HD publisher passes 0 because
    // with `counts` set that argument is not used.
    publisher pa(s.a, 1920, false), phd(s.hd, 0, true);
    const std::string ma = "--matrix=" + s.a.matrix_path(), mh = "--matrix=" + s.hd.matrix_path();
    auto out = s.program(NDI_OUTPUT_BIN, {ma, "--output=3", "--name=VX-OUT"}, "out");
    auto none = s.program(NDI_OUTPUT_BIN, {ma, "--name=VX-NONE"}, "none");
    auto hdout = s.program(NDI_OUTPUT_BIN, {mh, "--output=1", "--name=VX-HD"}, "hd");
    // The input program feeds the same matrix that VX-OUT reads from, but on input 12, so the
    // returning picture cannot overwrite the one on input 9.
    auto in = s.program(NDI_INPUT_BIN, {ma, "--input=12", "--name=initial"}, "in");
    const std::string mg = "--matrix=" + s.gone.matrix_path();
    auto out_gone = s.program(NDI_OUTPUT_BIN, {mg, "--output=1", "--name=VX-GONE"}, "out-gone");
    ASSERT_TRUE(out->start() && none->start() && hdout->start() && in->start() &&
                out_gone->start());
    ASSERT_TRUE(in->wait_for("main: vorlix_matrix_attach()=0", 30s)) << in->output();
    vorlix_test::rpc_client c(39701);

    // Before a pick: nothing published, the initial name, zeros.
    ASSERT_TRUE(wait_until([&] { return c.call("VorlixIONDIInput.GetState", "()").ok; }, 10s));
    {
        auto st = c.call("VorlixIONDIInput.GetState", "()");
        // GetState reports the input number negated: --input=12 reads back as -12.
        EXPECT_EQ(st.member_int("input_idx"), -12);
        EXPECT_EQ(st.member_string("name"), "initial");
        EXPECT_EQ(st.member_string("FourCC"), "");
        EXPECT_EQ(st.member_int("xres"), 0);
        EXPECT_EQ(st.member_int("sample_rate"), 0);
    }
    // An unchanged input_latched() value is the evidence that nothing was published; the six ticks
    // give a stray frame time to show up.
    const int before = s.a.input_latched(12);
    ASSERT_TRUE(s.a.wait_ticks(6, 10s));
    EXPECT_EQ(s.a.input_latched(12), before) << "nothing published before a pick";
    // Polls for up to 10 s and gives -1 if the name never appears. Indexes are looked up just
    // before use, since the table changes as probes come and go.
    auto index_of = [&](const std::string &name) {
        int idx = -1;
        wait_until(
            [&] {
                auto v = sources(c);
                for (size_t i = 0; i < v.size(); i++)
                    if (v[i] == name)
                        idx = int(i);
                return idx >= 0;
            },
            10s);
        return idx;
    };
    const int vx = index_of("VX-OUT");
    ASSERT_GE(vx, 0);
    // An index outside the table also answers 0, so the return value says nothing about whether a
    // source was picked. A wrong argument type, in contrast, fails the call.
    EXPECT_EQ(c.call("VorlixIONDIInput.SetSource", "(i)", 999).as_int(), 0) << "ignored";
    EXPECT_FALSE(c.call("VorlixIONDIInput.SetSource", "(s)", "x").ok);
    ASSERT_EQ(c.call("VorlixIONDIInput.SetSource", "(i)", vx).as_int(), 0);

    // The picture within the 8-bit round trip, and the tone.
    ASSERT_TRUE(wait_until([&] { return s.a.input_latched(12) != before; }, 10s)) << in->output();
    bool picture = false, tone = false;
    // Picture and tone must both be right in one fetched frame. The flags live outside the lambda
    // so that the two checks below can tell which of them failed.
    wait_until(
        [&] {
            auto f = s.a.fetch_input(12);
            if (!f)
                return false;
            uint64_t px = f->pixel_yuva(360, 288);
            picture = true;
            for (int k = 0; k < 4; k++) {
                // One 8-bit step is 257 in 16 bits (65535 / 255), so each lane may be off by three
                // steps. For Y, 36864 wanted, 36093 to 37635 passes.
                int got = int((px >> (16 * k)) & 0xFFFF), want = int((kWord >> (16 * k)) & 0xFFFF);
                picture = picture && std::abs(got - want) <= 3 * 257;
            }
            int peak = 0, crossings = 0;
            for (int i = 0; i < 1920; i++) {
                peak = std::max(peak, std::abs(int(f->audio[size_t(i) * 8])));
                // A 1 kHz tone crosses zero twice per period, so 1920 samples, or 40 periods, give
                // 80 crossings. Lost or repeated pieces of sound would move that count or the peak
                // of about 3277.
                if (i && (f->audio[size_t(i - 1) * 8] < 0) != (f->audio[size_t(i) * 8] < 0))
                    crossings++;
            }
            tone = peak >= 3200 && peak <= 3300 && crossings >= 78 && crossings <= 82 &&
                   std::abs(int(f->audio[7])) <= 3300;
            return picture && tone;
        },
        10s);
    EXPECT_TRUE(picture);
    EXPECT_TRUE(tone);
    {
        auto st = c.call("VorlixIONDIInput.GetState", "()");
        EXPECT_EQ(st.member_string("name"), "VX-OUT");
        EXPECT_EQ(st.member_string("FourCC"), "BGRA");
        EXPECT_EQ(st.member_int("xres"), 720);
        EXPECT_EQ(st.member_int("yres"), 576);
        EXPECT_EQ(st.member_int("frame_rate_N"), 25);
        EXPECT_EQ(st.member_int("frame_rate_D"), 1);
        EXPECT_EQ(st.member_int("sample_rate"), 48000);
        EXPECT_EQ(st.member_int("no_channels"), 8);
    }

    // Receivers of the outputs.
    auto recv = s.probe({"recv", "VX-OUT", "--frames=8"}, "recv-out");
    auto recv_hd = s.probe({"recv", "VX-HD", "--frames=12"}, "recv-hd");
    auto recv_none = s.probe({"recv", "VX-NONE", "--frames=1"}, "recv-none");
    ASSERT_TRUE(recv->start() && recv_hd->start() && recv_none->start());
    ASSERT_TRUE(recv->wait_exit(20s));
    auto video = lines_with(recv->output(), "\"video\"");
    ASSERT_EQ(video.size(), 8u) << recv->output();
    for (size_t i = 0; i < video.size(); i++) {
        // A stride of 2880 is 720 pixels of 4 bytes, with no padding.
        EXPECT_NE(video[i].find("\"xres\":720,\"yres\":576,\"fourcc\":\"BGRA\",\"stride\":2880"),
                  std::string::npos);
        EXPECT_NE(video[i].find("\"format\":\"interleaved\""), std::string::npos) << "pal";
        if (i) {
            // Timecodes must rise strictly, so a frame sent twice under one timecode fails. The
            // first frame has nothing to be compared with.
            EXPECT_GT(field(video[i], "timecode"), field(video[i - 1], "timecode"));
        }
    }
    ASSERT_TRUE(recv_hd->wait_exit(20s));
    auto audio_hd = lines_with(recv_hd->output(), "\"audio\"");
    ASSERT_GE(audio_hd.size(), 10u) << recv_hd->output();
    int n1601 = 0, n1602 = 0;
    for (const auto &l : audio_hd) {
        long n = field(l, "samples");
        EXPECT_TRUE(n == 1601 || n == 1602) << l;
        n1601 += n == 1601;
        n1602 += n == 1602;
    }
    // Both counts have to occur: an output that rounded each frame to one fixed length would pass
    // the check inside the loop but fail here.
    EXPECT_GT(n1601, 0);
    EXPECT_GT(n1602, 0);
    EXPECT_NE(recv_hd->output().find("\"xres\":1920,\"yres\":1080"), std::string::npos);
    // The receiver would end by itself after a single picture. It was started with the other two,
    // so it has been waiting for longer than these 3 s.
    EXPECT_FALSE(recv_none->wait_exit(3s)) << "an output without --output sends nothing";
    EXPECT_EQ(lines_with(recv_none->output(), "\"video\"").size(), 0u);

    // A repeated matrix frame repeats the picture, not the sound.
    pa.on = false;
    // Lets sound that is already under way drain; 200 ms is five PAL frames.
    std::this_thread::sleep_for(200ms);
    auto quiet = s.probe({"recv", "VX-OUT", "--frames=6"}, "recv-quiet");
    ASSERT_TRUE(quiet->start());
    ASSERT_TRUE(quiet->wait_exit(20s));
    auto silent = lines_with(quiet->output(), "\"peaks\":[0.00000,0.00000");
    // One of the six frames may still carry sound, but all six pictures must arrive.
    EXPECT_GE(silent.size(), 5u) << quiet->output();
    EXPECT_EQ(lines_with(quiet->output(), "\"video\"").size(), 6u);
    pa.on = true;

    // Probe sources in the four FourCCs: bar 0 is 75% white, bar 6 blue.
    std::vector<std::unique_ptr<process>> probes;
    for (const char *cc : {"BGRA", "BGRX", "UYVY", "UYVA"}) {
        probes.push_back(s.probe({"send", std::string("P-") + cc, std::string("--fourcc=") + cc,
                                  "--size=720x576", "--rate=25/1"},
                                 std::string("p-") + cc));
        ASSERT_TRUE(probes.back()->start());
    }
    // Keeps the latest reading for the failure message, since the lambda's own values are gone by
    // then.
    std::string last;
    for (const char *cc : {"BGRA", "BGRX", "UYVY", "UYVA"}) {
        const int idx = index_of(std::string("P-") + cc);
        ASSERT_GE(idx, 0) << cc;
        ASSERT_EQ(c.call("VorlixIONDIInput.SetSource", "(i)", idx).as_int(), 0);
        EXPECT_TRUE(wait_until(
            [&] {
                auto st = c.call("VorlixIONDIInput.GetState", "()");
                auto f = s.a.fetch_input(12);
                // The FourCC must match before pixels are judged, because input 12 can still hold
                // a frame of the previous probe, which shows the same bars.
                if (st.member_string("FourCC") != std::string(cc) || !f)
                    return false;
                // Eight bars over 720 pixels are 90 wide, so x = 45 is the middle of bar 0 and x =
                // 585 the middle of bar 6.
                uint64_t white = f->pixel_yuva(45, 100), blue = f->pixel_yuva(6 * 90 + 45, 100);
                int wy = int(white & 0xFFFF) >> 8, by = int(blue & 0xFFFF) >> 8;
                int bcb = int((blue >> 16) & 0xFFFF) >> 8;
                last = "Y white " + std::to_string(wy) + ", Y blue " + std::to_string(by) +
                       ", Cb blue " + std::to_string(bcb);
                // In video range 75% white is 16 + 0.75 * 219 = 180. Blue with the BT.709 weight
                // 0.0722 gives 28, while BT.601 would give about 35 and fail. Its Cb is 128 + 0.75
                // * 112 = 212.
                return wy >= 178 && wy <= 182 && by >= 25 && by <= 31 && bcb >= 200;
            },
            10s))
            << cc << ": " << last;
    }

    // Pictures that do not fit are skipped and said once; a padded one that
    // fits is taken; another size is received but never published.
    struct odd {
        const char *name;
        std::vector<std::string> args;
        // Text is the log line expected exactly once for a skipped picture; null marks a picture
        // that is received but not published.
        const char *log; // "" when the picture is published
    };
    // A tight line takes 2880 bytes: 3200 leaves padding, 2000 cannot hold the pixels, and 8000
    // over 576 lines makes 4,608,000 bytes instead of 1,658,880.
    const odd odds[] = {
        {"P-PAD", {"--stride=3200"}, ""},
        {"P-THIN", {"--stride=2000"}, "pictures of P-THIN skipped: line stride below the picture width"},
        {"P-WIDE", {"--stride=8000"}, "pictures of P-WIDE skipped: picture larger than the staging buffer"},
        {"P-SMALL", {"--size=320x240"}, nullptr},
    };
    for (const odd &o : odds) {
        std::vector<std::string> args = {"send", o.name, "--rate=25/1"};
        // P-SMALL brings its own size in its arguments.
        if (std::string(o.name) != "P-SMALL")
            args.push_back("--size=720x576");
        args.insert(args.end(), o.args.begin(), o.args.end());
        probes.push_back(s.probe(args, o.name));
        ASSERT_TRUE(probes.back()->start());
        const int idx = index_of(o.name);
        ASSERT_GE(idx, 0) << o.name;
        ASSERT_EQ(c.call("VorlixIONDIInput.SetSource", "(i)", idx).as_int(), 0);
        ASSERT_TRUE(wait_until(
            [&] { return c.call("VorlixIONDIInput.GetState", "()").member_string("name") == o.name && c.call("VorlixIONDIInput.GetState", "()").member_int("xres") > 0; },
            10s))
            << o.name;
        if (o.log && !*o.log) {
            EXPECT_TRUE(wait_until(
                [&] {
                    auto f = s.a.fetch_input(12);
                    return f && (f->pixel_yuva(45, 100) & 0xFFFF) >> 8 >= 178;
                },
                10s));
            continue;
        }
        if (o.log) {
            EXPECT_TRUE(in->wait_for(o.log, 10s)) << o.name << in->output();
        } else {
            EXPECT_TRUE(wait_until(
                [&] { return c.call("VorlixIONDIInput.GetState", "()").member_int("xres") == 320; },
                10s));
        }
        // The last frame of the previous source may still be on its way.
        ASSERT_TRUE(s.a.wait_ticks(4, 10s));
        const int latched = s.a.input_latched(12);
        // Ten ticks are 400 ms, time for about ten pictures at the probe's rate, so both a
        // publication and a repeated log line would show.
        ASSERT_TRUE(s.a.wait_ticks(10, 10s));
        EXPECT_EQ(s.a.input_latched(12), latched) << o.name << ": nothing published";
        if (o.log) {
            EXPECT_EQ(in->count(o.log), 1) << "said once";
        }
    }

    // Many sources, and a name that is not UTF-8: the table holds 128 and
    // every answer is well-formed.
    probes.push_back(s.probe({"send", "P-MANY", "--sources=130", "--size=64x36", "--rate=2/1"}, "many"));
    // The literal is split because a hex escape takes in as many hex digits as follow, and B, A
    // and D are hex digits.
    probes.push_back(s.probe({"send", "\xff\xfe" "BAD", "--size=64x36", "--rate=2/1"}, "bad"));
    ASSERT_TRUE(probes[probes.size() - 2]->start() && probes.back()->start());
    // The 130 sources alone exceed the table, so the size has to stop at exactly 128.
    EXPECT_TRUE(wait_until([&] { return sources(c).size() == 128; }, 20s)) << sources(c).size();
    EXPECT_TRUE(in->wait_for("only the first 128 are listed", 10s));
    EXPECT_TRUE(c.call("VorlixIONDIInput.GetSources", "()").ok);

    // The stop: "Bye!", and the output's registry entry is gone.
    probes.clear();
    EXPECT_EQ(in->stop(15s), 0) << in->output();
    EXPECT_TRUE(in->wait_for("Bye!", 1s));

    // --input 0: frames are captured and released, never published.
    const int latched12 = s.a.input_latched(12);
    // The same RPC client now talks to this process, which is why the first input program had to
    // be stopped before it.
    auto in0 = s.program(NDI_INPUT_BIN, {ma, "--input=0"}, "in0");
    ASSERT_TRUE(in0->start());
    ASSERT_TRUE(in0->wait_for("main: vorlix_matrix_attach()=0", 30s)) << in0->output();
    ASSERT_TRUE(wait_until([&] { return c.call("VorlixIONDIInput.GetState", "()").ok; }, 10s));
    EXPECT_EQ(c.call("VorlixIONDIInput.GetState", "()").member_int("input_idx"), 0);
    const int vx0 = index_of("VX-OUT");
    ASSERT_GE(vx0, 0);
    ASSERT_EQ(c.call("VorlixIONDIInput.SetSource", "(i)", vx0).as_int(), 0);
    EXPECT_TRUE(wait_until(
        [&] { return c.call("VorlixIONDIInput.GetState", "()").member_int("xres") == 720; }, 10s));
    // Nothing new on any input, and the pool frames it takes come back.
    auto rpc = s.a.rpc();
    const int free_before = *rpc->call("VorlixMatrix.GetStat", "()").member_int("frames");
    // Twenty ticks are more than the 12 frames of the pool, so keeping one frame per tick would
    // empty it. The check below allows one frame to be in use at the moment of the reading.
    ASSERT_TRUE(s.a.wait_ticks(20, 10s));
    EXPECT_EQ(s.a.input_latched(12), latched12);
    EXPECT_GE(*rpc->call("VorlixMatrix.GetStat", "()").member_int("frames"), free_before - 1);
    EXPECT_EQ(in0->stop(15s), 0) << in0->output();
    EXPECT_EQ(out->stop(15s), 0) << out->output();
    EXPECT_TRUE(out->wait_for("ndi_sender: exiting...", 1s));
    EXPECT_TRUE(out->wait_for("Bye!", 1s));
    auto list = s.probe({"list"}, "list");
    ASSERT_TRUE(list->start());
    ASSERT_TRUE(list->wait_exit(10s));
    EXPECT_EQ(list->output().find("VX-OUT"), std::string::npos) << list->output();
    // VX-NONE is still running, so finding it proves that the list works and that VX-OUT is
    // missing because it was withdrawn.
    EXPECT_NE(list->output().find("VX-NONE"), std::string::npos) << list->output();

    // A matrix server that dies: its input and output say so and end.
    auto in_gone = s.program(NDI_INPUT_BIN, {mg, "--input=2"}, "in-gone");
    ASSERT_TRUE(in_gone->start());
    ASSERT_TRUE(in_gone->wait_for("main: vorlix_matrix_attach()=0", 30s)) << in_gone->output();
    // Both programs must be attached before the server is killed; otherwise they would fail while
    // starting and not in their running loops.
    ASSERT_TRUE(out_gone->wait_for("main: vorlix_matrix_attach()=0", 30s)) << out_gone->output();
    ASSERT_TRUE(s.gone.kill_server());
    EXPECT_TRUE(in_gone->wait_exit(20s)) << in_gone->output();
    EXPECT_TRUE(out_gone->wait_exit(20s)) << out_gone->output();
    // Counted after the exit, so the number is final: the loss is reported once and not on each
    // pass.
    EXPECT_EQ(in_gone->count("input_loop: the matrix server is gone"), 1) << in_gone->output();
    EXPECT_EQ(out_gone->count("main: the matrix server is gone"), 1) << out_gone->output();
    EXPECT_TRUE(out_gone->wait_for("ndi_sender: exiting...", 1s));
    EXPECT_TRUE(in_gone->wait_for("Bye!", 1s));
    EXPECT_TRUE(out_gone->wait_for("Bye!", 1s));
}

} // namespace
