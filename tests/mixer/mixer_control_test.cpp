// The mixer's XML-RPC control and its two state files, end to end.
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "elements/mixer/mixer.h"
#include "tests/mixer/mixer_scenario.h"

using namespace mixer_test;

namespace {

template <typename T> std::optional<T> read_record(const std::string &path) {
    const std::string bytes = read_file(path);
    if (bytes.size() != sizeof(T))
        return std::nullopt;
    T r;
    memcpy(&r, bytes.data(), sizeof r);
    return r;
}

// Reads a 32-bit word in the machine's own byte order. An offset past the end gives 0, so a file
// that is still empty or short simply fails the comparison and can be polled again. memcpy keeps
// the read valid at an unaligned address.
int32_t word_at(const std::string &bytes, size_t off) {
    int32_t v = 0;
    if (off + 4 <= bytes.size())
        memcpy(&v, bytes.data() + off, 4);
    return v;
}

// One Act call and the complete tally expected after it. The rows build on each other: every row
// starts from the state the row before it left, so adding or moving one changes what the later
// ones must expect.
struct act_case {
    int target, idx, val;
    // Expected after the call.
    int pgm_src, prv_src;
    // One digit per key, index 0 first: switching key 3 on turns "0000" into "0001".
    const char *pgm_key, *prv_key, *pgm_dsk, *prv_dsk, *dsk_trans;
    int bkng, auto_running, auto_dur;
};

} // namespace

// One mixer runs through all the phases until the restart near the end. Later phases read what
// earlier ones stored, above all the byte checks of the two files, so a changed value here often
// has to be changed there too.
TEST(MixerControl, ActTableMethodsAndStateFiles) {
    scenario s;
    ASSERT_TRUE(s.m.start());
    s.start_mixer();
    ASSERT_TRUE(s.wait_ready()) << s.mixer->output();

    // bkng forced to 1 once the workers run, every duration 25.
    {
        rpc_result t = s.tally();
        ASSERT_TRUE(t.ok) << t.fault_string;
        EXPECT_EQ(member_int(t.value, "bkng"), 1);
        EXPECT_EQ(member_int(t.value, "auto_dur"), 25);
        EXPECT_EQ(member_int(t.value, "srcs"), 16);
        EXPECT_EQ(bus_string(t.value, "pgm", "key"), "0000");
    }

    // Every target, indices in and out of range, an unknown target. The
    // auto transition of Act 8 is aborted by its second call before the
    // frame loop can finish it (duration 25 frames = 1 s).
    const act_case cases[] = {
        {0, 3, 0, 3, 0, "0000", "0000", "0000", "0000", "0000", 1, 0, 25},
        {0, 16, 0, 0, 0, "0000", "0000", "0000", "0000", "0000", 1, 0, 25},
        {0, 5, 0, 5, 0, "0000", "0000", "0000", "0000", "0000", 1, 0, 25},
        {0, -1, 0, 0, 0, "0000", "0000", "0000", "0000", "0000", 1, 0, 25},
        {1, 15, 0, 0, 15, "0000", "0000", "0000", "0000", "0000", 1, 0, 25},
        {1, 16, 0, 0, 0, "0000", "0000", "0000", "0000", "0000", 1, 0, 25},
        {1, 2, 0, 0, 2, "0000", "0000", "0000", "0000", "0000", 1, 0, 25},
        {2, 3, 0, 0, 2, "0001", "0000", "0000", "0000", "0000", 1, 0, 25},
        {2, 4, 0, 0, 2, "0001", "0000", "0000", "0000", "0000", 1, 0, 25},
        {2, -1, 0, 0, 2, "0001", "0000", "0000", "0000", "0000", 1, 0, 25},
        {3, 0, 0, 0, 2, "0001", "1000", "0000", "0000", "0000", 1, 0, 25},
        {3, 4, 0, 0, 2, "0001", "1000", "0000", "0000", "0000", 1, 0, 25},
        {4, 1, 0, 0, 2, "0001", "1000", "0000", "0100", "0000", 1, 0, 25},
        {4, 4, 0, 0, 2, "0001", "1000", "0000", "0100", "0000", 1, 0, 25},
        {5, 2, 0, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {5, -1, 0, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {13, 0, 4, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {13, -1, 26, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {13, 4, 10, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {13, -2, 10, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {13, -1, 25, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {6, 3, 0, 0, 2, "0001", "1000", "0010", "0100", "0001", 1, 0, 25},
        {6, 3, 0, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {6, 4, 0, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {8, 0, 0, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 1, 25},
        {8, 0, 0, 0, 2, "0001", "1000", "0010", "0100", "0000", 1, 0, 25},
        {7, 0, 0, 2, 0, "1000", "1000", "0010", "0100", "0000", 1, 0, 25},
        {10, 0, 0, 2, 0, "1000", "1000", "0010", "0100", "0000", 0, 0, 25},
        {3, 1, 0, 2, 0, "1000", "1100", "0010", "0100", "0000", 0, 0, 25},
        {7, 0, 0, 2, 0, "1100", "1100", "0010", "0100", "0000", 0, 0, 25},
        {10, 9, 9, 2, 0, "1100", "1100", "0010", "0100", "0000", 1, 0, 25},
        {9, 1, 1, 2, 0, "1100", "1100", "0010", "0100", "0000", 1, 0, 25},
        {14, 0, 0, 2, 0, "1100", "1100", "0010", "0100", "0000", 1, 0, 25},
        {-1, 0, 0, 2, 0, "1100", "1100", "0010", "0100", "0000", 1, 0, 25},
    };
    // Starting value for the change counter. Every call must raise it, even one with an index out
    // of range or an unknown target that leaves the visible state alone.
    int amend = member_int(s.tally().value, "amend");
    // Target 7 shows what bkng does. With bkng 1, programme 0 / "0001" and preview 2 / "1000"
    // become programme 2 / "1000" and preview 0 / "1000": the sources swap, and the preview's keys
    // are copied to programme but also stay on preview. With bkng 0, the later call leaves both
    // sources where they are and only copies the keys "1100". The dsk strings do not change in
    // either case.
    for (const act_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "Act(" << c.target << ", " << c.idx << ", " << c.val << ")");
        rpc_result r = s.act(c.target, c.idx, c.val);
        ASSERT_TRUE(r.ok) << r.fault_string;
        const int now = member_int(r.value, "amend");
        EXPECT_GE(now, amend + 1); // a finished transition may add one more
        amend = now;
        // Targets 0 and 1 set the source of programme and preview. An index outside 0 to 15
        // selects source 0 instead of being ignored: after source 3, index 16 gives 0.
        EXPECT_EQ(bus_src(r.value, "pgm"), c.pgm_src);
        EXPECT_EQ(bus_src(r.value, "prv"), c.prv_src);
        // Targets 2 and 3 switch keys on programme and preview. Unlike a source, a key index
        // outside 0 to 3 changes nothing.
        EXPECT_EQ(bus_string(r.value, "pgm", "key"), c.pgm_key);
        EXPECT_EQ(bus_string(r.value, "prv", "key"), c.prv_key);
        // The order is reversed compared with the keys: target 4 acts on the preview's dsk and
        // target 5 on the programme's.
        EXPECT_EQ(bus_string(r.value, "pgm", "dsk"), c.pgm_dsk);
        EXPECT_EQ(bus_string(r.value, "prv", "dsk"), c.prv_dsk);
        // Target 6 starts the transition of one dsk and a second call stops it. The programme's
        // dsk string keeps its value through both calls.
        EXPECT_EQ(member_string(r.value, "dsk_trans"), c.dsk_trans);
        // The flag is stored as 0 or 1 whatever number is sent, so the row with 9 and 9 reads back
        // as 1.
        EXPECT_EQ(member_int(r.value, "bkng"), c.bkng);
        EXPECT_EQ(member_int(r.value, "auto"), c.auto_running);
        // Target 13 uses index -1 for the auto transition and 0 to 3 for a dsk. The row that asks
        // for 26 still reads 25, and indices 4 and -2 do not touch the value.
        EXPECT_EQ(member_int(r.value, "auto_dur"), c.auto_dur);
    }
    // The mixer is another process, so its log may lag behind the reply; the check waits instead
    // of reading the output once.
    EXPECT_TRUE(s.mixer->wait_for("ctl_method_Act: NOT IMPLEMENTED", 5s, 2));

    // Durations and the faders.
    {
        rpc_result r = s.act(13, -1, 5);
        EXPECT_EQ(member_int(r.value, "auto_dur"), 5);
        s.act(13, 2, 7);
        s.act(11, 3, -600);
        // The largest int must come back unchanged: the level is stored as sent, with no limit
        // applied.
        s.act(11, 9, 2147483647);
        s.act(11, 10, 5); // no such strip
        // Values 1, 2, 3 and 5 each toggle one flag of the strip. Each is sent once, so all four
        // flags go from 0 to 1; a second call would clear its flag again.
        s.act(12, 3, 1);
        s.act(12, 3, 2);
        s.act(12, 3, 3);
        s.act(12, 3, 5);
        s.act(12, 3, 6); // nothing
        // Acts on strip 4, so strip 3 stays as set. This reply is the one that the fader and
        // duration checks below read.
        r = s.act(12, 4, 4);
        xmlrpc_value *faders = member(r.value, "faders");
        ASSERT_NE(faders, nullptr);
        {
            xmlrpc_env env;
            xmlrpc_env_init(&env);
            EXPECT_EQ(xmlrpc_array_size(&env, faders), 10);
            xmlrpc_env_clean(&env);
        }
        // Reads number j of strip i: 0 is the level, 1 to 4 are the flags. xmlrpc_array_read_item
        // hands out a new reference each time, so the row and the value are both released.
        auto fader = [&](int i, int j) {
            xmlrpc_env env;
            xmlrpc_env_init(&env);
            xmlrpc_value *row = nullptr, *v = nullptr;
            xmlrpc_array_read_item(&env, faders, i, &row);
            xmlrpc_array_read_item(&env, row, j, &v);
            // A failed read leaves -1, which none of the checks below expects.
            int n = -1;
            xmlrpc_read_int(&env, v, &n);
            xmlrpc_DECREF(v);
            xmlrpc_DECREF(row);
            xmlrpc_env_clean(&env);
            return n;
        };
        EXPECT_EQ(fader(3, 0), -600);
        for (int j = 1; j < 5; j++)
            EXPECT_EQ(fader(3, j), 1) << j;
        EXPECT_EQ(fader(9, 0), 2147483647);
        xmlrpc_value *durs = member(r.value, "dsk_durs");
        xmlrpc_value *d2 = nullptr;
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        xmlrpc_array_read_item(&env, durs, 2, &d2);
        int dur = 0;
        xmlrpc_read_int(&env, d2, &dur);
        xmlrpc_DECREF(d2);
        xmlrpc_env_clean(&env);
        // Index 2 holds the 7 sent with Act(13, 2, 7).
        EXPECT_EQ(dur, 7);
    }

    // Connections: 30 items apply the first 24; 3 items change slots 0..2
    // only; a wrongly typed item is skipped; 0 items still store the pins.
    {
        std::vector<slot_item> many;
        // Pin, title and tile all follow from the index, so any slot can be checked by arithmetic:
        // slot 23 gets pin -24, title "slot23" and tile 23 % 9 = 5.
        for (int i = 0; i < 30; i++)
            many.push_back({-(i + 1), "slot" + std::to_string(i), i % 9});
        rpc_result r = set_video(*s.rpc, 10, -11, 12, many);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.as_int(), 0);
        r = set_video(*s.rpc, 10, -11, 12, {{7, "seven", 1}, {8, "eight", 2}, {9, "nine", 3}});
        EXPECT_EQ(r.as_int(), 0);
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        // The middle item has a number where the title should be. It is skipped but still uses up
        // its position, so the third item goes to slot 2 and not to slot 1.
        xmlrpc_value *a = xmlrpc_build_value(&env, "((isi)(iii)(isi))", 40, "forty", 4, 1, 2, 3, 42,
                                             "", 6);
        r = s.rpc->call("VorlixMixer.SetVideoConnections", "(iiiiiiA)", 20, 21, 22, 1, 2, 3, a);
        // The array belongs to the caller and is released only after the call that sends it.
        xmlrpc_DECREF(a);
        EXPECT_EQ(r.as_int(), 0);
        r = s.rpc->call("VorlixMixer.GetVideoConnections", "()");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(member_int(r.value, "pgm"), 20);
        EXPECT_EQ(member_int(r.value, "prv"), 21);
        EXPECT_EQ(member_int(r.value, "mult"), 22);
        EXPECT_EQ(member_int(r.value, "srcs"), 16);
        EXPECT_EQ(member_int(r.value, "keys"), 4);
        EXPECT_EQ(member_int(r.value, "dsks"), 4);
        xmlrpc_value *inputs = member(r.value, "inputs");
        ASSERT_EQ(xmlrpc_array_size(&env, inputs), 24);
        // Copies one slot out of the reply. The wire names differ from the fields: "value" is the
        // pin and "mult" is the tile.
        auto slot = [&](int i) {
            xmlrpc_value *it = nullptr;
            xmlrpc_array_read_item(&env, inputs, i, &it);
            slot_item si{member_int(it, "value"), member_string(it, "title"), member_int(it, "mult")};
            xmlrpc_DECREF(it);
            return si;
        };
        EXPECT_EQ(slot(0).pin, 40);
        EXPECT_EQ(slot(0).title, "forty");
        EXPECT_EQ(slot(1).pin, 8); // the wrongly typed item left slot 1 alone
        EXPECT_EQ(slot(1).title, "eight");
        EXPECT_EQ(slot(2).pin, 42);
        EXPECT_EQ(slot(2).title, ""); // an empty title is stored
        EXPECT_EQ(slot(2).tile, 6);
        // Slot 3 still has its values from the list of 30, which shows that a shorter list does
        // not clear the slots beyond its end.
        EXPECT_EQ(slot(3).pin, -4);
        EXPECT_EQ(slot(3).title, "slot3");
        EXPECT_EQ(slot(23).pin, -24);
        EXPECT_EQ(slot(23).tile, 23 % 9);
        const int amend_before = member_int(r.value, "amend");
        r = set_video(*s.rpc, 10, -11, 12, {});
        EXPECT_EQ(r.as_int(), 0);
        r = s.rpc->call("VorlixMixer.GetVideoConnections", "()");
        // Exactly one more, even with no items. The connections have a change counter of their
        // own, apart from the one in the tally, and nothing else raises it between the two reads.
        EXPECT_EQ(member_int(r.value, "amend"), amend_before + 1);
        EXPECT_EQ(member_int(r.value, "pgm"), 10);
        EXPECT_EQ(member_int(r.value, "prv"), -11);
        xmlrpc_env_clean(&env);
    }

    // Undecodable parameters: the decoding fault, nothing changed.
    {
        rpc_result before = s.rpc->call("VorlixMixer.GetVideoConnections", "()");
        rpc_result r = s.rpc->call("VorlixMixer.SetVideoConnections", "(iii)", 1, 2, 3);
        EXPECT_FALSE(r.ok);
        r = s.rpc->call("VorlixMixer.SetAudioConnections", "(i)", 5);
        EXPECT_FALSE(r.ok);
        r = s.rpc->call("VorlixMixer.Act", "(is)", 1, "x");
        EXPECT_FALSE(r.ok);
        rpc_result after = s.rpc->call("VorlixMixer.GetVideoConnections", "()");
        // A call that cannot be decoded must fail before anything is stored, so neither the
        // counter nor the pins move.
        EXPECT_EQ(member_int(after.value, "amend"), member_int(before.value, "amend"));
        EXPECT_EQ(member_int(after.value, "pgm"), 10);
        // Three calls were refused above, and each leaves its own line in the log.
        EXPECT_TRUE(s.mixer->wait_for("xmlrpc_decompose_value(): ", 5s, 3));
        r = s.rpc->call("VorlixMixer.NoSuchMethod", "()");
        EXPECT_FALSE(r.ok);
    }

    // Titles: 5,000 characters keep their first 4,095; a multi-byte
    // character across the cut is left out whole.
    {
        // A title field has 4,096 bytes and the last one is kept for the NUL, so 4,095 bytes of
        // text fit.
        const std::string long_title(5000, 'x');
        std::string utf8(4094, 'y');
        utf8 += "\xC3\xA9tail"; // é straddles bytes 4,094 and 4,095
        // This also sets the pins and slots 0 and 1 that the file checks expect later. Slot 2 is
        // not sent, so it keeps pin 42 and tile 6.
        set_video(*s.rpc, 10, -11, 12, {{-1, long_title, 1}, {-2, utf8, 2}});
        rpc_result r = s.rpc->call("VorlixMixer.GetTitles", "()");
        ASSERT_TRUE(r.ok);
        auto titles = r.member_strings("titles");
        ASSERT_TRUE(titles);
        ASSERT_EQ(titles->size(), 24u);
        EXPECT_EQ((*titles)[0], long_title.substr(0, 4095));
        EXPECT_EQ((*titles)[1], std::string(4094, 'y'));
        // Audio strips: stored as sent, no range check.
        r = set_audio(*s.rpc, {{1, "strip0", 2, 3}, {30, "bad", 9, -1}, {-5, long_title, 0, 1}});
        EXPECT_EQ(r.as_int(), 0);
        r = s.rpc->call("VorlixMixer.GetAudioConnections", "()");
        ASSERT_TRUE(r.ok);
        xmlrpc_value *list = member(r.value, "list");
        xmlrpc_env env;
        xmlrpc_env_init(&env);
        // The reply has all ten strips, although only three were sent.
        ASSERT_EQ(xmlrpc_array_size(&env, list), 10);
        xmlrpc_value *it = nullptr;
        xmlrpc_array_read_item(&env, list, 1, &it);
        EXPECT_EQ(member_int(it, "inp"), 30);
        EXPECT_EQ(member_int(it, "l"), 9);
        EXPECT_EQ(member_int(it, "r"), -1);
        xmlrpc_DECREF(it);
        xmlrpc_array_read_item(&env, list, 2, &it);
        EXPECT_EQ(member_string(it, "title"), long_title.substr(0, 4095));
        xmlrpc_DECREF(it);
        EXPECT_NE(member(r.value, "vc"), nullptr);
        xmlrpc_env_clean(&env);
    }

    // Both files byte for byte at their offsets, once the saver caught up.
    rpc_result final_tally = s.tally();
    // Each file carries its own counter in its first word: the tally's in the state file, the
    // connections' in the other. Both are read after the last change, so a match means that the
    // file holds the final values.
    const int state_amend = member_int(final_tally.value, "amend");
    rpc_result vc = s.rpc->call("VorlixMixer.GetVideoConnections", "()");
    const int conn_amend = member_int(vc.value, "amend");
    const std::string cpath = s.state_dir + "/connections", spath = s.state_dir + "/state";
    // The files are saved apart from the calls, so a reply does not mean that the data is on disk
    // yet.
    ASSERT_TRUE(wait_until(
        [&] {
            return word_at(read_file(cpath), 0) == conn_amend &&
                   word_at(read_file(spath), 0) == state_amend;
        },
        10s));
    {
        const std::string c = read_file(cpath), st = read_file(spath);
        // The offsets below follow from the record: a 4-byte counter and 24 titles of 4,096 bytes
        // put the pins at 4 + 98,304 = 98,308. 24 pins of 4 bytes lead to pgm_pin at 98,404, three
        // single pins to the tiles at 98,416, and 24 tiles to the strips at 98,512. A new or moved
        // field shifts these numbers and makes files saved earlier unreadable.
        ASSERT_EQ(c.size(), 139612u);
        // Three words, then two buses of 36 bytes (source, four keys, four dsks) at 12 and 48, ten
        // faders of 20 bytes from 84, the auto transition at 284 and four dsk transitions from
        // 304: 304 + 4 * 20 = 384.
        ASSERT_EQ(st.size(), 384u);
        EXPECT_EQ(c.substr(4, 4095), std::string(4095, 'x'));
        EXPECT_EQ(c[4 + 4095], '\0');
        EXPECT_EQ(word_at(c, 98308), -1);         // input_pin[0]
        EXPECT_EQ(word_at(c, 98308 + 4 * 2), 42); // input_pin[2]
        EXPECT_EQ(word_at(c, 98404), 10);         // pgm_pin
        EXPECT_EQ(word_at(c, 98408), -11);
        EXPECT_EQ(word_at(c, 98412), 12);
        EXPECT_EQ(word_at(c, 98416 + 4 * 2), 6); // input_tile[2]
        EXPECT_EQ(c.substr(98512, 6), "strip0");
        EXPECT_EQ(word_at(c, 98512 + 4096), 2);            // strips[0].l
        // A strip is a title followed by l, r and inp, 4,108 bytes in all, so inp lies 4,104 bytes
        // into strip 1.
        EXPECT_EQ(word_at(c, 98512 + 4108 + 4104), 30);    // strips[1].inp
        EXPECT_EQ(word_at(st, 4), 1);                      // bkng
        // Source 2 came to programme with the cut in the Act table, and source 0 went to preview.
        EXPECT_EQ(word_at(st, 12), 2);                     // pgm.src
        EXPECT_EQ(word_at(st, 48), 0);                     // prv.src
        EXPECT_EQ(word_at(st, 12 + 4), 1);                 // pgm.key[0]
        // Skips the source and the four keys, 20 bytes, then two dsks.
        EXPECT_EQ(word_at(st, 12 + 20 + 8), 1);            // pgm.dsk[2]
        EXPECT_EQ(word_at(st, 84 + 3 * 20), -600);         // faders[3].level
        EXPECT_EQ(word_at(st, 84 + 3 * 20 + 16), 1);       // faders[3].follow
        EXPECT_EQ(word_at(st, 84 + 9 * 20), 2147483647);   // faders[9].level
        // The duration is the fifth word of a transition record, here and in the dsk records.
        EXPECT_EQ(word_at(st, 284 + 16), 5);               // auto.duration
        EXPECT_EQ(word_at(st, 304 + 2 * 20 + 16), 7);      // dsk_trans[2].duration
    }

    // A restart restores both records; a truncated state file is ignored
    // (defaults, durations 25, bkng 1) while the connections come back.
    EXPECT_EQ(s.stop_mixer(), 0);
    {
        // Done only after the mixer has stopped, so its saver cannot write the full file again.
        // One byte less than 384 is enough for the whole record to be refused; nothing is taken
        // from the part that is there.
        std::string st = read_file(spath);
        write_file(spath, st.substr(0, 383));
    }
    s.start_mixer();
    ASSERT_TRUE(s.wait_ready());
    rpc_result t = s.tally();
    // Before the stop, programme was on source 2 and the auto duration was 5, so 0 and 25 can only
    // be the defaults.
    EXPECT_EQ(bus_src(t.value, "pgm"), 0);
    EXPECT_EQ(member_int(t.value, "bkng"), 1);
    EXPECT_EQ(member_int(t.value, "auto_dur"), 25);
    vc = s.rpc->call("VorlixMixer.GetVideoConnections", "()");
    // The counter continues from the file instead of starting again at 0.
    EXPECT_EQ(member_int(vc.value, "amend"), conn_amend);
    EXPECT_EQ(member_int(vc.value, "pgm"), 10);
    rpc_result ti = s.rpc->call("VorlixMixer.GetTitles", "()");
    auto titles = ti.member_strings("titles");
    ASSERT_TRUE(titles);
    EXPECT_EQ((*titles)[0], std::string(4095, 'x'));
    EXPECT_EQ(s.stop_mixer(), 0);
    EXPECT_TRUE(s.mixer->wait_for("Bye!", 1s));
}

// A connections file whose titles fill their fields without a NUL: the
// getters still answer, with every title cut within its field.
TEST(MixerControl, UnterminatedTitlesFromTheFile) {
    scenario s;
    mkdir(s.state_dir.c_str(), 0777);
    // The record is about 140 kB with all its titles, so it is kept on the heap.
    auto c = std::make_unique<mixer_connections>();
    memset(c.get(), 0, sizeof *c);
    // Fills all 24 titles as one block. With no NUL between them, a getter that looked for the end
    // of a title would run on into the next one, so it has to stop at the field size.
    memset(c->input_title, 'T', sizeof c->input_title);
    memset(c->strips[0].title, 0xFF, sizeof c->strips[0].title); // not UTF-8 either
    c->strips[0].inp = 1;
    // A value that a fresh start would not have; reading it back proves that this file was loaded.
    c->amend = 77;
    write_file(s.state_dir + "/connections", std::string(reinterpret_cast<char *>(c.get()), sizeof *c));
    mixer_state st{};
    st.pgm.src = 20; // outside the bus: slot 0
    // Both files have the exact size of their records, as any other size would be refused. They
    // have to be in place before the mixer starts.
    write_file(s.state_dir + "/state", std::string(reinterpret_cast<char *>(&st), sizeof st));
    ASSERT_TRUE(s.m.start());
    s.start_mixer();
    ASSERT_TRUE(s.wait_ready());
    rpc_result r = s.rpc->call("VorlixMixer.GetTitles", "()");
    ASSERT_TRUE(r.ok) << r.fault_string;
    EXPECT_EQ(member_int(r.value, "amend"), 77);
    auto titles = r.member_strings("titles");
    ASSERT_TRUE(titles);
    // The field holds 4,096 letters, but 4,095 come back, the same limit as for a title sent by a
    // call.
    EXPECT_EQ((*titles)[5], std::string(4095, 'T'));
    r = s.rpc->call("VorlixMixer.GetAudioConnections", "()");
    ASSERT_TRUE(r.ok) << r.fault_string;
    r = s.rpc->call("VorlixMixer.GetVideoConnections", "()");
    ASSERT_TRUE(r.ok) << r.fault_string;
    r = s.tally();
    EXPECT_EQ(bus_src(r.value, "pgm"), 20); // stored as loaded
    EXPECT_EQ(s.stop_mixer(), 0);
}

TEST(MixerControl, UsageAndUnknownOptions) {
    // Compared byte for byte, spacing included, so any change to the mixer's help text has to be
    // made here as well.
    const std::string usage = "VorlixMixer 1.0 (vision and audio mixer)\n"
                              "Usage:\n"
                              "    VorlixMixer [args]\n"
                              "Where args:\n"
                              "    --port=<N>                             xmlrpc control port\n"
                              "    --matrix=<PATH>                        path of shared mem key\n"
                              "    --demonize                         Become daemon on executing\n"
                              "\n"
                              "                                       Log file operation\n"
                              "    --log-file-name=<STR>\n"
                              "    --log-rotate-interval=<INT>\n"
                              "\n"
                              "    -h, --help                         Show this help and usage\n"
                              "\n";
    temp_dir dir;
    process help(VORLIX_MIXER_BIN, {"--help"}, {}, dir.file("help.out"));
    ASSERT_TRUE(help.start());
    // Help ends with the same status as a wrong option. An exit status keeps only eight bits, so
    // -1 is seen as 255.
    EXPECT_EQ(help.wait_exit(10s), 255);
    EXPECT_EQ(help.output(), usage);
    process bad(VORLIX_MIXER_BIN, {"--bogus=1"}, {}, dir.file("bad.out"));
    ASSERT_TRUE(bad.start());
    EXPECT_EQ(bad.wait_exit(10s), 255);
    // The error line quotes the whole argument with its value and comes before the usage text.
    EXPECT_EQ(bad.output(), "ERROR: Incorrect argument! [--bogus=1]\n" + usage);
}
