// KorvaneLib: search, listings, item metadata, thumbnails, overlays,
// subclips, library state, base names and cues.

#include <cmath>

#include "tests/korvane/korvane_fixture.h"

namespace korvane_test {
namespace {

TEST_F(korvane, search_fills_the_output_and_reports_only_unexpected_failures) {
    // The buffer starts with old text, so the check can tell a written result from an untouched
    // one.
    char out[KORVANE_TEXT_SIZE] = "old";
    server.reply("KorvaneLib.LibSearchItem",
                 playout_reply::result(1, {{"item", pv::str("a.mxf")}}));
    // A result of zero or more is passed on unchanged. The null argument goes out as an empty
    // text.
    EXPECT_EQ(korvane_lib_search_item(url(), 3, nullptr, "a*", out), 1);
    EXPECT_EQ(only_call("KorvaneLib.LibSearchItem"), "(i4:3,s:'',s:'a*')");
    EXPECT_STREQ(out, "a.mxf");

    server.reply("KorvaneLib.LibSearchItemDurRange",
                 playout_reply::result(0, {{"item", pv::str("b.mxf")}}));
    EXPECT_EQ(korvane_lib_search_item_dur_range(url(), 1, "x", 1.5, 9.0, out), 0);
    EXPECT_EQ(only_call("KorvaneLib.LibSearchItemDurRange"), "(i4:1,s:'x',d:1.5,d:9)");
    EXPECT_STREQ(out, "b.mxf");

    // -2 and -14 from the server are returned without a message, while another negative result
    // such as -5 is reported. This message ends with a line end and has no error text in brackets,
    // unlike the ones of the thumbnail calls.
    struct scase {
        int result;
        std::string err;
    } cases[] = {
        {-2, ""}, {-14, ""}, {-5, "korvane_lib_search_item: KorvaneLib.LibSearchItem return -5\n"}};
    for (auto &c : cases) {
        server.reply("KorvaneLib.LibSearchItem", playout_reply::result(c.result));
        std::string err = stderr_of(
            [&] { EXPECT_EQ(korvane_lib_search_item(url(), 0, "a", "b", out), c.result); });
        EXPECT_EQ(err, c.err);
        // The buffer still held "b.mxf" from the call before the loop, so the empty text shows
        // that a failed search clears it.
        EXPECT_STREQ(out, "");
    }

    // The result is fine but the item is missing. This gives the same -14 as one of the silent
    // cases above, yet here it comes from the client's own decoding and is reported.
    server.reply("KorvaneLib.LibSearchItem", playout_reply::result(0));
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_lib_search_item(url(), 0, "a", "b", out), -14); });
    EXPECT_EQ(
        err.rfind("korvane_lib_search_item: decompose value failed: Member 'item' not found", 0),
        0u);
    EXPECT_STREQ(out, "");
}

pv named(const char *name) {
    // The server sends just the name of a directory; the client builds the path from it.
    return pv::strct({{"name", pv::str(name)}});
}

TEST_F(korvane, directories_get_joined_paths_in_descending_order) {
    // A slash is put between directory and name unless the directory already ends with one. An
    // empty directory adds nothing, so the path is then the bare name.
    struct dcase {
        const char *dir;
        const char *prefix;
    } cases[] = {{"media", "media/"}, {"media/", "media/"}, {"", ""}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.dir);
        server.clear_replies();
        server.reply(
            "KorvaneLib.LibListDirs",
            playout_reply::result(0, {{"list", pv::array({named("b"), named("A"), named("c")})}}));
        korvane_lib_dir_entry **list = nullptr;
        EXPECT_EQ(korvane_lib_list_dirs(url(), c.dir, &list), 3);
        // The directory is sent as the caller wrote it; the slash is added just to the paths on
        // the client's side.
        EXPECT_EQ(only_call("KorvaneLib.LibListDirs"), std::string("(s:'") + c.dir + "')");
        ASSERT_NE(list, nullptr);
        // The names arrive as b, A, c, so the expected order can't come from the reply by chance.
        const char *order[] = {"c", "b", "A"};
        for (int i = 0; i < 3; i++) {
            EXPECT_STREQ(list[i]->name, order[i]);
            EXPECT_EQ(std::string(list[i]->path), std::string(c.prefix) + order[i]);
            // Entries are allocated one by one, so the caller frees each of them and then the
            // array.
            free(list[i]);
        }
        free(list);
    }
}

TEST_F(korvane, directory_list_failures_leave_no_list) {
    // The first entry is good and the second has no name. One bad entry drops the whole list, so
    // the caller has nothing to free.
    server.reply("KorvaneLib.LibListDirs",
                 playout_reply::result(0, {{"list", pv::array({named("a"), pv::strct({})})}}));
    korvane_lib_dir_entry **list = nullptr;
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_lib_list_dirs(url(), "d", &list), -14); });
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(err, "korvane_lib_list_dirs: xmlrpc_decompose_value failed: Member 'name' not found "
                   "(-502)");

    // Here the list itself is missing and not a member of an entry, which also gives -14.
    server.reply("KorvaneLib.LibListDirs", playout_reply::result(0));
    err = stderr_of([&] { EXPECT_EQ(korvane_lib_list_dirs(url(), "d", &list), -14); });
    EXPECT_EQ(err.back(), '\n'); // this one ends its "list" message with a line end
}

pv::member_list full_item(const char *name) {
    // File data travels as 64-bit integers and subclips as a 32-bit one, while the media data are
    // texts that the client has to parse. "1080i" is there to show that letters after a number are
    // dropped.
    return {{"name", pv::str(name)},
            {"st_ino", pv::i8(11)},
            {"st_size", pv::i8(1 << 20)},
            {"st_mtime", pv::i8(1700000000)},
            {"st_ctime", pv::i8(1700000001)},
            {"st_atime", pv::i8(1700000002)},
            {"format_name", pv::str("mxf")},
            {"duration", pv::str("12.5")},
            {"duration_v", pv::str("0")},
            {"duration_a", pv::str("12.48")},
            {"nb_frames", pv::str("312")},
            {"nb_streams", pv::str("3")},
            {"width", pv::str("1920")},
            {"height", pv::str("1080i")},
            {"display_aspect_ratio", pv::str("16:9")},
            {"sample_aspect_ratio", pv::str("1:1")},
            {"r_frame_rate", pv::str("30000/1001")},
            {"sample_fmt", pv::str("s16")},
            {"sample_rate", pv::str("48000")},
            {"channels", pv::str("8")},
            {"timecode", pv::str("10:00:00:00")},
            {"subclips", pv::i4(2)},
            {"timecode_at_mark_in", pv::str("10:00:01:00")},
            {"timecode_at_mark_out", pv::str("10:00:02:00")}};
}

// The list is taken by value, so the caller's one stays as it was. A name that is not in the list
// changes nothing.
pv::member_list set(pv::member_list m, const std::string &name, pv v) {
    for (auto &x : m)
        if (x.first == name)
            x.second = v;
    return m;
}

pv::member_list without(pv::member_list m, const std::string &name) {
    // This also works on a copy, so one full item can serve as the base of many cases.
    std::erase_if(m, [&](const auto &x) { return x.first == name; });
    return m;
}

TEST_F(korvane, items_are_decoded_member_by_member_and_sorted_ascending) {
    server.reply("KorvaneLib.LibListItems",
                 playout_reply::result(
                     0, {{"list", pv::array({pv::strct(full_item("b")), pv::strct(full_item("A")),
                                             pv::strct(full_item("c"))})}}));
    korvane_lib_item **list = nullptr;
    // The empty output matters: a member that can't be decoded does not fail the call but prints a
    // message, so silence shows that all of them were read.
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(korvane_lib_list_items(url(), "media", &list), 3); }), "");
    EXPECT_EQ(only_call("KorvaneLib.LibListItems"), "(s:'media')");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0]->name, "A");
    EXPECT_STREQ(list[1]->name, "b");
    EXPECT_STREQ(list[2]->name, "c");
    // This reference points into the first entry and is valid until the entries are freed below.
    const korvane_lib_item &it = *list[0];
    EXPECT_STREQ(it.path, "media/A");
    EXPECT_EQ(it.st_ino, 11);
    EXPECT_EQ(it.st_size, 1 << 20);
    EXPECT_EQ(it.st_mtime, 1700000000);
    EXPECT_EQ(it.st_ctime, 1700000001);
    EXPECT_EQ(it.st_atime, 1700000002);
    EXPECT_STREQ(it.format_name, "mxf");
    // 'duration_v' is "0" here, so dur comes from 'duration'. A case further down sets
    // 'duration_v' to 10 and gets 10 in place of 12.5.
    EXPECT_EQ(it.dur, 12.5);
    EXPECT_EQ(it.duration_a, 12.48);
    EXPECT_EQ(it.nb_frames, 312);
    EXPECT_EQ(it.nb_streams, 3);
    EXPECT_EQ(it.width, 1920);
    // Sent as "1080i".
    EXPECT_EQ(it.height, 1080);
    // Ratios are split into two integers, at the colon for "16:9" and at the slash for
    // "30000/1001".
    EXPECT_EQ(it.dar_num, 16);
    EXPECT_EQ(it.dar_den, 9);
    EXPECT_EQ(it.sar_num, 1);
    EXPECT_EQ(it.fps_num, 30000);
    EXPECT_EQ(it.fps_den, 1001);
    EXPECT_STREQ(it.sample_fmt, "s16");
    EXPECT_EQ(it.sample_rate, 48000);
    EXPECT_EQ(it.channels, 8);
    EXPECT_STREQ(it.timecode, "10:00:00:00");
    EXPECT_EQ(it.subclips, 2);
    EXPECT_STREQ(it.timecode_at_mark_in, "10:00:01:00");
    EXPECT_STREQ(it.timecode_at_mark_out, "10:00:02:00");
    for (int i = 0; i < 3; i++)
        free(list[i]);
    free(list);

    korvane_lib_item **l2 = nullptr;
    server.reply("KorvaneLib.LibListItems", playout_reply::result(0, {{"list", pv::array({})}}));
    // The two extra arguments are sent after the directory, to the same server method that the
    // shorter call uses.
    EXPECT_EQ(korvane_lib_list_items2(url(), "m", &l2, 0, -1), 0);
    EXPECT_EQ(only_call("KorvaneLib.LibListItems"), "(s:'m',i4:0,i4:-1)");
    EXPECT_NE(l2, nullptr); // the allocator's answer to no bytes
    // A count of 0 does not mean that there is no array, so it has to be freed even when it holds
    // no entries.
    free(l2);
}

// Decodes one item struct through the public decoder.
korvane_lib_item *decode_item(pv::member_list m, std::string *err) {
    // The environment is declared outside the inner block because both the round trip and the
    // decoder use it.
    korvane_internal::env e;
    xmlrpc_value *v = nullptr;
    {
        // Build the struct through the stand-in's own conversion by a round trip.
        playout_server s;
        // The reply is the bare struct, without the result member that the other tests wrap around
        // their data, so it can go to the decoder directly.
        s.reply("T", playout_reply::value(pv::strct(std::move(m))));
        korvane_internal::value r = korvane_internal::call(e, s.url().c_str(), "T", "()");
        // Releasing the wrapper passes its reference on to the raw pointer. Without that the value
        // would be gone at the end of the block; with it, this function has to drop the reference
        // itself.
        v = r.release();
    }
    korvane_lib_item *it = nullptr;
    ::testing::internal::CaptureStderr();
    // The decoder returns 0 even when members are missing or of the wrong type; the messages are
    // the only sign. Capturing starts after the round trip, so just the decoder's own output is
    // collected.
    EXPECT_EQ(korvane_lib_meta_item_decompose(e, v, &it), 0);
    *err = ::testing::internal::GetCapturedStderr();
    // A member that failed must not leave its fault in the environment, or the next use of it
    // would look like a failure.
    EXPECT_FALSE(e.fault());
    // Callers read the texts of the item after this point, so the item must hold copies and not
    // pointers into the value.
    xmlrpc_DECREF(v);
    return it;
}

TEST_F(korvane, item_members_that_are_missing_keep_their_defaults) {
    // An empty message means that the case must be silent. That covers the optional mark
    // timecodes, and also texts that are present but odd, since parsing them raises no fault.
    struct mcase {
        pv::member_list item;
        std::string message; // "" for none
        std::function<void(const korvane_lib_item &)> check;
    } cases[] = {
        {without(full_item("x"), "timecode"), "Member 'timecode' not found",
         [](const korvane_lib_item &i) { EXPECT_STREQ(i.timecode, "00:00:00:00"); }},
        {without(full_item("x"), "width"), "Member 'width' not found",
         [](const korvane_lib_item &i) {
             // A missing member keeps its default and decoding goes on with the next one, so the
             // height is still read. In the same way a 32-bit 'st_size' is refused for its type,
             // not widened, and stays 0.
             EXPECT_EQ(i.width, 0);
             EXPECT_EQ(i.height, 1080);
         }},
        {without(full_item("x"), "timecode_at_mark_in"), "",
         [](const korvane_lib_item &i) { EXPECT_STREQ(i.timecode_at_mark_in, ""); }},
        {set(full_item("x"), "st_size", pv::i4(5)), "Member 'st_size' is of type",
         [](const korvane_lib_item &i) { EXPECT_EQ(i.st_size, 0); }},
        {set(full_item("x"), "duration_v", pv::str("10")), "",
         [](const korvane_lib_item &i) { EXPECT_EQ(i.dur, 10.0); }},
        {set(full_item("x"), "duration_v", pv::str("nan")), "",
         [](const korvane_lib_item &i) { EXPECT_TRUE(std::isnan(i.dur)); }},
        {set(full_item("x"), "display_aspect_ratio", pv::str("16")), "",
         [](const korvane_lib_item &i) {
             // Without a colon the first number is still taken and the second stays 0, so code
             // that divides by it has to check first.
             EXPECT_EQ(i.dar_num, 16);
             EXPECT_EQ(i.dar_den, 0);
         }},
        {set(full_item("x"), "nb_frames", pv::str("abc")), "",
         [](const korvane_lib_item &i) { EXPECT_EQ(i.nb_frames, 0); }},
        {set(full_item("x"), "sample_fmt", pv::str(std::string(40, 'f'))), "",
         [](const korvane_lib_item &i) { EXPECT_EQ(strlen(i.sample_fmt), 31u); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::string err;
        // Each case gets a fresh item of its own, which is freed at the end of the round.
        korvane_lib_item *it = decode_item(c.item, &err);
        ASSERT_NE(it, nullptr);
        if (c.message.empty()) {
            EXPECT_EQ(err, "");
        } else {
            // The start and the later part of the message are checked apart, because what stands
            // between them is not fixed here.
            EXPECT_EQ(err.rfind("korvane_lib_meta_item_decompose:", 0), 0u) << err;
            EXPECT_NE(err.find(": xmlrpc_decompose_value failed: " + c.message), std::string::npos)
                << err;
        }
        // The name must come through in every case, whatever happened to the changed member.
        EXPECT_STREQ(it->name, "x");
        c.check(*it);
        free(it);
    }
}

TEST_F(korvane, meta_item_takes_the_asked_name_as_path) {
    server.reply("KorvaneLib.LibMetaItem",
                 playout_reply::result(0, {{"item", pv::strct(full_item("clip"))}}));
    korvane_lib_item *it = nullptr;
    EXPECT_EQ(korvane_lib_meta_item(url(), "news/clip", &it), 0);
    EXPECT_EQ(only_call("KorvaneLib.LibMetaItem"), "(s:'news/clip')");
    ASSERT_NE(it, nullptr);
    // The path is the name that was asked for, while name is what the server sent. The list calls
    // differ here: they join directory and name.
    EXPECT_STREQ(it->path, "news/clip");
    EXPECT_STREQ(it->name, "clip");
    free(it);

    server.reply("KorvaneLib.LibMetaItem", playout_reply::result(1));
    // A marker on the stack shows whether the pointer is touched. With a result of 1 and no item
    // in the reply, the call returns 1 and leaves the pointer alone, so callers must not take it
    // as a new item.
    korvane_lib_item keep{};
    it = &keep;
    EXPECT_EQ(korvane_lib_meta_item(url(), "x", &it), 1);
    EXPECT_EQ(it, &keep);

    // A fault from the server gives -14, the same code as a reply that can't be decoded; the text
    // of the message tells the two apart.
    server.reply("KorvaneLib.LibMetaItem", playout_reply::fault(2, "f"));
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_lib_meta_item(url(), "x", &it), -14); });
    EXPECT_EQ(err, std::string("korvane_lib_meta_item: xmlrpc_client_callX(") + url() +
                       ",x) failed: RPC failed at server.  f (2)");
}

TEST_F(korvane, thumbnails_hand_over_the_bytes) {
    // The length is given because the data has a NUL in the middle; without it the string would
    // end after "PNG".
    const std::string png("\x89PNG\0\1\2", 7);
    server.reply("KorvaneLib.LibThumbItem", playout_reply::result(0, {{"thumb", pv::b64(png)}}));
    unsigned char *buf = nullptr;
    int32_t len = 0;
    EXPECT_EQ(korvane_lib_thumb_item(url(), "a", "b", 160, 90, &buf, &len), 0);
    EXPECT_EQ(only_call("KorvaneLib.LibThumbItem"), "(s:'a',s:'b',i4:160,i4:90)");
    // The size must hold before the next line reads 7 bytes from the buffer.
    ASSERT_EQ(len, 7);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 7), png);
    // The bytes are a block of the caller's own, to be freed after each successful call.
    free(buf);

    server.reply("KorvaneLib.LibThumbOverlay", playout_reply::result(2, {{"png", pv::b64("P")}}));
    // A positive result is returned as it came, and the bytes are handed over all the same.
    EXPECT_EQ(korvane_lib_thumb_overlay(url(), "logo", &buf, &len), 2);
    EXPECT_EQ(only_call("KorvaneLib.LibThumbOverlay"), "(s:'logo')");
    EXPECT_EQ(len, 1);
    free(buf);

    // A plain text in place of base64 data is refused for its type, even though the characters are
    // the same as before.
    server.reply("KorvaneLib.LibThumbOverlay", playout_reply::result(0, {{"png", pv::str("P")}}));
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_lib_thumb_overlay(url(), "logo", &buf, &len), -14); });
    EXPECT_EQ(err.rfind("korvane_lib_thumb_overlay: decompose value failed: Member 'png' is of "
                        "type STRING, not BASE64",
                        0),
              0u)
        << err;

    // With a negative result the server's code is returned, and the message adds the system's text
    // for it in brackets.
    server.reply("KorvaneLib.LibThumbOverlay", playout_reply::result(-2));
    err = stderr_of([&] { EXPECT_EQ(korvane_lib_thumb_overlay(url(), "logo", &buf, &len), -2); });
    EXPECT_EQ(err, "korvane_lib_thumb_overlay: KorvaneLib.LibThumbOverlay return -2 (No such file "
                   "or directory)");
}

pv overlay_file(const char *name, int64_t size) {
    // The full path comes from the server here and is not joined by the client.
    return pv::strct({{"name", pv::str(name)},
                      {"path", pv::str(std::string("ov/") + name)},
                      {"size", pv::i8(size)}});
}

TEST_F(korvane, overlays_form_a_two_level_tree) {
    server.reply(
        "KorvaneLib.LibListOverlays",
        playout_reply::result(
            0, {{"list",
                 pv::array({pv::strct({{"path", pv::str("ov")},
                                       {"list", pv::array({overlay_file("a.png", 10),
                                                           overlay_file("b.png", 20)})}}),
                            pv::strct({{"path", pv::str("empty")}, {"list", pv::array({})}})})}}));
    korvane_lib_overlay **list = nullptr;
    // The return value counts the entries of the upper level, 2, and not the files below them.
    EXPECT_EQ(korvane_lib_list_overlays(url(), &list), 2);
    EXPECT_EQ(only_call("KorvaneLib.LibListOverlays"), "()");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_STREQ(list[0]->path, "ov");
    // The upper entries are sent without a name, so theirs is empty.
    EXPECT_STREQ(list[0]->name, "");
    // The field has two meanings: the number of children on the upper level, and the file size,
    // such as 20 for b.png, on the lower one.
    EXPECT_EQ(list[0]->size, 2);
    ASSERT_NE(list[0]->children, nullptr);
    EXPECT_STREQ(list[0]->children[1]->name, "b.png");
    EXPECT_STREQ(list[0]->children[1]->path, "ov/b.png");
    EXPECT_EQ(list[0]->children[1]->size, 20);
    EXPECT_EQ(list[0]->children[2], nullptr);
    EXPECT_EQ(list[1]->size, 0);
    // An entry without files has no array of children at all, unlike one with files, whose array
    // ends with a null. Code that walks the tree has to check this pointer first.
    EXPECT_EQ(list[1]->children, nullptr);
    EXPECT_EQ(korvane_lib_overlays_free(&list), 0);
    EXPECT_EQ(list, nullptr);
    // The first call reset the pointer to null. Freeing a null list is accepted with 0, while a
    // null address is an error.
    EXPECT_EQ(korvane_lib_overlays_free(&list), 0);
    EXPECT_EQ(korvane_lib_overlays_free(nullptr), -22);
}

TEST_F(korvane, a_bad_overlay_file_drops_the_tree) {
    // The second file lacks path and size. The fault lies on the lower level, yet the upper entry
    // and the good file go with it.
    server.reply(
        "KorvaneLib.LibListOverlays",
        playout_reply::result(
            0, {{"list", pv::array({pv::strct(
                             {{"path", pv::str("ov")},
                              {"list", pv::array({overlay_file("a", 1),
                                                  pv::strct({{"name", pv::str("b")}})})}})})}}));
    korvane_lib_overlay **list = nullptr;
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_lib_list_overlays(url(), &list), -14); });
    EXPECT_EQ(list, nullptr);
    // Both levels report the failure: the lower one for the file's members, the upper one for the
    // list it was walking. Their order is not checked.
    EXPECT_NE(err.find("korvane_lib_list_overlays_level: xmlrpc_decompose_value failed: "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("korvane_lib_list_overlays: xmlrpc_array_size failed: "), std::string::npos)
        << err;
}

pv subclip(int mark_in, const char *title) {
    // The duration is fixed at 25, so the tests tell subclips apart by mark_in and title.
    return pv::strct(
        {{"mark_in", pv::i4(mark_in)}, {"duration", pv::i4(25)}, {"title", pv::str(title)}});
}

TEST_F(korvane, subclips_carry_their_index_and_the_user_value) {
    server.reply(
        "KorvaneLib.LibListSubclips",
        playout_reply::result(0, {{"list", pv::array({subclip(0, "a"), subclip(50, "b")})}}));
    korvane_lib_subclip **list = nullptr;
    // Just the address of this variable is used, as a value that the client stores in the entries
    // without looking at it.
    int tag = 0;
    EXPECT_EQ(korvane_lib_list_subclips(url(), "clip", &list, &tag), 2);
    EXPECT_EQ(only_call("KorvaneLib.LibListSubclips"), "(s:'clip')");
    ASSERT_NE(list, nullptr);
    // The index is not in the reply; it is the position in the list, counted from 0.
    EXPECT_EQ(list[1]->index, 1);
    EXPECT_EQ(list[1]->mark_in, 50);
    EXPECT_EQ(list[1]->duration, 25);
    EXPECT_STREQ(list[1]->title, "b");
    EXPECT_EQ(list[1]->user, &tag);
    EXPECT_EQ(list[2], nullptr);
    EXPECT_EQ(korvane_lib_subclips_free(&list), 0);
    EXPECT_EQ(korvane_lib_subclips_free(nullptr), -22);

    // The second entry is a plain number and not a struct. The subclip already decoded is dropped
    // too, and the list pointer is null afterwards.
    server.reply("KorvaneLib.LibListSubclips",
                 playout_reply::result(0, {{"list", pv::array({subclip(0, "a"), pv::i4(1)})}}));
    std::string err = stderr_of(
        [&] { EXPECT_EQ(korvane_lib_list_subclips(url(), "clip", &list, nullptr), -14); });
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(err.find("korvane_lib_list_subclips: xmlrpc_array_size failed: "), std::string::npos)
        << err;
}

TEST_F(korvane, library_state_holds_the_amend_texts_in_its_block) {
    server.reply(
        "KorvaneLib.LibState",
        playout_reply::result(7, {{"amend_idx", pv::i8(1234)},
                                  {"total_items", pv::i4(50)},
                                  {"free_space", pv::i8(1000)},
                                  {"total_space", pv::i8(4000)},
                                  {"amend_list", pv::array({pv::array({pv::str("a.mxf")}),
                                                            pv::array({pv::str("b.mxf")})})}}));
    korvane_lib_state_info *st = nullptr;
    // The call returns the number of amend texts, 2, not the result 7 from the server.
    EXPECT_EQ(korvane_lib_state(url(), 1200, &st), 2);
    EXPECT_EQ(only_call("KorvaneLib.LibState"), "(i4:1200)");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->amend_count, 2);
    EXPECT_EQ(st->amend_idx, 1234);
    EXPECT_EQ(st->total_items, 50);
    EXPECT_EQ(st->free_space, 1000);
    EXPECT_EQ(st->total_space, 4000);
    // The reply has no 'used_space', and the client does not work it out from total and free
    // space, which would give 3000. It stays 0.
    EXPECT_EQ(st->used_space, 0);
    EXPECT_STREQ(st->amend_list[1], "b.mxf");
    // The texts lie in the same block as the counters, so this one free releases everything and
    // the texts must not be used after it.
    free(st);

    server.reply("KorvaneLib.LibState", playout_reply::result(0, {{"amend_idx", pv::i8(1)},
                                                                  {"total_items", pv::i4(0)},
                                                                  {"free_space", pv::i8(0)},
                                                                  {"total_space", pv::i8(0)},
                                                                  {"amend_list", pv::array({})}}));
    // An empty amend list still yields a block, since the counters have to go somewhere, and the
    // caller frees it as usual.
    EXPECT_EQ(korvane_lib_state(url(), 0, &st), 0);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->amend_count, 0);
    free(st);

    // The second amend entry is a bare text and not an array. Unlike the subclip list, this one
    // keeps what came before the bad entry: the call returns 1, the block stays and its count is
    // 1.
    server.reply("KorvaneLib.LibState",
                 playout_reply::result(
                     0, {{"amend_idx", pv::i8(1)},
                         {"total_items", pv::i4(0)},
                         {"free_space", pv::i8(0)},
                         {"total_space", pv::i8(0)},
                         {"amend_list", pv::array({pv::array({pv::str("a")}), pv::str("b")})}}));
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_lib_state(url(), 0, &st), 1); });
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->amend_count, 1);
    EXPECT_EQ(err.rfind("korvane_lib_state_iters: xmlrpc_array_read_item failed: ", 0), 0u) << err;
    free(st);

    // The counters are another matter: when one is missing there is no block at all. The pointer
    // still held the address freed just above, so the null check shows that the call resets it.
    server.reply("KorvaneLib.LibState", playout_reply::result(0, {{"amend_idx", pv::i8(1)}}));
    err = stderr_of([&] { EXPECT_EQ(korvane_lib_state(url(), 0, &st), -14); });
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(err,
              "korvane_lib_state: decompose value failed: Member 'total_items' not found (-502)");
}

TEST_F(korvane, disk_usage_fills_a_header_block) {
    server.reply("KorvaneLib.LibDiskUsage", playout_reply::result(3, {{"total_items", pv::i4(9)},
                                                                      {"free_space", pv::i8(1)},
                                                                      {"total_space", pv::i8(3)},
                                                                      {"used_space", pv::i8(2)}}));
    korvane_lib_state_info *st = nullptr;
    // This call returns the server's result as it is, 3 here, whereas the library state call
    // returns a count.
    EXPECT_EQ(korvane_lib_disk_usage(url(), &st), 3);
    EXPECT_EQ(only_call("KorvaneLib.LibDiskUsage"), "()");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->total_items, 9);
    EXPECT_EQ(st->used_space, 2);
    EXPECT_EQ(st->total_space, 3);
    EXPECT_EQ(st->free_space, 1);
    // The block has the same type as the one of the library state call, but no amend texts come
    // with it.
    EXPECT_EQ(st->amend_count, 0);
    free(st);

    // A missing member fails the whole call, and the pointer is set to null in place of the freed
    // address.
    server.reply("KorvaneLib.LibDiskUsage", playout_reply::result(0, {{"total_items", pv::i4(9)}}));
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_lib_disk_usage(url(), &st), -14); });
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(err, "korvane_lib_disk_usage: decompose value failed: Member 'free_space' not found "
                   "(-502)");
}

TEST_F(korvane, base_names_come_with_value_object_and_id) {
    char value[KORVANE_TEXT_SIZE] = "", object[KORVANE_TEXT_SIZE] = "";
    int32_t id = 0;
    // The id is sent with 64 bits and stored in 32. The value 2^32 + 5 shows what happens to the
    // upper half: it is cut off and 5 is left. The one being shifted has to be 64 bits wide,
    // because an int can't be shifted by 32.
    server.reply("KorvaneLib.LibBasenameItem",
                 playout_reply::result(0, {{"value", pv::str("v")},
                                           {"object", pv::str("o")},
                                           {"cache_shm_id", pv::i8((int64_t{1} << 32) + 5)}}));
    EXPECT_EQ(korvane_lib_basename_item(url(), "a", "b", value, object, &id), 0);
    EXPECT_EQ(only_call("KorvaneLib.LibBasenameItem"), "(s:'a',s:'b')");
    EXPECT_STREQ(value, "v");
    EXPECT_STREQ(object, "o");
    EXPECT_EQ(id, 5);

    // An empty second name is left out of the call, so the server sees one argument. All three
    // outputs may be null when the caller needs just the result.
    EXPECT_EQ(korvane_lib_basename_item(url(), "a", "", nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(only_call("KorvaneLib.LibBasenameItem"), "(s:'a')");

    server.reply("KorvaneIO.LibBasenameItem",
                 playout_reply::result(0, {{"value", pv::str("v")}, {"cache_shm_id", pv::i8(1)}}));
    // This variant asks another server method and has no second name, but its messages carry the
    // name of the library call.
    std::string err = stderr_of(
        [&] { EXPECT_EQ(korvane_io_basename_item(url(), "a", value, object, &id), -14); });
    EXPECT_EQ(only_call("KorvaneIO.LibBasenameItem"), "(s:'a')");
    // The value was in the reply and the buffer held "v" before, yet it ends up empty. On failure
    // both texts are cleared and the id becomes -1, so no mix of old and new data is left.
    EXPECT_STREQ(value, "");
    EXPECT_STREQ(object, "");
    EXPECT_EQ(id, -1);
    EXPECT_EQ(err, "korvane_lib_basename_item: decompose value failed: Member 'object' not found "
                   "(-502)");

    server.reply("KorvaneLib.LibBasenameOverlay",
                 playout_reply::result(1, {{"value", pv::str("ov")}}));
    // The overlay variant fills the value alone; it has no object and no id.
    EXPECT_EQ(korvane_lib_basename_overlay(url(), "logo", value), 1);
    EXPECT_EQ(only_call("KorvaneLib.LibBasenameOverlay"), "(s:'logo')");
    EXPECT_STREQ(value, "ov");

    server.reply("KorvaneLib.LibBasenameItem", playout_reply::fault(1, "f"));
    err = stderr_of([&] {
        EXPECT_EQ(korvane_lib_basename_item(url(), "a", nullptr, value, object, &id), -14);
    });
    // A failed call is reported under a third name. The null second argument prints as nothing
    // between the comma and the bracket.
    EXPECT_EQ(err, std::string("korvane_basename_item: xmlrpc_client_callX(") + url() +
                       ", a, ) failed: RPC failed at server.  f (1)");
}

TEST_F(korvane, cues_decode_only_the_outputs_asked_for) {
    server.reply("KorvaneLib.LibRegisterCue",
                 playout_reply::result(0, {{"cue_cnt", pv::i8(3)}, {"cue_date", pv::i8(99)}}));
    int64_t cnt = 0, date = 0;
    // With both pointers given, both members have to be in the reply.
    EXPECT_EQ(korvane_lib_register_cue(url(), "clip", 4, &cnt, &date), 0);
    EXPECT_EQ(only_call("KorvaneLib.LibRegisterCue"), "(s:'clip',i4:4)");
    EXPECT_EQ(cnt, 3);
    EXPECT_EQ(date, 99);

    server.reply("KorvaneLib.LibRegisterCue", playout_reply::result(-1));
    // No output is asked for, so nothing is decoded and the server's -1 comes back unchanged.
    EXPECT_EQ(korvane_lib_register_cue(url(), "clip", 4, nullptr, nullptr), -1);
    // The same reply now fails with -14: the date is asked for and missing, and that outweighs the
    // server's own -1. A caller that wants the server's code should know that asking for outputs
    // can hide it.
    std::string err = stderr_of(
        [&] { EXPECT_EQ(korvane_lib_register_cue(url(), "clip", 4, nullptr, &date), -14); });
    EXPECT_EQ(err, "korvane_lib_register_cue: decompose 'cue_date' failed: Member 'cue_date' not "
                   "found (-502)");

    // A fault ends the call before any output is decoded, and the message repeats the arguments
    // that were sent.
    server.reply("KorvaneLib.LibRegisterCue", playout_reply::fault(8, "x"));
    err =
        stderr_of([&] { EXPECT_EQ(korvane_lib_register_cue(url(), "clip", 4, &cnt, &date), -14); });
    EXPECT_EQ(err, std::string("korvane_lib_register_cue: xmlrpc_client_callX(") + url() +
                       ",clip,4) failed: RPC failed at server.  x (8)");
}

} // namespace
} // namespace korvane_test
