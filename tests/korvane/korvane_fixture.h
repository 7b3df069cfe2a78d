// Shared fixture of the playout-server client tests: a stand-in server on
// loopback, the library initialised, and stderr captured per step.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client/korvane/korvane.h"
#include "client/korvane/korvane_call.h"
#include "tests/support/playout/playout_server.h"

namespace korvane_test {

using vorlix_test::playout_call;
using vorlix_test::playout_reply;
using vorlix_test::playout_server;
using vorlix_test::playout_value;
using pv = vorlix_test::playout_value;

class korvane : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(korvane_init("korvane_test", "1.0"), 0); }
    void TearDown() override {
        server.release();
        korvane_internal::set_call_timeout_ms(korvane_internal::default_call_timeout_ms);
        korvane_cleanup();
    }

    const char *url() {
        url_ = server.url();
        return url_.c_str();
    }

    // Captures what a step prints on stderr.
    template <class F> std::string stderr_of(F &&f) {
        ::testing::internal::CaptureStderr();
        f();
        return ::testing::internal::GetCapturedStderr();
    }

    // The one call the server received since the last clear, described.
    std::string only_call(const std::string &method) {
        auto c = server.calls();
        server.clear_calls();
        if (c.size() != 1)
            return "calls: " + std::to_string(c.size());
        if (c[0].method != method)
            return "method: " + c[0].method;
        return c[0].describe();
    }

    playout_server server;

  private:
    std::string url_;
};

// Text of the call pattern's failure message.
inline std::string call_failed(const std::string &fn, const std::string &url,
                               const std::string &method, const std::string &text, int code) {
    return fn + ": xmlrpc_client_callX(" + url + ", " + method + ") failed: " + text + " (" +
           std::to_string(code) + ")";
}

inline pv result_struct(int r, pv::member_list more = {}) {
    more.insert(more.begin(), {"result", pv::i4(r)});
    return pv::strct(std::move(more));
}

} // namespace korvane_test
