// A matrix server that stops, dies and restarts under a running JPEG output,
// and an HTTP output whose port is taken. One scenario: the outputs' start-up
// delay is paid once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "matrix/client/matrix_segment.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"
#include "tests/web/web_e2e_util.h"

namespace {

using namespace std::chrono_literals;
using vorlix_test::process;

// A listening socket on a free port, held for the test.
struct busy_port {
    int fd = -1;
    int port = 0;
    busy_port() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0)
            return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~busy_port() {
        if (fd >= 0)
            close(fd);
    }
};

int curl_status(int port, const std::string &path) {
    return web_test::run("/usr/bin/curl", {"-s", "-o", "/dev/null", "--max-time", "10",
                                           "http://127.0.0.1:" + std::to_string(port) + path})
        .status;
}

TEST(MatrixGone, OutputEndsWithItsServerAndARestartedServerKeepsItsState) {
    vorlix_test::matrix_fixture m(web_test::matrix_opts("pal", 8, {"--test-pattern-b100=3"}));
    ASSERT_TRUE(m.start()) << m.log();
    const int port = vorlix_test::free_tcp_port();
    process jpeg(JPEG_OUTPUT_BIN,
                 web_test::output_args(m.matrix_path(), port, m.dir().file("jpeg.log")));
    busy_port busy;
    ASSERT_GT(busy.port, 0);
    process blocked(JPEG_OUTPUT_BIN,
                    web_test::output_args(m.matrix_path(), busy.port, m.dir().file("blocked.log")));
    ASSERT_TRUE(jpeg.start() && blocked.start());

    // An output that cannot listen ends, naming its port, instead of running
    // without serving.
    auto st = blocked.wait_exit(60s);
    ASSERT_TRUE(st) << blocked.output();
    EXPECT_NE(*st, 0);
    EXPECT_NE(blocked.output().find("cannot serve HTTP on --port=" + std::to_string(busy.port)),
              std::string::npos)
        << blocked.output();

    ASSERT_TRUE(web_test::wait_serving(port)) << jpeg.output();
    EXPECT_EQ(curl_status(port, "/i3-0-0.jpg"), 0) << jpeg.output();

    // A route and labels set just before SIGTERM are in the state files.
    {
        auto c = m.rpc();
        ASSERT_EQ(c->call("VorlixMatrix.SetOutput", "(ii)", 4, 3).as_int(), 0);
        ASSERT_EQ(c->call("VorlixMatrix.SetLabels", "((s)(ss))", "Bars", "Out0", "Out1").as_int(),
                  0);
    }
    EXPECT_EQ(m.stop(), 0) << m.log();

    // The output notices, says why and ends with a failure status: it never
    // serves the last picture of a dead matrix as live.
    st = jpeg.wait_exit(30s);
    ASSERT_TRUE(st) << jpeg.output();
    EXPECT_NE(*st, 0);
    EXPECT_EQ(jpeg.count("matrix server gone"), 1) << jpeg.output();
    EXPECT_LT(jpeg.count("overrun"), 3) << jpeg.output();
    EXPECT_NE(jpeg.output().find("Bye!"), std::string::npos) << jpeg.output();

    ASSERT_TRUE(m.start()) << m.log();
    EXPECT_EQ(m.route(4), 3);
    {
        auto labels = m.rpc()->call("VorlixMatrix.GetLabels", "()");
        auto in = labels.member_strings("inputs");
        auto out = labels.member_strings("outputs");
        ASSERT_TRUE(in && out);
        EXPECT_EQ((*in)[0], "Bars");
        EXPECT_EQ((*out)[1], "Out1");
    }

    // After kill -9 the segment stays behind; the next server removes it and
    // starts with the state files.
    ASSERT_TRUE(m.kill_server());
    ASSERT_TRUE(m.start()) << m.log();
    EXPECT_TRUE(m.server().wait_for("which is gone", 20s)) << m.log();
    EXPECT_EQ(m.route(4), 3);
    EXPECT_TRUE(m.wait_ticks(3));
    EXPECT_EQ(m.stop(), 0) << m.log();
}

} // namespace
