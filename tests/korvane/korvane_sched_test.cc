// KorvaneSched readers: items, logs and the schedule state.

#include "tests/korvane/korvane_fixture.h"

namespace korvane_test {
namespace {

// Builds one item as the server would send it, and returns the bare member list so that a test can
// still remove or alter members. The calc value is the sort key and is reused as the id. The order
// matters: calc stands at index 12, which the bad item test overwrites by position, so a new
// member must not go in front of it.
pv::member_list sched_item(int64_t calc, const char *title, bool optional = true) {
    pv::member_list m = {{"duration", pv::i4(300)},
                         {"tc", pv::i4(1)},
                         {"id", pv::i4(static_cast<int32_t>(calc))},
                         {"enabled", pv::i4(1)},
                         {"path", pv::str("/media/x.mxf")},
                         {"title", pv::str(title)},
                         {"min", pv::i8(5)},
                         {"hour", pv::i8(6)},
                         {"day", pv::i8(7)},
                         {"weekday", pv::i8(1)},
                         {"month", pv::i8(12)},
                         {"year", pv::i8(2026)},
                         {"calc", pv::i8(calc)},
                         {"mode", pv::str("play")},
                         {"enc", pv::str("h264")}};
    // Added at the end, so the positions of the required members are the same with and without
    // them.
    if (optional) {
        m.push_back({"start_time", pv::i4(99)});
        m.push_back({"transfer", pv::str("ftp")});
        m.push_back({"prefix", pv::str("pfx")});
    }
    return m;
}

// Works on its own copy, so the caller's list stays complete. A name that is not present leaves
// the list as it was.
pv::member_list without(pv::member_list m, const std::string &name) {
    std::erase_if(m, [&](const auto &x) { return x.first == name; });
    return m;
}

// The list is an array of separately allocated items. The items go first, because their pointers
// are read from the array that is freed last; n must be the count the call returned.
void free_items(korvane_sched_item **l, int n) {
    for (int i = 0; i < n; i++)
        free(l[i]);
    free(l);
}

// The server sends calc 30, 10, 20 with the titles c, a, b, so only a sort by calc yields a, b, c.
TEST_F(korvane, sched_item_list_sorts_by_calc) {
    server.reply("KorvaneSched.SchedListItems",
                 playout_reply::result(0, {{"list", pv::array({pv::strct(sched_item(30, "c")),
                                                               pv::strct(sched_item(10, "a")),
                                                               pv::strct(sched_item(20, "b"))})}}));
    korvane_sched_item **list = nullptr;
    // On success the return value is the number of items, 3, and not the server's result of 0.
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(korvane_sched_item_list(url(), &list), 3); }), "");
    EXPECT_EQ(only_call("KorvaneSched.SchedListItems"), "()");
    // Stops the test here, since the lines below dereference the list.
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0]->title, "a");
    EXPECT_STREQ(list[1]->title, "b");
    EXPECT_STREQ(list[2]->title, "c");
    const korvane_sched_item &it = *list[0];
    EXPECT_EQ(it.calc, 10);
    EXPECT_EQ(it.duration, 300);
    EXPECT_EQ(it.year, 2026);
    EXPECT_EQ(it.month, 12);
    EXPECT_STREQ(it.path, "/media/x.mxf");
    EXPECT_STREQ(it.enc, "h264");
    EXPECT_EQ(it.start_time, 99);
    EXPECT_STREQ(it.transfer, "ftp");
    EXPECT_STREQ(it.prefix, "pfx");
    free_items(list, 3);
}

// Damage to the optional part is reported but costs only that part. Without prefix, start_time
// still arrives as 99 but the transfer text "ftp" is dropped; without start_time, both texts are
// dropped as well.
TEST_F(korvane, sched_item_without_optional_members_is_kept) {
    // The expected prefix is empty in all three cases, so it needs no field here.
    struct ocase {
        pv::member_list item;
        int start_time;
        const char *transfer;
    } cases[] = {
        {sched_item(1, "x", false), 0, ""},
        {without(sched_item(1, "x"), "prefix"), 99, ""}, // the texts land only whole
        {without(sched_item(1, "x"), "start_time"), 0, ""},
    };
    for (auto &c : cases) {
        server.clear_replies();
        server.reply(
            "KorvaneSched.SchedListItems",
            playout_reply::result(
                0, {{"list", pv::array({pv::strct(c.item), pv::strct(sched_item(2, "y"))})}}));
        korvane_sched_item **list = nullptr;
        // Both items are counted although the first one caused a message.
        std::string err = stderr_of([&] { EXPECT_EQ(korvane_sched_item_list(url(), &list), 2); });
        EXPECT_EQ(err.rfind("korvane_sched_item_decompose: xmlrpc_decompose_value failed: ", 0), 0u)
            << err;
        ASSERT_NE(list, nullptr);
        // The damaged item has calc 1 and the complete one calc 2, so sorting keeps it in front.
        EXPECT_STREQ(list[0]->title, "x");
        EXPECT_EQ(list[0]->start_time, c.start_time);
        EXPECT_STREQ(list[0]->transfer, c.transfer);
        EXPECT_STREQ(list[0]->prefix, "");
        // The trouble with the first item must not spill over into the second.
        EXPECT_STREQ(list[1]->prefix, "pfx");
        free_items(list, 2);
    }
}

// A required member of the wrong type fails the whole list, unlike a missing optional one. The
// good item comes first, so it also shows that items already read are not handed out.
TEST_F(korvane, sched_item_list_drops_everything_at_a_bad_item) {
    auto bad = sched_item(20, "b");
    bad[12].second = pv::str("20"); // calc as a text
    server.reply("KorvaneSched.SchedListItems",
                 playout_reply::result(
                     0, {{"list", pv::array({pv::strct(sched_item(10, "a")), pv::strct(bad)})}}));
    korvane_sched_item **list = nullptr;
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_sched_item_list(url(), &list), -14); });
    // With the list null, the caller has nothing to free after a failure.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(err.rfind("korvane_sched_item_decompose: xmlrpc_decompose_value failed: Member "
                        "'calc' is of type",
                        0),
              0u)
        << err;
}

// Follows the steps in order: the call, the result, then the list. A negative result ends the work
// early, so the first case gives -2 although its answer has no list either.
TEST_F(korvane, sched_lists_report_the_list_steps) {
    // The head is only the start of the message; what follows it is not compared.
    struct lcase {
        playout_reply reply;
        int result;
        std::string head;
    } cases[] = {
        {playout_reply::result(-2), -2,
         "korvane_sched_log_list: KorvaneSched.SchedListLogs return -2 (No such file or "
         "directory)"},
        {playout_reply::value(pv::strct({})), -14,
         "korvane_sched_log_list: decompose value failed: Member 'result' not found (-502) ["},
        {playout_reply::result(0), -14,
         "korvane_sched_log_list: decompose value failed: Member 'list' not found (-502) ["},
        {playout_reply::fault(3, "x"), -14, "korvane_sched_log_list: xmlrpc_client_callX("},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.head);
        server.clear_replies();
        server.reply("KorvaneSched.SchedListLogs", c.reply);
        // An invalid non-null pointer, never dereferenced here, proves that the call itself sets
        // the list to null on each of these failures.
        korvane_sched_log **list = reinterpret_cast<korvane_sched_log **>(1);
        std::string err =
            stderr_of([&] { EXPECT_EQ(korvane_sched_log_list(url(), &list), c.result); });
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(err.rfind(c.head, 0), 0u) << err;
    }
}

// The start time is derived from calc, so each entry gets its own: calc 30 gives 1030.
pv sched_log(int64_t calc, const char *origin) {
    return pv::strct({{"duration", pv::i4(10)},
                      {"tc", pv::i4(2)},
                      {"status", pv::i4(1)},
                      {"origin", pv::str(origin)},
                      {"start", pv::i8(1000 + calc)},
                      {"calc", pv::i8(calc)},
                      {"mode", pv::str("m")},
                      {"enc", pv::str("e")},
                      {"start_time", pv::i4(4)},
                      {"transfer", pv::str("t")},
                      {"prefix", pv::str("p")}});
}

// The entries arrive with calc 30 before 10 and must stay that way; sorting them like the items
// would put "a" first.
TEST_F(korvane, sched_log_list_keeps_the_server_order) {
    server.reply(
        "KorvaneSched.SchedListLogs",
        playout_reply::result(0, {{"list", pv::array({sched_log(30, "c"), sched_log(10, "a")})}}));
    korvane_sched_log **list = nullptr;
    EXPECT_EQ(korvane_sched_log_list(url(), &list), 2);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0]->origin, "c");
    EXPECT_EQ(list[0]->start, 1030);
    EXPECT_EQ(list[1]->calc, 10);
    EXPECT_STREQ(list[1]->prefix, "p");
    EXPECT_EQ(list[1]->start_time, 4);
    // Written out because free_items accepts only item pointers; the ownership is the same.
    for (int i = 0; i < 2; i++)
        free(list[i]);
    free(list);
}

// The pointer is replaced only on success. In the three failures it keeps its old value, in
// contrast to the list calls, which reset theirs to null.
TEST_F(korvane, sched_item_get_returns_one_item_or_the_servers_result) {
    server.reply("KorvaneSched.SchedGetItem",
                 playout_reply::result(0, {{"item", pv::strct(sched_item(5, "one"))}}));
    korvane_sched_item *it = nullptr;
    EXPECT_EQ(korvane_sched_item_get(url(), 5, &it), 0);
    EXPECT_EQ(only_call("KorvaneSched.SchedGetItem"), "(i4:5)");
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(it->title, "one");
    // The item is a single allocation owned by the caller, and has to go before the pointer is
    // reused below.
    free(it);

    server.reply("KorvaneSched.SchedGetItem", playout_reply::result(-2));
    // A local object whose address serves as a marker for an untouched pointer. It is not from the
    // heap and must not be freed.
    korvane_sched_item keep{};
    it = &keep;
    EXPECT_EQ(korvane_sched_item_get(url(), 5, &it), -2);
    EXPECT_EQ(it, &keep);

    server.reply("KorvaneSched.SchedGetItem", playout_reply::fault(7, "gone"));
    // The message names the requested id, 5, where the list calls and others print the url.
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_sched_item_get(url(), 5, &it), -14); });
    EXPECT_EQ(err, "korvane_sched_item_get: xmlrpc_client_callX(5) failed: RPC failed at server.  "
                   "gone (7)");
    EXPECT_EQ(it, &keep);

    // A result of 0 promises an item, so its absence is a decoding failure and gives -14, not 0.
    server.reply("KorvaneSched.SchedGetItem", playout_reply::result(0));
    err = stderr_of([&] { EXPECT_EQ(korvane_sched_item_get(url(), 5, &it), -14); });
    EXPECT_EQ(err,
              "korvane_sched_item_get: decompose value failed: Member 'item' not found (-502)");
    EXPECT_EQ(it, &keep);
}

// Has the start and end of the current entry but no next one, matching a result of 1.
pv::member_list running_state() {
    return {{"status", pv::i4(3)},    {"duration", pv::i4(60)},   {"s_now", pv::str("now")},
            {"t_now", pv::i8(100)},   {"s_start", pv::str("st")}, {"t_start", pv::i8(90)},
            {"s_end", pv::str("en")}, {"t_end", pv::i8(150)}};
}

// Matches a result of 0. The t_next member must stay last, because the bad view test removes it
// with pop_back.
pv::member_list idle_state() {
    return {{"s_now", pv::str("now")},
            {"t_now", pv::i8(100)},
            {"s_next", pv::str("next")},
            {"t_next", pv::i8(200)}};
}

// The result decides which members are read: 1 fills running and 0 fills idle, while s_now and
// t_now are common to both.
TEST_F(korvane, sched_state_fills_the_view_of_its_result) {
    server.reply("KorvaneSched.SchedGetState",
                 playout_reply::result(1, {{"state", pv::strct(running_state())}}));
    korvane_sched_state st;
    EXPECT_EQ(korvane_sched_get_state(url(), &st), 1);
    EXPECT_EQ(only_call("KorvaneSched.SchedGetState"), "()");
    EXPECT_EQ(st.result, 1);
    EXPECT_EQ(st.t_now, 100);
    EXPECT_STREQ(st.s_now, "now");
    EXPECT_EQ(st.running.status, 3);
    EXPECT_EQ(st.running.duration, 60);
    EXPECT_EQ(st.running.t_start, 90);
    EXPECT_EQ(st.running.t_end, 150);
    EXPECT_STREQ(st.running.s_start, "st");
    EXPECT_STREQ(st.running.s_end, "en");

    server.reply("KorvaneSched.SchedGetState",
                 playout_reply::result(0, {{"state", pv::strct(idle_state())}}));
    // Reuses the struct left by the running answer, so the call has to cope with old contents.
    EXPECT_EQ(korvane_sched_get_state(url(), &st), 0);
    EXPECT_EQ(st.idle.t_next, 200);
    EXPECT_STREQ(st.idle.s_next, "next");
    EXPECT_STREQ(st.s_now, "now");
}

TEST_F(korvane, sched_state_of_a_bad_view_keeps_the_result_and_no_texts) {
    pv::member_list idle = idle_state();
    idle.pop_back(); // no t_next
    server.reply("KorvaneSched.SchedGetState",
                 playout_reply::result(0, {{"state", pv::strct(idle)}}));
    korvane_sched_state st;
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_sched_get_state(url(), &st), -14); });
    EXPECT_EQ(st.result, 0);
    // The server did send "now", yet the text stays empty: texts are stored only once the whole
    // view has been read.
    EXPECT_STREQ(st.s_now, "");
    EXPECT_EQ(err.rfind("korvane_sched_get_state: decompose value failed: Member 't_next' not "
                        "found (-502) [",
                        0),
              0u)
        << err;

    server.reply("KorvaneSched.SchedGetState", playout_reply::result(-4));
    // Fills the struct with a nonzero pattern, so a zero found afterwards can only come from the
    // call.
    memset(&st, 0x55, sizeof(st));
    // The missing state outweighs the server's -4: the return value is -14 and the -4 is not kept
    // in the struct.
    stderr_of([&] { EXPECT_EQ(korvane_sched_get_state(url(), &st), -14); });
    EXPECT_EQ(st.result, 0); // zeroed: no "state" at all
}

} // namespace
} // namespace korvane_test
