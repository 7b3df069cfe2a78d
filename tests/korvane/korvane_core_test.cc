// Initialisation, player status, time-outs, concurrency and the two list
// decoders.

#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xmlrpc-c/client.h>
#include <xmlrpc-c/client_global.h>

#include "tests/korvane/korvane_fixture.h"

namespace korvane_test {
namespace {

// Checks the korvane client calls against scripted server replies: a test sets the reply for a
// method, makes the call, then looks at the return value, the decoded record and the text on
// stderr. full_status supplies a complete reply that single tests shorten or retype. The
// korvane_init tests handle initialisation themselves, while the korvane_lists tests fetch a raw
// response and hand it straight to a list decoder. A failed call or an undecodable reply shows up
// as -14; a nonzero result sent by the server is passed on as it is.
pv::member_list full_status(std::string name = "clip.mxf") {
    return {{"status", pv::i4(2)},
            {"name", pv::str(std::move(name))},
            {"cookie", pv::str("ck")},
            {"loop", pv::i4(1)},
            {"clip_length", pv::i4(1000)},
            {"clip_in", pv::i4(10)},
            {"clip_dur", pv::i4(900)},
            {"clip_pos", pv::i4(55)},
            {"clip_start", pv::i4(3)},
            {"clip_idx", pv::i4(4)},
            {"playlist_gen", pv::i4(11)},
            {"playlist_dur", pv::i4(12)},
            {"playlist_pos", pv::i4(13)},
            {"playlist_count", pv::i4(14)},
            {"playlist_speed", pv::dbl(0.5)},
            {"rec_paused", pv::i4(1)},
            {"tc_frames", pv::i4(16)},
            {"tc_src", pv::i4(17)}};
}

// Works on its own copy of the list. A name that is not in it changes nothing, which the "result"
// round of the missing-member test relies on.
pv::member_list without(pv::member_list m, const std::string &name) {
    std::erase_if(m, [&](const auto &x) { return x.first == name; });
    return m;
}

TEST_F(korvane, getstatus_decodes_every_member) {
    server.reply("KorvaneIO.GetStatus", playout_reply::result(0, full_status()));
    korvane_status st;
    // The fill makes a member that the call never writes show up as 0x55 bytes instead of passing
    // by luck.
    memset(&st, 0x55, sizeof(st));
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(korvane_getstatus(url(), &st), 0); }), "");
    EXPECT_EQ(only_call("KorvaneIO.GetStatus"), "()");
    // The reply has no such member, so the 0 can only come from the call itself.
    EXPECT_EQ(st.reserved, 0);
    EXPECT_EQ(st.status, 2);
    EXPECT_STREQ(st.name, "clip.mxf");
    EXPECT_STREQ(st.cookie, "ck");
    const int32_t ints[] = {st.loop,         st.clip_length,  st.clip_in,        st.clip_dur,
                            st.clip_pos,     st.clip_start,   st.clip_idx,       st.playlist_gen,
                            st.playlist_dur, st.playlist_pos, st.playlist_count, st.rec_paused,
                            st.tc_frames,    st.tc_src};
    // Same order as ints[]. Apart from the two 1s (loop and rec_paused) the values differ, so a
    // member decoded into the wrong field is noticed.
    const int32_t want[] = {1, 1000, 10, 900, 55, 3, 4, 11, 12, 13, 14, 1, 16, 17};
    for (size_t i = 0; i < std::size(want); i++)
        EXPECT_EQ(ints[i], want[i]) << i;
    // 0.5 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(st.playlist_speed, 0.5);
}

TEST_F(korvane, getstatus_decodes_whatever_the_result) {
    // A nonzero result does not stop the decoding: the caller gets -2 and a filled record
    // together.
    server.reply("KorvaneIO.GetStatus", playout_reply::result(-2, full_status()));
    korvane_status st;
    EXPECT_EQ(korvane_getstatus(url(), &st), -2);
    EXPECT_STREQ(st.name, "clip.mxf");
}

TEST_F(korvane, getstatus_cuts_a_long_name_to_4095_characters) {
    server.reply("KorvaneIO.GetStatus",
                 playout_reply::result(0, full_status(std::string(5000, 'n'))));
    korvane_status st;
    EXPECT_EQ(korvane_getstatus(url(), &st), 0);
    // The cut text must also be terminated, or strlen would count on past 4095.
    EXPECT_EQ(strlen(st.name), 4095u);
}

TEST_F(korvane, getstatus_copies_texts_only_when_both_passes_succeed) {
    // Names from both decoding passes. playlist_gen belongs to the second one: when it is missing,
    // clip_idx has already been stored.
    const char *const missing[] = {"result",       "name",           "clip_idx",
                                   "playlist_gen", "playlist_speed", "tc_src"};
    for (const char *m : missing) {
        SCOPED_TRACE(m);
        server.clear_replies();
        auto members = without(full_status(), m);
        // playout_reply::value sends the struct as given, so the result has to be put in by hand,
        // except in the round where it is the missing member.
        if (std::string(m) != "result")
            members.insert(members.begin(), {"result", pv::i4(0)});
        server.reply("KorvaneIO.GetStatus", playout_reply::value(pv::strct(members)));
        korvane_status st;
        memset(&st, 0x55, sizeof(st));
        std::string err = stderr_of([&] { EXPECT_EQ(korvane_getstatus(url(), &st), -14); });
        // rfind with position 0 can match only at the start, which makes this a "starts with"
        // test. What follows the '[' is left open.
        EXPECT_EQ(err.rfind("korvane_getstatus: decompose value failed: Member '" + std::string(m) +
                                "' not found (-502) [",
                            0),
                  0u)
            << err;
        EXPECT_EQ(err.back(), '\n');
        // After the 0x55 fill, an empty string proves that the call wrote the terminator even
        // though it failed.
        EXPECT_STREQ(st.name, "");
        EXPECT_STREQ(st.cookie, "");
        EXPECT_EQ(st.reserved, 0);
        if (std::string(m) == "playlist_gen") {
            EXPECT_EQ(st.clip_idx, 4); // first-pass members already landed
        }
    }
}

TEST_F(korvane, getstatus_refuses_a_mistyped_member) {
    auto members = full_status();
    // Index 10 follows the order in full_status, so a member added there before playlist_gen
    // shifts it.
    members[10].second = pv::i8(11); // playlist_gen as i8
    server.reply("KorvaneIO.GetStatus", playout_reply::result(0, members));
    korvane_status st;
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_getstatus(url(), &st), -14); });
    EXPECT_NE(err.find("Member 'playlist_gen' is of type"), std::string::npos) << err;
}

TEST_F(korvane, getstatus_fault_zeroes_the_record) {
    server.reply("KorvaneIO.GetStatus", playout_reply::fault(4, "busy"));
    korvane_status st;
    memset(&st, 0x55, sizeof(st));
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_getstatus(url(), &st), -14); });
    EXPECT_EQ(err, call_failed("korvane_getstatus", url(), "KorvaneIO.GetStatus",
                               "RPC failed at server.  busy", 4));
    korvane_status zero{};
    // A decoding failure can leave integers of the first pass in the record; a fault must leave
    // nothing but zeros.
    EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);
}

// A port that nobody listens on.
int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // sin_port is still 0, so the kernel picks a free port and getsockname reads it back. The
    // socket never listens, and once it is closed a connection to that port is refused unless
    // another process has taken it.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TEST_F(korvane, a_server_that_is_not_there_gives_minus_14) {
    std::string dead = "http://127.0.0.1:" + std::to_string(closed_port()) + "/RPC2";
    korvane_status st;
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_getstatus(dead.c_str(), &st), -14); });
    // Only the head is compared, since the reason after "failed: " is worded by the transport.
    EXPECT_EQ(err.rfind("korvane_getstatus: xmlrpc_client_callX(" + dead +
                            ", KorvaneIO.GetStatus) failed: ",
                        0),
              0u)
        << err;
}

TEST_F(korvane, a_server_that_never_answers_times_out_with_minus_14) {
    // xmlrpc-c checks the time-out every 3 s, so this returns after about 3 s.
    korvane_internal::set_call_timeout_ms(1000);
    server.reply("KorvaneIO.GetStatus", playout_reply::hang());
    korvane_status st;
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_getstatus(url(), &st), -14); });
    EXPECT_EQ(err.rfind(std::string("korvane_getstatus: xmlrpc_client_callX(") + url() +
                            ", KorvaneIO.GetStatus) failed: ",
                        0),
              0u)
        << err;
    EXPECT_EQ(server.calls().size(), 1u); // the call arrived; only the answer never came
    server.release();
}

TEST_F(korvane, a_hung_server_does_not_hold_up_calls_to_another) {
    // Long enough that the hung call cannot end by its own time-out while the test runs, so
    // "returned" can only become true through release().
    korvane_internal::set_call_timeout_ms(60000);
    playout_server hung;
    hung.reply("KorvaneIO.Play", playout_reply::hang());
    std::string hung_url = hung.url();
    std::atomic<bool> returned{false};
    // A plain int is enough, because it is read only after join(). It starts at 1 so that the 0
    // expected at the end must come from the call.
    int hung_result = 1;
    std::thread poller([&] {
        hung_result = korvane_play(hung_url.c_str());
        returned = true;
    });
    // Makes sure that the poller is really waiting for the hung server before the second call
    // starts; otherwise the two calls might not overlap and the test would prove nothing.
    EXPECT_TRUE(hung.wait_calls("KorvaneIO.Play", 1));

    server.reply("KorvaneIO.GetStatus", playout_reply::result(0, full_status()));
    korvane_status st;
    EXPECT_EQ(korvane_getstatus(url(), &st), 0);
    EXPECT_FALSE(returned); // still waiting for its own server
    // Lets the held answer through, so korvane_play ends with 0 and join() does not wait for the
    // 60 s time-out.
    hung.release();
    poller.join();
    EXPECT_EQ(hung_result, 0);
}

TEST_F(korvane, pollers_in_parallel_each_get_their_own_record) {
    playout_server servers[4];
    // A different clip name per server shows whether a thread received the record of another.
    for (int i = 0; i < 4; i++)
        servers[i].reply("KorvaneIO.GetStatus",
                         playout_reply::result(0, full_status("clip" + std::to_string(i))));
    std::vector<std::thread> threads;
    // Each thread writes only to its own row, and the rows are read after the joins, so no lock is
    // needed.
    int results[4][20];
    std::string names[4][20];
    for (int i = 0; i < 4; i++)
        threads.emplace_back([&, i] {
            std::string u = servers[i].url();
            for (int k = 0; k < 20; k++) {
                korvane_status st;
                results[i][k] = korvane_getstatus(u.c_str(), &st);
                names[i][k] = st.name;
            }
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 20; k++) {
            EXPECT_EQ(results[i][k], 0);
            EXPECT_EQ(names[i][k], "clip" + std::to_string(i));
        }
}

// ---- initialisation

TEST(korvane_init, is_idempotent_and_counted) {
    EXPECT_EQ(korvane_init("a", "1"), 0);
    EXPECT_EQ(korvane_init("a", "1"), 0);
    playout_server s;
    std::string u = s.url();
    // No reply was set for this method; the default answer of the server gives 0.
    EXPECT_EQ(korvane_play(u.c_str()), 0);
    EXPECT_EQ(korvane_cleanup(), 0);
    EXPECT_EQ(korvane_play(u.c_str()), 0); // still one reference
    EXPECT_EQ(korvane_cleanup(), 0);
    EXPECT_EQ(korvane_cleanup(), 0); // one too many is harmless
}

// Needs the reference count to be at zero, so tests that ran earlier in the same process must have
// matched each korvane_init with a korvane_cleanup.
TEST(korvane_init, calls_without_init_fail_with_minus_14) {
    playout_server s;
    std::string u = s.url();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(korvane_play(u.c_str()), -14);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("korvane_init has not succeeded"), std::string::npos) << err;
    // The call is refused before anything is sent.
    EXPECT_TRUE(s.calls().empty());
}

TEST(korvane_init, lives_beside_the_global_client_of_the_runtime) {
    // The element runtime creates xmlrpc-c's process-wide client first.
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_client_init2(&env, XMLRPC_CLIENT_NO_FLAGS, "VorlixMulti", "1.0", nullptr, 0);
    ASSERT_FALSE(env.fault_occurred) << env.fault_string;

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(korvane_init("VorlixMulti", "1.0"), 0);
    // Finding a global client already in place is no error and must not be reported as one.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    playout_server s;
    std::string u = s.url();
    s.reply("KorvaneIO.GetStatus", playout_reply::result(0, full_status()));
    korvane_status st;
    EXPECT_EQ(korvane_getstatus(u.c_str(), &st), 0);
    EXPECT_EQ(korvane_cleanup(), 0);

    // The global client is untouched and still works.
    xmlrpc_value *r = xmlrpc_client_call(&env, u.c_str(), "KorvaneIO.Play", "()");
    EXPECT_FALSE(env.fault_occurred);
    // After a fault there is no value to release.
    if (r)
        xmlrpc_DECREF(r);
    // This test created the global client, so it also ends it, after korvane has given up its own
    // reference.
    xmlrpc_client_cleanup();
    xmlrpc_env_clean(&env);
}

// ---- list decoders

class korvane_lists : public korvane {
  protected:
    // Calls the method on the stand-in, as a list method does, and hands
    // the outcome to f(env, response).
    template <class F> int with_response(F &&f) {
        korvane_internal::env e;
        korvane_internal::value v = korvane_internal::call(e, url(), "Test.List", "()");
        // release() takes the response out of its wrapper, so f now has to see to the reference.
        // The custom-list tests drop it with xmlrpc_DECREF after parsing; the simple-list tests
        // leave it to parse_simple_list_response.
        return f(e.get(), v.release());
    }
    // Frees each string up to the null terminator and then the array itself. A null list is
    // allowed, since free(nullptr) does nothing.
    static void free_list(char **l) {
        for (char **p = l; p && *p; p++)
            free(*p);
        free(l);
    }
};

// One element of a simple list as it is sent: an array holding a single string.
pv one(const char *s) {
    return pv::array({pv::str(s)});
}

TEST_F(korvane_lists, simple_list_of_an_empty_array_holds_only_the_terminator) {
    server.reply("Test.List", playout_reply::result(0, {{"list", pv::array({})}}));
    char **list = nullptr;
    EXPECT_EQ(with_response([&](xmlrpc_env *e, xmlrpc_value *r) {
                  return parse_simple_list_response("t", e, r, &list);
              }),
              0);
    // No elements still means an allocated list that the caller has to free, not a null pointer.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], nullptr);
    free_list(list);
}

TEST_F(korvane_lists, simple_list_stops_at_an_element_that_is_not_a_one_string_array) {
    // The third element is a bare string, not an array. Decoding stops there and returns the 2
    // elements read so far, so "d" is never reached although it is well formed.
    server.reply("Test.List",
                 playout_reply::result(
                     0, {{"list", pv::array({one("a"), one("b"), pv::str("c"), one("d")})}}));
    char **list = nullptr;
    std::string err = stderr_of([&] {
        EXPECT_EQ(with_response([&](xmlrpc_env *e, xmlrpc_value *r) {
                      return parse_simple_list_response("caller", e, r, &list);
                  }),
                  2);
    });
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "b");
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(err.rfind("caller/parse_simple_list_response: xmlrpc_array_read_item failed: ", 0),
              0u)
        << err;
    free_list(list);
}

TEST_F(korvane_lists, simple_list_reports_the_failures_of_each_step) {
    // Each row makes a different step fail: a nonzero result, a missing member, a mistyped member
    // and a failed call. The -5 is worded as errno 5, and it is returned although the list beside
    // it is valid.
    struct step {
        playout_reply reply;
        int result;
        std::string message_head;
    } steps[] = {
        {playout_reply::result(-5, {{"list", pv::array({})}}), -5,
         "c/parse_simple_list_response: return -5 (Input/output error)"},
        {playout_reply::value(pv::strct({{"list", pv::array({})}})), -14,
         "c/parse_simple_list_response: decompose value failed: Member 'result' not found"},
        {playout_reply::result(0, {{"list", pv::str("x")}}), -14,
         "c/parse_simple_list_response: decompose value failed: Member 'list' is of type"},
        {playout_reply::fault(9, "down"), -14,
         "c/parse_simple_list_response: xmlrpc_client_callX() failed: RPC failed at server.  "
         "down (9)"},
    };
    for (auto &s : steps) {
        SCOPED_TRACE(s.message_head);
        server.clear_replies();
        server.reply("Test.List", s.reply);
        // A junk pointer that is never followed: it shows that the decoder itself sets the list to
        // null on each of these failures.
        char **list = reinterpret_cast<char **>(1);
        std::string err = stderr_of([&] {
            EXPECT_EQ(with_response([&](xmlrpc_env *e, xmlrpc_value *r) {
                          return parse_simple_list_response("c", e, r, &list);
                      }),
                      s.result);
        });
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(err.rfind(s.message_head, 0), 0u) << err;
    }
}

struct walk_log {
    std::vector<std::pair<int, int>> calls; // index, total
    // Index at which walk_iter raises a fault; -1 matches no index, so the walk runs to its end.
    int fail_at = -1;
};

int walk_iter(xmlrpc_env *env, xmlrpc_value *, void *user, int index, int total) {
    auto *log = static_cast<walk_log *>(user);
    log->calls.emplace_back(index, total);
    // The refusal travels only through env. The return value stays 0, so the walk has to check env
    // after the callback.
    if (index == log->fail_at)
        xmlrpc_faultf(env, "refused");
    return 0;
}

TEST_F(korvane_lists, custom_list_walks_a_member_or_the_response_itself) {
    server.reply("Test.List", playout_reply::result(0, {{"items", pv::array({})}}));
    walk_log log;
    EXPECT_EQ(with_response([&](xmlrpc_env *e, xmlrpc_value *r) {
                  int n = parse_custom_list("c", e, r, "items", walk_iter, &log);
                  xmlrpc_DECREF(r);
                  return n;
              }),
              0);
    EXPECT_TRUE(log.calls.empty());

    server.reply("Test.List", playout_reply::value(pv::array({pv::i4(1), pv::i4(2), pv::i4(3)})));
    EXPECT_EQ(with_response([&](xmlrpc_env *e, xmlrpc_value *r) {
                  // With nullptr instead of a member name the response itself must be the array,
                  // and no "result" member is needed.
                  int n = parse_custom_list("c", e, r, nullptr, walk_iter, &log);
                  xmlrpc_DECREF(r);
                  return n;
              }),
              3);
    // The total is the array size, 3, in each call, while the index runs from 0 to 2.
    EXPECT_EQ(log.calls, (std::vector<std::pair<int, int>>{{0, 3}, {1, 3}, {2, 3}}));
}

TEST_F(korvane_lists, custom_list_stops_at_a_callback_fault) {
    server.reply("Test.List", playout_reply::value(pv::array({pv::i4(1), pv::i4(2), pv::i4(3)})));
    walk_log log;
    log.fail_at = 1;
    std::string err = stderr_of([&] {
        EXPECT_EQ(with_response([&](xmlrpc_env *e, xmlrpc_value *r) {
                      int n = parse_custom_list("c", e, r, nullptr, walk_iter, &log);
                      xmlrpc_DECREF(r);
                      return n;
                  }),
                  1);
    });
    // The callback ran for index 0 and for index 1, where it failed. Only the finished element
    // counts, hence the return value of 1.
    EXPECT_EQ(log.calls.size(), 2u);
    // xmlrpc_faultf sets the code -500. The whole text is compared, and it ends without a newline.
    EXPECT_EQ(err, "c/parse_custom_list: xmlrpc_array_read_item failed: refused (-500)");
}

TEST_F(korvane_lists, custom_list_without_its_member_gives_minus_14) {
    // The struct holds nothing but the result, so the lookup of "list" fails before any callback
    // runs.
    server.reply("Test.List", playout_reply::result(0));
    walk_log log;
    std::string err = stderr_of([&] {
        EXPECT_EQ(with_response([&](xmlrpc_env *e, xmlrpc_value *r) {
                      int n = parse_custom_list("c", e, r, "list", walk_iter, &log);
                      xmlrpc_DECREF(r);
                      return n;
                  }),
                  -14);
    });
    EXPECT_EQ(err.rfind("c/parse_custom_list: decompose value failed: Member 'list' not found", 0),
              0u)
        << err;
}

} // namespace
} // namespace korvane_test
