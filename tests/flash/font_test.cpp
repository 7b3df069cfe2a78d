// Fonts on a known set of font files (a private fontconfig configuration
// naming them "a" and "b"), and character-set conversions with iconv.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <cstring>
#include <filesystem>
#include <string>

#include "flash/main/if.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "flash_test_log.h"
#include "pepper/ppb_browser_font_trusted.h"
#include "pepper/ppb_char_set_dev.h"
#include "pepper/ppb_memory.h"
#include "tests/support/proc/test_support.h"

namespace fs = std::filesystem;

namespace {

// Checks the browser-side font and character-set tables, both fetched by interface name, against
// real font files and real conversions. A global environment builds the font directory and its
// configuration before the first test, so the names and styles the tests expect are fixed. The
// fixture then brackets each test with res_init and res_end. Strings travel as PP_Var values that
// the tests release themselves, and several results are checked a second time in the captured log.
const PPB_BrowserFont_Trusted_1_0 *bf() {
    return static_cast<const PPB_BrowserFont_Trusted_1_0 *>(
        get_browser_interface_proc(PPB_BROWSERFONT_TRUSTED_INTERFACE_1_0));
}
const PPB_CharSet_Dev_0_4 *cs() {
    return static_cast<const PPB_CharSet_Dev_0_4 *>(get_browser_interface_proc(PPB_CHAR_SET_DEV_INTERFACE_0_4));
}
const PPB_Memory_Dev_0_1 *mem() {
    return static_cast<const PPB_Memory_Dev_0_1 *>(get_browser_interface_proc(PPB_MEMORY_DEV_INTERFACE_0_1));
}

std::string bytes(PP_Var v) {
    uint32_t len = 0;
    const char *t = PPB_Var_VarToUtf8(v, &len);
    return t ? std::string(t, len) : "<none>";
}
PP_Var str(const std::string &s) { return PPB_Var_VarFromUtf8(s.data(), uint32_t(s.size())); }

// The font files and the configuration that names them; fontconfig reads
// it once, on the first font call of the process.
class font_files : public ::testing::Environment {
  public:
    // Google Test calls this once, before any test, which is early enough for the environment
    // variable to be seen by the first font call.
    void SetUp() override {
        dir_ = new vorlix_test::temp_dir("flash-fonts");
        const std::string d = dir_->path();
        fs::create_directory(d + "/fonts");
        // The DejaVu files have to be installed here. This form of copy_file throws when a source
        // is missing.
        const std::string src = "/usr/share/fonts/truetype/dejavu/";
        fs::copy_file(src + "DejaVuSerif.ttf", d + "/fonts/a.ttf");
        fs::copy_file(src + "DejaVuSerif-Bold.ttf", d + "/fonts/a-bold.ttf");
        fs::copy_file(src + "DejaVuSerif-BoldItalic.ttf", d + "/fonts/a-bold-italic.ttf");
        fs::copy_file(src + "DejaVuSans.ttf", d + "/fonts/b.ttf");
        // The private directory is the only one listed, so fonts installed on the machine don't
        // show up in the results. The cache sits beside it in the same temporary directory.
        std::string conf = "<?xml version=\"1.0\"?>\n<fontconfig>\n<dir>" + d + "/fonts</dir>\n<cachedir>" + d +
                           "/cache</cachedir>\n";
        // Each rule applies while its file is scanned and replaces the family name stored in the
        // font. Three files therefore become styles of one family "a", and the fourth becomes "b".
        for (auto [file, family] : {std::pair{"a.ttf", "a"}, {"a-bold.ttf", "a"}, {"a-bold-italic.ttf", "a"}, {"b.ttf", "b"}})
            conf += "<match target=\"scan\"><test name=\"file\"><string>" + d + "/fonts/" + file +
                    "</string></test><edit name=\"family\" mode=\"assign_replace\"><string>" + family +
                    "</string></edit></match>\n";
        conf += "</fontconfig>\n";
        vorlix_test::write_file(d + "/fonts.conf", conf);
        // The last argument makes this win over a value inherited from the shell.
        setenv("FONTCONFIG_FILE", (d + "/fonts.conf").c_str(), 1);
    }
    // Runs after the last test, since fontconfig may need the files until then. The pointer is
    // still null if SetUp failed before creating the directory, and deleting null does nothing.
    void TearDown() override { delete dir_; }

  private:
    vorlix_test::temp_dir *dir_ = nullptr;
};
// Google Test takes ownership of the environment, so nothing here may delete it. The initializer
// of this global registers it before the tests are started.
const auto *const g_fonts = ::testing::AddGlobalTestEnvironment(new font_files);

struct fonts : ::testing::Test {
    void SetUp() override {
        // A failed assertion below keeps the test body from running, so the tests can use both
        // tables without checking for null.
        res_init();
        ASSERT_NE(bf(), nullptr);
        ASSERT_NE(cs(), nullptr);
    }
    void TearDown() override { res_end(); }

    // Family and weight are plain numbers so that a test can compare them directly with what
    // Describe returns. Fields not set here stay zero. The face stays with the caller, who may use
    // it for several fonts.
    PP_Resource make(PP_Var face, int family, uint32_t size, int weight, bool italic = false) {
        PP_BrowserFont_Trusted_Description d = {};
        d.face = face;
        d.family = PP_BrowserFont_Trusted_Family(family);
        d.size = size;
        d.weight = PP_BrowserFont_Trusted_Weight(weight);
        d.italic = italic ? PP_TRUE : PP_FALSE;
        return bf()->Create(1, &d);
    }
};

TEST_F(fonts, families_sorted_with_terminators) {
    PP_Var v = bf()->GetFontFamilies(1);
    const std::string all = bytes(v);
    PPB_Var_Release(v);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\0');
    // The installed families, beside the generic ones Pango adds itself,
    // each once, in byte order.
    std::vector<std::string> names;
    // Each step skips a name and its terminator: "a\0b\0" gives offsets 0 and 2 and stops at 4.
    // The step runs after a name was added, so names.back() is valid.
    for (size_t off = 0; off < all.size(); off += names.back().size() + 1)
        names.emplace_back(all.c_str() + off);
    std::vector<std::string> ours;
    for (auto &n : names)
        if (n != "Monospace" && n != "Sans" && n != "Serif" && n != "System-ui")
            ours.push_back(n);
    // Comparing the whole list also catches a family reported once per style, as "a" has three
    // files.
    EXPECT_EQ(ours, (std::vector<std::string>{"a", "b"})) << all;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

TEST_F(fonts, create_describe_and_measure) {
    flash_test::log_capture log;
    PP_Var face = str("a Bold 12");
    const PP_Resource f = make(face, 0, 20, 3);
    ASSERT_GT(f, 0);
    EXPECT_EQ(bf()->IsFont(f), PP_TRUE);
    EXPECT_EQ(bf()->IsFont(f + 100), PP_FALSE);
    PP_BrowserFont_Trusted_Description d;
    PP_BrowserFont_Trusted_Metrics m;
    ASSERT_EQ(bf()->Describe(f, &d, &m), PP_TRUE);
    EXPECT_EQ(bytes(d.face), "a");
    EXPECT_EQ(d.size, 20u); // the size replaces the face text's 12
    EXPECT_EQ(d.weight, 3); // the description's weight replaces "Bold"
    EXPECT_EQ(d.family, 0);
    EXPECT_EQ(d.italic, PP_FALSE);
    EXPECT_EQ(m.line_spacing, 1);
    EXPECT_EQ(m.x_height, m.height);
    EXPECT_GT(m.ascent, 0);
    // The height is the sum of ascent and descent or one more: 19 and 5 allow 24 or 25.
    EXPECT_GE(m.height, m.ascent + m.descent);
    EXPECT_LE(m.height, m.ascent + m.descent + 1);
    // Describe hands out a face each time, so it is released before d is filled again.
    PPB_Var_Release(d.face);

    const PP_Resource bold = make(face, 0, 20, 6, true);
    ASSERT_EQ(bf()->Describe(bold, &d, &m), PP_TRUE);
    EXPECT_EQ(d.weight, 6);
    EXPECT_EQ(d.italic, PP_TRUE);
    PPB_Var_Release(d.face);

    PP_BrowserFont_Trusted_TextRun run = {str("Vorlix"), PP_FALSE, PP_FALSE};
    const int32_t w20 = bf()->MeasureText(f, &run);
    EXPECT_GT(w20, 0);
    const PP_Resource big = make(face, 0, 40, 3);
    EXPECT_GT(bf()->MeasureText(big, &run), w20);
    PPB_Var_Release(run.text);
    // Empty text is valid and measures 0, while a var that is no string gives -1 below.
    run.text = str("");
    EXPECT_EQ(bf()->MeasureText(f, &run), 0);
    PPB_Var_Release(run.text);
    run.text = PP_Var{PP_VARTYPE_INT32, 0, {}};
    EXPECT_EQ(bf()->MeasureText(f, &run), -1);
    EXPECT_EQ(bf()->DrawTextAt(f, 0, &run, nullptr, 0xFF00FF00, nullptr, PP_FALSE), PP_FALSE);
    EXPECT_EQ(bf()->CharacterOffsetForPixel(f, &run, 3), 0u);
    EXPECT_EQ(bf()->PixelOffsetForCharacter(f, &run, 3), 0);

    // Without a face: looked up as serif whatever the family.
    const PP_Resource mono = make(PP_Var{}, 3, 16, 3);
    ASSERT_EQ(bf()->Describe(mono, &d, &m), PP_TRUE);
    EXPECT_NE(bytes(d.face), "<none>");
    EXPECT_EQ(d.size, 16u);
    PPB_Var_Release(d.face);
    PPB_Var_Release(face);
    for (PP_Resource r : {f, bold, big, mono})
        EXPECT_EQ(res_release(r), 0);

    // Taken after the releases, so that the destructor line of the first font is in it.
    const std::string t = log.text();
    EXPECT_NE(t.find("description->face=[a Bold 12]"), std::string::npos) << t;
    EXPECT_NE(t.find("description->family=[3]->[monospace]"), std::string::npos);
    EXPECT_NE(t.find("text->text=[Vorlix] width=" + std::to_string(w20)), std::string::npos);
    EXPECT_NE(t.find(":Destructor] {" + std::to_string(f) + "}"), std::string::npos);
    EXPECT_NE(t.find("color=FF00FF00, text=[]"), std::string::npos);
}

TEST_F(fonts, charset_conversions) {
    flash_test::log_capture log;
    uint32_t n = 99;
    uint16_t *u = cs()->CharSetToUTF16(1, "A", 1, "UTF-8", PP_CHARSET_CONVERSIONERROR_FAIL, &n);
    ASSERT_NE(u, nullptr);
    // The length is in bytes: two 16-bit units make 4.
    EXPECT_EQ(n, 4u); // byte-order mark and the letter
    EXPECT_EQ(u[1], 'A');
    EXPECT_TRUE(u[0] == 0xFEFF || u[0] == 0xFFFE);
    mem()->MemFree(u);

    const std::string text = "Grüße, € und 日本";
    u = cs()->CharSetToUTF16(1, text.data(), uint32_t(text.size()), "UTF-8", PP_CHARSET_CONVERSIONERROR_FAIL, &n);
    ASSERT_NE(u, nullptr);
    // This direction takes its length in units, hence n / 2. That value is computed before the
    // call stores the new byte count in n. The byte-order mark in u is used up by the decoder and
    // doesn't appear in the result.
    char *back = cs()->UTF16ToCharSet(1, u, n / 2, "UTF-8", PP_CHARSET_CONVERSIONERROR_FAIL, &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(back, n), text);
    EXPECT_EQ(back[n], '\0');
    mem()->MemFree(back);
    mem()->MemFree(u);

    const uint16_t latin[] = {'A', 0xE9};
    char *l1 = cs()->UTF16ToCharSet(1, latin, 2, "ISO-8859-1", PP_CHARSET_CONVERSIONERROR_FAIL, &n);
    ASSERT_NE(l1, nullptr);
    EXPECT_EQ(std::string(l1, n), "A\xE9");
    mem()->MemFree(l1);

    // Each row gives an input that must fail and the log text it must leave. 0xC3 opens a two-byte
    // UTF-8 sequence that "(" can't complete. The bytes 00 D8 form the unit 0xD800 on a
    // little-endian machine, half of a surrogate pair. Errno 84 is EILSEQ on Linux.
    struct {
        const char *name;
        bool to_utf16;
        std::string input;
        const char *set;
        const char *line;
    } bad[] = {
        {"unknown output set", false, std::string("A\0", 2), "NO-SUCH-SET", "iconv_open([NO-SUCH-SET], UTF-16) failed"},
        {"unknown input set", true, "A", "NO-SUCH-SET", "iconv_open(UTF-16, [NO-SUCH-SET]) failed"},
        {"invalid UTF-8", true, "\xC3(", "UTF-8", "0000 | 0x FFFFFFC3 | "},
        {"lone surrogate", false, std::string("\x00\xD8", 2), "UTF-8", "iconv() failed, errno=84"},
    };
    for (auto &c : bad) {
        // A marker value: a failed conversion must return null and leave the length alone.
        n = 7;
        void *r = c.to_utf16
                      ? static_cast<void *>(cs()->CharSetToUTF16(1, c.input.data(), uint32_t(c.input.size()), c.set,
                                                                 PP_CHARSET_CONVERSIONERROR_FAIL, &n))
                      : static_cast<void *>(cs()->UTF16ToCharSet(
                            1, reinterpret_cast<const uint16_t *>(c.input.data()), uint32_t(c.input.size() / 2),
                            c.set, PP_CHARSET_CONVERSIONERROR_FAIL, &n));
        EXPECT_EQ(r, nullptr) << c.name;
        EXPECT_EQ(n, 7u) << c.name;
    }
    PP_Var def = cs()->GetDefaultCharSet(1);
    EXPECT_EQ(bytes(def), "UTF-8");
    PPB_Var_Release(def);

    const std::string t = log.text();
    for (auto &c : bad)
        EXPECT_NE(t.find(c.line), std::string::npos) << c.name << "\n" << t;
    // The second row of the byte dump for the invalid UTF-8 input: offset 1, value 0x28, the
    // bracket itself.
    EXPECT_NE(t.find("0001 | 0x 0028 | ("), std::string::npos);
}

} // namespace
