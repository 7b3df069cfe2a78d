// A running VorlixMatrix under hostile input on its control port and in its
// state directory: deep and entity-laden requests, slow clients, a planted
// link at the temporary state file name and a save that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "tests/matrix_server/e2e_util.h"

namespace {

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::rpc_result;

std::string call_xml(const std::string &params) {
    return "<?xml version=\"1.0\"?><methodCall><methodName>VorlixMatrix.GetStat</methodName>"
           "<params>" +
           params + "</params></methodCall>";
}

// A parameter of arrays nested `depth` deep.
std::string nested_arrays(int depth) {
    std::string s = "<param>";
    for (int i = 0; i < depth; i++)
        s += "<value><array><data>";
    for (int i = 0; i < depth; i++)
        s += "</data></array></value>";
    return s + "</param>";
}

std::string nested_elements(int depth) {
    std::string s;
    for (int i = 0; i < depth; i++)
        s += "<x>";
    for (int i = 0; i < depth; i++)
        s += "</x>";
    return s;
}

// Ten levels of ten-fold expansion: a billion copies if the parser expanded it.
std::string entity_bomb() {
    std::string s = "<?xml version=\"1.0\"?><!DOCTYPE methodCall [<!ENTITY a0 \"aaaaaaaaaa\">";
    for (int i = 1; i < 10; i++) {
        s += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; k++)
            s += "&a" + std::to_string(i - 1) + ";";
        s += "\">";
    }
    return s + "]><methodCall><methodName>VorlixMatrix.GetStat</methodName><params><param>"
               "<value><string>&a9;</string></value></param></params></methodCall>";
}

bool stat_ok(const matrix_fixture &m) {
    rpc_result st = m.rpc()->call("VorlixMatrix.GetStat", "()");
    return st.ok && st.member_int("frames").has_value();
}

TEST(MatrixHostile, DeepAndEntityRequestsAreRefusedAndTheServerLives) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    auto rpc = m.rpc(30s);
    struct bad_body {
        const char *what;
        std::string body;
    };
    const bad_body bodies[] = {
        {"1,000 nested arrays", call_xml(nested_arrays(1000))},
        {"3,000 nested elements", call_xml(nested_elements(3000))},
        {"100,000 nested elements", call_xml(nested_elements(100000))},
        {"entity expansion", entity_bomb()},
        {"external entity", "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e SYSTEM "
                            "\"file:///etc/passwd\">]><methodCall><methodName>&e;</methodName>"
                            "</methodCall>"},
    };
    for (const bad_body &b : bodies) {
        const std::string resp = rpc->post_raw(b.body);
        EXPECT_NE(resp.find("<fault>"), std::string::npos) << b.what << ": " << resp;
        EXPECT_NE(resp.find("request refused"), std::string::npos) << b.what;
        EXPECT_TRUE(m.server().running()) << b.what << m.log();
        EXPECT_TRUE(stat_ok(m)) << b.what;
    }
    // The logger writes behind the caller: wait for the lines.
    EXPECT_TRUE(m.server().wait_for("ctl_process_call: request of ", 20s, 5)) << m.log();
    // Nesting a real caller may send still reaches the method (whose
    // parameter check answers it).
    const std::string resp = rpc->post_raw(call_xml(nested_arrays(30)));
    EXPECT_EQ(resp.find("request refused"), std::string::npos) << resp;
    EXPECT_NE(resp.find("<methodResponse>"), std::string::npos) << resp;
    // The clock still runs and the segment is the server's.
    const int64_t t = m.tick_count();
    EXPECT_TRUE(m.wait_ticks(4));
    EXPECT_GT(m.tick_count(), t);
    EXPECT_TRUE(matrix_e2e::segment_exists(m.matrix_path()));
}

TEST(MatrixHostile, SlowClientsDoNotStarveAPromptCaller) {
    matrix_fixture m;
    ASSERT_TRUE(m.start()) << m.log();
    vorlix_test::trickle_clients slow(
        m.port(), 50, "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
    ASSERT_EQ(slow.connected(), 50);
    // And 20 whose header comes whole but whose body trickles.
    const std::string header =
        "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: 100\r\n\r\n";
    vorlix_test::trickle_clients slow_body(m.port(), 20, header + std::string(100, '<'), 1s, false,
                                           header.size());
    ASSERT_EQ(slow_body.connected(), 20);
    // An operator's calls are answered while the slow clients hold their
    // connections (the client's own time-out would end a starved call).
    auto rpc = m.rpc(10s);
    for (int i = 0; i < 5; i++) {
        rpc_result st = rpc->call("VorlixMatrix.GetStat", "()");
        EXPECT_TRUE(st.ok) << i << ": " << st.fault_string;
    }
    // A request that does not arrive whole in time is dropped by the server.
    EXPECT_TRUE(vorlix_test::wait_until([&] { return slow.closed() == 50; }, 30s)) << slow.closed();
    EXPECT_TRUE(vorlix_test::wait_until([&] { return slow_body.closed() == 20; }, 30s))
        << slow_body.closed();
    EXPECT_TRUE(m.server().wait_for("ctl_handle_request: request body not complete within", 10s));
    EXPECT_TRUE(stat_ok(m));
}

// The saver's record of output 3 in the "state" file, or -1.
int32_t stored_route(const matrix_fixture &m, int output) {
    const std::string s = vorlix_test::read_file(m.dir().file("state"));
    int32_t v = -1;
    if (s.size() == 256)
        memcpy(&v, s.data() + output * 4, 4);
    return v;
}

TEST(MatrixHostile, PlantedLinksAtTheTemporaryNamesAreNotFollowed) {
    vorlix_test::temp_dir outside("vorlix-outside");
    const std::string victim = outside.file("victim");
    ASSERT_TRUE(vorlix_test::write_file(victim, "precious"));
    matrix_fixture m;
    // Links planted before the server starts, one to an existing file and
    // one to a file that does not exist yet.
    ASSERT_EQ(symlink(victim.c_str(), m.dir().file("state.tmp").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("created").c_str(), m.dir().file("inputs_label.tmp").c_str()),
              0);
    ASSERT_TRUE(m.start()) << m.log();
    auto rpc = m.rpc();
    ASSERT_TRUE(rpc->call("VorlixMatrix.SetOutput", "(ii)", 3, 7).ok);
    ASSERT_TRUE(vorlix_test::wait_until([&] { return stored_route(m, 3) == 7; }, 20s)) << m.log();
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] { return vorlix_test::read_file(m.dir().file("inputs_label")).size() == 1024; }, 20s));
    EXPECT_EQ(vorlix_test::read_file(victim), "precious");
    struct stat st;
    EXPECT_NE(lstat(outside.file("created").c_str(), &st), 0);
    EXPECT_NE(lstat(m.dir().file("state.tmp").c_str(), &st), 0);
    EXPECT_EQ(lstat(m.dir().file("state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(MatrixHostile, FailedSaveIsRetriedUntilItSucceedsAndTheOldFileStays) {
    // The server inherits the ignored SIGXFSZ, so a write past its file-size
    // limit fails with EFBIG as on a full disk instead of killing it.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &old);
    matrix_fixture m;
    const bool started = m.start();
    sigaction(SIGXFSZ, &old, nullptr);
    ASSERT_TRUE(started) << m.log();
    auto rpc = m.rpc();
    ASSERT_TRUE(rpc->call("VorlixMatrix.SetOutput", "(ii)", 3, 7).ok);
    ASSERT_TRUE(vorlix_test::wait_until([&] { return stored_route(m, 3) == 7; }, 20s)) << m.log();

    // The "state" file (256 bytes) no longer fits.
    rlimit prev{};
    ASSERT_EQ(prlimit(m.server().pid(), RLIMIT_FSIZE, nullptr, &prev), 0);
    rlimit small{100, prev.rlim_max};
    ASSERT_EQ(prlimit(m.server().pid(), RLIMIT_FSIZE, &small, nullptr), 0);
    ASSERT_TRUE(rpc->call("VorlixMatrix.SetOutput", "(ii)", 3, 9).ok);
    // The limit also stops the log lines (the log is longer than it), so the
    // failure shows in the file: many field ticks later, when a save would
    // have been done long ago, the old record is still whole and readable.
    ASSERT_TRUE(m.wait_ticks(25));
    EXPECT_EQ(stored_route(m, 3), 7);
    // Failed attempts leave no scratch file behind (one may be in flight
    // while the saver retries every field).
    EXPECT_TRUE(vorlix_test::wait_until(
        [&] {
            struct stat st;
            return lstat(m.dir().file("state.tmp").c_str(), &st) != 0;
        },
        10s));

    // Space returns: the change is saved without another change.
    ASSERT_EQ(prlimit(m.server().pid(), RLIMIT_FSIZE, &prev, nullptr), 0);
    EXPECT_TRUE(vorlix_test::wait_until([&] { return stored_route(m, 3) == 9; }, 20s)) << m.log();
    // And it survives a restart.
    rpc.reset();
    ASSERT_TRUE(m.restart()) << m.log();
    EXPECT_EQ(m.route(3), 9);
}

// A test killed at its time-out (CTest kills its process tree) leaves
// neither its matrix segment nor its directories behind.
TEST(MatrixHostile, KilledTestLeavesNoSegmentOrDirectory) {
    vorlix_test::process probe(LEFTOVER_PROBE, {});
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(probe.wait_for("ready ", 30s)) << probe.output();
    const std::string out = probe.output();
    char dir[4096] = {}, scratch[4096] = {};
    int key = 0, server = 0;
    ASSERT_EQ(sscanf(out.c_str() + out.find("ready "), "ready %4095s %d %d %4095s", dir, &key,
                     &server, scratch),
              4);
    ASSERT_GE(shmget(key, 0, 0), 0) << "the server's segment exists";
    ASSERT_TRUE(probe.signal(SIGKILL));
    ASSERT_TRUE(probe.wait_exit(20s));
    EXPECT_TRUE(vorlix_test::wait_until(
        [&] {
            struct stat st;
            return shmget(key, 0, 0) < 0 && kill(server, 0) != 0 && stat(dir, &st) != 0 &&
                   stat(scratch, &st) != 0;
        },
        20s))
        << dir << " " << scratch;
}

} // namespace
