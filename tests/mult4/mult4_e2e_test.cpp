// VorlixMult4 against a real VorlixMatrix (pal, interlaced): the four tiles,
// missing and out-of-range outputs as black, silence and no metadata, the
// trace lines, publication refused on --PRV 0 and 64, SIGHUP stopping it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"

using namespace std::chrono_literals;
using namespace vorlix_test;

namespace {

constexpr uint64_t kA = 0xFFFF700060005000ull, kB = 0xFFFF800080007D80ull,
                   kC = 0xFFFF90009000A000ull;

std::unique_ptr<process> mult4(const matrix_fixture &m, const std::string &name,
                               std::vector<std::string> extra) {
    std::vector<std::string> args{"--matrix=" + m.matrix_path(),
                                  "--log-file-name=" + m.dir().file(name + ".log")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<process>(VORLIX_MULT4_BIN, args, std::vector<std::pair<std::string, std::string>>{},
                                       m.dir().file(name + ".out"));
    return p;
}

TEST(Mult4, TilesOutputsOnItsInput) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(16));
    ASSERT_TRUE(m.start());
    auto main = mult4(m, "main", {"--A=1", "--B=2", "--C=3", "--D=64", "--PRV=10", "--debug"});
    auto missing = mult4(m, "missing", {"--A=99", "--B=-1", "--C=70", "--D=3", "--PRV=11"});
    auto wide = mult4(m, "wide", {"--A=1", "--B=1", "--C=1", "--D=1", "--PRV=64", "--debug"});
    auto zero = mult4(m, "zero", {"--A=1", "--PRV=0", "--port=39999"});
    for (auto *p : {main.get(), missing.get(), wide.get(), zero.get()})
        ASSERT_TRUE(p->start());

    const uint64_t words[] = {kA, kB, kC};
    for (int i = 0; i < 3; ++i) {
        const int f = m.pool_frame();
        ASSERT_GE(f, 0);
        m.fill_yuva(f, words[i]);
        std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS, 1234);
        m.write_audio(f, audio.data(), audio.size());
        ASSERT_TRUE(m.add_meta(f, MATRIX_META_TC, "10:00:00:00"));
        ASSERT_EQ(m.publish(i + 1, f), 0);
        m.release(f);
        ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", i + 1, i + 1).ok);
    }

    const int w = m.width(), h = m.height();
    auto tile = [&](const matrix_frame_copy &f, int k) {
        return f.pixel_yuva((k & 1) ? w / 2 + 5 : 5, (k & 2) ? h / 2 + 5 : 5);
    };
    std::optional<matrix_frame_copy> f;
    ASSERT_TRUE(wait_until(
        [&] {
            f = m.fetch_input(10);
            return f && tile(*f, 0) == kA && tile(*f, 1) == kB && tile(*f, 2) == kC;
        },
        30s))
        << main->output();
    EXPECT_EQ(tile(*f, 3), 0u); // output 64 does not exist: all-zero black
    EXPECT_EQ(f->pixel_yuva(w - 1, h - 1), 0u);
    EXPECT_EQ(f->pixel_yuva(w / 2 - 1, h / 2 - 1), kA);
    for (int16_t s : f->audio)
        ASSERT_EQ(s, 0);
    EXPECT_TRUE(f->meta.empty());

    std::optional<matrix_frame_copy> g;
    ASSERT_TRUE(wait_until(
        [&] {
            g = m.fetch_input(11);
            return g && tile(*g, 3) == kC;
        },
        30s))
        << missing->output();
    EXPECT_EQ(tile(*g, 0), 0u); // output 99 does not exist
    EXPECT_EQ(tile(*g, 1), 0u); // -1 neither (no pin rule)
    EXPECT_EQ(tile(*g, 2), 0u);

    // The trace lines; a --PRV outside the inputs is refused every frame.
    EXPECT_TRUE(main->wait_for("main:139: cuda_mult4(", 10s));
    EXPECT_TRUE(main->wait_for("vorlix_matrix_set_input(10, ", 10s));
    EXPECT_TRUE(wide->wait_for("vorlix_matrix_set_input(64, ", 10s)) << wide->output();
    EXPECT_TRUE(wide->wait_for(")=-34", 10s));
    EXPECT_EQ(missing->count("main:139:"), 0);
    // --PRV 0: nothing is published; input 0 stays the server's.
    EXPECT_EQ(zero->count("input 0 writable only by matrix"), 0);

    // One frame per frame tick, not per field: trace lines grow by about one
    // per two ticks.
    const int before = main->count("main:139:");
    ASSERT_TRUE(m.wait_ticks(20, 10s));
    const int grown = main->count("main:139:") - before;
    EXPECT_LE(grown, 13);
    EXPECT_GE(grown, 3);

    for (auto *p : {main.get(), missing.get(), wide.get(), zero.get()}) {
        ASSERT_TRUE(p->signal(SIGHUP));
        auto st = p->wait_exit(20s);
        ASSERT_TRUE(st.has_value()) << p->output();
        EXPECT_EQ(*st, 0);
        EXPECT_NE(p->output().find("catched 1"), std::string::npos) << p->output();
        EXPECT_NE(p->output().find("Bye!"), std::string::npos);
    }
}

} // namespace
