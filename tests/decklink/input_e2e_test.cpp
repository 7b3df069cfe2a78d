// VorlixIODecklinkInput against a real matrix server on the simulated card:
// SDI out -> SDI in through the card's loopback, and generated sources.
#include <signal.h>

#include <cstring>
#include <map>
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

const auto kStartup = 40s;

// Frame number n in the Y of the first 16 pixels of every line (black and
// white, multiples of 64 so the v210 round trip is exact), over grey.
std::vector<uint64_t> numbered_line(int width, int64_t n) {
    const uint64_t white = dl_test::yuva(0xEB00, 0x8000, 0x8000, 0xFFFF);
    const uint64_t black = dl_test::yuva(0x1000, 0x8000, 0x8000, 0xFFFF);
    const uint64_t grey = dl_test::yuva(0x7D00, 0x4000, 0xC000, 0xFFFF);
    std::vector<uint64_t> line(static_cast<size_t>(width), grey);
    for (int b = 0; b < 16; b++) {
        uint64_t v = (n >> (15 - b)) & 1 ? white : black;
        for (int x = 0; x < 6; x++)
            line[size_t(b * 6 + x)] = v;
    }
    return line;
}

int64_t number_of(const vorlix_test::matrix_frame_copy &f) {
    int64_t n = 0;
    for (int b = 0; b < 16; b++)
        n = n << 1 | ((f.pixel_yuva(b * 6, 0) & 0xFFFF) == 0xEB00);
    return n;
}

TEST(DeckLinkInputE2E, LoopbackBringsTheOutputBackFrameForFrame) {
    temp_dir dir("dl-in-loop");
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(16));
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 1, 2).ok);
    std::string conf = dl_test::write_card_config(dir, {{"loopback", {{{"from", 0}, {"to", 1}}}}});
    const std::string op47 = dl_test::vanc_record(0x43, 0x02, 9, 5, "OP-47");
    dl_test::source src(m, 2, [&](int f, int64_t n) {
        dl_test::write_bars(m, f, numbered_line(720, n));
        auto audio = counting_audio(n * 1920, 1920);
        m.write_audio(f, audio.data(), audio.size());
        m.add_meta(f, MATRIX_META_TC, "10:00:00:00");
        m.add_meta(f, MATRIX_META_VANC, op47);
        return true;
    });
    auto out = dl_test::decklink_program(DECKLINK_OUTPUT_BIN, dir, "out",
                                         {"--matrix=" + m.matrix_path(), "--output=1", "--device=0", "--reprio"},
                                         conf, true, {{"VANC_0x43_0x02_LINE", "15"}});
    auto in = dl_test::decklink_program(DECKLINK_INPUT_BIN, dir, "in",
                                        {"--matrix=" + m.matrix_path(), "--input=3", "--device=1", "--reprio"},
                                        conf);
    ASSERT_TRUE(out->start() && in->start());
    ASSERT_TRUE(in->wait_for("input_dev_loop: StartStreams(PAL) OK", kStartup)) << in->output();
    ASSERT_TRUE(in->wait_for("queue prefilling finished", kStartup)) << in->output();

    // Read input 3 on every frame tick for a while.
    vorlix_test::realtime_best_effort();
    std::vector<int64_t> numbers;
    std::vector<bool> audio_good;
    int tc_ok = 0, vanc_ok = 0, times_ok = 0, picture_ok = 0;
    auto end = std::chrono::steady_clock::now() + 6s;
    int last_index = -1;
    while (std::chrono::steady_clock::now() < end) {
        m.wait_frame_tick();
        int idx = m.input_latched(3);
        if (idx < 0 || idx == last_index)
            continue;
        last_index = idx;
        auto f = m.fetch_input(3);
        if (!f)
            continue;
        int64_t n = number_of(*f);
        numbers.push_back(n);
        auto want = numbered_line(720, n);
        bool same = true;
        for (int y : {0, 288, 575})
            for (int x = 0; x < 720; x += 7)
                same &= f->pixel_yuva(x, y) == want[size_t(x)];
        picture_ok += same;
        auto a = counting_audio(n * 1920, 1920);
        audio_good.push_back(std::equal(a.begin(), a.end(), f->audio.begin()));
        // RP188 (the time of day at 576 lines) is read before VITC.
        int hh, mm, ss, ff;
        tc_ok += sscanf(f->meta_of(MATRIX_META_TC).value_or("").c_str(), "%d:%d:%d:%d", &hh, &mm, &ss,
                        &ff) == 4;
        times_ok += f->meta_of(MATRIX_META_ARRIVED).has_value() &&
                    f->meta_of(MATRIX_META_HW_REF_TIMESTAMP).has_value();
        // The VANC record holds NUL bytes: read the slot itself.
        if (vorlix_matrix_frame_incref(m.segment(), f->index) > 0) {
            for (const matrix_meta &meta : m.segment()->frames[f->index].meta)
                if (meta.type == MATRIX_META_VANC) {
                    const auto *r = reinterpret_cast<const uint8_t *>(meta.data);
                    vanc_ok += r[0] == 0x43 && r[1] == 0x02 && (r[2] | r[3] << 8) == 15 &&
                               (r[4] | r[5] << 8) == 5 && memcmp(r + 6, "OP-47", 5) == 0;
                    break;
                }
            vorlix_matrix_frame_decref(m.segment(), f->index);
        }
    }
    ASSERT_EQ(in->stop(10s), 0) << in->output();
    ASSERT_EQ(out->stop(10s), 0);
    ASSERT_GT(numbers.size(), 100u) << in->output();
    // Once running (after the first frames of start-up): in order, and a
    // very loaded test machine may repeat or skip a rare frame.
    int gaps = 0;
    for (size_t k = 10; k < numbers.size(); k++) {
        EXPECT_GE(numbers[k], numbers[k - 1]);
        gaps += numbers[k] != numbers[k - 1] + 1;
    }
    std::string seq;
    for (int64_t n : numbers)
        seq += std::to_string(n) + " ";
    EXPECT_LE(gaps, 4) << "frames in order, none lost once running: " << seq;
    EXPECT_GE(picture_ok, int(numbers.size()) - 1);
    // The output plays a repeated frame with silence, so only a repeat may
    // carry other audio than its number's.
    int audio_bad = 0;
    for (size_t k = 0; k < numbers.size(); k++)
        audio_bad += !audio_good[k] && !(k > 0 && numbers[k] == numbers[k - 1]);
    EXPECT_LE(audio_bad, 2) << seq;
    EXPECT_GE(tc_ok, int(numbers.size()) - 1);
    EXPECT_GE(times_ok, int(numbers.size()) - 1);
    EXPECT_GE(vanc_ok, int(numbers.size()) - 1);
    EXPECT_NE(in->output().find("Bye!"), std::string::npos);
    json sum;
    for (const json &j : dl_test::read_recorder(dir))
        if (j.contains("summary") && j["summary"].value("input", false))
            sum = j["summary"];
    ASSERT_FALSE(sum.is_null());
    EXPECT_EQ(sum["frames_alive"], 0);
    EXPECT_EQ(sum["buffers_alive"], 0);
    EXPECT_EQ(sum["provider_refs"], 0);
}

} // namespace
