// VorlixDSP's XML-RPC methods, its state file and a restart.
#include <gtest/gtest.h>

#include <cstring>

#include "elements/dsp/dsp.h"
#include "tests/dsp/dsp_scenario.h"

using namespace std::chrono_literals;
using dsp_test::scenario;

namespace {

TEST(DspControl, MethodsStateFileAndRestart) {
    scenario s;
    ASSERT_TRUE(s.start()) << s.dsp->output();
    auto rpc = s.rpc();

    // Nothing saved yet: everything zero.
    auto t = rpc.call("VorlixDSP.GetTally", "()");
    ASSERT_TRUE(t.ok) << t.fault_string;
    for (const char *k : {"amend", "inp", "out", "aux", "audio_embed_enable", "ltc_embed_enabled",
                          "ltc_offset", "fill_key_sync_enabled"})
        EXPECT_EQ(t.member_int(k), 0) << k;
    for (const char *k : {"ltc_source", "fill_key_sync_foo", "fill_key_sync_bar"})
        EXPECT_EQ(t.member_string(k), "") << k;
    // The map has eight entries, one per output channel, and reads back in full even when nothing
    // was set.
    EXPECT_EQ(dsp_test::int_array(t.value, "audio_embed"), std::vector<int>(8, 0));
    auto st = rpc.call("VorlixDSP.GetInputsState", "()");
    ASSERT_TRUE(st.ok);
    auto hist = dsp_test::string_arrays(st.value, "inputs_state");
    // One history for the main source and one for the auxiliary, each with a fixed 50 entries
    // however few frames have been seen.
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_EQ(hist[0].size(), 50u);
    EXPECT_EQ(hist[1].size(), 50u);

    // Longer than the text field, so that the stored value must be cut to 4,095 bytes plus the
    // terminating NUL.
    const std::string long_src(5000, 's');
    const std::string e_acute = "\xC3\xA9";
    // A plain cut at 4,095 bytes would keep the first byte of the two-byte character and leave
    // invalid UTF-8. The expected result is therefore 4,094 bytes.
    std::string cut_src = std::string(4094, 'p') + e_acute; // 4,096 bytes: the e-acute goes whole
    struct {
        const char *method;
        const char *fmt;
        int a, b, c;
        const char *str;
        // The enable methods return the value they were given, so 7 comes back as 7 and is not
        // reduced to 1; the other setters return 0.
        std::optional<int> result; // nullopt: a fault
    } calls[] = {
        {"VorlixDSP.SetConnections", "(iii)", -4, 10, -6, nullptr, 0},
        {"VorlixDSP.SetAudioEmbed", "((iii))", 9, 10, 11, nullptr, 0},
        {"VorlixDSP.SetAudioEmbedEnable", "(i)", 1, 0, 0, nullptr, 1},
        {"VorlixDSP.SetLtcEmbedEnable", "(i)", 7, 0, 0, nullptr, 7},
        {"VorlixDSP.SetFillKeySyncEnable", "(i)", 1, 0, 0, nullptr, 1},
        {"VorlixDSP.SetConnections", "(s)", 0, 0, 0, "x", std::nullopt},
        {"VorlixDSP.SetAudioEmbedEnable", "(s)", 0, 0, 0, "x", std::nullopt},
        {"VorlixDSP.SetAudioEmbed", "(i)", 5, 0, 0, nullptr, std::nullopt},
        {"VorlixDSP.NoSuchMethod", "()", 0, 0, 0, nullptr, std::nullopt},
    };
    // Mirrors the server's change counter: it goes up once for each accepted setter, and a call
    // that faults must leave it alone.
    int amend = 0;
    for (auto &c : calls) {
        SCOPED_TRACE(c.method);
        // The call takes variable arguments, so their number and types have to match the format
        // string; that is why each format gets its own branch.
        vorlix_test::rpc_result r =
            c.str ? rpc.call(c.method, c.fmt, c.str)
                  : (strcmp(c.fmt, "(iii)") == 0 || strcmp(c.fmt, "((iii))") == 0)
                        ? rpc.call(c.method, c.fmt, c.a, c.b, c.c)
                        : strcmp(c.fmt, "()") == 0 ? rpc.call(c.method, c.fmt)
                                                   : rpc.call(c.method, c.fmt, c.a);
        if (c.result) {
            ASSERT_TRUE(r.ok) << r.fault_string;
            EXPECT_EQ(r.as_int(), *c.result);
            amend++;
        } else {
            EXPECT_FALSE(r.ok);
        }
    }
    // Ten ints: only eight are stored; a string element is skipped.
    auto r10 = rpc.call("VorlixDSP.SetAudioEmbed", "((iiiiiiiiii))", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    ASSERT_TRUE(r10.ok);
    auto rs = rpc.call("VorlixDSP.SetAudioEmbed", "((isi))", 16, "bad", 15);
    ASSERT_TRUE(rs.ok);
    EXPECT_EQ(rs.as_int(), 0);
    // A short list replaces only the leading entries. The map goes from 1..8 to 16,2,15,4,5,6,7,8
    // after the list with the string, whose place keeps its old 2, and then to 12,13,15,4,5,6,7,8.
    auto r3 = rpc.call("VorlixDSP.SetAudioEmbed", "((ii))", 12, 13);
    ASSERT_TRUE(r3.ok);
    auto ltc = rpc.call("VorlixDSP.SetLtcEmbed", "(is)", -25, long_src.c_str());
    ASSERT_TRUE(ltc.ok);
    auto fk = rpc.call("VorlixDSP.SetFillKeySync", "(ss)", cut_src.c_str(), "bar");
    ASSERT_TRUE(fk.ok);
    // Five accepted setters were called outside the table: three audio maps, the LTC source and
    // the fill/key names. With the five from the table the counter stands at 10.
    amend += 5;
    // The logged count is the length of the list received, not the eight entries stored.
    EXPECT_TRUE(s.dsp->wait_for("ctl_method_SetAudioEmbed: cnt=10", 5s));
    EXPECT_TRUE(s.dsp->wait_for("xmlrpc_decompose_value", 5s));

    t = rpc.call("VorlixDSP.GetTally", "()");
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.member_int("amend"), amend);
    EXPECT_EQ(t.member_int("inp"), -4);
    EXPECT_EQ(t.member_int("out"), 10);
    EXPECT_EQ(t.member_int("aux"), -6);
    EXPECT_EQ(dsp_test::int_array(t.value, "audio_embed"),
              (std::vector<int>{12, 13, 15, 4, 5, 6, 7, 8}));
    EXPECT_EQ(t.member_int("audio_embed_enable"), 1);
    EXPECT_EQ(t.member_int("ltc_embed_enabled"), 7);
    EXPECT_EQ(t.member_int("ltc_offset"), -25);
    EXPECT_EQ(t.member_string("ltc_source"), long_src.substr(0, 4095));
    EXPECT_EQ(t.member_string("fill_key_sync_foo"), std::string(4094, 'p'));
    EXPECT_EQ(t.member_string("fill_key_sync_bar"), "bar");

    // The state file is the record, byte for byte.
    dsp_connections want{};
    // The record starts out zeroed, so the comparison also demands zeros after the end of each
    // text.
    want.amend = amend;
    want.inp = -4;
    want.out = 10;
    want.aux = -6;
    want.audio_embed_enabled = 1;
    int32_t embed[8] = {12, 13, 15, 4, 5, 6, 7, 8};
    memcpy(want.audio_embed, embed, sizeof(embed));
    want.ltc_embed_enabled = 7;
    // Copies 4,095 bytes without a terminator; the last byte of the field is the NUL left by the
    // zeroed record.
    memcpy(want.ltc_source, long_src.data(), 4095);
    want.ltc_offset = -25;
    want.fill_key_sync_enabled = 1;
    memset(want.fill_key_sync_foo, 'p', 4094);
    strcpy(want.fill_key_sync_bar, "bar");
    const std::string path = s.state + "/connections";
    const std::string want_bytes(reinterpret_cast<const char *>(&want), sizeof(want));
    // Polled, because the file need not be complete at the moment the last call returns.
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] { return vorlix_test::read_file(path) == want_bytes; }, 10s));

    // A restart restores every field.
    ASSERT_EQ(s.dsp->stop(10s), 0);
    EXPECT_TRUE(s.dsp->output().find("Bye!") != std::string::npos);
    // The new process gets the same arguments, hence the same ports and state directory, while the
    // matrix and both threads keep running.
    s.dsp = s.make_dsp();
    ASSERT_TRUE(s.dsp->start());
    ASSERT_TRUE(s.wait_serving());
    auto rpc2 = s.rpc();
    auto t2 = rpc2.call("VorlixDSP.GetTally", "()");
    ASSERT_TRUE(t2.ok);
    // Loading the saved state must not count as a change, so the counter is the same as before the
    // restart.
    EXPECT_EQ(t2.member_int("amend"), amend);
    EXPECT_EQ(t2.member_string("ltc_source"), long_src.substr(0, 4095));
    EXPECT_EQ(dsp_test::int_array(t2.value, "audio_embed"),
              (std::vector<int>{12, 13, 15, 4, 5, 6, 7, 8}));
    EXPECT_EQ(vorlix_test::read_file(path), want_bytes);
}

TEST(DspControl, AStateFileWithUnterminatedTextsIsServed) {
    // Declared before the scenario, so the directory outlives the process that uses it.
    vorlix_test::temp_dir dir("dsp-state");
    dsp_connections bad;
    memset(&bad, 0xE9, sizeof(bad)); // Latin-1 bytes everywhere, no NUL
    // A recognisable value: reading back 3 shows that the file was loaded and not replaced by
    // defaults.
    bad.amend = 3;
    vorlix_test::write_file(dir.file("connections"),
                            std::string(reinterpret_cast<const char *>(&bad), sizeof(bad)));
    scenario s({}, false, dir.path());
    ASSERT_TRUE(s.start()) << s.dsp->output();
    auto rpc = s.rpc();
    auto t = rpc.call("VorlixDSP.GetTally", "()");
    ASSERT_TRUE(t.ok) << t.fault_string;
    EXPECT_EQ(t.member_int("amend"), 3);
    auto src = t.member_string("ltc_source");
    ASSERT_TRUE(src);
    std::string fffd = "\xEF\xBF\xBD";
    std::string want;
    // In UTF-8, 0xE9 opens a three-byte sequence, but here another 0xE9 follows it, so each byte
    // is invalid by itself and becomes one U+FFFD. Exactly 4,096 of them also shows that reading
    // stopped at the end of the field.
    for (int i = 0; i < 4096; i++)
        want += fffd;
    EXPECT_EQ(*src, want);
    // A bad option value ends the program with one line naming it.
    vorlix_test::process bad_opt(VORLIX_DSP_BIN, {"--ws-port", "70000"});
    ASSERT_TRUE(bad_opt.start());
    // A timeout is turned into 0, so a program that keeps running fails this check just like one
    // that exits cleanly.
    EXPECT_NE(bad_opt.wait_exit(10s).value_or(0), 0);
    EXPECT_NE(bad_opt.output().find("--ws-port [70000]"), std::string::npos) << bad_opt.output();
}

} // namespace
