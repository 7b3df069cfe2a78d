// VorlixOxtelMacros against a real matrix: a trigger and a passed-on command
// in one watched frame, the macro's timing in the published frames, a
// trigger over TCP, long texts that wait whole, files that are missing or
// too long, the published picture, audio and record 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "matrix/client/matrix_segment.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using vorlix_test::wait_until;

namespace {

constexpr int kWatchedInput = 5, kWatchedOutput = 3, kOutInput = 7;

// Record-0 texts of the frames published on the runner's input, one per
// frame tick, for `frames` frames.
std::vector<std::string> collect(vorlix_test::matrix_fixture &m, int frames, int *checked = nullptr) {
    std::vector<std::string> out;
    int last = -1;
    while (int(out.size()) < frames) {
        if (!m.wait_frame_tick(2s))
            break;
        auto f = m.fetch_input(kOutInput);
        if (!f || f->index == last)
            continue;
        last = f->index;
        if (checked && f->pixel_yuva(3, 3) == 0x0000800080001000ull && f->audio[5] == 0)
            ++*checked;
        out.push_back(f->meta_of(MATRIX_META_OXTEL).value_or(""));
    }
    return out;
}

void publish_watched(vorlix_test::matrix_fixture &m, const std::string &record) {
    int f = m.pool_frame();
    if (f < 0)
        return;
    if (!record.empty())
        m.add_meta(f, MATRIX_META_OXTEL, record);
    m.publish(kWatchedInput, f);
    m.release(f);
}

TEST(OxtelMacros, TriggersTimingAndPassedOnCommands) {
    vorlix_test::matrix_fixture m;
    vorlix_test::temp_dir root("macros-root");
    vorlix_test::write_file(root.file("00AB"), "+0:S00:\n+2:S02:\n+2:S09:\n# comment\n");
    vorlix_test::write_file(root.file("00AC"), "@0:T00:\n");
    std::string long_macro = "+0:";
    std::vector<std::string> longs;
    for (char c : {'P', 'Q', 'R'}) {
        longs.push_back(std::string(1, c) + std::string(1299, char(c + 32)));
        long_macro += longs.back() + ":";
    }
    vorlix_test::write_file(root.file("00AD"), long_macro + "\n");
    std::string many;
    for (int i = 0; i < 600; i++)
        many += "+" + std::to_string(1000 + i) + ":M:\n";
    vorlix_test::write_file(root.file("00AE"), many);
    const int oxtel = vorlix_test::free_tcp_port();
    vorlix_test::process runner(
        MACROS_BIN, {"--matrix", m.matrix_path(), "--root", root.path(), "--matrix-input-pin",
                     std::to_string(kOutInput), "--matrix-output-pin",
                     std::to_string(kWatchedOutput), "--oxtel-port", std::to_string(oxtel),
                     "--log-file-name", root.file("macros.log")});
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", kWatchedOutput, kWatchedInput).ok);
    ASSERT_TRUE(runner.wait_for("main: entering main loop...", 20s)) << runner.output();

    // Transparent black, silence, nothing in record 0 while idle.
    int good = 0;
    auto idle = collect(m, 3, &good);
    EXPECT_EQ(good, 3);
    for (auto &t : idle)
        EXPECT_EQ(t, "");

    // One watched frame: a trigger and a command to pass on.
    publish_watched(m, "x000AB:S05:");
    m.wait_frame_tick();
    publish_watched(m, "");
    // Enough frames for a runner that misses ticks on a loaded machine.
    auto got = collect(m, 30);
    std::string joined;
    for (auto &t : got)
        joined += "[" + t + "]";
    // S05 passed on; the macro's frame 0 and then, two frames after its last
    // start, the first frame-2 entry only.
    EXPECT_NE(joined.find("S05:"), std::string::npos) << joined;
    size_t last0 = joined.rfind("S00:");
    ASSERT_NE(last0, std::string::npos) << joined;
    EXPECT_NE(joined.find("[][S02:]", last0), std::string::npos) << joined;
    EXPECT_EQ(joined.find("S09"), std::string::npos) << joined;
    EXPECT_TRUE(runner.wait_for("macros_get_current: unloading current macro_id=171", 5s));

    // A trigger over TCP; other TCP commands are dropped.
    int fd = vorlix_test::tcp_connect(oxtel);
    ASSERT_GE(fd, 0);
    std::string cmds = "S07:x000AC:";
    ASSERT_EQ(write(fd, cmds.data(), cmds.size()), ssize_t(cmds.size()));
    // The connection is served by the runner's Oxtel thread: on a loaded
    // machine the trigger may take a few frames more to arrive.
    joined.clear();
    for (int round = 0; round < 8 && joined.find("[T00:]") == std::string::npos; round++)
        for (auto &t : collect(m, 8))
            joined += "[" + t + "]";
    EXPECT_NE(joined.find("[T00:]"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("S07"), std::string::npos) << joined;

    // A passed-on command and a macro text longer than a record together:
    // whole commands only, the rest waits for the next frames.
    const std::string w = "W" + std::string(1999, 'w');
    publish_watched(m, "x000AD:" + w + ":");
    m.wait_frame_tick();
    publish_watched(m, "");
    got = collect(m, 10);
    std::map<std::string, int> seen;
    for (auto &t : got) {
        size_t s = 0, c;
        while ((c = t.find(':', s)) != std::string::npos) {
            std::string p = t.substr(s, c - s);
            EXPECT_TRUE(p == w || p == longs[0] || p == longs[1] || p == longs[2]) << p.size();
            seen[p]++;
            s = c + 1;
        }
        EXPECT_EQ(s, t.size());
        EXPECT_LE(t.size(), 4095u);
    }
    for (auto &l : longs)
        EXPECT_GE(seen[l], 1) << l.substr(0, 1);
    EXPECT_GE(seen[w], 1);

    // A missing file and a file of 600 entries.
    ASSERT_EQ(write(fd, "x00FF:x000AE:", 13), 13);
    EXPECT_TRUE(runner.wait_for("failed to open(" + root.path() + "/00FF), r=-2", 10s) ||
                runner.wait_for("macro_id=174", 10s));
    EXPECT_TRUE(runner.wait_for("entries beyond 512 ignored", 10s)) << runner.output();
    close(fd);

    runner.signal(SIGTERM);
    auto st = runner.wait_exit(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, 0);
    EXPECT_NE(runner.output().find("Bye!"), std::string::npos);
    EXPECT_EQ(runner.output().find("sighandler"), std::string::npos); // quiet handlers
}

TEST(OxtelMacros, NothingPublishedWithoutAnInputPin) {
    vorlix_test::matrix_fixture m;
    vorlix_test::temp_dir root("macros-root");
    vorlix_test::process runner(MACROS_BIN, {"--matrix", m.matrix_path(), "--root", root.path(),
                                             "--log-file-name", root.file("macros.log")});
    ASSERT_TRUE(runner.start());
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(runner.wait_for("main: entering main loop...", 20s));
    int before = m.input_latched(kOutInput);
    ASSERT_TRUE(m.wait_ticks(6));
    EXPECT_EQ(m.input_latched(kOutInput), before);
    auto f = m.fetch_input(kOutInput);
    EXPECT_TRUE(!f || !f->meta_of(MATRIX_META_OXTEL));
    runner.signal(SIGINT);
    EXPECT_TRUE(runner.wait_exit(10s));
}

} // namespace
