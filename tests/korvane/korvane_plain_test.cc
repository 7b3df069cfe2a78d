// Every method that follows the plain call pattern, from its table entry:
// the method name, parameter types, order and values the server received,
// the result passed through, and the messages of a failed call and of an
// undecodable answer.

#include <functional>

#include "tests/korvane/korvane_fixture.h"

namespace korvane_test {
namespace {

// How a method reports failures.
enum class style { pattern, named };

// One row drives all three table tests below, which play it against a good result, a fault and
// malformed answers. Rows that keep the pattern style can stop after call, since msgs and arg have
// defaults. A row marked named must also set arg, because the fault test appends it to a
// std::string and a null pointer there is undefined behaviour.
struct plain_case {
    const char *fn;     // name in the messages
    // Also the key under which the tests register the reply and look up the received call, so it
    // has to match the wire name exactly.
    const char *method; // method on the wire
    // Compared as one whole string, so type tags, order and values all count: sending i8:4 where
    // the row says i4:4 fails. A call without parameters is written as "()".
    const char *params; // what the server must receive
    // Takes the url as its only argument because the server's address is known only inside the
    // fixture. A function such as korvane_play already has this shape and goes in directly; the
    // others are wrapped in a lambda that fixes their remaining arguments.
    std::function<int(const char *url)> call;
    style msgs = style::pattern;
    // Read only for rows of the named style, so pattern rows may leave it null.
    const char *arg = nullptr; // the argument that named messages print
};

// Gives each text and number its own value, so that two swapped fields change the text the server
// records. The insert2 and append2 rows spell out the expected struct by hand and must be edited
// together with these values.
korvane_playlist_item sample_item() {
    // The empty braces zero whatever is not assigned below, so a field added to the struct later
    // starts as zero and not as an indeterminate value.
    korvane_playlist_item it{};
    strcpy(it.name, "clip");
    it.in = 10;
    it.dur = 250;
    strcpy(it.overlay_name, "logo");
    strcpy(it.overlay_pos, "tr");
    strcpy(it.cookie, "c1");
    strcpy(it.amap, "0123");
    // Nonzero on purpose: if the field were ever sent, the recorded struct would gain a member and
    // no longer equal the expected text.
    it.length = 99; // read only: never sent
    return it;
}

const char sample_item_struct[] = "{name=s:'clip',in=i4:10,dur=i4:250,overlay_name=s:'logo',"
                                  "overlay_pos=s:'tr',cookie=s:'c1',amap=s:'0123'}";

// The date parts are all different, so a wrong order shows: they must arrive as i8:1, i8:2, i8:3,
// i8:4, i8:5, i8:2026. These six travel as i8, while enabled, duration, tc and start_time travel
// as i4.
korvane_sched_item sample_sched_item() {
    korvane_sched_item it{};
    it.min = 1;
    it.hour = 2;
    it.day = 3;
    it.weekday = 4;
    it.month = 5;
    it.year = 2026;
    it.enabled = 1;
    it.duration = 300;
    it.tc = 7;
    strcpy(it.title, "news");
    strcpy(it.path, "/media/news.mxf");
    strcpy(it.mode, "play");
    strcpy(it.enc, "h264");
    it.start_time = 42;
    strcpy(it.transfer, "ftp1");
    strcpy(it.prefix, "pre");
    // 77 and 88 occur nowhere in the expected parameters, so sending either field would break the
    // comparison.
    it.id = 77;   // not sent
    it.calc = 88; // not sent
    return it;
}

// The two flags differ, so exchanging them would turn the expected i4:1,i4:0 into i4:0,i4:1.
korvane_filetransfer_request sample_request() {
    korvane_filetransfer_request r{};
    r.id = 5; // not sent
    strcpy(r.target, "t1");
    r.f_import = 1;
    r.f_delete = 0;
    strcpy(r.object_local, "local.mxf");
    strcpy(r.object_remote, "remote.mxf");
    return r;
}

// The fields are assigned in the order in which they must reach the server. The three numbers are
// 1, 3 and 2, so a mix-up between the two delete flags or with audio_conf is visible.
korvane_filetranscoder_request sample_transcode() {
    korvane_filetranscoder_request r{};
    strcpy(r.src_object, "src");
    strcpy(r.in, "00:00:01:00");
    strcpy(r.dur, "00:00:10:00");
    strcpy(r.dst_object, "dst");
    strcpy(r.factory, "fac");
    strcpy(r.profile, "prof");
    r.f_delete = 1;
    strcpy(r.audio_map, "01");
    r.audio_conf = 3;
    strcpy(r.timecode, "10:00:00:00");
    strcpy(r.osd, "osd");
    strcpy(r.transfer_target, "tt");
    // A 2 and not a 1 also shows that the number is passed on as it is, without being reduced to 0
    // or 1.
    r.transfer_f_delete = 2;
    return r;
}

// The call takes no count, so the closing nullptr is what ends the list and must stay last. The
// three texts are expected as three inner arrays of one element each.
const char *const three_layers[] = {"<a/>", "<b/>", "<c/>", nullptr};

// Rows for calls without parameters name korvane_method_no_arg, because that is the name their
// messages carry. Null texts go two ways: the playlist calls send s:'', while the record calls
// leave the last parameter out and send s:'' only for an empty text. A method may appear in
// several rows, as KorvaneIO.SettingsSetMode does with two numbers and with two texts. The lambdas
// capture nothing, so the table can be built before a fixture exists.
const plain_case plain_cases[] = {
    // KorvaneIO transport and playlist
    {"korvane_method_no_arg", "KorvaneIO.Play", "()", korvane_play},
    {"korvane_method_no_arg", "KorvaneIO.Pause", "()", korvane_pause},
    {"korvane_method_no_arg", "KorvaneIO.Stop", "()", korvane_stop},
    {"korvane_method_no_arg", "KorvaneIO.CuePlay", "()", korvane_cue_play},
    {"korvane_method_no_arg", "KorvaneIO.PlaylistClear", "()", korvane_playlist_clear},
    {"korvane_method_no_arg", "Any.Method", "()",
     [](const char *u) { return korvane_method_no_arg(u, "Any.Method"); }},
    {"korvane_play_vari", "KorvaneIO.Play", "(d:0.5)",
     [](const char *u) { return korvane_play_vari(u, 0.5); }},
    {"korvane_cue_play_with_data", "KorvaneIO.CuePlayWithData", "(i4:7)",
     [](const char *u) { return korvane_cue_play_with_data(u, 7); }},
    {"korvane_playlist_append", "KorvaneIO.PlaylistAppend", "(s:'clip',i4:1,i4:2,s:'',s:'',s:'')",
     [](const char *u) {
         // All three optional texts are null, yet six parameters are expected: the positions are
         // kept and filled with empty texts.
         return korvane_playlist_append(u, "clip", 1, 2, nullptr, nullptr, nullptr);
     }},
    {"korvane_playlist_append", "KorvaneIO.PlaylistAppend",
     "(s:'clip',i4:1,i4:2,s:'o',s:'p',s:'c')",
     [](const char *u) { return korvane_playlist_append(u, "clip", 1, 2, "o", "p", "c"); }},
    {"korvane_playlist_insert", "KorvaneIO.PlaylistInsert",
     "(i4:3,s:'clip',i4:1,i4:2,s:'',s:'p',s:'')",
     [](const char *u) {
         // Mixes null and given texts to show that each is replaced separately: only the "p"
         // survives between two empty ones.
         return korvane_playlist_insert(u, 3, "clip", 1, 2, nullptr, "p", nullptr);
     }},
    {"korvane_playlist_remove", "KorvaneIO.PlaylistRemove", "(i4:4)",
     [](const char *u) { return korvane_playlist_remove(u, 4); }},
    {"korvane_playlist_repeat_clip", "KorvaneIO.PlaylistRepeatClip", "(i4:1,i4:3)",
     [](const char *u) { return korvane_playlist_repeat_clip(u, 1, 3); }},
    {"korvane_playlist_resize_clip", "KorvaneIO.PlaylistResizeClip", "(i4:1,i4:-2,i4:3)",
     [](const char *u) { return korvane_playlist_resize_clip(u, 1, -2, 3); }},
    {"korvane_playlist_move", "KorvaneIO.PlaylistMove", "(i4:5,i4:6)",
     [](const char *u) { return korvane_playlist_move(u, 5, 6); }},
    {"korvane_playlist_loop", "KorvaneIO.PlaylistLoop", "(i4:1)",
     [](const char *u) { return korvane_playlist_loop(u, 1); }},
    {"korvane_playlist_seek_to", "KorvaneIO.PlaylistSeekTo", "(i4:2,i4:125)",
     [](const char *u) { return korvane_playlist_seek_to(u, 2, 125); }},
    {"korvane_playlist_seek", "KorvaneIO.PlaylistSeek", "(i4:-25)",
     [](const char *u) { return korvane_playlist_seek(u, -25); }},
    {"korvane_playlist_step", "KorvaneIO.PlaylistStep", "(i4:1)",
     [](const char *u) { return korvane_playlist_step(u, 1); }},
    {"korvane_playlist_insert2", "KorvaneIO.PlaylistInsert2",
     "(i4:2,{name=s:'clip',in=i4:10,dur=i4:250,overlay_name=s:'logo',overlay_pos=s:'tr',"
     "cookie=s:'c1',amap=s:'0123'})",
     [](const char *u) {
         // The call wants a pointer, so the sample needs a named local that lives until the call
         // has returned.
         korvane_playlist_item it = sample_item();
         return korvane_playlist_insert2(u, 2, &it);
     }},
    {"korvane_playlist_append2", "KorvaneIO.PlaylistAppend2",
     "({name=s:'clip',in=i4:10,dur=i4:250,overlay_name=s:'logo',overlay_pos=s:'tr',"
     "cookie=s:'c1',amap=s:'0123'})",
     [](const char *u) {
         korvane_playlist_item it = sample_item();
         return korvane_playlist_append2(u, &it);
     }},
    // KorvaneIO recording and settings
    {"korvane_method_no_arg", "KorvaneIO.Record", "()", korvane_record},
    {"korvane_cue_record_with_data", "KorvaneIO.CueRecordWithData", "(s:'rec',i4:1,i4:2)",
     [](const char *u) { return korvane_cue_record_with_data(u, "rec", 1, 2, nullptr); }},
    {"korvane_cue_record_with_data", "KorvaneIO.CueRecordWithData", "(s:'rec',i4:1,i4:2,s:'')",
     [](const char *u) { return korvane_cue_record_with_data(u, "rec", 1, 2, ""); }},
    {"korvane_cue_record", "KorvaneIO.CueRecord", "(s:'rec')",
     [](const char *u) { return korvane_cue_record(u, "rec", nullptr); }},
    {"korvane_cue_record", "KorvaneIO.CueRecord", "(s:'rec',s:'')",
     [](const char *u) { return korvane_cue_record(u, "rec", ""); }},
    {"korvane_record_next", "KorvaneIO.RecordNext", "(s:'rec')",
     [](const char *u) { return korvane_record_next(u, "rec", nullptr); }},
    {"korvane_record_next", "KorvaneIO.RecordNext", "(s:'rec',s:'d')",
     [](const char *u) { return korvane_record_next(u, "rec", "d"); }},
    {"korvane_record_pause", "KorvaneIO.RecordPause", "(i4:1)",
     [](const char *u) { return korvane_record_pause(u, 1); }},
    {"korvane_io_settings_save", "KorvaneIO.SettingsSave", "()", korvane_io_settings_save},
    {"korvane_io_settings_set_mode", "KorvaneIO.SettingsSetMode", "(i4:2,i4:5)",
     [](const char *u) { return korvane_io_settings_set_mode(u, 2, 5); }},
    {"korvane_io_settings_set_mode2", "KorvaneIO.SettingsSetMode", "(s:'mode',s:'1080i')",
     [](const char *u) { return korvane_io_settings_set_mode2(u, "mode", "1080i"); }},
    {"korvane_io_settings_set_value", "KorvaneIO.SettingsSetValue", "(s:'keyer',s:'2')",
     [](const char *u) { return korvane_io_settings_set_value(u, "keyer", "2"); }},
    // KorvaneSched
    {"korvane_sched_item_add", "KorvaneSched.SchedAddItem",
     "(i8:1,i8:2,i8:3,i8:4,i8:5,i8:2026,i4:1,i4:300,i4:7,s:'news',s:'/media/news.mxf',"
     "s:'play',s:'h264',i4:42,s:'ftp1',s:'pre')",
     [](const char *u) {
         // The sample has id and calc set, and the expected text above ends at prefix, which
         // proves that both stay behind.
         korvane_sched_item it = sample_sched_item();
         return korvane_sched_item_add(u, &it);
     }},
    {"korvane_sched_item_del", "KorvaneSched.SchedDeleteItem", "(i4:9)",
     [](const char *u) { return korvane_sched_item_del(u, 9); }},
    {"korvane_sched_item_enable", "KorvaneSched.SchedEnableItem", "(i4:9,i4:0)",
     [](const char *u) { return korvane_sched_item_enable(u, 9, 0); }},
    {"korvane_sched_expand_curr", "KorvaneSched.SchedExpandCurr", "(i4:3)",
     [](const char *u) { return korvane_sched_expand_curr(u, 3); }},
    // KorvaneLib
    {"korvane_lib_register_item", "KorvaneLib.LibRegisterItem", "(s:'a.mxf')",
     [](const char *u) { return korvane_lib_register_item(u, "a.mxf"); }, style::named, "a.mxf"},
    {"korvane_lib_delete_item", "KorvaneLib.LibDeleteItem", "(s:'a.mxf')",
     [](const char *u) { return korvane_lib_delete_item(u, "a.mxf"); }, style::named, "a.mxf"},
    {"korvane_lib_create_dir", "KorvaneLib.LibCreateDir", "(s:'news')",
     [](const char *u) { return korvane_lib_create_dir(u, "news"); }, style::named, "news"},
    {"korvane_lib_delete_dir", "KorvaneLib.LibDeleteDir", "(s:'news')",
     [](const char *u) { return korvane_lib_delete_dir(u, "news"); }, style::named, "news"},
    {"korvane_lib_rename_item", "KorvaneLib.LibRenameItem", "(s:'a',s:'b')",
     [](const char *u) { return korvane_lib_rename_item(u, "a", "b"); }},
    {"korvane_lib_delete_subclip", "KorvaneLib.LibDeleteSubclip", "(s:'a',i4:2)",
     [](const char *u) { return korvane_lib_delete_subclip(u, "a", 2); }},
    {"korvane_lib_register_subclip", "KorvaneLib.LibRegisterSubclip", "(s:'a',i4:10,i4:20,s:'t')",
     [](const char *u) { return korvane_lib_register_subclip(u, "a", 10, 20, "t"); }},
    // KorvaneLib templates
    {"korvane_lib_tmpl_add", "KorvaneLib.LibTemplateAdd", "(s:'lower')",
     [](const char *u) { return korvane_lib_tmpl_add(u, "lower"); }},
    {"korvane_lib_tmpl_del", "KorvaneLib.LibTemplateDel", "(s:'lower')",
     [](const char *u) { return korvane_lib_tmpl_del(u, "lower"); }},
    {"korvane_lib_tmpl_rename", "KorvaneLib.LibTemplateRename", "(s:'a',s:'b')",
     [](const char *u) { return korvane_lib_tmpl_rename(u, "a", "b"); }},
    {"korvane_lib_tmpl_replace", "KorvaneLib.LibTemplateReplace", "(s:'a',s:'b')",
     [](const char *u) { return korvane_lib_tmpl_replace(u, "a", "b"); }},
    {"korvane_lib_tmpl_clone", "KorvaneLib.LibTemplateClone", "(s:'a',s:'b')",
     [](const char *u) { return korvane_lib_tmpl_clone(u, "a", "b"); }},
    {"korvane_lib_tmpl_set", "KorvaneLib.LibTemplateSet",
     "(s:'lower',[[6:'<a/>'],[6:'<b/>'],[6:'<c/>']])",
     [](const char *u) { return korvane_lib_tmpl_set(u, "lower", three_layers); }},
    // KorvaneFileTransfer and KorvaneFileTranscoder
    {"korvane_filetransfer_request_add", "KorvaneFileTransfer.RequestAdd",
     "(s:'t1',i4:1,i4:0,s:'local.mxf',s:'remote.mxf')",
     [](const char *u) {
         // The id of 5 in the sample must not show up: the parameters begin with the target.
         korvane_filetransfer_request r = sample_request();
         return korvane_filetransfer_request_add(u, &r);
     }},
    {"korvane_filetransfer_request_del", "KorvaneFileTransfer.RequestDel", "(i4:5)",
     [](const char *u) { return korvane_filetransfer_request_del(u, 5); }},
    {"korvane_filetransfer_request_cancel", "KorvaneFileTransfer.RequestCancel", "(i4:5)",
     [](const char *u) { return korvane_filetransfer_request_cancel(u, 5); }},
    {"korvane_filetransfer_request_restart", "KorvaneFileTransfer.RequestRestart", "(i4:5)",
     [](const char *u) { return korvane_filetransfer_request_restart(u, 5); }},
    {"korvane_filetranscoder_request_add", "KorvaneFileTranscoder.RequestAdd",
     "(s:'src',s:'00:00:01:00',s:'00:00:10:00',s:'dst',s:'fac',s:'prof',i4:1,s:'01',i4:3,"
     "s:'10:00:00:00',s:'osd',s:'tt',i4:2)",
     [](const char *u) {
         korvane_filetranscoder_request r = sample_transcode();
         return korvane_filetranscoder_request_add(u, &r);
     }},
    {"korvane_filetranscoder_request_del", "KorvaneFileTranscoder.RequestDel", "(i4:6)",
     [](const char *u) { return korvane_filetranscoder_request_del(u, 6); }},
    {"korvane_filetranscoder_request_cancel", "KorvaneFileTranscoder.RequestCancel", "(i4:6)",
     [](const char *u) { return korvane_filetranscoder_request_cancel(u, 6); }},
    {"korvane_filetranscoder_request_restart", "KorvaneFileTranscoder.RequestRestart", "(i4:6)",
     [](const char *u) { return korvane_filetranscoder_request_restart(u, 6); }},
};

// Runs each row twice, with 17 and then with -5, so a method that returned a constant or only a
// success flag would fail. Both runs must leave stderr empty.
TEST_F(korvane, plain_methods_send_their_parameters_and_pass_the_result_through) {
    for (const plain_case &c : plain_cases) {
        // The parameters belong in the trace because the name alone is ambiguous: seven rows share
        // korvane_method_no_arg.
        SCOPED_TRACE(std::string(c.fn) + " " + c.params);
        // Drops the replies of the previous row, which may have used the same method, before this
        // row registers its own.
        server.clear_replies();
        server.reply(c.method, playout_reply::result(17));
        // The lambda checks the return value while stderr_of captures the output, so a single call
        // proves both the result and the silence.
        std::string err = stderr_of([&] { EXPECT_EQ(c.call(url()), 17); });
        EXPECT_EQ(err, "");
        // Must come before the second call below, while the log still holds just one call for this
        // row.
        EXPECT_EQ(only_call(c.method), c.params);

        // The server's own failures come back unchanged and silently.
        server.reply(c.method, playout_reply::result(-5));
        // A negative result must stay -5 and not become -14, which is kept for calls that yield no
        // usable result. Nothing is printed, as the call itself worked.
        err = stderr_of([&] { EXPECT_EQ(c.call(url()), -5); });
        EXPECT_EQ(err, "");
        // Both calls of this row are removed here, otherwise the next row's only_call would find
        // them still in the log.
        server.clear_calls();
    }
}

// A fault carries no result, so the method returns its own -14. The server's code 33 and its text
// survive only in the message.
TEST_F(korvane, plain_methods_report_a_fault_with_minus_14) {
    for (const plain_case &c : plain_cases) {
        SCOPED_TRACE(c.fn);
        server.clear_replies();
        server.reply(c.method, playout_reply::fault(33, "no such clip"));
        std::string err = stderr_of([&] { EXPECT_EQ(c.call(url()), -14); });
        // Pattern messages come from a shared helper and include the wire method. Named ones print
        // the url and the argument instead, for example "korvane_lib_create_dir:
        // xmlrpc_client_callX(url,news) failed: ...", and have no newline at the end, as the full
        // comparison shows.
        if (c.msgs == style::pattern)
            EXPECT_EQ(
                err, call_failed(c.fn, url(), c.method, "RPC failed at server.  no such clip", 33));
        else
            EXPECT_EQ(err, std::string(c.fn) + ": xmlrpc_client_callX(" + url() + "," + c.arg +
                               ") failed: RPC failed at server.  no such clip (33)");
    }
}

// Checks that the type of the answer is verified and not only its value: each bad answer must give
// -14 in each row.
TEST_F(korvane, plain_methods_refuse_an_answer_without_an_integer_result) {
    // In order: no result member, a result sent as text, a result sent as i8, and a bare number
    // outside a struct. The last three carry a zero that would pass for success if the type were
    // ignored.
    const pv bad_answers[] = {
        pv::strct({{"status", pv::i4(0)}}),
        pv::strct({{"result", pv::str("0")}}),
        pv::strct({{"result", pv::i8(0)}}),
        pv::i4(0),
    };
    for (const plain_case &c : plain_cases) {
        SCOPED_TRACE(c.fn);
        for (const pv &answer : bad_answers) {
            server.clear_replies();
            // Here value sends the answer exactly as built, whereas result would wrap the number
            // in a well-formed struct.
            server.reply(c.method, playout_reply::value(answer));
            std::string err = stderr_of([&] { EXPECT_EQ(c.call(url()), -14); });
            if (c.msgs == style::pattern) {
                std::string head =
                    std::string(c.fn) + ": " + c.method + ", decompose value failed: ";
                // Searching backwards from position 0 can only match at the start, so this is a
                // prefix test. The rest of the message describes the mismatch and differs between
                // the bad answers, so it is not compared.
                EXPECT_EQ(err.rfind(head, 0), 0u) << err;
                EXPECT_EQ(err.back(), '\n');
                // Pattern messages name the source file that did the decoding, so moving that code
                // to another file makes this check fail.
                EXPECT_NE(err.find("korvane_call.cc:"), std::string::npos) << err;
            } else {
                // Unlike the pattern head, this one leaves out the wire method.
                std::string head = std::string(c.fn) + ": decompose value failed: ";
                EXPECT_EQ(err.rfind(head, 0), 0u) << err;
                EXPECT_NE(err.back(), '\n');
            }
        }
    }
}

TEST_F(korvane, null_texts_fail_the_call_instead_of_crashing) {
    // The three zeros are null optional texts, which are allowed and become empty. Only the null
    // clip name is at fault, and it is parameter 1 because the url is not counted.
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_playlist_append(url(), nullptr, 1, 2, 0, 0, 0), -14); });
    EXPECT_EQ(err, call_failed("korvane_playlist_append", url(), "KorvaneIO.PlaylistAppend",
                               "parameter 1 is null", -500));
    // The failure must arise while the parameters are built, before anything is sent.
    EXPECT_TRUE(server.calls().empty());
    // For a null url only the return value is fixed; stderr_of merely keeps the message out of the
    // test output.
    stderr_of([&] { EXPECT_EQ(korvane_play(nullptr), -14); });
}

} // namespace
} // namespace korvane_test
