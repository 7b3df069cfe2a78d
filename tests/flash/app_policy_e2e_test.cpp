// The socket-policy server on its fixed port 843, in process, with raw TCP
// clients. Binding a port below 1024 needs root; elsewhere the tests skip.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "flash/main/app_control.h"
#include "flash/main/app_parts.h"
#include "tests/oxtel/oxtel_test_util.h"

namespace {

using namespace std::chrono_literals;
using oxtel_test::raw_peer;

const std::string k_document(app_proxy_843_document, app_proxy_843_document_len);

class policy : public ::testing::Test {
  protected:
    void SetUp() override {
        opts.reset(new flash_options{});
        opts->exit_counter = &exit_counter;
        a.reset(new ::app());
        a->options = opts.get();
        // A player of another test may hold the port for a while.
        int r = -EADDRINUSE;
        oxtel_test::wait_until(
            [&] {
                r = app_proxy_843_run(a.get());
                return r != -EADDRINUSE;
            },
            120s);
        if (r == -EACCES) {
            GTEST_SKIP() << "port 843 needs root";
        }
        ASSERT_EQ(r, 0) << strerror(-r);
    }
    void TearDown() override {
        if (a->policy_socket) {
            EXPECT_EQ(app_proxy_843_stop(a.get()), 0);
        }
    }

    int32_t exit_counter = 0;
    std::unique_ptr<flash_options> opts;
    std::unique_ptr<struct app> a;
};

TEST_F(policy, EveryClientGetsTheDocumentThenTheEnd) {
    struct row {
        const char *what;
        std::string request;
    } rows[] = {
        {"a policy request", std::string("<policy-file-request/>") + '\0'},
        {"nothing", ""},
        {"a long request", std::string(20000, 'x')},
    };
    for (const row &r : rows) {
        raw_peer p(843);
        if (!r.request.empty())
            p.send_text(r.request);
        EXPECT_EQ(p.recv_bytes(k_document.size() + 1), k_document) << r.what;
        EXPECT_TRUE(p.sees_eof()) << r.what;
    }
}

TEST_F(policy, ResetsAndASecondServer) {
    // Clients that reset before or after their document do not stop it.
    for (int i = 0; i < 20; ++i) {
        raw_peer p(843);
        p.reset_now();
    }
    raw_peer p(843);
    EXPECT_EQ(p.recv_bytes(k_document.size() + 1), k_document);

    // A second server cannot bind and says why; the first serves on.
    struct app other {};
    other.options = opts.get();
    EXPECT_EQ(app_proxy_843_run(&other), -EADDRINUSE);
    EXPECT_EQ(other.policy_socket, 0);
    EXPECT_EQ(app_proxy_843_stop(&other), -107);
    raw_peer q(843);
    EXPECT_EQ(q.recv_bytes(k_document.size() + 1), k_document);

    EXPECT_EQ(app_proxy_843_stop(a.get()), 0);
    EXPECT_EQ(app_proxy_843_stop(a.get()), -107);
}

} // namespace
