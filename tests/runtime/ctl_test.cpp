/*
 * Runs the XML-RPC control server inside the test process and calls it over a real TCP port. The
 * fixture starts a logger and a server thread, and the handlers write straight into the fixture's
 * instance, so a test can compare the reply a client gets with the state the call left behind. A
 * call has its result in hand when it returns, and only then does the test thread look at that
 * state. Start-up failures, the process-wide client and UTF-8 validation are tested without the
 * fixture.
 */
#include "common/runtime/ctl.h"
#include "matrix/client/matrix_labels.h"

#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime/logger.h"
#include "matrix/client/matrix_segment.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;

namespace {

// amend goes to ctl_amend_ok after each accepted SetRoute and then reads 1 after the first one;
// refused calls must leave it alone. The other fields hold the last accepted route.
struct test_connections {
    int32_t amend;
    int32_t output;
    int32_t input;
    char name[32];
};

struct test_instance {
    // Set by ctl_init and null again once the server has ended; the tests use it to tell whether a
    // server exists.
    ctl_server *ctl;
    matrix_segment *segment;
    test_connections connections;
};

xmlrpc_value *ctl_method_SetRoute(xmlrpc_env *env, xmlrpc_value *params, void *server_info,
                                  void *) {
    auto *inst = static_cast<test_instance *>(server_info);
    // The arguments land in locals first, so a request that fails to decompose returns before the
    // instance has been touched.
    int output = 0, input = 0;
    const char *name = nullptr;
    if (!CTL_DECOMPOSE(env, params, "(iis)", &output, &input, &name))
        return nullptr;
    inst->connections.output = output;
    inst->connections.input = input;
    // Keeps at most 31 characters and always ends the field with a NUL; a longer name is cut.
    snprintf(inst->connections.name, sizeof inst->connections.name, "%s", name);
    // Strings that xmlrpc-c decomposes with "s" are allocated for the caller, so the handler has
    // to free them.
    free(const_cast<char *>(name));
    return ctl_amend_ok(env, &inst->connections.amend);
}

xmlrpc_value *ctl_method_GetRoute(xmlrpc_env *env, xmlrpc_value *, void *server_info, void *) {
    auto *inst = static_cast<test_instance *>(server_info);
    // strnlen stops at the field size of 32, so reading stays inside the array even if it held no
    // NUL.
    xmlrpc_value *name =
        ctl_string_new(env, inst->connections.name, strnlen(inst->connections.name, 32));
    if (!name)
        return nullptr;
    xmlrpc_value *r = xmlrpc_build_value(env, "{s:i,s:i,s:V}", "output", inst->connections.output,
                                         "input", inst->connections.input, "name", name);
    // The "V" in the format makes the struct take its own reference to the string. Dropping ours
    // leaves the struct as the holder; without this line the string would leak.
    xmlrpc_DECREF(name);
    return r;
}

// Replies with the length instead of the text, so a test with a huge argument needs only a small
// answer. "s#" delivers that length along with the text.
xmlrpc_value *ctl_method_Echo(xmlrpc_env *env, xmlrpc_value *params, void *, void *) {
    const char *text = nullptr;
    size_t len = 0;
    if (!CTL_DECOMPOSE(env, params, "(s#)", &text, &len))
        return nullptr;
    xmlrpc_value *r = xmlrpc_build_value(env, "i", static_cast<int>(len));
    free(const_cast<char *>(text));
    return r;
}

// The pair of null pointers ends the table; new methods go above it.
const ctl_method test_methods[] = {
    {"VorlixTest.SetRoute", ctl_method_SetRoute},
    {"VorlixTest.GetRoute", ctl_method_GetRoute},
    {"VorlixTest.GetLabels", ctl_method_GetLabels},
    {"VorlixTest.Echo", ctl_method_Echo},
    {nullptr, nullptr},
};

// The segment comes from calloc, so it has to go back through free and not through delete.
struct segment_deleter {
    void operator()(matrix_segment *s) const { free(s); }
};

// A control server in this process on a free port, served by its own thread.
class CtlTest : public ::testing::Test {
  protected:
    // The logger comes up before the server, so what the server thread logs ends up in the test's
    // own file. ctl_init must have succeeded before the thread starts, because the thread serves
    // what inst.ctl refers to.
    void SetUp() override {
        logger_set_stderr(0);
        ASSERT_EQ(logger_init(log.file("ctl.log").c_str(), 86400), 0);
        // Zeroed memory makes every label an empty string until a test writes one; the label test
        // counts on that.
        segment.reset(static_cast<matrix_segment *>(calloc(1, sizeof(matrix_segment))));
        ASSERT_TRUE(segment);
        inst.segment = segment.get();
        port = free_tcp_port();
        ctl_config cfg{"VorlixTest", "VorlixTest 1.0", port, test_methods, &inst.segment};
        ASSERT_EQ(ctl_init(&inst, &cfg), 0);
        ASSERT_NE(inst.ctl, nullptr);
        server = std::thread([this] { ctl_thread(&inst); });
    }
    void TearDown() override {
        // False when a test has already joined the thread or when SetUp failed before starting it,
        // since GoogleTest runs TearDown in that case too. A thread still joinable at its
        // destruction would end the whole process.
        if (server.joinable()) {
            ctl_terminate(&inst);
            server.join();
        }
        EXPECT_EQ(inst.ctl, nullptr);
        logger_release();
        logger_set_stderr(1);
    }
    std::string log_text() { return read_file(log.file("ctl.log")); }

    temp_dir log;
    std::unique_ptr<matrix_segment, segment_deleter> segment;
    test_instance inst{};
    int port = 0;
    std::thread server;
};

} // namespace

// The fault text is pinned word for word, method name included, so a change of its wording fails
// here.
TEST_F(CtlTest, UnknownMethodGetsTheDefaultFault) {
    rpc_client c(port);
    rpc_result r = c.call("VorlixTest.NoSuchMethod", "(i)", 1);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fault_code, 1);
    EXPECT_EQ(r.fault_string, "ctl_method_default: method VorlixTest.NoSuchMethod not bypassed");
}

TEST_F(CtlTest, SetterAppliesAllArgumentsOrNothing) {
    rpc_client c(port);
    rpc_result ok = c.call("VorlixTest.SetRoute", "(iis)", 3, 7, "studio");
    ASSERT_TRUE(ok.ok) << ok.fault_string;
    EXPECT_EQ(ok.as_int(), 0);
    EXPECT_EQ(inst.connections.amend, 1);

    // The calls run while the array is being initialised, so all five requests have been answered
    // before the first check. Their values, such as 9, differ from the accepted 3, 7 and "studio",
    // which makes a partly applied request visible below.
    struct {
        const char *what;
        rpc_result r;
    } bad[] = {
        {"string for an int", c.call("VorlixTest.SetRoute", "(iss)", 9, "x", "y")},
        {"last argument wrong", c.call("VorlixTest.SetRoute", "(iii)", 9, 9, 9)},
        {"too few", c.call("VorlixTest.SetRoute", "(i)", 9)},
        {"too many", c.call("VorlixTest.SetRoute", "(iisi)", 9, 9, "z", 9)},
        {"not an array member", c.call("VorlixTest.SetRoute", "({s:i})", "a", 1)},
    };
    for (auto &b : bad) {
        EXPECT_FALSE(b.r.ok) << b.what;
        EXPECT_NE(b.r.fault_code, 0) << b.what;
    }
    EXPECT_EQ(inst.connections.amend, 1);
    EXPECT_EQ(inst.connections.output, 3);
    EXPECT_EQ(inst.connections.input, 7);
    EXPECT_STREQ(inst.connections.name, "studio");

    rpc_result get = c.call("VorlixTest.GetRoute", "()");
    ASSERT_TRUE(get.ok);
    EXPECT_EQ(get.member_int("output"), 3);
    EXPECT_EQ(get.member_string("name"), "studio");

    logger_release(); // flush
    // The log line starts with the name of the handler that refused the arguments, so
    // CTL_DECOMPOSE reports its caller.
    EXPECT_NE(log_text().find("ctl_method_SetRoute:"), std::string::npos);
    EXPECT_NE(log_text().find(": xmlrpc_decompose_value(): "), std::string::npos);
    // The server thread is still running and TearDown releases the logger again, so it is brought
    // back after the flush.
    logger_init(log.file("ctl.log").c_str(), 86400);
}

TEST_F(CtlTest, GetLabelsReturns64StringsEachAndCleansBadUtf8) {
    strcpy(segment->outputs_label[0], "PGM");
    memcpy(segment->inputs_label[5], "CAM 1234567890AB", 16); // full field, no NUL
    memcpy(segment->inputs_label[6], "bad\xff\xfe", 6);
    rpc_client c(port);
    rpc_result r = c.call("VorlixTest.GetLabels", "()");
    ASSERT_TRUE(r.ok) << r.fault_string;
    auto outputs = r.member_strings("outputs");
    auto inputs = r.member_strings("inputs");
    ASSERT_TRUE(outputs && inputs);
    ASSERT_EQ(outputs->size(), 64u);
    ASSERT_EQ(inputs->size(), 64u);
    EXPECT_EQ((*outputs)[0], "PGM");
    EXPECT_EQ((*outputs)[1], "");
    EXPECT_EQ((*inputs)[5], "CAM 1234567890AB");
    EXPECT_EQ((*inputs)[6], "bad??");
}

// xmlrpc-c refuses XML above 512 KiB by default, so a text of 2 MiB passes only if that limit has
// been raised.
TEST_F(CtlTest, LargeRequestsAreAccepted) {
    rpc_client c(port);
    std::string big(2 * 1024 * 1024, 'a');
    rpc_result r = c.call("VorlixTest.Echo", "(s#)", big.data(), big.size());
    ASSERT_TRUE(r.ok) << r.fault_string;
    EXPECT_EQ(r.as_int(), static_cast<int>(big.size()));
}

// post_raw sends the bytes as they are, which gets past the client's own encoding: first
// well-formed markup around invalid UTF-8, then no XML at all.
TEST_F(CtlTest, InvalidRequestsGetFaults) {
    rpc_client c(port);
    std::string resp = c.post_raw("<?xml version=\"1.0\"?><methodCall><methodName>"
                                  "VorlixTest.Echo</methodName><params><param><value><string>"
                                  "\xff\xfe</string></value></param></params></methodCall>");
    EXPECT_NE(resp.find("faultCode"), std::string::npos) << resp;
    resp = c.post_raw("this is not xml");
    EXPECT_NE(resp.find("faultCode"), std::string::npos) << resp;
    // Still serving.
    EXPECT_TRUE(c.call("VorlixTest.GetRoute", "()").ok);
}

TEST_F(CtlTest, TerminateEndsTheServerThread) {
    EXPECT_EQ(ctl_terminate(&inst), 0);
    // Joining here makes the thread unjoinable, so TearDown does not terminate the server a second
    // time. The calls that follow find no server and must return an error.
    server.join();
    EXPECT_EQ(inst.ctl, nullptr);
    EXPECT_EQ(ctl_terminate(&inst), -22);
    EXPECT_EQ(ctl_release(&inst), -22);
    EXPECT_EQ(ctl_run(&inst), -22);
    logger_release();
    EXPECT_NE(log_text().find("ctl_run: xmlrpc_server_abyss_run_server finished"),
              std::string::npos);
    logger_init(log.file("ctl.log").c_str(), 86400);
}

// Needs no server thread: a server that was initialised but never run can be released directly,
// and that frees its port for the next one.
TEST(CtlInit, ArgumentsPortInUseAndTheGlobalClient) {
    EXPECT_EQ(ctl_init(nullptr, nullptr), -22);
    test_instance a{}, b{};
    int port = free_tcp_port();
    ctl_config cfg{"VorlixTest", "1.0", port, test_methods, nullptr};
    ASSERT_EQ(ctl_init(&a, &cfg), 0);
    // ctl_init brings the client up as a side effect. It belongs to the process and not to a
    // server, so it has a cleanup call of its own at the end.
    EXPECT_EQ(ctl_client_initialized(), 1);
    // The same port again: the second server cannot bind.
    EXPECT_EQ(ctl_init(&b, &cfg), -14);
    EXPECT_EQ(b.ctl, nullptr);
    EXPECT_EQ(ctl_release(&a), 0);
    // A second server in the same process does not initialise the client twice.
    ASSERT_EQ(ctl_init(&b, &cfg), 0);
    EXPECT_EQ(ctl_release(&b), 0);
    ctl_client_cleanup();
    EXPECT_EQ(ctl_client_initialized(), 0);
}

// 0 means valid. A lone \xc3 announces a second byte that never comes. \xc0\xaf would decode to
// 0x2f, which fits in one byte, and \xed\xa0\x80 to 0xd800, which is no character.
TEST(CtlUtf8, Validate) {
    EXPECT_EQ(ctl_validate_utf8("plain"), 0);
    EXPECT_EQ(ctl_validate_utf8("caf\xc3\xa9"), 0);
    EXPECT_EQ(ctl_validate_utf8("\xc3"), -22);
    EXPECT_EQ(ctl_validate_utf8("\xc0\xaf"), -22);     // overlong '/'
    EXPECT_EQ(ctl_validate_utf8("\xed\xa0\x80"), -22); // surrogate
    EXPECT_EQ(ctl_validate_utf8(nullptr), -22);
}
