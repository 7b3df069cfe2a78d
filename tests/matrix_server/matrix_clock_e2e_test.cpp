// The frame clock of a running VorlixMatrix seen from an attached process:
// tick periods per mode, frame ticks and latching on even counts, drift,
// reference counts, the trace toggle, a second server on the same path and
// the shutdown while elements still wait on the clock.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/matrix_server/e2e_util.h"

namespace {

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::process;

// Waits for the next tick through the client library, as elements do.
struct tick {
    int64_t count = -1, time = 0;
};

tick next_field(matrix_segment *seg) {
    tick t;
    if (vorlix_matrix_wait_field_lock(seg, 0, &t.count, &t.time) == 0)
        vorlix_matrix_unlock(seg);
    return t;
}

tick next_frame(matrix_segment *seg) {
    tick t;
    if (vorlix_matrix_wait_frame_lock(seg, 0, &t.count, &t.time) == 0)
        vorlix_matrix_unlock(seg);
    return t;
}

void set_drift(matrix_segment *seg, int64_t drift) {
    vorlix_matrix_lock(seg);
    seg->drift = drift;
    vorlix_matrix_unlock(seg);
}

TEST(MatrixClock, ModesSetFormatAndPeriod) {
    struct row {
        const char *mode;
        int width, height, interlaced, rate_num, rate_den;
        int64_t period;
        int par_num, dar_num, colorimetry;
    };
    const row rows[] = {
        {"pal", 720, 576, 1, 25, 1, 20000000, 16, 4, 601},
        {"pal_wide", 720, 576, 1, 25, 1, 20000000, 64, 16, 601},
        {"ntsc_hd", 1920, 1080, 1, 30000, 1001, 16683333, 1, 16, 709},
        {"1080P50", 1920, 1080, 0, 50, 1, 20000000, 1, 16, 709},
        {"", 1920, 1080, 1, 25, 1, 20000000, 1, 16, 708}, // default format
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.mode);
        matrix_fixture m(matrix_options().with_mode(r.mode).with_pool(2));
        ASSERT_TRUE(m.start()) << m.log();
        matrix_segment *seg = m.segment();
        EXPECT_EQ(seg->width, r.width);
        EXPECT_EQ(seg->height, r.height);
        EXPECT_EQ(seg->interlaced, r.interlaced);
        EXPECT_EQ(seg->rate_num, r.rate_num);
        EXPECT_EQ(seg->rate_den, r.rate_den);
        EXPECT_EQ(seg->par_num, r.par_num);
        EXPECT_EQ(seg->dar_num, r.dar_num);
        EXPECT_EQ(seg->colorimetry, r.colorimetry);
        EXPECT_EQ(seg->pixel_format, MATRIX_PIXEL_FORMAT_YUVA);
        EXPECT_EQ(m.tick_period(), r.period);
        EXPECT_EQ(seg->frames[0].stride, (r.width * 8 + 31) / 32 * 32);
        EXPECT_TRUE(m.server().wait_for("tick.period=" + std::to_string(r.period) + " ns", 20s));
        // The resolved mode, whatever the case of its name.
        std::string name = *r.mode ? r.mode : "1080i25";
        for (char &c : name)
            c = char(tolower(c));
        EXPECT_TRUE(m.server().wait_for("main: mode " + name + ": " + std::to_string(r.width) + "x" +
                               std::to_string(r.height) +
                               (r.interlaced ? " interlaced, " : " progressive, ") +
                               std::to_string(r.rate_num) + "/" + std::to_string(r.rate_den) +
                               " frames/s", 20s))
            << m.log();
        // Scheduled tick times are whole periods apart (more than one per
        // count when a loaded machine made the clock skip a tick).
        tick prev = next_field(seg);
        for (int i = 0; i < 5; i++) {
            const tick t = next_field(seg);
            ASSERT_GT(t.count, prev.count);
            EXPECT_EQ((t.time - prev.time) % r.period, 0);
            EXPECT_GE(t.time - prev.time, (t.count - prev.count) * r.period);
            prev = t;
        }
        EXPECT_EQ(m.stop(), 0);
    }
}

TEST(MatrixClock, InterlacedLatchesOnEvenTicksOnly) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    matrix_segment *seg = m.segment();
    ASSERT_EQ(vorlix_matrix_set_output(seg, 1, 5), 0);

    for (int i = 0; i < 4; i++)
        EXPECT_EQ(next_frame(seg).count % 2, 0);

    // Publish on input 5 and look at every following tick under the mutex:
    // the frame is latched exactly when an even count has passed. A loaded
    // machine may skip the odd tick between; then try again.
    bool saw_odd = false;
    int f = -1;
    for (int attempt = 0; attempt < 20 && !saw_odd; attempt++) {
        f = m.pool_frame();
        ASSERT_GE(f, 0);
        m.fill_yuva(f, 0xFFFF80008000EB00ull);
        // Publish right after a frame tick, so the next tick is the odd one.
        int64_t c0 = 0;
        ASSERT_EQ(vorlix_matrix_wait_frame_lock(seg, 0, &c0, nullptr), 0);
        ASSERT_EQ(vorlix_matrix_set_input(seg, 5, f), 0);
        vorlix_matrix_unlock(seg);
        ASSERT_EQ(m.release(f), 1);
        for (int64_t c = c0; c < c0 + 3;) {
            ASSERT_EQ(vorlix_matrix_wait_field_lock(seg, 0, &c, nullptr), 0);
            const bool even_passed = c >= c0 + 2 || (c % 2) == 0;
            EXPECT_EQ(seg->inputs_latched[5] == f, even_passed) << c0 << " " << c;
            EXPECT_EQ(seg->outputs[1] == f, even_passed) << c0 << " " << c;
            saw_odd |= c == c0 + 1 && (c % 2) == 1;
            vorlix_matrix_unlock(seg);
        }
    }
    EXPECT_TRUE(saw_odd) << "never saw the second field between publishing and latching";
    // Pending, latched and one output.
    EXPECT_EQ(m.refcount(f), 3);
    auto out = m.fetch_output(1);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->index, f);
    EXPECT_EQ(out->pixel_yuva(719, 575), 0xFFFF80008000EB00ull);
}

TEST(MatrixClock, ProgressiveLatchesOnEveryTick) {
    matrix_fixture m(matrix_options().with_mode("1080p50").with_pool(3));
    ASSERT_TRUE(m.start()) << m.log();
    matrix_segment *seg = m.segment();
    const int f = m.pool_frame();
    ASSERT_GE(f, 0);
    vorlix_matrix_lock(seg);
    const int64_t c0 = seg->tick.count;
    ASSERT_EQ(vorlix_matrix_set_input(seg, 9, f), 0);
    EXPECT_NE(seg->inputs_latched[9], f);
    vorlix_matrix_unlock(seg);
    m.release(f);
    int64_t c = 0;
    ASSERT_EQ(vorlix_matrix_wait_field_lock(seg, 0, &c, nullptr), 0);
    EXPECT_GT(c, c0);
    EXPECT_EQ(seg->inputs_latched[9], f) << "latched at the very next tick";
    vorlix_matrix_unlock(seg);
    bool odd = false;
    for (int i = 0; i < 4; i++)
        odd |= next_frame(seg).count % 2 == 1;
    EXPECT_TRUE(odd) << "every tick is a frame tick";
}

TEST(MatrixClock, BlackFrameHolds192ReferencesAfterFirstFrameTick) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    ASSERT_TRUE(m.wait_frame_tick());
    const int black = m.input_pending(0);
    ASSERT_GE(black, 0);
    for (int i = 0; i < MATRIX_INPUTS; i++) {
        EXPECT_EQ(m.input_pending(i), black) << i;
        EXPECT_EQ(m.input_latched(i), black) << i;
        EXPECT_EQ(m.output(i), black) << i;
        EXPECT_EQ(m.route(i), 0) << i;
    }
    EXPECT_EQ(m.refcount(black), 192);
    EXPECT_EQ(m.segment()->apps[0].refs[black], 192);
    EXPECT_EQ(m.segment()->apps[0].cnt, 1);
    for (int f = 0; f < m.frame_count(); f++) {
        if (f != black) {
            EXPECT_EQ(m.refcount(f), 0) << f;
        }
    }
    auto c = m.fetch_output(17);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->pixel_yuva(0, 0), 0x0000800080001000ull);
    EXPECT_EQ(c->pixel_yuva(719, 575), 0x0000800080001000ull);
}

TEST(MatrixClock, DriftLengthensTicksAndIsLimited) {
    matrix_fixture m(matrix_options().with_mode("ntsc_hd").with_pool(1));
    ASSERT_TRUE(m.start()) << m.log();
    matrix_segment *seg = m.segment();
    const int64_t period = 16683333;

    struct row {
        int64_t drift, expect;
    };
    const row rows[] = {
        {1000, period + 1000},
        {-1000000000000ll, period / 2}, // would stop the clock: held at half a period
        {-period, period / 2},
        {0, period},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.drift);
        set_drift(seg, r.drift);
        // The tick already scheduled keeps the old period.
        next_field(seg);
        tick prev = next_field(seg);
        for (int i = 0; i < 4; i++) {
            const tick t = next_field(seg);
            // Skipped ticks (a loaded machine) leave whole periods too.
            EXPECT_EQ((t.time - prev.time) % r.expect, 0);
            EXPECT_GE(t.time - prev.time, (t.count - prev.count) * r.expect);
            prev = t;
        }
    }
    EXPECT_TRUE(m.server().wait_for("limited", 20s));
    EXPECT_EQ(m.stop(), 0);
}

TEST(MatrixClock, SigusrTogglesTrace) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    EXPECT_EQ(m.server().count("next="), 0);
    ASSERT_TRUE(m.server().signal(SIGUSR1));
    ASSERT_TRUE(m.server().wait_for("delta=", 20s, 5)) << m.log();
    EXPECT_TRUE(m.server().wait_for("period=20000000, drift=0", 20s));
    ASSERT_TRUE(m.server().signal(SIGUSR1));
    m.wait_ticks(5);
    // The log is written by a thread of its own, in order: once a line logged
    // after this point shows, every earlier line has shown too.
    const char *marker = "xmlrpc_decompose_value('output_idx', 'input_idx'";
    auto rpc = m.rpc();
    const auto flush_log = [&](int n) {
        rpc->call("VorlixMatrix.SetOutput", "(s)", "log marker");
        return m.server().wait_for(marker, 20s, n);
    };
    ASSERT_TRUE(flush_log(1)) << m.log();
    const int before = m.server().count("next=");
    m.wait_ticks(10);
    ASSERT_TRUE(flush_log(2)) << m.log();
    EXPECT_EQ(m.server().count("next="), before);
    // SIGUSR2 toggles too, and neither stops the server.
    ASSERT_TRUE(m.server().signal(SIGUSR2));
    EXPECT_TRUE(m.server().wait_for("next=", 20s, before + 3));
    EXPECT_TRUE(m.server().running());
    EXPECT_EQ(m.stop(), 0);
}

TEST(MatrixClock, SecondServerOnSamePathFails) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    process second(vorlix_test::matrix_server_program(),
                   {"--matrix=" + m.matrix_path(),
                    "--port=" + std::to_string(vorlix_test::free_tcp_port()), "--pool_cnt=2",
                    "--mode=pal", "--log-file-name="});
    ASSERT_TRUE(second.start());
    const auto st = second.wait_exit(10s);
    ASSERT_TRUE(st) << second.output();
    EXPECT_EQ(*st, 256 - 17) << second.output();
    EXPECT_NE(second.output().find("r=-17"), std::string::npos) << second.output();
    EXPECT_NE(second.output().find("Bye!"), std::string::npos);
    // The first one is unharmed.
    EXPECT_TRUE(m.wait_ticks(3));
    EXPECT_EQ(m.stop(), 0);
}

TEST(MatrixClock, ControlPortInUseEndsWithAnError) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    vorlix_test::temp_dir other("vorlix-matrix-port");
    process second(vorlix_test::matrix_server_program(),
                   {"--matrix=" + other.path(), "--port=" + std::to_string(m.port()),
                    "--pool_cnt=2", "--mode=pal", "--log-file-name="});
    ASSERT_TRUE(second.start());
    const auto st = second.wait_exit(10s);
    ASSERT_TRUE(st) << second.output();
    EXPECT_EQ(*st, 256 - 14) << second.output();
    EXPECT_NE(second.output().find("Failed to init control interface"), std::string::npos);
    EXPECT_FALSE(matrix_e2e::segment_exists(other.path()));
    EXPECT_TRUE(m.wait_ticks(2));
}

TEST(MatrixClock, StopsCleanlyWhileElementsWait) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    process element(MATRIX_TEST_ELEMENT, {m.matrix_path(), "wait"});
    ASSERT_TRUE(element.start());
    ASSERT_TRUE(element.wait_for("attached", 20s)) << element.output();
    m.wait_ticks(4);

    // The test process stays attached too.
    ASSERT_TRUE(m.server().signal(SIGTERM));
    const auto st = m.server().wait_exit(20s);
    ASSERT_TRUE(st) << m.log();
    EXPECT_EQ(*st, 0);
    EXPECT_TRUE(matrix_e2e::in_order(
        m.log(), {"sighandler: [", "main: waiting for aux thread finished [1]",
                  "main: waiting for aux thread finished [2]", "main: all threads finished",
                  "main: vorlix_matrix_release()...", "main: cuCtxDestroy()...",
                  "main: instance_release()...", "Bye!"}))
        << m.log();
    EXPECT_FALSE(matrix_e2e::segment_exists(m.matrix_path()));

    const auto est = element.wait_exit(20s);
    ASSERT_TRUE(est) << element.output();
    EXPECT_EQ(*est, 0);
    EXPECT_NE(element.output().find("wait=-3"), std::string::npos) << element.output();
}

} // namespace
