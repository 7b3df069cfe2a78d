// VorlixDelay against a real VorlixMatrix (pal): a publisher numbers every
// frame (the number in the audio and in a metadata record) and the delayed
// copy is read back on the delay's input; the control methods and their
// refusals, the state file across a restart, out-of-range values from the
// state file, a failing source, and the settings refused at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"

using namespace std::chrono_literals;
using namespace vorlix_test;

namespace {

constexpr uint64_t kPixel = 0xFFFF700060005000ull; // survives v210 unchanged
constexpr int kSource = 1;

// A delay element with its own state directory and control port.
struct delay_run {
    std::string state;
    int port = free_tcp_port();
    std::unique_ptr<process> proc;
    std::string out;
    std::vector<std::string> args;

    delay_run(const matrix_fixture &m, const std::string &name, std::vector<std::string> extra)
        : state(m.dir().file(name + "-state")) {
        args = {"--matrix=" + m.matrix_path(), "--port=" + std::to_string(port),
                "--state-save=" + state, "--log-file-name=" + m.dir().file(name + ".log")};
        args.insert(args.end(), extra.begin(), extra.end());
        out = m.dir().file(name + ".out");
        renew();
    }
    // A new process of the same program and arguments (a restart).
    void renew() {
        proc = std::make_unique<process>(VORLIX_DELAY_BIN, args,
                                         std::vector<std::pair<std::string, std::string>>{}, out);
    }
    rpc_client rpc() const { return rpc_client(port); }
    std::optional<int> tally(const char *member) const {
        auto r = rpc().call("VorlixDelay.GetTally", "()");
        return r.ok ? r.member_int(member) : std::nullopt;
    }
    bool ready() const {
        return wait_until([&] { return tally("delay").has_value(); }, 40s);
    }
};

// Publishes frame number n (audio sample 0 and a TC record "n") on the
// source input at every frame tick.
class numbered_source {
  public:
    explicit numbered_source(matrix_fixture &m) : m_(m), t_([this] { run(); }) {}
    ~numbered_source() {
        stop_ = true;
        t_.join();
    }
    int64_t current() const { return n_.load(); }

  private:
    void run() {
        while (!stop_) {
            if (!m_.wait_frame_tick(2s))
                continue;
            const int f = m_.pool_frame();
            if (f < 0)
                continue;
            const int64_t n = n_.load() + 1;
            m_.fill_yuva(f, kPixel);
            std::vector<int16_t> audio(MATRIX_AUDIO_SAMPLES * MATRIX_AUDIO_CHANNELS);
            audio[0] = static_cast<int16_t>(n & 0x7FFF);
            audio[audio.size() - 1] = 77;
            m_.write_audio(f, audio.data(), audio.size());
            m_.add_meta(f, MATRIX_META_TC, std::to_string(n));
            m_.publish(kSource, f);
            m_.release(f);
            n_ = n;
        }
    }
    matrix_fixture &m_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> n_{0};
    std::thread t_;
};

// The frame number shown on an input, read as the publisher's counter minus
// the number carried by the frame there; the median of several reads, one
// per frame tick. nullopt when no numbered frame shows.
std::optional<int64_t> lag(matrix_fixture &m, const numbered_source &src, int input) {
    std::vector<int64_t> d;
    for (int i = 0; i < 9; ++i) {
        m.wait_frame_tick();
        const int64_t now = src.current();
        auto f = m.fetch_input(input);
        if (!f)
            continue;
        auto tc = f->meta_of(MATRIX_META_TC);
        if (!tc || tc->empty())
            continue;
        const int64_t n = std::stoll(*tc);
        EXPECT_EQ(f->audio[0], static_cast<int16_t>(n & 0x7FFF)); // audio travels with it
        d.push_back(now - n);
    }
    if (d.size() < 5)
        return std::nullopt;
    std::sort(d.begin(), d.end());
    return d[d.size() / 2];
}

// The lag settles on delay (the element may run up to a frame behind the
// publisher on a loaded machine).
bool settles(matrix_fixture &m, const numbered_source &src, int input, int delay) {
    return wait_until(
        [&] {
            auto l = lag(m, src, input);
            return l && *l >= delay - 1 && *l <= delay + 3;
        },
        30s);
}

void write_state(const std::string &dir, int32_t amend, int32_t delay) {
    std::filesystem::create_directories(dir);
    int32_t rec[2] = {amend, delay};
    ASSERT_TRUE(write_file(dir + "/state", std::string(reinterpret_cast<char *>(rec), sizeof rec)));
}

TEST(Delay, RingControlAndState) {
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(24));
    ASSERT_TRUE(m.start());
    numbered_source src(m);
    delay_run main(m, "main", {"--inp=-1", "--out=2"});
    delay_run one(m, "one", {"--inp=-1", "--out=-3", "--pool-limit=1"});
    delay_run negative(m, "negative", {"--inp=-1", "--out=4"});
    delay_run large(m, "large", {"--inp=-1", "--out=5"});
    delay_run failing(m, "failing", {"--inp=-20", "--out=6", "--pool-limit=3"});
    write_state(negative.state, 4, -3); // effective delay 7 in a ring of 10
    write_state(large.state, 4, 23);    // effective delay 3
    for (auto *r : {&main, &one, &negative, &large, &failing})
        ASSERT_TRUE(r->proc->start());
    for (auto *r : {&main, &one, &negative, &large, &failing})
        ASSERT_TRUE(r->ready()) << r->proc->output();

    // A fresh start passes the source with no delay.
    EXPECT_EQ(main.tally("amend"), 0);
    EXPECT_EQ(main.tally("delay"), 0);
    EXPECT_EQ(main.tally("limit"), 10);
    EXPECT_TRUE(settles(m, src, 2, 0)) << main.proc->output();
    auto f = m.fetch_input(2);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pixel_yuva(0, 0), kPixel);
    EXPECT_EQ(f->pixel_yuva(m.width() - 1, m.height() - 1), kPixel);
    EXPECT_EQ(f->audio.back(), 77);

    // Out-of-range values from the state file stay inside the ring.
    EXPECT_EQ(negative.tally("delay"), -3);
    EXPECT_TRUE(settles(m, src, 4, 7)) << negative.proc->output();
    EXPECT_EQ(large.tally("delay"), 23);
    EXPECT_TRUE(settles(m, src, 5, 3)) << large.proc->output();

    // Set and step, and the refusals, which answer 0 and change nothing.
    auto rpc = main.rpc();
    struct step {
        const char *method;
        int arg; // -1000: no argument
        int delay, amend;
        const char *log;
    } steps[] = {
        {"VorlixDelay.SetDelay", 5, 5, 1, nullptr},
        {"VorlixDelay.SetDelay", 0, 5, 1, "ctl_method_SetDelay:24: value 0 out of range"},
        {"VorlixDelay.SetDelay", 10, 5, 1, "ctl_method_SetDelay:24: value 10 out of range"},
        {"VorlixDelay.SetDelay", -4, 5, 1, "ctl_method_SetDelay:24: value -4 out of range"},
        {"VorlixDelay.StepDelayPlus", -1000, 6, 2, nullptr},
        {"VorlixDelay.SetDelay", 9, 9, 3, nullptr},
        {"VorlixDelay.StepDelayPlus", -1000, 9, 3,
         "ctl_method_StepDelayPlus:15: future value of 9 will be out of range"},
        {"VorlixDelay.SetDelay", 3, 3, 4, nullptr},
        {"VorlixDelay.StepDelayMinus", -1000, 2, 5, nullptr},
        {"VorlixDelay.StepDelayMinus", -1000, 2, 5,
         "ctl_method_StepDelayMinus:15: future value of 2 will be out of range"},
        {"VorlixDelay.SetDelay", 4, 4, 6, nullptr},
    };
    for (auto &s : steps) {
        auto r = s.arg == -1000 ? rpc.call(s.method, "()") : rpc.call(s.method, "(i)", s.arg);
        ASSERT_TRUE(r.ok) << s.method << " " << r.fault_string;
        EXPECT_EQ(r.as_int(), 0);
        EXPECT_EQ(main.tally("delay"), s.delay) << s.method << " " << s.arg;
        EXPECT_EQ(main.tally("amend"), s.amend) << s.method << " " << s.arg;
        if (s.log) {
            EXPECT_TRUE(main.proc->wait_for(s.log, 5s)) << s.log;
        }
    }
    auto bad = rpc.call("VorlixDelay.SetDelay", "(s)", "five");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(main.proc->wait_for("ctl_method_SetDelay:17: xmlrpc_decompose_value(): ", 5s));
    EXPECT_FALSE(rpc.call("VorlixDelay.NoSuch", "()").ok);
    EXPECT_EQ(main.tally("delay"), 4);
    EXPECT_TRUE(settles(m, src, 2, 4)) << main.proc->output();

    // A decrease, then an increase: the delay follows (the ring is not
    // cleared, so the way there passes older frames).
    ASSERT_TRUE(rpc.call("VorlixDelay.SetDelay", "(i)", 1).ok);
    EXPECT_TRUE(settles(m, src, 2, 1));
    ASSERT_TRUE(rpc.call("VorlixDelay.SetDelay", "(i)", 8).ok);
    EXPECT_TRUE(settles(m, src, 2, 8));

    // --pool-limit 1: nothing can be set; the source passes through.
    auto r1 = one.rpc();
    EXPECT_EQ(one.tally("limit"), 1);
    EXPECT_TRUE(r1.call("VorlixDelay.SetDelay", "(i)", 1).ok);
    EXPECT_TRUE(r1.call("VorlixDelay.StepDelayPlus", "()").ok);
    EXPECT_EQ(one.tally("delay"), 0);
    EXPECT_EQ(one.tally("amend"), 0);
    EXPECT_TRUE(settles(m, src, 3, 0)); // --out -3 publishes on input 3

    // A source that cannot be fetched: transparent black made opaque by the
    // v210 path, with silence.
    ASSERT_TRUE(wait_until(
        [&] {
            auto g = m.fetch_input(6);
            return g && (g->pixel_yuva(0, 0) & 0xFFFFFFFFFFFFull) == 0x800080001000ull;
        },
        20s));
    auto g = m.fetch_input(6);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pixel_yuva(3, 3) >> 48, 0xFFFFu);
    EXPECT_TRUE(std::all_of(g->audio.begin(), g->audio.end(), [](int16_t s) { return s == 0; }));
    EXPECT_TRUE(g->meta.empty());

    // The records on disk: state 8 bytes with the last delay, connections 12
    // bytes written once from the options.
    ASSERT_TRUE(wait_until(
        [&] {
            std::string st = read_file(main.state + "/state");
            int32_t rec[2] = {};
            if (st.size() == 8)
                memcpy(rec, st.data(), 8);
            return rec[0] == 8 && rec[1] == 8;
        },
        10s));
    std::string conn = read_file(main.state + "/connections");
    ASSERT_EQ(conn.size(), 12u);
    int32_t c[3];
    memcpy(c, conn.data(), 12);
    EXPECT_EQ(c[0], 0);
    EXPECT_EQ(c[1], -1);
    EXPECT_EQ(c[2], 2);

    // A restart keeps the delay; inp and out come from the options again.
    EXPECT_EQ(main.proc->stop(20s), 0);
    EXPECT_TRUE(main.proc->output().find("main: Main loop finished") != std::string::npos);
    ASSERT_TRUE(write_file(main.state + "/connections", std::string(12, '\x05')));
    main.renew();
    ASSERT_TRUE(main.proc->start());
    ASSERT_TRUE(main.ready()) << main.proc->output();
    EXPECT_EQ(main.tally("delay"), 8);
    EXPECT_EQ(main.tally("amend"), 8);
    EXPECT_TRUE(settles(m, src, 2, 8)) << main.proc->output();

    for (auto *r : {&main, &one, &negative, &large, &failing})
        EXPECT_EQ(r->proc->stop(20s), 0) << r->proc->output();
}

TEST(Delay, RefusedSettings) {
    // Refused before the program waits for any matrix.
    struct {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        {{"--pool-limit=0"}, "pool-limit"},
        {{"--pool-limit=1501"}, "pool-limit"},
        {{"--pool-limit=-5"}, "pool-limit"},
        {{"--pool-limit=ten"}, "pool-limit"},
    };
    temp_dir dir;
    for (auto &c : cases) {
        process p(VORLIX_DELAY_BIN, c.args, {}, dir.file("refused.out"));
        ASSERT_TRUE(p.start());
        auto st = p.wait_exit(10s);
        ASSERT_TRUE(st.has_value());
        EXPECT_NE(*st, 0) << c.args[0];
        EXPECT_NE(p.output().find(c.text), std::string::npos) << p.output();
    }

    // A bgra matrix: the v210 ring cannot carry it.
    matrix_fixture m(matrix_options().with_mode("pal").with_pool(6).with_bgra());
    ASSERT_TRUE(m.start());
    delay_run d(m, "bgra", {"--inp=-1", "--out=2"});
    ASSERT_TRUE(d.proc->start());
    auto st = d.proc->wait_exit(40s);
    ASSERT_TRUE(st.has_value()) << d.proc->output();
    EXPECT_NE(*st, 0);
    EXPECT_NE(d.proc->output().find("main: the matrix is bgra; the delay works on yuva matrices only"),
              std::string::npos)
        << d.proc->output();
}

} // namespace
