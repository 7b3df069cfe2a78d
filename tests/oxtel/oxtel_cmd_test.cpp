/*
 * Checks how the Oxtel command parser turns a text into a callback with decoded arguments. Each
 * callback slot is filled with a function that knows its own slot number and stores what it was
 * called with in a recorder, which travels through the parser as the user pointer. One table of
 * command texts drives two tests: with all slots filled it gives the expected call, and with none
 * filled the default return code and log line. The remaining tests cover refused texts, log
 * escaping, the explicit length, long arguments and parallel use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "client/oxtel/oxtel_cmd.h"
#include "tests/oxtel/oxtel_test_util.h"

namespace {

// One callback as it arrived. The texts are copies, so they can be compared after the parser has
// returned and its buffers are gone.
struct call {
    int slot = -1;
    std::vector<int> ints;
    std::vector<std::string> texts;
};

// Has to outlive the parse call, since the callbacks reach it through a bare pointer.
struct recorder {
    std::vector<call> calls;
};

int record(void *u, int slot, std::vector<int> ints, std::vector<std::string> texts) {
    static_cast<recorder *>(u)->calls.push_back({slot, std::move(ints), std::move(texts)});
    // 1000 and up cannot be mistaken for a default code, which runs from 1 to 49, or for the -22
    // of a refused text. A test can thus tell from the return value alone that the callback ran
    // and that its result was passed on.
    return 1000 + slot;
}

// The letters after f_ give the arguments that follow the user pointer: v for none, i for an int,
// s for a text. The slot number is a template parameter because a plain function pointer has no
// room for state, and each slot needs a function of its own.
template <int S> int f_v(void *u) {
    return record(u, S, {}, {});
}
template <int S> int f_i(void *u, int a) {
    return record(u, S, {a}, {});
}
template <int S> int f_ii(void *u, int a, int b) {
    return record(u, S, {a, b}, {});
}
template <int S> int f_iii(void *u, int a, int b, int c) {
    return record(u, S, {a, b, c}, {});
}
template <int S> int f_s(void *u, const char *t) {
    return record(u, S, {}, {t});
}
template <int S> int f_is(void *u, int a, const char *t) {
    return record(u, S, {a}, {t});
}
template <int S> int f_iis(void *u, int a, int b, const char *t) {
    return record(u, S, {a, b}, {t});
}
template <int S> int f_iiis(void *u, int a, int b, int c, const char *t) {
    return record(u, S, {a, b, c}, {t});
}
// The two texts are stored in the order in which they arrive.
template <int S> int f_iiiss(void *u, int a, int b, int c, const char *n, const char *v) {
    return record(u, S, {a, b, c}, {n, v});
}

oxtel_cmd_callbacks full_table() {
    // Starts with all slots null. The numbers below are the ones form_cases uses, so a new slot
    // needs the next number here and at least one form there. Many slots share a signature, so the
    // compiler would not notice two of them swapped; the recorded number does.
    oxtel_cmd_callbacks t{};
    t.UpdateTextField = f_iiis<0>;
    t.RenderBox = f_ii<1>;
    t.StartAnimation = f_i<2>;
    t.StopAnimation = f_ii<3>;
    t.CutA = f_v<4>;
    t.CutB = f_v<5>;
    t.CutAB = f_v<6>;
    t.FadeA = f_i<7>;
    t.FadeB = f_i<8>;
    t.FadeAB = f_i<9>;
    t.CutKeyer = f_ii<10>;
    t.CutABLayer = f_iii<11>;
    t.EnquireVideoTallies = f_v<12>;
    t.EnableVideoTallies = f_i<13>;
    t.QuerySubsequentFile = f_s<14>;
    t.QuerySubsequentFileResponse = f_is<15>;
    t.QueryFirstFile = f_s<16>;
    t.QueryFirstFileResponse = f_is<17>;
    t.EnquireFileInfo = f_s<18>;
    t.EraseStore = f_i<19>;
    t.EnquireLoadImage = f_i<20>;
    t.LoadImage = f_is<21>;
    t.RestartAnimation = f_i<22>;
    t.EnquireLayerDatasourceList = f_i<23>;
    t.SetLayerDatasourceValue = f_iiiss<24>;
    t.SelectAnimationFrame = f_ii<25>;
    t.SelectMixerInput = f_ii<26>;
    t.EnquireMixerInput = f_i<27>;
    t.ImageLoadTally = f_is<28>;
    t.EnableVideoTalliesEx = f_iii<29>;
    t.SetPGMDVEMode = f_i<30>;
    t.LoadAndRunDVESequence = f_iii<31>;
    t.RunDVESequence = f_ii<32>;
    t.RunDVESequenceInReverse = f_ii<33>;
    t.SetPVWDVEMode = f_i<34>;
    t.SetDVERoutingInput = f_iii<35>;
    t.EnquireDVERoutingInput = f_ii<36>;
    t.SetDVELoadAction = f_ii<37>;
    t.EnquireDVELoadAction = f_i<38>;
    t.SetDVEConfiguration = f_i<39>;
    t.EnquireDVEConfiguration = f_v<40>;
    t.LoadDVESequenceWithAction = f_ii<41>;
    t.EnquireDVESequenceName = f_ii<42>;
    t.PlayDVESequence = f_ii<43>;
    t.EnableDVETallies = f_i<44>;
    t.EnquireDVETallies = f_v<45>;
    t.DVESequenceTallies = f_iii<46>;
    t.ResponseDVESequenceName = f_iis<47>;
    t.TriggerMacro = f_i<48>;
    return t;
}

// The last two fields apply when the slot is empty: the code the parser returns by itself and the
// text it logs, without the location in front.
struct form_case {
    std::string text;
    int slot;
    std::vector<int> ints;
    std::vector<std::string> texts;
    int empty_code;
    std::string empty_log;
};

// Every command form of every slot: decoded arguments, default code and the
// line an empty slot logs.
// clang-format off
const std::vector<form_case> &form_cases() {
    // Length often picks the form: Wb0a1 plays a sequence, Wb0a12 is a tally. A last digit left
    // out can have a default: W7123 gives 3, W71235 gives 5. Y6A yields 17 because the character
    // is taken as its distance from '0', while the log shows the character itself. In m2032abc|xyz
    // the byte 03 becomes two flags, bit 0 then bit 1, so FE gives 0 and 1. The first bar
    // separates the two texts and later ones belong to the second.
    static const std::vector<form_case> cases = {
        {"Z012A3\\3A", 0, {1, 42, 3}, {":"}, 5,
         "Update Text Field(Layer=[1], Box=[42], Flags=[3], String=[:])"},
        {"Z0F0f1", 0, {15, 15, 1}, {""}, 5,
         "Update Text Field(Layer=[15], Box=[15], Flags=[1], String=[])"},
        {"Z31ff", 1, {1, 255}, {}, 6, "Render Box(Layer=[1], Box=[255])"},
        {"S05", 2, {5}, {}, 3, "Start Animation(Layer=[5])"},
        {"S1A2", 3, {10, 2}, {}, 4, "Stop Animation(Layer=[10], Flags=[2])"},
        {"U0", 4, {}, {}, 7, "CutA()"},
        {"U1", 5, {}, {}, 7, "CutB()"},
        {"U4", 6, {}, {}, 7, "CutAB()"},
        {"U2123", 7, {291}, {}, 10, "FadeA(291)"},
        {"U3fff", 8, {4095}, {}, 11, "FadeB(4095)"},
        {"U5010", 9, {16}, {}, 12, "FadeAB(16)"},
        {"32 1", 10, {2, 1}, {}, 13, "CutKeyer(layer=2, dir=1)"},
        {"3F 2", 10, {15, 2}, {}, 13, "CutKeyer(layer=15, dir=2)"},
        {"12 1FF", 11, {2, 1, 255}, {}, 14, "CutAB(layer=2, dir=1, dur=255)"},
        {"12 1", 11, {2, 1, 0}, {}, 14, "CutAB(layer=2, dir=1, dur=0)"},
        {"12 0a", 11, {2, 0, 10}, {}, 14, "CutAB(layer=2, dir=0, dur=10)"},
        {"12 2123", 11, {2, 2, 291}, {}, 14, "CutAB(layer=2, dir=2, dur=291)"},
        {"12 1G5", 11, {2, 1, 5}, {}, 14, "CutAB(layer=2, dir=1, dur=5)"},
        {"Y6", 12, {}, {}, 15, "EnquireVideoTallies()"},
        {"Y61", 13, {1}, {}, 16, "EnableVideoTallies(1)"},
        {"Y6A", 13, {17}, {}, 16, "EnableVideoTallies(A)"},
        {"R5$dir\\3Aa", 14, {}, {"dir:a"}, 17, "QuerySubsequentFile(dir:a)"},
        {"R51clip", 15, {1}, {"clip"}, 18, "QuerySubsequentFileResponse(1, clip)"},
        {"R4$folder\\5Cx", 16, {}, {"folder\\x"}, 19, "QueryFirstFile(folder\\x)"},
        {"R40name", 17, {0}, {"name"}, 20, "QueryFirstFileResponse(0, name)"},
        {"R3file\\7cx", 18, {}, {"file|x"}, 21, "EnquireFileInfo(file|x)"},
        {"A3", 19, {3}, {}, 1, "EraseStore(3)"},
        {"R01", 20, {1}, {}, 22, "EnquireLoadImage(1)"},
        {"R01intro.kf", 21, {1}, {"intro.kf"}, 1, "LoadImage(1,intro.kf)"},
        {"S47", 22, {7}, {}, 23, "RestartAnimation(7)"},
        {"m6c", 23, {12}, {}, 24, "EnquireLayerDatasourceList(12)"},
        {"m2032abc|xyz", 24, {1, 1, 2}, {"abc", "xyz"}, 25,
         "SetLayerDatasourceValue(0x3, 2, [abc],[xyz])"},
        {"m2FE1|a|b", 24, {0, 1, 1}, {"", "a|b"}, 25, "SetLayerDatasourceValue(0xFE, 1, [],[a|b])"},
        {"m2011n\\3Ax|v\\7C", 24, {1, 0, 1}, {"n:x", "v|"}, 25,
         "SetLayerDatasourceValue(0x1, 1, [n:x],[v|])"},
        {"m2000ab|", 24, {0, 0, 0}, {"ab", ""}, 25, "SetLayerDatasourceValue(0x0, 0, [ab],[])"},
        {"S21FFFF", 25, {1, 65535}, {}, 26, "SelectAnimationFrame(1, 65535)"},
        {"UE 3 4", 26, {3, 4}, {}, 27, "SelectMixerInput(3, 4)"},
        {"UE 3 4xy", 26, {3, 4}, {}, 27, "SelectMixerInput(3, 4)"},
        {"UE34", 26, {3, 4}, {}, 27, "SelectMixerInput(3, 4)"},
        {"UEab!", 26, {10, 11}, {}, 27, "SelectMixerInput(10, 11)"},
        {"UE 3", 27, {3}, {}, 28, "EnquireMixerInput(3)"},
        {"UE3", 27, {3}, {}, 28, "EnquireMixerInput(3)"},
        {"Y92logo", 28, {2}, {"logo"}, 29, "ImageLoadTally(2, logo)"},
        {"Y6123xxxxxx", 29, {1, 2, 3}, {}, 30, "EnableVideoTallies(1, 2, 3)"},
        {"W101", 30, {1}, {}, 31, "SetPGMDVEMode(1)"},
        {"W22A", 31, {42, 1, 3}, {}, 32, "LoadAndRunDVESequence(42, 1, 3)"},
        {"W22A0102", 31, {42, 16, 2}, {}, 32, "LoadAndRunDVESequence(42, 16, 2)"},
        {"W22A010", 31, {42, 16, 3}, {}, 32, "LoadAndRunDVESequence(42, 16, 3)"},
        {"W22Az1zz", 31, {42, 16, 0}, {}, 32, "LoadAndRunDVESequence(42, 16, 0)"},
        {"W7123", 32, {291, 3}, {}, 33, "RunDVESequence(291, 3)"},
        {"W71235", 32, {291, 5}, {}, 33, "RunDVESequence(291, 5)"},
        {"W8123", 33, {291, 3}, {}, 34, "RunDVESequenceInReverse(291, 3)"},
        {"W8123g", 33, {291, 0}, {}, 34, "RunDVESequenceInReverse(291, 0)"},
        {"WP02", 34, {2}, {}, 35, "SetPVWDVEMode(2)"},
        {"WR123", 35, {1, 2, 3}, {}, 36, "SetDVERoutingInput(1, 2, 3)"},
        {"WR12", 36, {1, 2}, {}, 37, "EnquireDVERoutingInput(1, 2)"},
        {"WV1", 37, {1, 3}, {}, 38, "SetDVELoadAction(1, 3)"},
        {"WV12", 37, {1, 2}, {}, 38, "SetDVELoadAction(1, 2)"},
        {"WW4", 38, {4}, {}, 39, "EnquireDVELoadAction(4)"},
        {"WX1F", 39, {31}, {}, 40, "SetDVEConfiguration(31)"},
        {"WX", 40, {}, {}, 41, "EnquireDVEConfiguration()"},
        {"WY05", 41, {5, 3}, {}, 42, "LoadDVESequenceWithAction(5, 3)"},
        {"WY052", 41, {5, 2}, {}, 42, "LoadDVESequenceWithAction(5, 2)"},
        {"WZ10", 42, {16, 3}, {}, 43, "EnquireDVESequenceName(16, 3)"},
        {"WZ101", 42, {16, 1}, {}, 43, "EnquireDVESequenceName(16, 1)"},
        {"Wb0a", 43, {10, 3}, {}, 44, "PlayDVESequence(10, 3)"},
        {"Wb0a1", 43, {10, 1}, {}, 44, "PlayDVESequence(10, 1)"},
        {"YWb1", 44, {1}, {}, 45, "EnableDVETallies(1)"},
        {"YWb", 45, {}, {}, 46, "EnquireDVETallies()"},
        {"Wb0a12", 46, {10, 1, 2}, {}, 47, "DVESequenceTallies(10, 1, 2)"},
        {"WZ101seq\\3Bone", 47, {16, 1}, {"seq;one"}, 48, "ResponseDVESequenceName(16, 1, [seq;one])"},
        {"x0FFFF", 48, {65535}, {}, 49, "TriggerMacro(65535)"},
    };
    // Built once on the first call and shared by reference, so the tests read the same list.
    return cases;
}
// clang-format on

int parse(const oxtel_cmd_callbacks *t, recorder *r, const std::string &s) {
    // Passes the length explicitly. A null table means that no slot is filled.
    return oxtel_cmd_parser_cb(t, r, s.c_str(), static_cast<int>(s.size()));
}

TEST(OxtelParser, EveryFormCallsItsSlotWithItsArguments) {
    const oxtel_cmd_callbacks t = full_table();
    std::set<int> covered;
    for (const form_case &c : form_cases()) {
        SCOPED_TRACE(c.text);
        recorder r;
        // The parser hands back the callback's own result.
        EXPECT_EQ(parse(&t, &r, c.text), 1000 + c.slot);
        // Asserted because the next lines read calls[0], which does not exist if nothing was
        // called. More than one call for a command is an error as well.
        ASSERT_EQ(r.calls.size(), 1u);
        EXPECT_EQ(r.calls[0].slot, c.slot);
        EXPECT_EQ(r.calls[0].ints, c.ints);
        EXPECT_EQ(r.calls[0].texts, c.texts);
        covered.insert(c.slot);
    }
    // Fails when a slot is added to the parser without a form in the table, so a new command
    // cannot go untested.
    EXPECT_EQ(covered.size(), static_cast<size_t>(OXTEL_CMD_SLOTS));
}

TEST(OxtelParser, EmptySlotsLogTheirTextAndReturnTheirCode) {
    oxtel_test::log_capture log;
    recorder r;
    std::vector<std::string> expected;
    for (const form_case &c : form_cases()) {
        EXPECT_EQ(parse(nullptr, &r, c.text), c.empty_code) << c.text;
        // The log line is looked up in two pieces because the source line number between them
        // changes with every edit of the parser.
        expected.push_back("[oxtel_cmd.cpp:");
        expected.push_back(":oxtel_cmd_parser_cb] " + c.empty_log + "\n");
    }
    // A table without the slot behaves like no table at all.
    oxtel_cmd_callbacks some{};
    // Two neighbouring commands, one with a callback and one without: S05 reaches its callback,
    // and S1A2 falls back to code 4 just as with no table.
    some.StartAnimation = f_i<2>;
    EXPECT_EQ(parse(&some, &r, "S1A2"), 4);
    EXPECT_EQ(parse(&some, &r, "S05"), 1002);
    // The loop above ran without a table and recorded nothing, so the one call is S05.
    EXPECT_EQ(r.calls.size(), 1u);

    const std::string text = log.text();
    size_t pos = 0;
    for (const std::string &e : expected) {
        // Each search starts where the last match ended, which checks the order as well as the
        // presence of the lines.
        const size_t at = text.find(e, pos);
        ASSERT_NE(at, std::string::npos) << "missing in order: " << e;
        pos = at + e.size();
    }
    // The same text was already logged once in the loop. Searching from pos finds only the second
    // one, from the partly filled table.
    EXPECT_NE(text.find("Stop Animation(Layer=[10], Flags=[2])", pos), std::string::npos);
}

TEST(OxtelParser, TextsThatAreNoCommand) {
    // Near misses of the real forms: a digit too few or too many, a character that is not hex, a
    // missing space or bar, a wrong case. W22A is valid with 4, 7 or 8 characters, for instance,
    // so W22A0, W22A01 and W22A01234 are all refused.
    const char *const texts[] = {
        "",        "S0G",     "S0",          "S055",       "s05",         "S0:",       "Z012A",
        "Z0G2A3x", "Z3 1ff",  "Z31f",        "S1A",        "U6",          "U0 ",       "U212",
        "U212G",   "32 3",    "32-1",        "3G 1",       "32 10",       "12 3",      "12 1FFFF",
        "12",      "Y6G",     "Y61234",      "Y6123xxxxx", "Y6G23xxxxxx", "R4$",       "R42x",
        "R40",     "R50",     "R5$",         "R52x",       "R3",          "AG",        "A",
        "A12",     "R0G",     "R0Gname",     "R0",         "S21FFFG",     "S21FFF",    "S4",
        "m6G",     "m6",      "m2032abcxyz", "m2032|abc",  "m2G32ab|c",   "m203Gab|c", "m2032|",
        "UE 3 ",   "UE 3 4x", "UE 34",       "UEG",        "UE 3x4",      "UE",        "Y9G1",
        "Y91",     "W10G",    "W10",         "W7G23",      "W712",        "W7123456",  "WP0",
        "WP0G",    "WR1G3",   "WR1",         "WVG",        "WV123",       "WWG",       "WXG1",
        "WX1",     "WX123",   "WYG5",        "WY0",        "WZ1",         "WZG01x",    "WZ1G",
        "Wb0G",    "Wb0a123", "Wb0a1G",      "YWbG",       "YWb12",       "x0FFF",     "x0FFFFF",
        "x0FFFG",  "q",       "W22A0",       "W22A01",     "W2G2",        "W22",       "W22A01234",
    };
    oxtel_test::log_capture log(0);
    const oxtel_cmd_callbacks t = full_table();
    for (const char *s : texts) {
        recorder r;
        EXPECT_EQ(parse(&t, &r, s), -22) << s;
        // The message reads calls[0], which is fine because gtest evaluates it only when the check
        // fails, and then there is a call.
        EXPECT_TRUE(r.calls.empty()) << s << " called slot " << r.calls[0].slot;
        // Being refused must not depend on the table: without one the text gets -22 too, not the
        // default code of a similar command.
        EXPECT_EQ(parse(nullptr, &r, s), -22) << s;
    }
    const std::string text = log.text();
    // These texts are all printable, so they appear in the log exactly as written here.
    for (const char *s : texts)
        EXPECT_NE(text.find(std::string("Unrecognized sequence [") + s + "]\n"), std::string::npos)
            << s;
}

// A peer's bytes outside printable ASCII never reach the log raw: no forged
// line, no terminal escape, no binary.
TEST(OxtelParser, UnrecognizedSequenceIsLoggedEscaped) {
    oxtel_test::log_capture log(0);
    recorder r;
    // Holds a control byte, an escape sequence, a line break and a byte above 0x7F. The final
    // backslash is printable and is logged as it is.
    const char text[] = "\x01Q\x1b[2J\nfake line\xff\\";
    // sizeof counts the closing NUL, which is not part of the command.
    EXPECT_EQ(oxtel_cmd_parser_cb(nullptr, &r, text, int(sizeof text - 1)), -22);
    const std::string logged = log.text();
    EXPECT_NE(logged.find("Unrecognized sequence [\\x01Q\\x1B[2J\\x0Afake line\\xFF\\]\n"),
              std::string::npos)
        << logged;
    // Read as unsigned char so that a byte such as 0xFF compares as 255 and not as a negative
    // number. The newline is allowed because it ends each log line; the check above has already
    // shown that the one in the text was escaped.
    for (unsigned char c : logged)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
}

TEST(OxtelParser, LengthGovernsNotTheNul) {
    const oxtel_cmd_callbacks t = full_table();
    recorder r;
    // The whole string would be refused; with a length of 3 only S05 is seen.
    EXPECT_EQ(oxtel_cmd_parser_cb(&t, &r, "S05junk", 3), 1002);
    // Seven characters end after "name", so the text handed over must be closed there and not run
    // on to the NUL behind "rest".
    EXPECT_EQ(oxtel_cmd_parser_cb(&t, &r, "R01name:rest", 7), 1021);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[1].texts, std::vector<std::string>{"name"});
    // A negative length and a null text are refused with the same -22 as an unknown command.
    EXPECT_EQ(oxtel_cmd_parser_cb(&t, &r, "S05", -1), -22);
    EXPECT_EQ(oxtel_cmd_parser_cb(&t, &r, nullptr, 3), -22);
}

TEST(OxtelParser, LongestTextsDecodeWhole) {
    // A command of the longest receivable length unescapes into the parser's buffers.
    const oxtel_cmd_callbacks t = full_table();
    // 3 characters of command and 4092 of name make 4095. The name has no escapes, so it needs as
    // much room after decoding as before.
    std::string cmd = "R01" + std::string(4092, 'n');
    recorder r;
    EXPECT_EQ(parse(&t, &r, cmd), 1021);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].texts[0].size(), 4092u);

    // Three characters of escape become one, so 3000 on each side of the bar decode to 1000. Both
    // cases of hex digit are used, and the decoded bars must not split the second text again.
    std::string escaped = "m2001";
    for (int i = 0; i < 1000; ++i)
        escaped += "\\3A";
    escaped += "|";
    for (int i = 0; i < 1000; ++i)
        escaped += "\\7c";
    // The recorder is reused, so the first call has to go before calls[0] is read again.
    r.calls.clear();
    EXPECT_EQ(parse(&t, &r, escaped), 1024);
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].texts[0], std::string(1000, ':'));
    EXPECT_EQ(r.calls[0].texts[1], std::string(1000, '|'));
}

TEST(OxtelParser, ParsesConcurrently) {
    const oxtel_cmd_callbacks t = full_table();
    std::vector<std::thread> threads;
    // The threads only count their failures here, and the one check follows after they have ended.
    std::atomic<int> wrong{0};
    for (int k = 0; k < 4; ++k) {
        // k is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and lives until the join below.
        threads.emplace_back([&, k] {
            for (int i = 0; i < 2000; ++i) {
                recorder r;
                // The name is unique to thread and round, so text from a buffer shared between
                // threads would show up as a wrong name.
                const std::string name = "n" + std::to_string(k) + "_" + std::to_string(i);
                // The number of calls is tested before calls[0] is read, and the short-circuit
                // keeps a failed parse from indexing an empty vector.
                if (parse(&t, &r, "R0" + std::to_string(k) + name) != 1021 || r.calls.size() != 1 ||
                    r.calls[0].ints[0] != k || r.calls[0].texts[0] != name)
                    ++wrong;
            }
        });
    }
    // Joined before the count is read, and before the table the threads use goes out of scope.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
