// VorlixIODecklinkInput on the simulated card's generated devices against
// real matrix servers: every scenario starts its matrices and capture
// programs at once (one start-up delay) and checks many things.
#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "matrix/client/matrix_segment.h"
#include "tests/decklink/input_capture_e2e.h"

using namespace std::chrono_literals;
using dl_test::json;
using dl_test::latched_view;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::temp_dir;

namespace {

const auto kStartup = 40s;
// Low word first: Y 0x1000 is 64 << 6, U and V 0x8000 are 512 << 6, alpha is 0. The last colour
// bar has the same Y, U and V, so only alpha tells that bar from an unpainted area.
const uint64_t kTransparentBlack = 0x0000800080001000ull;

// The card's colour bars as yuva words.
uint64_t bar(int k) {
    static const uint16_t bars[8][3] = {{940, 512, 512}, {877, 64, 553}, {754, 615, 64},
                                        {691, 167, 105}, {313, 857, 919}, {250, 409, 960},
                                        {127, 960, 471}, {64, 512, 512}};
    // The table holds 10-bit values; the shift by 6 puts them at the top of a 16-bit word, so 940
    // becomes 60,160 or 0xEB00. Alpha is fully opaque.
    return dl_test::yuva(uint16_t(bars[k][0] << 6), uint16_t(bars[k][1] << 6), uint16_t(bars[k][2] << 6),
                         0xFFFF);
}

// Bars of a `width`-wide card picture at their centres on line y.
bool shows_bars(const latched_view &v, int width, int y) {
    // Eight bars share the width, so their centres lie at odd sixteenths: for 720 at x = 45, 135
    // and on to 675. The match is exact, so a rescaled picture needs near() instead.
    for (int k = 0; k < 8; k++)
        if (v.yuva_at((2 * k + 1) * width / 16, y) != bar(k))
            return false;
    return true;
}

std::string timecode_of(int64_t n, int fps) {
    // Plain counting without dropped numbers, wrapping after 24 hours: 90,000 at 25 fps is
    // 01:00:00:00.
    char s[16];
    snprintf(s, sizeof s, "%02d:%02d:%02d:%02d", int(n / fps / 3600 % 24), int(n / fps / 60 % 60),
             int(n / fps % 60), int(n % fps));
    return s;
}

// Consecutive numbers once running: in order, a rare skip on a loaded machine.
void expect_in_order(const std::vector<int64_t> &numbers, size_t settle, int max_gaps, const char *what) {
    int gaps = 0;
    std::string seq;
    for (size_t k = 0; k < numbers.size(); k++) {
        seq += std::to_string(numbers[k]) + " ";
        // Pairs up to index settle are left alone, as the queue is still starting then. From there
        // a number must rise, without exception; a jump counts as one gap whatever its size, so 7,
        // 8, 12, 13 has one.
        if (k > settle) {
            EXPECT_GT(numbers[k], numbers[k - 1]) << what;
            gaps += numbers[k] != numbers[k - 1] + 1;
        }
    }
    EXPECT_LE(gaps, max_gaps) << what << ": " << seq;
}

json vanc_packets(int count, int size, uint8_t did = 0x41, uint8_t sdid = 0x05, int line = 12) {
    json list = json::array();
    for (int i = 0; i < count; i++)
        list.push_back({{"did", did}, {"sdid", sdid}, {"line", line}, {"size", size}});
    return list;
}

// PAL: a flowing source with full metadata, a fast card trimming its short
// queue, oversized ancillary data, a stop while prefilling and a stop right
// after a format change.
TEST(DeckLinkCaptureE2E, GeneratedSourcesOnPal) {
    temp_dir dir("dl-cap-pal");
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(32));
    ASSERT_TRUE(m.start()) << m.log();

    // 30 packets after timecode and both times: 29 fit the 32 slots.
    json flow_vanc = json::array({{{"did", 0x43}, {"sdid", 0x02}, {"line", 9}, {"hex", "4f502d3437"}}});
    for (const json &p : vanc_packets(29, 8))
        flow_vanc.push_back(p);
    // A 5,000-byte packet, then 1,100 small ones: 1,024 records are kept.
    json big_vanc = json::array({{{"did", 0x51}, {"sdid", 0x01}, {"line", 11}, {"size", 5000}}});
    for (const json &p : vanc_packets(1100, 3))
        big_vanc.push_back(p);
    // A device's place in this list is the number given to capture_program. The audio gap of 0.4 s
    // is ten PAL frames, of which the reader needs to see three. 200,000 ppm makes the second card
    // 20 % fast, about 30 frames a second into a 25-frame matrix, so its queue keeps filling up.
    json devices = json::array({
        {{"capture",
          {{"timecode", "rp18"}, {"timecode_start", 90000}, {"vanc", flow_vanc},
           {"no_audio", json::array({{{"from", 5.0}, {"for", 0.4}}})}}}},
        {{"ppm", 200000}},
        {{"capture", {{"timecode", "vitc"}, {"vanc", big_vanc}}}},
        json::object(),
        {{"capture", {{"format_change", json::array({{{"at", 1.5}, {"mode", "1080i25"}}})}}}},
    });
    std::string conf = dl_test::write_card_config(dir, {{"devices", devices}});
    auto flow = dl_test::capture_program(m, dir, conf, 0, 3);
    auto fast = dl_test::capture_program(m, dir, conf, 1, 4, {"--preroll=0"});
    auto big = dl_test::capture_program(m, dir, conf, 2, 5);
    // A thousand frames take 40 s to arrive at 25 a second, so the stop below falls well inside
    // the prefill.
    auto prefill = dl_test::capture_program(m, dir, conf, 3, 6, {"--preroll=1000"});
    auto change = dl_test::capture_program(m, dir, conf, 4, 7);
    for (auto *p : {&flow, &fast, &big, &prefill, &change})
        ASSERT_TRUE((*p)->start());
    ASSERT_TRUE(flow->wait_for("input_dev_loop: StartStreams(PAL) OK", kStartup)) << flow->output();

    // Stopped while its queue of 1,000 fills.
    ASSERT_TRUE(prefill->wait_for("queue prefilling started", 20s)) << prefill->output();
    dl_test::expect_clean_stop(*prefill, dir, 3);
    EXPECT_EQ(prefill->output().find("queue prefilling finished"), std::string::npos);

    std::vector<int64_t> numbers, fast_numbers, big_numbers;
    std::vector<int64_t> delays, hw_times, hw_numbers, arrivals;
    std::map<int64_t, int> first_sample; // frame number -> first sample of channel 0
    int silent = 0, audio_bad = 0, tc_bad = 0, slots_bad = 0, big_bad = 0, pictures_bad = 0;
    bool change_stopped = false;
    // The result is not checked here: on a time-out the assertions below name the part that did
    // not come.
    dl_test::watch_inputs(
        m, {3, 4, 5},
        [&](const latched_view &v) {
            const int64_t n = v.card_number(720);
            pictures_bad += !shows_bars(v, 720, 300);
            if (v.input == 4) {
                fast_numbers.push_back(n);
                return;
            }
            if (v.input == 5) {
                big_numbers.push_back(n);
                // vitc timecode, both times, then the first 29 small packets.
                big_bad += v.meta_type(0) != MATRIX_META_TC || v.meta_type(3) != MATRIX_META_VANC ||
                           v.meta_data(3)[0] != 0x41 || (v.meta_data(3)[4] | v.meta_data(3)[5] << 8) != 3 ||
                           v.meta_type(31) != MATRIX_META_VANC;
                return;
            }
            numbers.push_back(n);
            // Slot 0 timecode, 1 arrival, 2 hardware time, 3.. the packets.
            tc_bad += v.meta_type(0) != MATRIX_META_TC ||
                      reinterpret_cast<const char *>(v.meta_data(0)) != timecode_of(n + 90000, 25);
            bool slots = v.meta_type(1) == MATRIX_META_ARRIVED && v.meta_type(2) == MATRIX_META_HW_REF_TIMESTAMP;
            for (int s = 3; s < MATRIX_META_SLOTS; s++)
                slots &= v.meta_type(s) == MATRIX_META_VANC;
            const uint8_t *op47 = v.meta_data(3);
            slots &= op47[0] == 0x43 && op47[1] == 0x02 && (op47[2] | op47[3] << 8) == 9 &&
                     (op47[4] | op47[5] << 8) == 5 && memcmp(op47 + 6, "OP-47", 5) == 0;
            slots &= v.meta_data(4)[0] == 0x41 && (v.meta_data(4)[4] | v.meta_data(4)[5] << 8) == 8;
            slots_bad += !slots;
            // Times are parsed only when all slots are as expected, so hw_numbers, hw_times,
            // arrivals and delays keep the same length and can be indexed together.
            if (slots) {
                hw_numbers.push_back(n);
                hw_times.push_back(atoll(reinterpret_cast<const char *>(v.meta_data(2))));
                arrivals.push_back(atoll(reinterpret_cast<const char *>(v.meta_data(1))));
                delays.push_back(v.tick_time - hw_times.back());
            }
            const int16_t *a = v.audio();
            // A frame from the audio gap. The generator's channels run 1,000 apart, so they can't
            // all be zero at once in a frame with sound. Returning here keeps such frames out of
            // first_sample as well.
            if (std::all_of(a, a + 1920 * 8, [](int16_t s) { return s == 0; })) {
                silent++;
                return;
            }
            // Per channel a counter, channel c offset by 1,000.
            for (int i : {0, 1, 959, 1919})
                for (int c = 0; c < 8; c++)
                    audio_bad += a[i * 8 + c] != int16_t((a[0] + i + c * 1000) & 0x7fff);
            first_sample[n] = a[0];
        },
        [&] {
            if (!change_stopped && change->count("will restart capturing...") > 0) {
                // Set before the stop, so that it runs once. Stopping from inside done() hits the
                // program as soon as its restart line is seen, while the watching of the other
                // inputs pauses.
                change_stopped = true;
                dl_test::expect_clean_stop(*change, dir, 4);
            }
            return change_stopped && numbers.size() >= 200 && fast->count("queue_data.size() >= 3") >= 1;
        },
        60s);
    ASSERT_TRUE(change_stopped) << change->output();
    EXPECT_TRUE(dl_test::in_order(change->output(), {"DisplayModeChanged flaged", "new mode flag detected",
                                                     "will restart capturing..."}))
        << change->output();

    // The flowing source: prefill, warm-up clear, prefill again, then frames
    // in order, a fixed delay, full metadata and a running audio counter.
    const std::string log = flow->output();
    EXPECT_TRUE(dl_test::in_order(log, {"queue prefilling started", "queue prefilling finished", "convert() warmup",
                                        "cb->queue_clear()...", "queue prefilling started",
                                        "queue prefilling finished"}))
        << log;
    EXPECT_NE(log.find("metas overrun, vanc_packets_cnt=30"), std::string::npos);
    ASSERT_GE(numbers.size(), 200u);
    expect_in_order(numbers, 10, 4, "generated source");
    EXPECT_EQ(tc_bad, 0);
    EXPECT_EQ(slots_bad, 0);
    EXPECT_EQ(pictures_bad, 0);
    EXPECT_EQ(audio_bad, 0);
    EXPECT_GE(silent, 3) << "frames without audio packet give silence";
    int runs_on = 0;
    // Only neighbours both seen are compared, so a skipped or silent frame causes no failure. A
    // PAL frame holds 48,000 / 25 = 1,920 samples. The count check comes first also because
    // operator[] would insert a missing number into the map being walked.
    for (auto [n, s] : first_sample)
        if (first_sample.count(n + 1)) {
            EXPECT_EQ(first_sample[n + 1], int16_t((s + 1920) & 0x7fff)) << n;
            runs_on++;
        }
    EXPECT_GT(runs_on, 100);
    // The card's time runs 40 ms a frame; the picture reaches the matrix
    // after the six-frame queue and two passes.
    for (size_t k = 1; k < hw_times.size(); k++) {
        // Multiplying by the difference in frame numbers lets a skipped frame pass: two numbers on
        // means 80,000,000 ns. The times must match to the nanosecond, unlike the arrival times,
        // which need only not go backwards.
        EXPECT_EQ(hw_times[k] - hw_times[k - 1], 40000000 * (hw_numbers[k] - hw_numbers[k - 1])) << k;
        EXPECT_GE(arrivals[k], arrivals[k - 1]);
    }
    std::vector<int64_t> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_FALSE(sorted.empty());
    // The median, so a few late readings on a busy machine do not decide. The bounds are 240 ms
    // and 880 ms.
    const int64_t median = sorted[sorted.size() / 2];
    EXPECT_GE(median, 6 * 40000000LL) << "the six-frame queue";
    EXPECT_LE(median, 22 * 40000000LL) << "at most three times the queue and the passes";

    // --preroll 0: a queue of 3, trimmed when a fast card fills 9.
    EXPECT_NE(fast->output().find("queue prefilling finished"), std::string::npos);
    ASSERT_GE(fast_numbers.size(), 50u);
    // Only rising, with no limit on gaps, because trimming the queue throws frames away.
    for (size_t k = 10; k < fast_numbers.size(); k++)
        EXPECT_GT(fast_numbers[k], fast_numbers[k - 1]);

    // 5,000 bytes and 1,100 packets: skipped, nothing overrun.
    EXPECT_NE(big->output().find("77 VANC packets skipped"), std::string::npos) << big->output();
    EXPECT_NE(big->output().find("metas overrun, vanc_packets_cnt=1024"), std::string::npos);
    ASSERT_GE(big_numbers.size(), 50u);
    EXPECT_EQ(big_bad, 0);

    dl_test::expect_clean_stop(*flow, dir, 0);
    dl_test::expect_clean_stop(*fast, dir, 1);
    dl_test::expect_clean_stop(*big, dir, 2);
    // Done once all have ended, and for the two programs stopped early as well; their process
    // objects are kept until here for the pid.
    for (auto *p : {&flow, &fast, &big, &prefill, &change})
        dl_test::expect_no_dead_references(m, **p);
}

// Close to the card's colour: within one 10-bit step per component.
bool near(uint64_t a, uint64_t b) {
    for (int c = 0; c < 4; c++) {
        // Signed, so that the difference can go either way. One 10-bit step is 64 in these 16-bit
        // words.
        int d = int(a >> (16 * c) & 0xFFFF) - int(b >> (16 * c) & 0xFFFF);
        if (d > 64 || d < -64)
            return false;
    }
    return true;
}

// An HD matrix: signal loss and return, format changes to SD (top left on
// transparent black, or scaled with --rescale) and to UHD (dropped).
TEST(DeckLinkCaptureE2E, SignalLossAndFormatChangesOnHd) {
    temp_dir dir("dl-cap-hd");
    matrix_fixture m(matrix_options().with_mode("").with_pool(24));
    ASSERT_TRUE(m.start()) << m.log();
    json devices = json::array({
        {{"capture",
          {{"signal_loss", json::array({{{"from", 3.0}, {"for", 2.0}}})},
           {"format_change", json::array({{{"at", 8.0}, {"mode", "576i25"}}})}}}},
        {{"capture",
          {{"format_change", json::array({{{"at", 2.0}, {"mode", "576i25"}}})},
           {"signal_loss", json::array({{{"from", 5.0}, {"for", 1.0}, {"mode", "none"}}})}}}},
        {{"capture", {{"format_change", json::array({{{"at", 2.0}, {"mode", "2160p50"}}})}}}},
    });
    std::string conf = dl_test::write_card_config(dir, {{"devices", devices}});
    auto loss = dl_test::capture_program(m, dir, conf, 0, 3);
    auto scaled = dl_test::capture_program(m, dir, conf, 1, 4, {"--rescale=1"});
    auto uhd = dl_test::capture_program(m, dir, conf, 2, 5);
    ASSERT_TRUE(loss->start() && scaled->start() && uhd->start());
    ASSERT_TRUE(loss->wait_for("input_dev_loop: StartStreams(1080i50) OK", kStartup)) << loss->output();

    std::vector<int64_t> hd_numbers, sd_numbers, scaled_numbers;
    int hd_bad = 0, sd_bad = 0, scaled_bad = 0, uhd_bad = 0, uhd_after_drop = 0;
    bool dropped = false;
    int ticks_after_drop = 0;
    dl_test::watch_inputs(
        m, {3, 4, 5},
        [&](const latched_view &v) {
            // The bottom right pixel tells the two apart: an SD picture covers just 720x576 at the
            // top left, while an HD one ends there in its last bar, which is opaque.
            const bool sd = v.yuva_at(1919, 1079) == kTransparentBlack;
            if (v.input == 5) {
                uhd_bad += !shows_bars(v, 1920, 540);
                uhd_after_drop += dropped;
            } else if (v.input == 4) {
                // Line 10 shows bars on the HD picture, the numbered blocks on the scaled SD one.
                if ((v.yuva_at(30, 10) & 0xFFFF) > 0x8000) { // HD, before the change
                    scaled_bad += !shows_bars(v, 1920, 540);
                    return;
                }
                scaled_numbers.push_back(v.card_number(720, 4, 1920.0 / 720));
                bool ok = v.yuva_at(1919, 1079) >> 48 == 0xFFFF;
                for (int k = 0; k < 8; k++)
                    ok &= near(v.yuva_at((2 * k + 1) * 1920 / 16, 540), bar(k)) &&
                          near(v.yuva_at((2 * k + 1) * 1920 / 16, 1079), bar(k));
                scaled_bad += !ok;
            } else if (sd) {
                sd_numbers.push_back(v.card_number(720));
                // The last line inside (575), then the first column and the first line outside
                // (720 and 576), so a picture that is cut short or too large would show.
                sd_bad += !shows_bars(v, 720, 300) || !shows_bars(v, 720, 575) ||
                          v.yuva_at(720, 300) != kTransparentBlack || v.yuva_at(400, 576) != kTransparentBlack;
            } else {
                hd_numbers.push_back(v.card_number(1920));
                hd_bad += !shows_bars(v, 1920, 540) || !shows_bars(v, 1920, 1079);
            }
        },
        [&] {
            // From here on new frames on input 5 are counted afresh. Those already on their way
            // when the line was logged may still appear, hence the limit of 3 later rather than 0;
            // the 25 ticks give a wrong publication time to show up.
            if (!dropped && uhd->count("3840x2160 picture") > 0) {
                dropped = true;
                uhd_after_drop = 0;
            }
            ticks_after_drop += dropped;
            return sd_numbers.size() >= 50 && scaled_numbers.size() >= 50 && ticks_after_drop >= 25 &&
                   loss->count("bmdDeckLinkStatusVideoInputSignalLocked=") >= 3;
        },
        90s);

    // Loss and return: nothing published meanwhile, numbers jump once.
    const std::string log = loss->output();
    // The first frame after the loss finds the queue empty and prefills again.
    EXPECT_TRUE(dl_test::in_order(log, {"signal lost", "queue prefilling started", "signal found"})) << log;
    EXPECT_TRUE(dl_test::in_order(log, {"StartStreams(1080i50) OK", "signal lost", "signal found",
                                        "DisplayModeChanged flaged", "new mode flag detected",
                                        "will restart capturing...", "StartStreams(PAL) OK",
                                        "bmdDeckLinkStatusVideoInputSignalLocked="}))
        << log;
    ASSERT_GE(hd_numbers.size(), 60u);
    int jumps = 0;
    for (size_t k = 10; k < hd_numbers.size(); k++) {
        EXPECT_GT(hd_numbers[k], hd_numbers[k - 1]);
        int64_t step = hd_numbers[k] - hd_numbers[k - 1];
        // Small skips stay at or below 5. Two seconds without signal are 50 frames at 25 a second,
        // so the one big step must be at least 45, with some allowance for where the loss begins
        // and ends.
        jumps += step > 5;
        if (step > 5) {
            EXPECT_GE(step, 45) << "two seconds without signal";
        }
    }
    EXPECT_EQ(jumps, 1);
    EXPECT_EQ(hd_bad, 0);
    // After the restart: SD in the top-left corner, numbered from 0 again.
    ASSERT_GE(sd_numbers.size(), 50u);
    expect_in_order(sd_numbers, 10, 4, "SD on HD");
    // Counting restarts with the new stream, and some frames may pass before the first is seen, so
    // a low number and not exactly 0 is expected.
    EXPECT_LT(sd_numbers.front(), 40);
    EXPECT_EQ(sd_bad, 0);

    // --rescale: the SD picture fills the HD frame.
    EXPECT_TRUE(dl_test::in_order(scaled->output(), {"StartStreams(1080i50) OK", "StartStreams(PAL) OK",
                                                     "signal lost", "signal found"}))
        << scaled->output();
    ASSERT_GE(scaled_numbers.size(), 50u);
    expect_in_order(scaled_numbers, 10, 5, "rescaled SD, one second without signal");
    EXPECT_EQ(scaled_bad, 0);

    // UHD on HD: dropped with one line, the input keeps its last HD frame.
    EXPECT_EQ(uhd->count("3840x2160 picture"), 1) << uhd->output();
    EXPECT_TRUE(dl_test::in_order(uhd->output(), {"StartStreams(2160p50) OK", "does not fit a"}));
    EXPECT_LE(uhd_after_drop, 3);
    EXPECT_EQ(uhd_bad, 0);

    dl_test::expect_clean_stop(*loss, dir, 0);
    dl_test::expect_clean_stop(*scaled, dir, 1);
    dl_test::expect_clean_stop(*uhd, dir, 2);
    for (auto *p : {&loss, &scaled, &uhd})
        dl_test::expect_no_dead_references(m, **p);
}

// Clock steering on cards 3,000 ppm fast and slow, and a 1080p25 matrix
// that receives every frame.
TEST(DeckLinkCaptureE2E, ClockSteeringAndProgressive) {
    temp_dir dir("dl-cap-drift");
    matrix_fixture fast_m(matrix_options().with_mode("pal").with_pool(12));
    matrix_fixture slow_m(matrix_options().with_mode("pal").with_pool(12));
    matrix_fixture p25(matrix_options().with_mode("1080p25").with_pool(12));
    ASSERT_TRUE(fast_m.start() && slow_m.start() && p25.start());
    json devices = json::array({{{"ppm", 3000}}, {{"ppm", -3000}}, json::object()});
    std::string conf = dl_test::write_card_config(dir, {{"devices", devices}});
    auto fast = dl_test::capture_program(fast_m, dir, conf, 0, 3, {"--master-drift=100"});
    auto slow = dl_test::capture_program(slow_m, dir, conf, 1, 3, {"--master-drift=100"});
    auto prog = dl_test::capture_program(p25, dir, conf, 2, 3);
    ASSERT_TRUE(fast->start() && slow->start() && prog->start());
    ASSERT_TRUE(prog->wait_for("input_dev_loop: StartStreams(1080p25) OK", kStartup)) << prog->output();

    // |drift| never exceeds the card's error scaled by 1 + 1/100.
    const int64_t bound = 120000 * 101 / 100 + 1000;
    int64_t fast_drift = 0, slow_drift = 0, out_of_bound = 0;
    std::vector<int64_t> numbers;
    // The progressive matrix sets the pace: the drifts of the other two are read once per tick of
    // p25.
    dl_test::watch_inputs(
        p25, {3}, [&](const latched_view &v) { numbers.push_back(v.card_number(1920)); },
        [&] {
            // The segment is shared memory that other processes write while this runs, so drift is
            // loaded atomically.
            fast_drift = __atomic_load_n(&fast_m.segment()->drift, __ATOMIC_ACQUIRE);
            slow_drift = __atomic_load_n(&slow_m.segment()->drift, __ATOMIC_ACQUIRE);
            // A fast card must give a negative drift and a slow one a positive. 0 is allowed here,
            // since steering may not have started in the first ticks; the end condition asks for a
            // nonzero value.
            out_of_bound += fast_drift < -bound || fast_drift > 0 || slow_drift > bound || slow_drift < 0;
            return numbers.size() >= 150 && fast_drift < 0 && slow_drift > 0;
        },
        60s);
    EXPECT_LT(fast_drift, 0) << fast->output();
    EXPECT_GT(slow_drift, 0) << slow->output();
    EXPECT_EQ(out_of_bound, 0);

    ASSERT_GE(numbers.size(), 150u) << prog->output();
    expect_in_order(numbers, 10, 4, "1080p25: every frame");
    EXPECT_EQ(prog->output().find("field0 lost"), std::string::npos);

    dl_test::expect_clean_stop(*fast, dir, 0);
    dl_test::expect_clean_stop(*slow, dir, 1);
    dl_test::expect_clean_stop(*prog, dir, 2);
    dl_test::expect_no_dead_references(fast_m, *fast);
    dl_test::expect_no_dead_references(slow_m, *slow);
    dl_test::expect_no_dead_references(p25, *prog);
}

// 30000/1001: no frame period falls in the steering window, so the drift
// never changes while the statistics line still comes; and a 2160p50
// matrix captures its own format.
TEST(DeckLinkCaptureE2E, FractionalRateAndUhd) {
    temp_dir dir("dl-cap-ntsc");
    matrix_fixture ntsc(matrix_options().with_mode("ntsc_hd").with_pool(12));
    matrix_fixture uhd_m(matrix_options().with_mode("2160p50").with_pool(6));
    ASSERT_TRUE(ntsc.start() && uhd_m.start());
    std::string conf = dl_test::write_card_config(dir, {{"devices", json::array({json::object(), json::object()})}});
    auto frac = dl_test::capture_program(ntsc, dir, conf, 0, 3, {"--master-drift=100"});
    auto uhd = dl_test::capture_program(uhd_m, dir, conf, 1, 3);
    ASSERT_TRUE(frac->start() && uhd->start());
    ASSERT_TRUE(frac->wait_for("input_dev_loop: StartStreams(1080i59.94) OK", kStartup)) << frac->output();
    ASSERT_TRUE(uhd->wait_for("input_dev_loop: StartStreams(2160p50) OK", kStartup)) << uhd->output();

    int64_t drift_changed = 0;
    std::vector<int64_t> numbers, uhd_numbers;
    int uhd_bad = 0;
    // A second thread, because one watch_inputs call follows the ticks of one matrix. uhd_numbers
    // and uhd_bad belong to it until the join, so they must not be read earlier. It also gives up
    // when the statistics line comes, so the join need not wait out the 60 s.
    std::thread uhd_reader([&] {
        dl_test::watch_inputs(
            uhd_m, {3},
            [&](const latched_view &v) {
                uhd_numbers.push_back(v.card_number(3840));
                uhd_bad += !shows_bars(v, 3840, 1000) || v.meta_type(2) != MATRIX_META_HW_REF_TIMESTAMP;
            },
            [&] { return uhd_numbers.size() >= 20 || frac->count("delta_frameTime: avg=") > 0; }, 60s);
    });
    dl_test::watch_inputs(
        ntsc, {3}, [&](const latched_view &v) { numbers.push_back(v.card_number(1920)); },
        [&] {
            // Looked at on every tick, so a change that is gone again by the end still counts if a
            // tick saw it.
            drift_changed += __atomic_load_n(&ntsc.segment()->drift, __ATOMIC_ACQUIRE) != 0;
            return frac->count("delta_frameTime: avg=") > 0;
        },
        60s);
    uhd_reader.join();
    EXPECT_NE(frac->output().find("lpf=   0.00 ns, drift_direction=0, master_drift=0"), std::string::npos)
        << frac->output();
    EXPECT_EQ(drift_changed, 0);
    // Frames flow in order (a loaded machine may trim the queue here: the
    // UHD capture beside it is heavy).
    ASSERT_GE(numbers.size(), 100u);
    for (size_t k = 10; k < numbers.size(); k++)
        EXPECT_GT(numbers[k], numbers[k - 1]);

    ASSERT_GE(uhd_numbers.size(), 20u) << uhd->output();
    for (size_t k = 1; k < uhd_numbers.size(); k++)
        EXPECT_GT(uhd_numbers[k], uhd_numbers[k - 1]);
    EXPECT_EQ(uhd_bad, 0);
    EXPECT_EQ(uhd->output().find("does not fit"), std::string::npos);

    dl_test::expect_clean_stop(*frac, dir, 0);
    dl_test::expect_clean_stop(*uhd, dir, 1);
    dl_test::expect_no_dead_references(ntsc, *frac);
    dl_test::expect_no_dead_references(uhd_m, *uhd);
}

} // namespace
