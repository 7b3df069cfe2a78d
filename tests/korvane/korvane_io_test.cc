// KorvaneIO: template items, playlist reading, fast commands, settings,
// modes and the recording channel configurations.

#include "tests/korvane/korvane_fixture.h"

namespace korvane_test {
namespace {

// ---- template items

TEST_F(korvane, insert_template_counts_and_skips_null_entries) {
    // A count of -1 means the list runs up to its first null, while a count of zero or more is
    // taken as the length and nulls inside it are skipped. In the first row key "b" has no value,
    // so the pair is left out and just a='1' is sent. In the second row "x", null, "z" with count
    // 3 sends x and z. A null last argument goes out as an empty text, the same as "".
    struct tcase {
        int item_count;
        std::vector<const char *> items;
        int var_count;
        std::vector<const char *> keys, values;
        const char *last;
        std::string sent;
    } cases[] = {
        {-1,
         {"x", "y", nullptr},
         -1,
         {"a", "b", nullptr},
         {"1", nullptr, "3"},
         nullptr,
         "(i4:1,s:'t',i4:2,i4:3,[s:'x',s:'y'],{a=s:'1'},s:'')"},
        {3,
         {"x", nullptr, "z"},
         3,
         {"a", "b", "c"},
         {"1", nullptr, "3"},
         "end",
         "(i4:1,s:'t',i4:2,i4:3,[s:'x',s:'z'],{a=s:'1',c=s:'3'},s:'end')"},
        {0, {nullptr}, 0, {nullptr}, {nullptr}, "", "(i4:1,s:'t',i4:2,i4:3,[],{},s:'')"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.sent);
        EXPECT_EQ(korvane_playlist_insert_template(url(), 1, "t", 2, 3, c.item_count,
                                                   c.items.data(), c.var_count, c.keys.data(),
                                                   c.values.data(), c.last),
                  0);
        // Reading the call also clears the log, which is why the next round again finds exactly
        // one call.
        EXPECT_EQ(only_call("KorvaneIO.PlaylistInsertTemplate"), c.sent);
    }
}

// ---- reading the playlist

pv playlist_entry(const char *name, int base) {
    // The numbers run from base + 1 to base + 7 in the order of the members, so two swapped fields
    // show up as wrong values. Base 20 gives length 21, in 22 and so on up to repeat 27. One test
    // below replaces a member by its position in this list, so the order matters.
    return pv::strct({{"name", pv::str(name)},
                      {"cookie", pv::str(std::string("ck-") + name)},
                      {"length", pv::i4(base + 1)},
                      {"in", pv::i4(base + 2)},
                      {"dur", pv::i4(base + 3)},
                      {"pos", pv::i4(base + 4)},
                      {"start", pv::i4(base + 5)},
                      {"idx", pv::i4(base + 6)},
                      {"repeat", pv::i4(base + 7)}});
}

TEST_F(korvane, playlist_items_fills_one_record_per_entry) {
    server.reply("KorvaneIO.PlaylistItems",
                 playout_reply::result(
                     0, {{"gen", pv::i4(8)},
                         {"pos", pv::i4(9)},
                         {"idx", pv::i4(1)},
                         {"list", pv::array({playlist_entry("a", 10), playlist_entry("b", 20)})}}));
    int gen = 0, pos = 0, idx = 0;
    korvane_playlist_item *items = nullptr;
    // The return value is the number of entries, 2, and not the result 0 that the server sent.
    EXPECT_EQ(korvane_playlist_items(url(), &gen, &pos, &idx, &items), 2);
    EXPECT_EQ(only_call("KorvaneIO.PlaylistItems"), "()");
    EXPECT_EQ(gen, 8);
    EXPECT_EQ(pos, 9);
    EXPECT_EQ(idx, 1);
    ASSERT_NE(items, nullptr);
    EXPECT_STREQ(items[1].name, "b");
    EXPECT_STREQ(items[1].cookie, "ck-b");
    // The fields are listed in the order in which playlist_entry numbers them, so field k of entry
    // "b" must hold 21 + k.
    const int32_t got[] = {items[1].length, items[1].in,  items[1].dur,   items[1].pos,
                           items[1].start,  items[1].idx, items[1].repeat};
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(got[k], 21 + k);
    EXPECT_STREQ(items[0].overlay_name, ""); // sent only
    // The records form one block that the caller owns, and a single free releases them all.
    free(items);
}

TEST_F(korvane, playlist_items_on_an_empty_playlist_sets_the_counters_only) {
    server.reply("KorvaneIO.PlaylistItems", playout_reply::result(0, {{"gen", pv::i4(1)},
                                                                      {"pos", pv::i4(2)},
                                                                      {"idx", pv::i4(3)},
                                                                      {"list", pv::array({})}}));
    int gen = 0, pos = 0, idx = 0;
    // The pointer starts as a bogus non-null value, so the null check below proves that the call
    // itself writes the pointer when the list is empty.
    korvane_playlist_item *items = reinterpret_cast<korvane_playlist_item *>(1);
    EXPECT_EQ(korvane_playlist_items(url(), &gen, &pos, &idx, &items), 0);
    EXPECT_EQ(items, nullptr);
    // One sum covers the three counters: 1 + 2 + 3.
    EXPECT_EQ(gen + pos + idx, 6);
}

TEST_F(korvane, playlist_items_without_gen_gives_minus_14) {
    // 'list' is missing as well, yet the message names 'gen', because decoding ends at the first
    // member it can't find.
    server.reply("KorvaneIO.PlaylistItems",
                 playout_reply::result(0, {{"pos", pv::i4(2)}, {"idx", pv::i4(3)}}));
    int gen = 0, pos = 0, idx = 0;
    korvane_playlist_item *items = nullptr;
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_playlist_items(url(), &gen, &pos, &idx, &items), -14); });
    // On failure there is no block to free. The code -14 stands for a reply that could not be
    // decoded, whatever result the server sent.
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(err, "korvane_playlist_items: decompose value failed: Member 'gen' not found (-502)");
}

TEST_F(korvane, playlist_items_keeps_the_entries_before_a_bad_one) {
    pv bad = playlist_entry("c", 30);
    // Index 2 is 'length' in the order that playlist_entry builds. If a member were added before
    // it, this line would spoil another field and the expected message would no longer match.
    bad.members[2].second = pv::str("long"); // "length" as a text
    server.reply("KorvaneIO.PlaylistItems",
                 playout_reply::result(-3, {{"gen", pv::i4(1)},
                                            {"pos", pv::i4(2)},
                                            {"idx", pv::i4(3)},
                                            {"list", pv::array({playlist_entry("a", 10), bad,
                                                                playlist_entry("d", 40)})}}));
    // The server's result of -3 does not reach the caller when the members are there: the call
    // returns 1, the number of entries decoded before the bad one.
    int gen = 0, pos = 0, idx = 0;
    korvane_playlist_item *items = nullptr;
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_playlist_items(url(), &gen, &pos, &idx, &items), 1); });
    ASSERT_NE(items, nullptr);
    // The block still has room for all three entries, so items[1] and items[2] can be read.
    // Decoding does not resume after the bad entry, which leaves "d" out although it is well
    // formed.
    EXPECT_STREQ(items[0].name, "a");
    EXPECT_STREQ(items[1].name, ""); // texts of the bad entry are not copied
    EXPECT_STREQ(items[2].name, "");
    // An rfind from position 0 that returns 0 is a test for a prefix. The rest of the message is
    // left open, and a second message from the list parser must follow somewhere in the same
    // output.
    EXPECT_EQ(err.rfind("korvane_playlist_items_iters: xmlrpc_array_read_item failed: Member "
                        "'length' is of type",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("korvane_playlist_items/parse_custom_list: xmlrpc_array_read_item failed"),
              std::string::npos);
    free(items);
}

// ---- fast commands

TEST(korvane_fast, each_command_sends_its_name_and_one_nul) {
    struct fcase {
        int (*fn)(const char *);
        std::string text;
    } cases[] = {
        {korvane_fast_play, "KorvaneIO.Play"},
        {korvane_fast_pause, "KorvaneIO.Pause"},
        {korvane_fast_stop, "KorvaneIO.Stop"},
        {korvane_fast_record, "KorvaneIO.Record"},
    };
    // One receiver serves all commands. Each datagram is read before the next one is sent, so a
    // text can't be matched with the wrong command.
    vorlix_test::playout_udp_receiver rx;
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The return value is the number of bytes sent, with the closing NUL counted in.
        EXPECT_EQ(c.fn(rx.address().c_str()), static_cast<int>(c.text.size() + 1));
        auto got = rx.receive();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.text + std::string(1, '\0'));
    }
    // The same rule as a plain number: "KorvaneIO.Play" has 14 characters, and the NUL makes 15.
    EXPECT_EQ(korvane_fast_play(rx.address().c_str()), 15);
    EXPECT_TRUE(rx.receive().has_value());
}

TEST(korvane_fast, the_address_is_host_colon_port) {
    vorlix_test::playout_udp_receiver rx;
    // The receiver picks the port, so the addresses have to be put together at run time.
    std::string port = std::to_string(rx.port());
    // Ports are read as written and wrapped to 16 bits.
    const std::string good[] = {"127.0.0.1:" + port, "localhost:" + port,
                                "127.0.0.1: +" + port + "junk",
                                "127.0.0.1:" + std::to_string(rx.port() + 65536)};
    // The number may have a space and a plus sign before it and other text after it. For a port of
    // 9000 the last form would be 74536, which is 9000 again once cut to 16 bits.
    for (const auto &a : good) {
        SCOPED_TRACE(a);
        EXPECT_EQ(korvane_fast_cmd(a.c_str(), "X"), 2);
        auto got = rx.receive();
        ASSERT_TRUE(got.has_value());
        // The length is given because a string built from "X\0" alone would end before the NUL.
        EXPECT_EQ(*got, std::string("X\0", 2));
    }
    // In turn: no colon, an empty text, an empty host, a host that can't be resolved, and a host
    // name of 300 characters. All of them give -22, the same code as a null argument.
    const std::string bad[] = {"127.0.0.1", "", ":9000", "no host:9000",
                               std::string(300, 'h') + ":9000"};
    for (const auto &a : bad)
        EXPECT_EQ(korvane_fast_cmd(a.c_str(), "X"), -22) << a;
    EXPECT_EQ(korvane_fast_cmd(nullptr, "X"), -22);
    EXPECT_EQ(korvane_fast_cmd(rx.address().c_str(), nullptr), -22);
}

// ---- settings

pv setting(const char *name, const char *value) {
    // Values travel as texts even for numeric settings; the client turns them into numbers where
    // the field is an integer.
    return pv::strct({{"name", pv::str(name)}, {"value", pv::str(value)}});
}

TEST_F(korvane, settings_fill_the_named_fields_only) {
    // The list mixes the cases that matter: a name with no field, which is passed over, a number
    // with letters behind it, and "mode" given twice.
    server.reply("KorvaneIO.SettingsGet",
                 playout_reply::result(
                     0, {{"list", pv::array({setting("keyer", "2"), setting("unknown", "x"),
                                             setting("record_channels_conf", "12abc"),
                                             setting("KorvaneIO", "io1"), setting("mode", "a"),
                                             setting("mode", "b"),
                                             setting("playback_consumer_noscale", "1")})}}));
    korvane_io_settings s;
    memset(&s, 0, sizeof(s));
    // This field gets a value beforehand and is not in the reply. It must survive, which shows
    // that the getter does not clear the struct, so callers have to do that themselves.
    strcpy(s.enc, "kept");
    EXPECT_EQ(korvane_io_settings_get(url(), &s), 0);
    EXPECT_EQ(only_call("KorvaneIO.SettingsGet"), "()");
    EXPECT_EQ(s.keyer, 2);
    // The number is read up to the first character that is no digit, so "12abc" gives 12.
    EXPECT_EQ(s.record_channels_conf, 12);
    EXPECT_STREQ(s.KorvaneIO, "io1");
    // When a name comes twice, the later value overwrites the earlier one.
    EXPECT_STREQ(s.mode, "b");
    EXPECT_STREQ(s.playback_consumer_noscale, "1");
    EXPECT_STREQ(s.enc, "kept");
    EXPECT_STREQ(s.playback_osd, "");
}

TEST_F(korvane, settings_stop_at_an_element_without_value) {
    server.reply(
        "KorvaneIO.SettingsGet",
        playout_reply::result(
            0, {{"list", pv::array({setting("keyer", "3"), pv::strct({{"name", pv::str("mode")}}),
                                    setting("enc", "x")})}}));
    korvane_io_settings s{};
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_io_settings_get(url(), &s), -14); });
    // Fields set before the bad element keep their new values although the call fails, so after
    // -14 the struct may be partly filled. "enc" comes after the bad element and is not reached.
    EXPECT_EQ(s.keyer, 3);
    EXPECT_STREQ(s.enc, "");
    EXPECT_EQ(err, "korvane_io_settings_get: xmlrpc_decompose_value failed: Member 'value' not "
                   "found (-502)");
}

TEST_F(korvane, settings_report_a_negative_result) {
    // The reply has no 'list'. The negative result must therefore be looked at before the members,
    // or the call would give -14 and complain about the missing list.
    server.reply("KorvaneIO.SettingsGet", playout_reply::result(-13));
    korvane_io_settings s{};
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_io_settings_get(url(), &s), -13); });
    EXPECT_EQ(err, "korvane_io_settings_get: KorvaneIO.SettingsGet return -13 (Permission denied)");
}

// Each element of osds must itself be an array holding one text; a bare text there makes the
// decoding fail.
pv mode(int idx, const char *name, std::vector<pv> values, std::vector<pv> osds) {
    return pv::strct({{"idx", pv::i4(idx)},
                      {"desc", pv::str(std::string(name) + " mode")},
                      {"name", pv::str(name)},
                      {"list", pv::array(std::move(values))},
                      {"osds", pv::array(std::move(osds))}});
}

pv mode_value(int idx, const char *name) {
    return pv::strct({{"idx", pv::i4(idx)},
                      {"desc", pv::str(std::string("d-") + name)},
                      {"name", pv::str(name)}});
}

TEST_F(korvane, modes_come_with_their_values_and_osds) {
    server.reply(
        "KorvaneIO.SettingsGetModes",
        playout_reply::result(
            0,
            {{"list", pv::array({mode(1, "1080i", {mode_value(0, "off"), mode_value(1, "on")},
                                      {pv::array({pv::str("osd1")}), pv::array({pv::str("osd2")})}),
                                 mode(2, "720p", {}, {})})}}));
    // The call hands back an array of pointers with a null after the last mode, so it can be
    // walked with or without the returned count.
    korvane_io_mode **modes = nullptr;
    EXPECT_EQ(korvane_io_settings_get_modes(url(), &modes), 2);
    EXPECT_EQ(only_call("KorvaneIO.SettingsGetModes"), "()");
    ASSERT_NE(modes, nullptr);
    EXPECT_EQ(modes[2], nullptr);
    EXPECT_EQ(modes[0]->idx, 1);
    EXPECT_STREQ(modes[0]->name, "1080i");
    EXPECT_STREQ(modes[0]->desc, "1080i mode");
    ASSERT_EQ(modes[0]->list_count, 2);
    EXPECT_STREQ(modes[0]->list[1]->name, "on");
    EXPECT_STREQ(modes[0]->list[1]->desc, "d-on");
    EXPECT_EQ(modes[0]->list[1]->idx, 1);
    ASSERT_EQ(modes[0]->osds_count, 2);
    EXPECT_STREQ(modes[0]->osds[1], "osd2");
    EXPECT_EQ(modes[0]->osds[2], nullptr);
    EXPECT_EQ(modes[1]->list_count, 0);
    // A mode without osds still gets an array that holds just the closing null, so a loop over
    // osds needs no check of the pointer first.
    ASSERT_NE(modes[1]->osds, nullptr);
    EXPECT_EQ(modes[1]->osds[0], nullptr);
    // The free function takes the address of the pointer so that it can reset it. A second call
    // then finds null and answers -22, as it does for a null address.
    EXPECT_EQ(korvane_io_settings_modes_free(&modes), 0);
    EXPECT_EQ(modes, nullptr);
    EXPECT_EQ(korvane_io_settings_modes_free(&modes), -22);
    EXPECT_EQ(korvane_io_settings_modes_free(nullptr), -22);
}

TEST_F(korvane, a_bad_mode_value_drops_the_whole_list) {
    // The first list has a mode value without desc and name, the second an osd that is a bare
    // text, and the third a good mode followed by one with idx alone. Each fault sits at another
    // depth, and none of them may leave a partial list.
    const pv bad_lists[] = {
        pv::array({mode(1, "a", {mode_value(0, "x"), pv::strct({{"idx", pv::i4(1)}})}, {})}),
        pv::array({mode(1, "a", {}, {pv::str("bare")})}),
        pv::array({mode(1, "a", {}, {}), pv::strct({{"idx", pv::i4(2)}})}),
    };
    for (const pv &l : bad_lists) {
        // With the old replies cleared, only the list of this round can answer.
        server.clear_replies();
        server.reply("KorvaneIO.SettingsGetModes", playout_reply::result(0, {{"list", l}}));
        korvane_io_mode **modes = nullptr;
        std::string err =
            stderr_of([&] { EXPECT_EQ(korvane_io_settings_get_modes(url(), &modes), -14); });
        EXPECT_EQ(modes, nullptr);
        // Just the start of the message is compared, since the three lists fail on different
        // members.
        EXPECT_EQ(err.rfind("korvane_io_settings_get_modes: xmlrpc_decompose_value failed: ", 0),
                  0u)
            << err;
    }
}

// ---- recording channel configurations

TEST(korvane_channels, names_formats_and_maps) {
    // Configurations are numbered from 0, so the eighth is number 7. A number outside 0 to 7
    // yields a fixed text and not null, which lets callers print it directly.
    EXPECT_EQ(korvane_channels_conf_count(), 8);
    EXPECT_STREQ(korvane_channels_conf_name(7), "Octa (8)");
    EXPECT_STREQ(korvane_channels_conf_name(0), "Mono (1)");
    EXPECT_STREQ(korvane_channels_conf_name(8), "<unknown>");
    EXPECT_STREQ(korvane_channels_conf_name(-1), "<unknown>");
    EXPECT_STREQ(korvane_channels_conf_format(5), "[%d,%d][%d,%d][%d,%d][%d,%d]");
    EXPECT_STREQ(korvane_channels_conf_format(9), "<unknown>");

    // A map holds one character per position: '0' to '9' stand for 0 to 9 and 'A' to 'Z' for 10 to
    // 35. A small letter, a position before or past the text, and a null map all give 0.
    struct dcase {
        int pos;
        const char *map;
        int channel;
    } digits[] = {{0, "9", 9}, {0, "A", 10}, {0, "Z", 35},    {0, "a", 0},
                  {1, "9", 0}, {-1, "9", 0}, {0, nullptr, 0}, {2, "01B", 11}};
    for (auto &d : digits)
        EXPECT_EQ(korvane_channels_map_digit(d.pos, d.map), d.channel) << d.pos << " " << d.map;

    // Channels are printed counting from 1, so "23" becomes [3,4]. Configuration 3 needs four
    // digits but "0A" has two; the missing ones read as 0 and print as 1, giving [1,11][1,1]. With
    // a size of 6 the text is cut to five characters and the NUL.
    struct pcase {
        int conf;
        const char *map;
        size_t size;
        const char *text;
    } prints[] = {
        {1, "23", 64, "[3,4]"},
        {3, "0A", 64, "[1,11][1,1]"},
        {7, "01234567", 64, "[1,2,3,4,5,6,7,8]"},
        {0, nullptr, 64, "[1]"},
        {9, "0", 64, "<unknown>"},
        {7, "01234567", 6, "[1,2,"},
    };
    for (auto &p : prints) {
        char buf[64];
        // The buffer itself is returned, so the call can stand inside a print statement.
        EXPECT_EQ(korvane_channels_map_print(buf, p.size, p.conf, p.map), buf);
        EXPECT_STREQ(buf, p.text);
    }
}

} // namespace
} // namespace korvane_test
