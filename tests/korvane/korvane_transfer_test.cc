// KorvaneFileTransfer and KorvaneFileTranscoder: record lists into the
// caller's arrays, request reads, probes and remote listings.

#include "tests/korvane/korvane_fixture.h"

namespace korvane_test {
namespace {

// Builds record structs member by member, serves them as scripted replies and checks what the
// client functions write into the caller's arrays, structs and lists. The return value is a count
// for lists, the server's result for single reads and probes, and a negative number on failure.
// The failure cases also pin what has already been written when decoding stops, so the
// destinations start out zeroed or filled with a known value. As with the other calls here, the
// reply is set before the request is made.
pv target(int n) {
    std::string s = std::to_string(n);
    return pv::strct({{"id", pv::str("id" + s)},
                      {"type", pv::str("ftp")},
                      {"title", pv::str("T" + s)},
                      {"host", pv::str("h" + s)},
                      {"port", pv::str("21")},
                      {"path", pv::str("/in")},
                      {"login", pv::str("user")},
                      {"passw", pv::str("secret")}});
}

// The ids run from id0 upwards, so a record that lands in the wrong slot shows up by its id.
std::vector<pv> targets(int n) {
    std::vector<pv> v;
    for (int i = 0; i < n; i++)
        v.push_back(target(i));
    return v;
}

TEST_F(korvane, targets_fill_at_most_the_capacity) {
    // The server lists five targets each time, against a capacity below that, above it and of
    // zero: 3 gives 3, 8 gives 5 and 0 gives 0.
    struct tcase {
        int capacity, listed, filled;
    } cases[] = {{3, 5, 3}, {8, 5, 5}, {0, 5, 0}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.capacity);
        server.reply("KorvaneFileTransfer.TargetsList",
                     playout_reply::result(0, {{"list", pv::array(targets(c.listed))}}));
        korvane_filetransfer_target t[8];
        memset(t, 0, sizeof(t));
        // Marks each slot, so that a write beyond the filled part becomes visible.
        for (auto &x : t)
            strcpy(x.id, "untouched");
        EXPECT_EQ(korvane_filetransfer_targets_list(url(), 1, c.capacity, t), c.filled);
        // The capacity also travels to the server as the second argument. The reply may still hold
        // more records than asked for, so the client has to cut the list itself.
        EXPECT_EQ(only_call("KorvaneFileTransfer.TargetsList"),
                  "(i4:1,i4:" + std::to_string(c.capacity) + ")");
        // Runs over all eight slots, not just the filled ones, to check the marks behind the last
        // record.
        for (int i = 0; i < 8; i++) {
            if (i < c.filled) {
                EXPECT_EQ(std::string(t[i].id), "id" + std::to_string(i));
                EXPECT_STREQ(t[i].passw, "secret");
                EXPECT_STREQ(t[i].port, "21");
            } else {
                EXPECT_STREQ(t[i].id, "untouched");
            }
        }
    }
}

// With i8_times false just the updated member changes to a 32-bit integer, while created stays
// 64-bit. That one wrong type is enough to make the record fail to decode.
pv::member_list request(int id, bool i8_times = true) {
    return {{"id", pv::i4(id)},
            {"target", pv::str("t1")},
            {"f_delete", pv::i4(1)},
            {"f_import", pv::i4(0)},
            {"object_local", pv::str("l")},
            {"object_remote", pv::str("r")},
            {"progress", pv::i4(50)},
            {"state", pv::i4(2)},
            {"error", pv::str("")},
            {"updated", i8_times ? pv::i8(1000) : pv::i4(1000)},
            {"created", pv::i8(900)}};
}

TEST_F(korvane, requests_keep_the_records_before_a_bad_one) {
    server.reply("KorvaneFileTransfer.RequestsList",
                 playout_reply::result(
                     0, {{"list", pv::array({pv::strct(request(1)), pv::strct(request(2, false)),
                                             pv::strct(request(3))})}}));
    // Zeroed, so a field that decoding did not reach reads as 0 or as an empty text.
    korvane_filetransfer_request r[3]{};
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_filetransfer_requests_list(url(), 0, 10, 3, r), -14); });
    EXPECT_EQ(only_call("KorvaneFileTransfer.RequestsList"), "(i4:0,i4:10,i4:3)");
    EXPECT_EQ(r[0].id, 1);
    EXPECT_STREQ(r[0].target, "t1");
    EXPECT_EQ(r[0].updated, 1000);
    EXPECT_EQ(r[0].progress, 50);
    EXPECT_EQ(r[1].id, 2);         // numbers before the bad member landed
    EXPECT_STREQ(r[1].target, ""); // its texts did not
    // Decoding ends at the second record, so the third slot is still zero although its record was
    // valid.
    EXPECT_EQ(r[2].id, 0);
    EXPECT_EQ(err, "korvane_filetransfer_requests_list: xmlrpc_decompose_value failed: Member "
                   "'updated' is of type INT, not I8 (-501)");
}

// Without osd the record lacks one of its later members, so the members listed ahead of it can
// still be decoded.
pv::member_list transcode(bool with_osd = true) {
    pv::member_list m = {{"id", pv::i4(4)},
                         {"updated", pv::i8(2)},
                         {"created", pv::i8(1)},
                         {"f_delete", pv::i4(1)},
                         {"src_object", pv::str("so")},
                         {"src_local", pv::str("sl")},
                         {"dst_object", pv::str("do")},
                         {"dst_local", pv::str("dl")},
                         {"in", pv::str("0")},
                         {"dur", pv::str("10")},
                         {"factory", pv::str("f")},
                         {"profile", pv::str("p")},
                         {"progress", pv::i4(7)},
                         {"state", pv::i4(8)},
                         {"error", pv::str("e")},
                         {"audio_map", pv::str("am")},
                         {"audio_conf", pv::i4(3)},
                         {"timecode", pv::str("tc")},
                         {"osd", pv::str("o")},
                         {"transfer_target", pv::str("tt")},
                         {"transfer_f_delete", pv::i4(1)}};
    if (!with_osd)
        std::erase_if(m, [](const auto &x) { return x.first == "osd"; });
    return m;
}

TEST_F(korvane, transcoder_requests_decode_in_two_steps) {
    server.reply("KorvaneFileTranscoder.RequestsList",
                 playout_reply::result(0, {{"list", pv::array({pv::strct(transcode())})}}));
    korvane_filetranscoder_request r[2]{};
    // One record was listed for a capacity of two, and the count of one comes back.
    EXPECT_EQ(korvane_filetranscoder_requests_list(url(), 1, 2, 2, r), 1);
    EXPECT_EQ(only_call("KorvaneFileTranscoder.RequestsList"), "(i4:1,i4:2,i4:2)");
    EXPECT_EQ(r[0].id, 4);
    EXPECT_EQ(r[0].updated, 2);
    EXPECT_STREQ(r[0].src_local, "sl");
    EXPECT_STREQ(r[0].profile, "p");
    EXPECT_EQ(r[0].audio_conf, 3);
    EXPECT_STREQ(r[0].osd, "o");
    EXPECT_STREQ(r[0].transfer_target, "tt");
    EXPECT_EQ(r[0].transfer_f_delete, 1);

    server.reply("KorvaneFileTranscoder.RequestsList",
                 playout_reply::result(0, {{"list", pv::array({pv::strct(transcode(false))})}}));
    // A single struct serves as the array here, which is why the capacity passed below is 1.
    korvane_filetranscoder_request bad{};
    std::string err = stderr_of(
        [&] { EXPECT_EQ(korvane_filetranscoder_requests_list(url(), 1, 2, 1, &bad), -14); });
    // The numbers of the first step have landed, but even the texts that come before osd are
    // empty: texts are filled in after the whole record has decoded.
    EXPECT_EQ(bad.id, 4);
    EXPECT_EQ(bad.progress, 7);
    EXPECT_STREQ(bad.src_object, "");
    EXPECT_STREQ(bad.audio_map, "");
    EXPECT_EQ(err, "korvane_filetranscoder_requests_list: xmlrpc_decompose_value failed: Member "
                   "'osd' not found (-502)");
}

TEST_F(korvane, record_lists_report_the_list_steps) {
    server.reply("KorvaneFileTransfer.TargetsList", playout_reply::result(-5));
    korvane_filetransfer_target t{};
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_filetransfer_targets_list(url(), 0, 1, &t), -5); });
    EXPECT_EQ(err, "korvane_filetransfer_targets_list: KorvaneFileTransfer.TargetsList return -5 "
                   "(Input/output error)");
    server.reply("KorvaneFileTransfer.TargetsList", playout_reply::result(0));
    err = stderr_of([&] { EXPECT_EQ(korvane_filetransfer_targets_list(url(), 0, 1, &t), -14); });
    EXPECT_EQ(err.rfind("korvane_filetransfer_targets_list: decompose value failed: Member 'list' "
                        "not found (-502) [",
                        0),
              0u)
        << err;
    // These messages carry no newline at the end, unlike those of the template build.
    EXPECT_NE(err.back(), '\n');
    // Messages never show a record's contents, credentials included.
    EXPECT_EQ(err.find("secret"), std::string::npos);
}

TEST_F(korvane, request_get_reads_one_request) {
    server.reply("KorvaneFileTransfer.RequestGet",
                 playout_reply::result(1, {{"item", pv::strct(request(9))}}));
    korvane_filetransfer_request r{};
    // The 1 is the server's own result handed through, not a count of records.
    EXPECT_EQ(korvane_filetransfer_request_get(url(), 9, &r), 1);
    EXPECT_EQ(only_call("KorvaneFileTransfer.RequestGet"), "(i4:9)");
    EXPECT_EQ(r.id, 9);
    EXPECT_STREQ(r.object_remote, "r");
    EXPECT_EQ(r.created, 900);

    // A result of 0 alone is not success for this call, since the item member is required.
    server.reply("KorvaneFileTransfer.RequestGet", playout_reply::result(0));
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_filetransfer_request_get(url(), 9, &r), -14); });
    EXPECT_EQ(err.rfind("korvane_filetransfer_request_get: decompose value failed: Member 'item' "
                        "not found (-502) [",
                        0),
              0u);
    EXPECT_NE(err.back(), '\n');

    server.reply("KorvaneFileTransfer.RequestGet",
                 playout_reply::result(0, {{"item", pv::strct(request(9, false))}}));
    // A fresh struct is needed, because r still holds the target text "t1" from the first read and
    // would hide whether this failed read wrote any.
    korvane_filetransfer_request r2{};
    err = stderr_of([&] { EXPECT_EQ(korvane_filetransfer_request_get(url(), 9, &r2), -14); });
    EXPECT_STREQ(r2.target, "");
    EXPECT_EQ(err.rfind("korvane_filetransfer_request_get: xmlrpc_decompose_value failed: ", 0),
              0u);
}

TEST_F(korvane, probe_reads_time_and_size_whatever_the_result) {
    server.reply("KorvaneFileTransfer.ProbeRemote",
                 playout_reply::result(0, {{"time", pv::i8(1700000000)}, {"size", pv::i8(4096)}}));
    int64_t time = 0, size = 0;
    EXPECT_EQ(korvane_filetransfer_probe(url(), "t1", "a.mxf", &time, &size), 0);
    EXPECT_EQ(only_call("KorvaneFileTransfer.ProbeRemote"), "(s:'t1',s:'a.mxf')");
    EXPECT_EQ(time, 1700000000);
    EXPECT_EQ(size, 4096);
    // Either output may be left out by passing null, and the result is still returned.
    EXPECT_EQ(korvane_filetransfer_probe(url(), "t1", "a.mxf", nullptr, nullptr), 0);

    server.reply("KorvaneFileTransfer.ProbeRemote", playout_reply::result(-2));
    // The value 5 stands in neither reply, so finding it afterwards shows that missing members
    // leave both outputs alone. The -2 comes back without any message, too.
    time = size = 5;
    EXPECT_EQ(stderr_of([&] {
                  EXPECT_EQ(korvane_filetransfer_probe(url(), "t1", "a.mxf", &time, &size), -2);
              }),
              "");
    EXPECT_EQ(time, 5);
    EXPECT_EQ(size, 5);
}

TEST_F(korvane, remote_lists_append_to_the_callers_list) {
    // Two entries and a zeroed third slot make a terminated list. It has to come from the heap
    // because the call must enlarge it: two old and three new entries plus the terminator need six
    // slots.
    char **list = static_cast<char **>(calloc(3, sizeof(char *)));
    list[0] = strdup("x");
    list[1] = strdup("y");
    server.reply("KorvaneFileTransfer.ListRemote",
                 playout_reply::result(
                     0, {{"list", pv::array({pv::str("a"), pv::str("b"), pv::str("c")})}}));
    // Counts the three names just added, not the five now in the list.
    EXPECT_EQ(korvane_filetransfer_list(url(), "t1", "/in", &list), 3);
    EXPECT_EQ(only_call("KorvaneFileTransfer.ListRemote"), "(s:'t1',s:'/in')");
    const char *want[] = {"x", "y", "a", "b", "c"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(list[i], want[i]);
    // The terminator has moved behind the last new name, from index 2 to index 5.
    EXPECT_EQ(list[5], nullptr);
    for (int i = 0; i < 5; i++)
        free(list[i]);
    free(list);

    char **fresh = nullptr;
    server.reply("KorvaneFileTransfer.ListRemote",
                 playout_reply::result(0, {{"list", pv::array({pv::str("a"), pv::i4(1)})}}));
    // The integer in second place stops the reading. The name before it is kept, the count is 1,
    // and the list is still terminated so that the caller can walk and free it.
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_filetransfer_list(url(), "t1", "/in", &fresh), 1); });
    ASSERT_NE(fresh, nullptr);
    EXPECT_STREQ(fresh[0], "a");
    EXPECT_EQ(fresh[1], nullptr);
    EXPECT_EQ(err.rfind("korvane_filetransfer_list_iter: xmlrpc_array_read_item failed: ", 0), 0u);
    free(fresh[0]);
    free(fresh);
}

} // namespace
} // namespace korvane_test
