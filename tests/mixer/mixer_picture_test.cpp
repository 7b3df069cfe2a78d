// The mixer's programme and preview pictures, end to end: keys by their
// alpha in every (on air, next) combination, DSKs, the auto transition frame
// by frame with and without the background, a DSK fade stopped half-way,
// cuts, unfetchable sources and the release of every reference at the stop.
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "matrix/client/matrix_segment.h"
#include "tests/mixer/mixer_scenario.h"

using namespace mixer_test;

namespace {

constexpr int W = 720, H = 576;
constexpr uint64_t A = 0xFFFF800080002000ull, B = 0xFFFF600090009000ull;
constexpr uint64_t D = 0xC000800080008000ull | 0xE000;
constexpr uint32_t F = 65535;

uint64_t key_word(int j) {
    return 0x8000800080000000ull | uint64_t(0x3000 + 0x1000 * j);
}
int band_x(int j) {
    return 90 + 180 * j;
}

// What the test knows of the mixer's state.
struct model {
    int pgm_src = 0, prv_src = 0;
    std::array<int, 4> pk{}, nk{}, pd{}, nd{};
    bool bkng = true;
    bool autorun = false;
    int ac = 0, ad = 25;
    std::array<bool, 4> dskrun{};
    std::array<int, 4> dc{}, dd{25, 25, 25, 25};
};

uint64_t src_word(int slot) {
    return slot == 0 ? A : (slot == 1 ? B : kTransparent);
}
uint64_t key_at(int k, int band) {
    return k == band ? key_word(k) : kTransparent;
}
uint64_t dsk_at(int k, bool bottom) {
    return k == 0 && bottom ? D : kTransparent;
}

std::vector<layer_spec> dsk_layers(const std::array<int, 4> &on, const model *trans, bool bottom) {
    std::vector<layer_spec> l;
    for (int k = 0; k < 4; k++) {
        const bool run = trans && trans->dskrun[k];
        if (!on[k] && !run)
            continue;
        if (!run) {
            l.push_back({dsk_at(k, bottom), F, F});
            continue;
        }
        auto [e, o] = fade(on[k] ? trans->dd[k] - trans->dc[k] - 1 : trans->dc[k], trans->dd[k]);
        l.push_back({dsk_at(k, bottom), e, o});
    }
    return l;
}

// The programme's (even, odd) words at band j, in the top rows or the bottom rows.
std::pair<uint64_t, uint64_t> pgm_expect(const model &m, int j, bool bottom) {
    std::vector<layer_spec> first;
    for (int k = 0; k < 4; k++) {
        if (!m.autorun) {
            if (m.pk[k])
                first.push_back({key_at(k, j), F, F});
            continue;
        }
        if (m.pk[k] && m.nk[k]) {
            first.push_back({key_at(k, j), F, F});
        } else if (!m.pk[k] && !m.nk[k]) {
            first.push_back({key_at(k, j), 0, 0});
        } else {
            auto [e, o] = fade(m.nk[k] ? m.ac : m.ad - m.ac - 1, m.ad);
            first.push_back({key_at(k, j), e, o});
        }
    }
    if (m.autorun && m.bkng) {
        auto [e, o] = fade(m.ac, m.ad);
        first.push_back({src_word(m.prv_src), e, o});
    }
    first.push_back({src_word(m.pgm_src), F, F});
    return expected_bus(first, dsk_layers(m.pd, &m, bottom));
}

std::pair<uint64_t, uint64_t> prv_expect(const model &m, int j, bool bottom) {
    std::vector<layer_spec> first;
    for (int k = 0; k < 4; k++)
        if (m.nk[k])
            first.push_back({key_at(k, j), F, F});
    first.push_back({src_word(m.prv_src), F, F});
    return expected_bus(first, dsk_layers(m.nd, nullptr, bottom));
}

using sampler = std::pair<uint64_t, uint64_t> (*)(const model &, int, bool);

// Eight (even, odd) pairs: four bands in the top rows and in the DSK rows.
std::vector<std::pair<uint64_t, uint64_t>> expect_all(const model &m, sampler fn) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (int b = 0; b < 2; b++)
        for (int j = 0; j < 4; j++)
            v.push_back(fn(m, j, b == 1));
    return v;
}
std::vector<std::pair<uint64_t, uint64_t>> sample_all(const matrix_frame_copy &f) {
    std::vector<std::pair<uint64_t, uint64_t>> v;
    for (int b = 0; b < 2; b++)
        for (int j = 0; j < 4; j++) {
            const int y = b ? H - 2 : 0;
            v.push_back({f.pixel_yuva(band_x(j), y), f.pixel_yuva(band_x(j), y + 1)});
        }
    return v;
}

std::string dump(const std::vector<std::pair<uint64_t, uint64_t>> &v) {
    std::string s;
    char buf[64];
    for (auto &[e, o] : v) {
        snprintf(buf, sizeof buf, "(%016lx %016lx) ", (unsigned long)e, (unsigned long)o);
        s += buf;
    }
    return s;
}

// Waits until the result shows what the model says.
::testing::AssertionResult shows(scenario &s, int input, const model &m, sampler fn) {
    const auto want = expect_all(m, fn);
    std::vector<std::pair<uint64_t, uint64_t>> last;
    auto hit = s.wait_result(input, [&](const matrix_frame_copy &f) {
        last = sample_all(f);
        return last == want;
    });
    if (hit)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "want " << dump(want) << "\n got " << dump(last);
}

// Follows a transition on the programme frame by frame until `done` holds:
// every frame shows the state before, one step c of the transition (steps
// never go back), or the state after. Returns the steps seen.
std::vector<int> follow(scenario &s, const model &before, const model &after,
                        const std::function<model(int)> &step, int n) {
    std::vector<std::vector<std::pair<uint64_t, uint64_t>>> table;
    for (int c = 0; c < n; c++)
        table.push_back(expect_all(step(c), pgm_expect));
    const auto pre = expect_all(before, pgm_expect), post = expect_all(after, pgm_expect);
    std::vector<int> seen;
    int last_index = -1;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        auto f = s.result(kPgmInput);
        if (!f || f->index == last_index)
            continue;
        last_index = f->index;
        const auto got = sample_all(*f);
        if (got == post) {
            ended = true;
            break;
        }
        if (got == pre) {
            EXPECT_TRUE(seen.empty()) << "the state before came back";
            continue;
        }
        int c = -1;
        for (int i = 0; i < n; i++)
            if (table[i] == got)
                c = i;
        EXPECT_GE(c, 0) << "a frame of no step: " << dump(got);
        if (c >= 0) {
            if (!seen.empty()) {
                EXPECT_GT(c, seen.back());
            }
            seen.push_back(c);
        }
    }
    EXPECT_TRUE(ended) << "the transition did not end";
    return seen;
}

uint64_t band_word(int x, int y, void *arg) {
    const int j = *static_cast<int *>(arg);
    (void)y;
    return x / 180 == j ? key_word(j) : kTransparent;
}
uint64_t dsk_word(int, int y, void *) {
    return y >= H - 8 ? D : kTransparent;
}

} // namespace

TEST(MixerPictures, BusesKeysDsksTransitionsAndRelease) {
    scenario s;
    ASSERT_TRUE(s.m.start());
    std::vector<int> sources;
    sources.push_back(s.publish_fill(1, A));
    sources.push_back(s.publish_fill(2, B));
    int bands[4] = {0, 1, 2, 3};
    for (int j = 0; j < 4; j++)
        sources.push_back(s.publish_source(3 + j, band_word, &bands[j]));
    sources.push_back(s.publish_source(7, dsk_word, nullptr));
    for (int f : sources)
        ASSERT_GE(f, 0);
    ASSERT_TRUE(s.m.wait_frame_tick());
    ASSERT_TRUE(s.m.wait_frame_tick());
    std::vector<int> refs_before;
    for (int f : sources)
        refs_before.push_back(s.m.refcount(f));

    s.start_mixer();
    ASSERT_TRUE(s.wait_ready()) << s.mixer->output();
    std::vector<slot_item> items;
    items.push_back({-1, "A", 1});
    items.push_back({-2, "B", 2});
    for (int i = 2; i < 16; i++)
        items.push_back({50, "", 0}); // output 50 carries nothing
    for (int j = 0; j < 4; j++)
        items.push_back({-(3 + j), "", 0});
    items.push_back({-7, "", 0});
    for (int i = 21; i < 24; i++)
        items.push_back({-60, "", 0});
    ASSERT_EQ(set_video(*s.rpc, kPgmInput, -kPrvInput, kMultInput, items).as_int(), 0);

    model m;
    s.act(1, 1, 0);
    m.prv_src = 1;
    EXPECT_TRUE(shows(s, kPgmInput, m, pgm_expect));
    EXPECT_TRUE(shows(s, kPrvInput, m, prv_expect)); // published on |-11|

    // Keys (on air, next): 0 (1,1), 1 (1,0), 2 (0,1), 3 (0,0); DSK 0 on both.
    s.act(2, 0, 0);
    s.act(2, 1, 0);
    s.act(3, 0, 0);
    s.act(3, 2, 0);
    s.act(4, 0, 0);
    s.act(5, 0, 0);
    m.pk = {1, 1, 0, 0};
    m.nk = {1, 0, 1, 0};
    m.pd[0] = m.nd[0] = 1;
    EXPECT_TRUE(shows(s, kPgmInput, m, pgm_expect));
    EXPECT_TRUE(shows(s, kPrvInput, m, prv_expect)); // the look-ahead

    // Auto transition with the background: 25 steps, then the swap.
    {
        model after = m;
        after.pgm_src = 1;
        after.prv_src = 0;
        after.pk = m.nk;
        s.act(8, 0, 0);
        auto steps = follow(s, m, after,
                            [&](int c) {
                                model x = m;
                                x.autorun = true;
                                x.ac = c;
                                return x;
                            },
                            25);
        EXPECT_GE(steps.size(), 3u);
        rpc_result t = s.tally();
        EXPECT_EQ(bus_src(t.value, "pgm"), 1);
        EXPECT_EQ(bus_src(t.value, "prv"), 0);
        EXPECT_EQ(bus_string(t.value, "pgm", "key"), "1010");
        EXPECT_EQ(member_int(t.value, "auto"), 0);
        m = after;
        EXPECT_TRUE(shows(s, kPrvInput, m, prv_expect));
        EXPECT_TRUE(s.mixer->wait_for("main: auto transition finished", 1s));
    }

    // Without the background: only key 1 (0 on air, 1 next) fades in; the buses stay.
    {
        s.act(10, 0, 0);
        m.bkng = false;
        s.act(3, 1, 0);
        m.nk = {1, 1, 1, 0};
        s.act(13, -1, 10);
        m.ad = 10;
        model after = m;
        after.pk = m.nk;
        s.act(8, 0, 0);
        auto steps = follow(s, m, after,
                            [&](int c) {
                                model x = m;
                                x.autorun = true;
                                x.ac = c;
                                return x;
                            },
                            10);
        EXPECT_GE(steps.size(), 2u);
        m = after;
        EXPECT_EQ(bus_src(s.tally().value, "pgm"), 1);
    }

    // A DSK fade-out stopped half-way by a second Act 6: the DSK stays on air.
    {
        std::vector<std::vector<std::pair<uint64_t, uint64_t>>> table;
        for (int c = 0; c < 25; c++) {
            model x = m;
            x.dskrun[0] = true;
            x.dc[0] = c;
            table.push_back(expect_all(x, pgm_expect));
        }
        s.act(6, 0, 0);
        int reached = -1;
        wait_until(
            [&] {
                auto f = s.result(kPgmInput);
                if (!f)
                    return false;
                const auto got = sample_all(*f);
                for (int c = 0; c < 25; c++)
                    if (table[c] == got)
                        reached = c;
                return reached >= 3;
            },
            20s);
        EXPECT_GE(reached, 3);
        rpc_result t = s.act(6, 0, 0);
        EXPECT_EQ(member_string(t.value, "dsk_trans"), "0000");
        EXPECT_EQ(bus_string(t.value, "pgm", "dsk"), "1000");
        EXPECT_TRUE(shows(s, kPgmInput, m, pgm_expect));
    }

    // Cuts: without the background only the keys go to air; with it the sources swap.
    {
        s.act(3, 3, 0);
        m.nk[3] = 1;
        s.act(7, 0, 0);
        m.pk = m.nk;
        EXPECT_TRUE(shows(s, kPgmInput, m, pgm_expect));
        s.act(10, 0, 0);
        m.bkng = true;
        s.act(7, 0, 0);
        m.pgm_src = 0;
        m.prv_src = 1;
        EXPECT_TRUE(shows(s, kPgmInput, m, pgm_expect));
        EXPECT_TRUE(shows(s, kPrvInput, m, prv_expect));
    }

    // A bus source that cannot be fetched is transparent black under the keys.
    s.act(0, 2, 0);
    m.pgm_src = 2;
    EXPECT_TRUE(shows(s, kPgmInput, m, pgm_expect));

    // The stop: every reference the mixer took is released.
    const pid_t pid = s.mixer->pid();
    EXPECT_EQ(s.stop_mixer(), 0);
    EXPECT_TRUE(s.mixer->wait_for("main: Workers finished", 1s));
    EXPECT_TRUE(s.mixer->wait_for("Bye!", 1s));
    for (size_t i = 0; i < sources.size(); i++)
        EXPECT_EQ(s.m.refcount(sources[i]), refs_before[i]) << "source " << i;
    matrix_segment *seg = s.m.segment();
    for (const matrix_app &a : seg->apps)
        EXPECT_NE(a.pid, pid) << "the mixer left its registration behind";
}
