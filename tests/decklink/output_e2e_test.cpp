// VorlixIODecklinkOutput against a real matrix server on the simulated card:
// the test process is the source element, the card's recorder shows what
// went on air. Each test is one scenario with its own matrix and programs.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include <gtest/gtest.h>

#include "DeckLinkAPI.h"
#include "matrix/client/matrix_segment.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/decklink/decklink_e2e.h"
#include "vorlix_decklink_feed.h"

using namespace std::chrono_literals;
using dl_test::counting_audio;
using dl_test::json;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::process;
using vorlix_test::temp_dir;

namespace {

const int kInput = 2, kOutput = 1;

// The programs wait 7 s before they attach; playing starts a few frames later.
const auto kStartup = 30s;
// The log line of each start of playback.
const char kStarted[] = "output_dev_loop: op == OP_PLAYING\n";
// Restarts a heavily loaded test machine may cause by stalling a program for
// more than two frames; a start level at or below the stop level restarts
// every few frames, far more often.
const int kLoadRestarts = 5;

bool route(matrix_fixture &m) {
    auto rpc = m.rpc();
    auto r = rpc->call("VorlixMatrix.SetOutput", "(ii)", kOutput, kInput);
    return r.ok;
}

// --reprio: the loop, its reader and the card's threads at real-time
// priority, as on a playout machine, so a loaded test machine does not stall
// them (without the right to it the program logs and goes on).
std::vector<std::string> out_args(const matrix_fixture &m, int device,
                                  std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"--matrix=" + m.matrix_path(), "--output=" + std::to_string(kOutput),
                                  "--device=" + std::to_string(device), "--reprio"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

uint32_t audio_crc(const std::vector<int16_t> &a) {
    return vorlix_dl_crc32(a.data(), a.size() * 2);
}

const std::vector<uint64_t> kBars = {
    dl_test::yuva(0xEB3F, 0x8000, 0x8000, 0xFFFF), dl_test::yuva(0xD2C1, 0x1041, 0x9201, 0xFFFF),
    dl_test::yuva(0xA9FF, 0xA6A6, 0x1000, 0xFFFF), dl_test::yuva(0x9040, 0x3333, 0x2222, 0xFFFF),
    dl_test::yuva(0x6A6A, 0xCACA, 0xDEDE, 0xFFFF), dl_test::yuva(0x5151, 0x5A5A, 0xF0F0, 0xFFFF),
    dl_test::yuva(0x2929, 0xF0C0, 0x6E6E, 0xFFFF), dl_test::yuva(0x1000, 0x8000, 0x8000, 0xFFFF),
};

// --- the defaults on PAL: v210 bars, timecode, VANC, audio, signals --------------------------

TEST(DeckLinkOutputE2E, PalDefaultsPlayBarsTimecodeVancAndAudio) {
    temp_dir dir("dl-out-pal");
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(10));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(route(m));
    json cfg = {{"record_lines", {0, 100}},
                {"devices",
                 {{{"name", "Sim A"},
                   {"fail", {{"schedule_video_frame_at", 30}}},
                   {"status_changes", {{{"at", 14.0}, {"item", "dtmp"}, {"value", 61}}}}},
                  {{"name", "Sim B"}}}}};
    std::string conf = dl_test::write_card_config(dir, cfg);

    const std::vector<uint64_t> line = dl_test::bars_line(720, 48, kBars);
    const std::string vanc_a = dl_test::vanc_record(0x41, 0x01, 11, 3, "abc");
    const std::string vanc_b = dl_test::vanc_record(0x43, 0x02, 12, 4, "wxyz");
    const std::string vanc_big = dl_test::vanc_record(0x45, 0x03, 13, 5000, "too long");
    dl_test::source src(m, kInput, [&](int f, int64_t n) {
        if (n % 50 == 49)
            return false; // the output repeats the frame: silence
        dl_test::write_bars(m, f, line);
        auto audio = counting_audio(n * 1920, 1920);
        m.write_audio(f, audio.data(), audio.size());
        m.add_meta(f, MATRIX_META_TC, "ten o'clock");
        m.add_meta(f, MATRIX_META_TC, "10:00:00:00");
        m.add_meta(f, MATRIX_META_VANC, vanc_a);
        m.add_meta(f, MATRIX_META_VANC, vanc_big);
        m.add_meta(f, MATRIX_META_VANC, vanc_b);
        m.add_meta(f, MATRIX_META_AUDIO_SAMPLES, "1920");
        return true;
    });

    auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out", out_args(m, 0), conf,
                                         true, {{"VANC_0x43_0x02_LINE", "15"}});
    // Without the card library: the loader's message and a normal end.
    auto bare = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "bare", out_args(m, 0), "", false);
    auto pulled = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "pulled",
                                            out_args(m, 1, {"--audio-callback"}), conf);
    ASSERT_TRUE(out->start() && bare->start() && pulled->start());

    ASSERT_TRUE(out->wait_for(kStarted, kStartup)) << out->output();
    EXPECT_TRUE(out->wait_for("found [0] [Sim A] <<<", 1s));
    EXPECT_TRUE(out->wait_for("found [1] [Sim B]", 1s));
    EXPECT_EQ(bare->wait_exit(kStartup), 0) << bare->output();
    EXPECT_NE(bare->output().find("libDeckLinkAPI.so: cannot open shared object file"),
              std::string::npos)
        << bare->output();
    EXPECT_NE(bare->output().find("output_dev_loop: CreateDeckLinkIteratorInstance failed"),
              std::string::npos);
    EXPECT_NE(bare->output().find("Bye!"), std::string::npos);

    // Signals: verbose on and off, one dump.
    std::this_thread::sleep_for(2s);
    out->signal(SIGUSR1);
    EXPECT_TRUE(out->wait_for("catched 10: verbose_logging=1", 5s)) << out->output();
    out->signal(SIGUSR1);
    EXPECT_TRUE(out->wait_for("catched 10: verbose_logging=0", 5s));
    out->signal(SIGUSR2);
    EXPECT_TRUE(out->wait_for("ctx->queue.size()=", 5s));
    EXPECT_TRUE(out->wait_for("Notify: bmdDeckLinkStatusDeviceTemperature=61", 15s));
    EXPECT_TRUE(out->wait_for("ScheduleVideoFrame[30] failed", 1s));
    EXPECT_EQ(m.segment()->drift, 0); // no --master-drift: never written

    ASSERT_EQ(out->stop(10s), 0) << out->output();
    ASSERT_EQ(pulled->stop(10s), 0) << pulled->output();
    src.stop();
    const std::string log = out->output();
    // Plays on: started once at 6 buffered frames. A loaded test machine may
    // stall the loop long enough for a rare restart; the start level of 3
    // that stops at 4 would restart every few frames.
    const int restarts = out->count("Too low buffered frames");
    EXPECT_LE(restarts, kLoadRestarts) << log;
    EXPECT_EQ(out->count(kStarted), restarts + 1);
    EXPECT_NE(log.find("failed to parse MATRIX_META_TC=[ten o'clock]"), std::string::npos);
    EXPECT_NE(log.find("size 5000 exceeds 4090, not attached"), std::string::npos);
    EXPECT_NE(log.find("Bye!"), std::string::npos);

    auto rec = dl_test::read_recorder(dir);
    auto done = dl_test::frames_of(rec, 0, "completed");
    ASSERT_GT(done.size(), 100u) << log;
    const std::string want = [&] {
        auto v = dl_test::v210_line(line, 1920);
        return dl_test::hex(v.data(), v.size());
    }();
    std::set<uint32_t> source_crcs;
    for (int64_t n = 0; n < 2000; n++)
        source_crcs.insert(audio_crc(counting_audio(n * 1920, 1920)));
    const uint32_t silence = audio_crc(std::vector<int16_t>(1920 * 8));
    int silent = 0, sourced = 0, other = 0;
    std::set<int64_t> times;
    for (const json &f : done) {
        times.insert(f["time"].get<int64_t>());
        EXPECT_EQ(f["format"], "v210");
        EXPECT_EQ(f["width"], 720);
        EXPECT_EQ(f["row_bytes"], 1920);
        EXPECT_EQ(f["scale"], 25000);
        EXPECT_EQ(f["duration"], 1000);
        EXPECT_EQ(f["lines"]["0"], want);
        EXPECT_EQ(f["lines"]["100"], want);
        EXPECT_EQ(f["timecode"]["vitc"], "10:00:00:00");
        ASSERT_EQ(f["vanc"].size(), 2u) << f["vanc"].dump();
        EXPECT_EQ(f["vanc"][0]["did"], 0x41);
        EXPECT_EQ(f["vanc"][0]["line"], 0);
        EXPECT_EQ(f["vanc"][0]["hex"], "616263");
        EXPECT_EQ(f["vanc"][1]["did"], 0x43);
        EXPECT_EQ(f["vanc"][1]["line"], 15);
        EXPECT_EQ(f["vanc"][1]["hex"], "7778797a");
        EXPECT_EQ(f["audio"]["samples"], 1920);
        uint32_t crc = f["audio"]["crc"].get<uint32_t>();
        if (crc == silence)
            silent++;
        else if (source_crcs.count(crc))
            sourced++;
        else
            other++;
        EXPECT_EQ(f["keyer"]["enabled"], false);
    }
    EXPECT_GT(silent, 0);
    EXPECT_GT(sourced, 100);
    EXPECT_LE(other, 1); // at most the frame around the failed schedule
    // Pulled by the card through the audio callback: the same audio.
    auto pulled_done = dl_test::frames_of(rec, 1, "completed");
    int pulled_silent = 0, pulled_sourced = 0;
    for (const json &f : pulled_done) {
        uint32_t crc = f["audio"]["crc"].get<uint32_t>();
        pulled_silent += crc == silence;
        pulled_sourced += source_crcs.count(crc) > 0;
    }
    EXPECT_GT(pulled_silent, 0);
    EXPECT_GT(pulled_sourced, 100) << pulled->output();
    EXPECT_EQ(dl_test::summary_of(rec, 1)["alive"], 0);
    // One time slot lost to the failed schedule; the timeline is otherwise whole.
    if (restarts == 0) {
        EXPECT_EQ(times.count(30 * 1000), 0u);
        EXPECT_EQ(times.count(29 * 1000), 1u);
        EXPECT_EQ(times.count(31 * 1000), 1u);
    }

    json sum = dl_test::summary_of(rec, 0);
    ASSERT_FALSE(sum.is_null());
    EXPECT_EQ(sum["alive"], 0);
    int64_t completed = 0;
    for (auto &[k, v] : sum["completed"].items())
        completed += v.get<int64_t>();
    EXPECT_EQ(completed, sum["created"].get<int64_t>() - 1); // the failed one was never scheduled
}

// --- keying on a 1080i25 yuva matrix: BGRA with alpha, RP188 -----------------------------------

TEST(DeckLinkOutputE2E, KeyerPlaysBgraWithAlphaAndRp188) {
    temp_dir dir("dl-out-key");
    matrix_fixture m(matrix_options().with_mode("").with_pool(5));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_EQ(m.height(), 1080);
    ASSERT_TRUE(route(m));
    std::string conf = dl_test::write_card_config(dir, {{"record_lines", {0}}});
    const uint64_t half = dl_test::yuva(0xEB00, 0x8000, 0x8000, 0x8080); // white at 50%
    const uint64_t opaque = dl_test::yuva(0x1000, 0x8000, 0x8000, 0xFFFF);
    const auto line = dl_test::bars_line(1920, 960, {half, opaque});
    dl_test::source src(m, kInput, [&](int f, int64_t) {
        dl_test::write_bars(m, f, line);
        m.add_meta(f, MATRIX_META_TC, "10:00:00:00");
        return true;
    });
    auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out",
                                         out_args(m, 1, {"--keyer=2"}), conf);
    ASSERT_TRUE(out->start());
    ASSERT_TRUE(out->wait_for(kStarted, kStartup)) << out->output();
    EXPECT_TRUE(out->wait_for("BMDDeckLinkSupportsInternalKeying=1", 1s));
    std::this_thread::sleep_for(3s);
    // The matrix server goes away: the output notices and ends by itself.
    src.stop();
    m.stop();
    ASSERT_EQ(out->wait_exit(20s), 0) << out->output();
    EXPECT_TRUE(out->wait_for("matrix wait failed", 1s));
    EXPECT_TRUE(out->wait_for("Bye!", 1s));
    auto done = dl_test::frames_of(dl_test::read_recorder(dir), 1, "completed");
    ASSERT_GT(done.size(), 20u) << out->output();
    for (const json &f : done) {
        EXPECT_EQ(f["format"], "BGRA");
        EXPECT_EQ(f["row_bytes"], 7680);
        EXPECT_EQ(f["keyer"]["enabled"], true);
        EXPECT_EQ(f["keyer"]["external"], false);
        EXPECT_EQ(f["keyer"]["level"], 255);
        EXPECT_EQ(f["timecode"]["rp18"], "10:00:00:00");
        const std::string l = f["lines"]["0"];
        // White at half alpha (colour within the conversion's rounding), opaque black.
        for (int c = 0; c < 3; c++)
            EXPECT_GE(std::stoi(l.substr(size_t(c) * 2, 2), nullptr, 16), 0xfc) << l.substr(0, 8);
        EXPECT_EQ(l.substr(6, 2), "80");
        EXPECT_EQ(l.substr(960 * 8, 8), "000000ff");
    }
}

// Reads the newest complete slot of a loopback feed (seqlock); false when
// nothing consistent was there.
bool read_feed(const std::string &path, vorlix_dl_feed_slot *meta, std::vector<uint8_t> *picture,
               std::vector<int16_t> *audio, std::vector<uint8_t> *vanc) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    fstat(fd, &st);
    void *p = st.st_size > 4096 ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0)
                                : MAP_FAILED;
    close(fd);
    if (p == MAP_FAILED)
        return false;
    const auto *base = static_cast<const uint8_t *>(p);
    const auto *h = reinterpret_cast<const vorlix_dl_feed_header *>(base);
    bool ok = false;
    uint64_t n = __atomic_load_n(&h->seq, __ATOMIC_ACQUIRE);
    if (h->magic == VORLIX_DL_FEED_MAGIC && n > 0) {
        auto *s = reinterpret_cast<vorlix_dl_feed_slot *>(
            const_cast<uint8_t *>(base) + 4096 + ((n - 1) % h->slots) * h->slot_size);
        uint64_t before = __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE);
        *meta = *s;
        const uint8_t *pic = vorlix_dl_feed_picture(s);
        picture->assign(pic, pic + s->picture_bytes);
        const int16_t *a = vorlix_dl_feed_audio(s, h->picture_max);
        audio->assign(a, a + size_t(s->audio_samples) * 8);
        const uint8_t *v = vorlix_dl_feed_vanc(s, h->picture_max);
        vanc->assign(v, v + s->vanc_bytes);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        ok = before == 2 * (n - 1) + 2 && __atomic_load_n(&s->seq, __ATOMIC_ACQUIRE) == before;
    }
    munmap(p, size_t(st.st_size));
    return ok;
}

// --- a bgra matrix plays UYVY; the loopback feed carries what went on air ----------------------

TEST(DeckLinkOutputE2E, BgraMatrixPlaysUyvyIntoTheLoopback) {
    temp_dir dir("dl-out-uyvy");
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(6).with_bgra());
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(route(m));
    std::string conf = dl_test::write_card_config(
        dir, {{"record_lines", {5}}, {"loopback", {{{"from", 0}, {"to", 1}}}}});
    std::vector<uint32_t> line(720);
    for (int x = 0; x < 720; x++)
        line[size_t(x)] = x < 360 ? 0xFFFFFFFFu : 0xFF000000u;
    dl_test::source src(m, kInput, [&](int f, int64_t) {
        int stride = m.segment()->frames[f].stride;
        std::vector<uint8_t> pic(size_t(stride) * 576);
        for (int y = 0; y < 576; y++)
            memcpy(pic.data() + size_t(y) * size_t(stride), line.data(), 720 * 4);
        m.write_picture(f, pic.data(), pic.size());
        auto audio = counting_audio(0, 1920);
        m.write_audio(f, audio.data(), audio.size());
        m.add_meta(f, MATRIX_META_TC, "10:00:00:00");
        m.add_meta(f, MATRIX_META_VANC, dl_test::vanc_record(0x43, 0x02, 9, 3, "op4"));
        return true;
    });
    auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out", out_args(m, 0), conf,
                                         true, {{"VANC_0x43_0x02_LINE", "21"}});
    ASSERT_TRUE(out->start());
    ASSERT_TRUE(out->wait_for(kStarted, kStartup)) << out->output();
    std::this_thread::sleep_for(2s);

    // A reader in another process sees the frames on air.
    vorlix_dl_feed_slot meta{};
    std::vector<uint8_t> picture, vanc;
    std::vector<int16_t> audio;
    // A frame the source was too late for is repeated with silence: wait for
    // one with the source's audio.
    const uint32_t sourced = audio_crc(counting_audio(0, 1920));
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            return read_feed(dir.file("decklink-loop-1.feed"), &meta, &picture, &audio, &vanc) &&
                   audio_crc(audio) == sourced;
        },
        10s));
    int64_t age = vorlix_matrix_now() - meta.card_time_ns;
    EXPECT_GE(age, 0);
    EXPECT_LT(age, 5000000000);
    EXPECT_EQ(meta.width, 720);
    EXPECT_EQ(meta.height, 576);
    EXPECT_EQ(meta.row_bytes, 1440);
    EXPECT_EQ(meta.pixel_format, uint32_t(bmdFormat8BitYUV));
    ASSERT_EQ(picture.size(), 1440u * 576);
    EXPECT_EQ(picture[5 * 1440 + 720], 0x80); // black from pixel 360 on
    EXPECT_EQ(picture[5 * 1440 + 721], 0x10);
    EXPECT_EQ(meta.audio_samples, 1920u);
    bool vitc = false;
    for (uint32_t k = 0; k < meta.tc_count; k++)
        vitc |= meta.tc[k].format == bmdTimecodeVITC && meta.tc[k].hours == 10 &&
                meta.tc[k].minutes == 0 && meta.tc[k].frames == 0;
    EXPECT_TRUE(vitc);
    ASSERT_EQ(meta.vanc_count, 1u);
    ASSERT_EQ(vanc.size(), 9u);
    EXPECT_EQ(vanc[0], 0x43);
    EXPECT_EQ(vanc[1], 0x02);
    EXPECT_EQ(vanc[2] | vanc[3] << 8, 21);
    EXPECT_EQ(vanc[4] | vanc[5] << 8, 3);
    EXPECT_EQ(std::string(vanc.begin() + 6, vanc.end()), "op4");

    ASSERT_EQ(out->stop(10s), 0);
    auto done = dl_test::frames_of(dl_test::read_recorder(dir), 0, "completed");
    ASSERT_GT(done.size(), 10u);
    bool same = false;
    for (const json &f : done)
        same |= f["crc"].get<uint32_t>() == vorlix_dl_crc32(picture.data(), picture.size());
    EXPECT_TRUE(same);
    for (const json &f : done) {
        EXPECT_EQ(f["format"], "2vuy");
        EXPECT_EQ(f["row_bytes"], 1440);
        const std::string l = f["lines"]["5"];
        // U and V exact, Y of white within the picture library's rounding.
        EXPECT_TRUE(l.substr(0, 8) == "80eb80eb" || l.substr(0, 8) == "80ea80ea") << l.substr(0, 8);
        EXPECT_EQ(l.substr(720 * 2, 8), "80108010");
    }
}

// --- 2160p50: buffers sized from the picture ----------------------------------------------------

TEST(DeckLinkOutputE2E, UhdMatrixPlays) {
    temp_dir dir("dl-out-uhd");
    matrix_fixture m(matrix_options().with_mode("2160p50").with_pool(3));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(route(m));
    std::string conf = dl_test::write_card_config(dir, {{"record_lines", {2159}}});
    const auto line = dl_test::bars_line(3840, 480, kBars);
    bool once = false;
    dl_test::source src(m, kInput, [&](int f, int64_t) {
        if (once)
            return false; // one frame, repeated by the matrix
        dl_test::write_bars(m, f, line);
        once = true;
        return true;
    });
    auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out", out_args(m, 0), conf);
    ASSERT_TRUE(out->start());
    ASSERT_TRUE(out->wait_for(kStarted, kStartup + 15s)) << out->output();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(out->stop(20s), 0) << out->output();
    auto rec = dl_test::read_recorder(dir);
    auto done = dl_test::frames_of(rec, 0);
    ASSERT_GT(done.size(), 5u);
    auto v = dl_test::v210_line(line, 10240);
    const std::string want = dl_test::hex(v.data(), v.size());
    int shown = 0;
    for (const json &f : done) {
        EXPECT_EQ(f["format"], "v210");
        EXPECT_EQ(f["width"], 3840);
        EXPECT_EQ(f["row_bytes"], 10240);
        shown += f["lines"]["2159"] == want;
    }
    EXPECT_GT(shown, 0);
    EXPECT_EQ(dl_test::summary_of(rec, 0)["alive"], 0);
}

// --- option pairs that could never play ------------------------------------------------------

TEST(DeckLinkOutputE2E, PrerollThatNeverStartsIsRefused) {
    temp_dir dir("dl-out-refuse");
    auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out",
                                         {"--matrix=" + dir.path(), "--preroll", "2"}, "");
    ASSERT_TRUE(out->start());
    auto rc = out->wait_exit(5s); // before the predelay
    ASSERT_TRUE(rc.has_value());
    EXPECT_NE(*rc, 0);
    EXPECT_NE(out->output().find("--preroll 2 with --low-preroll 4 can never play"),
              std::string::npos)
        << out->output();
}

// --- an underrun: restart from stream time 0, also during a delayed audio pull ----------------

TEST(DeckLinkOutputE2E, UnderrunRestartsAtStreamTimeZero) {
    temp_dir dir("dl-out-underrun");
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(8));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(route(m));
    json cfg = {{"devices",
                 {{{"name", "Sim U"}, {"fail", {{"underrun_at", 3.0}, {"audio_pull_delay_ms", 30}}}}}}};
    std::string conf = dl_test::write_card_config(dir, cfg);
    dl_test::source src(m, kInput, [&](int f, int64_t n) {
        auto audio = counting_audio(n * 1920, 1920);
        m.write_audio(f, audio.data(), audio.size());
        m.add_meta(f, MATRIX_META_AUDIO_SAMPLES, "1920");
        return true;
    });
    auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out",
                                         out_args(m, 0, {"--audio-callback"}), conf);
    ASSERT_TRUE(out->start());
    ASSERT_TRUE(out->wait_for(kStarted, kStartup, 2)) << out->output();
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(out->stop(10s), 0) << out->output();
    const int starts = out->count(kStarted);
    EXPECT_GE(out->count("Too low buffered frames"), 1) << out->output();
    EXPECT_LE(starts, 1 + 1 + kLoadRestarts);
    EXPECT_EQ(out->count("apts and adur precalculated"), starts);
    EXPECT_EQ(out->count("Audio callback will be used"), 1);
    auto rec = dl_test::read_recorder(dir);
    auto frames = dl_test::frames_of(rec, 0);
    int zero = 0, dropped = 0;
    for (const json &f : frames) {
        zero += f["time"] == 0 && f["result"] != "dropped";
        dropped += f["result"] == "dropped";
    }
    EXPECT_EQ(zero, starts); // each start schedules from stream time 0
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(dl_test::summary_of(rec, 0)["alive"], 0);
}

// --- 30000/1001: fractional sample counts back to back ---------------------------------------

TEST(DeckLinkOutputE2E, FractionalAudioPlaysBackToBack) {
    temp_dir dir("dl-out-ntsc");
    matrix_fixture m(matrix_options().with_mode("ntsc_hd").with_pool(8));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(route(m));
    std::string conf = dl_test::write_card_config(dir, json::object());
    int64_t sample = 0;
    dl_test::source src(m, kInput, [&](int f, int64_t n) {
        if (n % 60 == 59)
            return false; // repeated: silence
        int count = (n % 5) % 2 == 0 ? 1602 : 1601;
        auto audio = counting_audio(sample, count);
        sample += count;
        m.write_audio(f, audio.data(), audio.size());
        m.add_meta(f, MATRIX_META_AUDIO_SAMPLES, n == 400 ? "9999" : std::to_string(count));
        return true;
    });
    auto pushed = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "pushed", out_args(m, 0), conf);
    auto pulled = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "pulled",
                                            out_args(m, 1, {"--audio-callback"}), conf);
    ASSERT_TRUE(pushed->start() && pulled->start());
    ASSERT_TRUE(pushed->wait_for(kStarted, kStartup)) << pushed->output();
    ASSERT_TRUE(pulled->wait_for(kStarted, 5s)) << pulled->output();
    // Past the frame with the count of 9,999.
    ASSERT_TRUE(vorlix_test::wait_until([&] { return src.published() > 460; }, 40s));
    ASSERT_EQ(pushed->stop(10s), 0);
    ASSERT_EQ(pulled->stop(10s), 0);
    auto rec = dl_test::read_recorder(dir);
    for (int dev : {0, 1}) {
        auto done = dl_test::frames_of(rec, dev, "completed");
        ASSERT_GT(done.size(), 150u);
        int exact = 0;
        for (const json &f : done) {
            int64_t t = f["time"], d = f["duration"], s = f["scale"];
            int64_t want = (t + d) * 48000 / s - t * 48000 / s;
            exact += f["audio"]["samples"] == want;
        }
        // Every sample of the timeline on air, except around the start and the bad count.
        EXPECT_GE(exact, int(done.size()) - 10) << "device " << dev;
    }
    // The count of 9,999 is ignored: the chain is caught once more, nothing is read past the block.
    // Once per start, and at least once more after the ignored count (a
    // source late on a loaded machine repeats frames, which can add more).
    for (process *p : {pushed.get(), pulled.get()})
        EXPECT_GE(p->count("apts and adur precalculated"), p->count(kStarted) + 1)
            << p->output();
}

// --- clock steering to a fast card ----------------------------------------------------------

TEST(DeckLinkOutputE2E, MasterDriftSettlesOnAFastCard) {
    temp_dir dir("dl-out-drift");
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(8));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(route(m));
    std::string conf =
        dl_test::write_card_config(dir, {{"devices", {{{"name", "Fast"}, {"ppm", 2000}}}}});
    dl_test::source src(m, kInput, [&](int, int64_t) { return true; });
    auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out",
                                         out_args(m, 0, {"--master-drift=100000", "--preroll=10"}),
                                         conf);
    ASSERT_TRUE(out->start());
    ASSERT_TRUE(out->wait_for(kStarted, kStartup)) << out->output();
    // A field is 20 ms; 2,000 ppm fast asks for 40,000 ns less per field.
    std::this_thread::sleep_for(20s);
    std::vector<int64_t> drift;
    for (int k = 0; k < 5; k++) {
        drift.push_back(__atomic_load_n(&m.segment()->drift, __ATOMIC_ACQUIRE));
        std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(out->stop(10s), 0);
    // Settled near -40,000 ns: the weighted buffer level sits 0.4 frames
    // under the preroll, and the card never ran dry.
    int64_t mean = 0;
    for (int64_t d : drift)
        mean += d / int64_t(drift.size());
    // A loaded machine loses matrix ticks too, which asks for more.
    EXPECT_LT(mean, -10000) << out->output();
    EXPECT_GT(mean, -600000);
    EXPECT_LE(out->count("Too low buffered frames"), kLoadRestarts) << out->output();
}

// --- a card that takes no audio for 12 s under --audio-callback ------------------------------

TEST(DeckLinkOutputE2E, CardRefusingAudioDropsWithOneLine) {
    temp_dir dir("dl-out-noaudio");
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(8));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(route(m));
    json cfg = {{"devices",
                 {{{"name", "Deaf"},
                   {"fail", {{"audio_accept", {{"mode", "none"}, {"from", 0.0}, {"for", 14.0}}}}}}}}};
    std::string conf = dl_test::write_card_config(dir, cfg);
    dl_test::source src(m, kInput, [&](int f, int64_t n) {
        auto audio = counting_audio(n * 1920, 1920);
        m.write_audio(f, audio.data(), audio.size());
        return true;
    });
    auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out",
                                         out_args(m, 0, {"--audio-callback", "--preroll=12"}), conf);
    ASSERT_TRUE(out->start());
    ASSERT_TRUE(out->wait_for(kStarted, kStartup)) << out->output();
    out->wait_for("audio_queue_push: queue full", 20s);
    // After the 14 s the card takes the queue; playing goes on throughout.
    std::this_thread::sleep_for(6s);
    ASSERT_EQ(out->stop(10s), 0);
    // One line per episode; a restart (on a loaded machine) empties the queue
    // and can keep it from filling at all.
    const int full = out->count("audio_queue_push: queue full");
    if (out->count("Too low buffered frames") == 0) {
        EXPECT_EQ(full, 1) << out->output();
    }
    EXPECT_LE(full, out->count(kStarted)) << out->output();
    auto done = dl_test::frames_of(dl_test::read_recorder(dir), 0, "completed");
    ASSERT_FALSE(done.empty());
    EXPECT_GT(done.back()["audio"]["samples"].get<int>(), 0); // audio on air again at the end
}

} // namespace
