// The text-field announcement, the LoadImage argument encoding, the
// template-name rule and the policy document, in process.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "flash/main/app_control.h"
#include "flash/main/app_parts.h"

namespace {

// Checks the functions behind the app record by calling them directly, with no server or client
// involved. The announcement tests build a script, run it through app_execute_script on a fresh
// zeroed record and read back the text-field table; the remaining tests compare results with fixed
// expectations. The record's mutex has to be recursive and initialised before a script runs,
// because a script may arrive on a thread that already holds it. The mutex lives inside the heap
// record, so the destructor body destroys it before the unique_ptr frees that memory.
struct app_holder {
    std::unique_ptr<struct app> app{new ::app()};
    app_holder() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&app->app_mutex, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~app_holder() { pthread_mutex_destroy(&app->app_mutex); }
    // Copies only the first text_field_count entries, so a wrong count shows up as a wrong list
    // and not just as wrong text.
    std::vector<std::string> fields() const {
        return {app->text_fields, app->text_fields + app->text_field_count};
    }
};

// Names {"a", "b"} become ITextCtrl(["a","b"]). Quotes inside a name are not escaped, so such a
// name would end early in the script.
std::string announce(const std::vector<std::string> &names) {
    std::string s = "try { __flash__toXML(ITextCtrl([";
    for (size_t i = 0; i < names.size(); ++i)
        s += (i ? ",\"" : "\"") + names[i] + "\"";
    return s + "])) ; } catch (e) { \"<undefined/>\"; }";
}

TEST(ExecuteScript, AnnouncementsReplaceTheTable) {
    // Seventy is more than the 64 entries the table keeps: the surplus is dropped and the result
    // is the number stored, not the number announced.
    std::vector<std::string> seventy;
    for (int i = 0; i < 70; ++i)
        seventy.push_back("field" + std::to_string(i) + "_n" + std::to_string(i));
    struct row {
        const char *what;
        std::string script;
        int result;
        std::vector<std::string> names;
    } rows[] = {
        {"two names", announce({"Field1_title", "Field2_sub"}), 2, {"Field1_title", "Field2_sub"}},
        {"one empty name", announce({""}), 1, {""}},
        {"a name holding a comma", announce({"a,b", "c"}), 2, {"a,b", "c"}},
        {"seventy names", announce(seventy), 64,
         std::vector<std::string>(seventy.begin(), seventy.begin() + 64)},
    };
    for (const row &r : rows) {
        // A fresh record per row keeps the names of one row from satisfying the next.
        app_holder h;
        EXPECT_EQ(app_execute_script(h.app.get(), r.script.c_str()), r.result) << r.what;
        EXPECT_EQ(h.fields(), r.names) << r.what;
    }
}

TEST(ExecuteScript, OtherScriptsKeepTheTable) {
    app_holder h;
    // Fills the table first, so that a rejected script which cleared it would be noticed.
    ASSERT_EQ(app_execute_script(h.app.get(), announce({"Field1_a", "Field2_b"}).c_str()), 2);
    const char *others[] = {
        "alert(1)",
        "try { __flash__toXML(ITextCtrl(['single quotes'])) ; } catch (e) {}",
        "try { __flash__toXML(ITextCtrl([\"no end marker\"",
        "",
    };
    for (const char *s : others) {
        // A rejected script answers -2, which cannot be confused with a count of names.
        EXPECT_EQ(app_execute_script(h.app.get(), s), -2) << s;
        EXPECT_EQ(h.fields(), (std::vector<std::string>{"Field1_a", "Field2_b"})) << s;
    }
}

TEST(ExecuteScript, LongNamesAreCut) {
    app_holder h;
    const std::string longname(5000, 'x');
    ASSERT_EQ(app_execute_script(h.app.get(), announce({longname, "b"}).c_str()), 2);
    EXPECT_EQ(std::string(h.app->text_fields[0]), std::string(FLASH_TEXT_MAX - 1, 'x'));
    // The second name must survive whole: cutting the first one may not lose the place where the
    // next begins.
    EXPECT_EQ(std::string(h.app->text_fields[1]), "b");
}

TEST(ExecuteScript, RunsInsideATemplateCallOnTheSameThread) {
    // A script the plug-in runs from inside a template call finds app_mutex
    // held by its own thread.
    app_holder h;
    // With a mutex that is not recursive, the call below would wait for its own thread for good.
    pthread_mutex_lock(&h.app->app_mutex);
    EXPECT_EQ(app_execute_script(h.app.get(), announce({"Field1_a"}).c_str()), 1);
    pthread_mutex_unlock(&h.app->app_mutex);
}

TEST(TextFieldName, NumberAndName) {
    // The number is read from the sixth character and the name starts after the first underscore.
    // Text_007x_y therefore gives 7 and "007x_y", the two overlapping. A number too large for an
    // int stops at 2147483647.
    struct row {
        const char *announced;
        int number;
        const char *name;
    } rows[] = {
        {"Field1_title", 1, "title"},
        {"Field12_a_b", 12, "a_b"},
        {"Text_007x_y", 7, "007x_y"},
        {"Field_title", -1, "title"}, // no digit at the sixth character
        {"Fld1_x", -1, "x"},
        {"Field", -1, nullptr},
        {"", -1, nullptr},
        {"Field99999999999_x", 2147483647, "x"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(app_text_field_number(r.announced), r.number) << r.announced;
        const char *name = app_text_field_name(r.announced);
        if (r.name)
            EXPECT_STREQ(name, r.name) << r.announced;
        else
            EXPECT_EQ(name, nullptr) << r.announced;
    }
}

TEST(LoadImageEncoding, Table) {
    // Letters, digits and / - _ . ~ pass unchanged; the other bytes here become % and two
    // upper-case hex digits, byte by byte, so a two-byte UTF-8 character gives two groups. The row
    // with a NUL needs its explicit length, or the string would end at "a".
    struct row {
        std::string in, out;
    } rows[] = {
        {"A&B", "A%26B"},
        {"7", "7"},
        {"\xC3\xA9", "%C3%A9"},
        {"a b+c", "a%20b%2Bc"},
        {"path/to-x_y.z~", "path/to-x_y.z~"},
        {"=?#%", "%3D%3F%23%25"},
        {std::string("a\0b", 3), "a%00b"},
        {"\x7F\xFF", "%7F%FF"},
        {"", ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(app_xmlrpc_encode(r.in.data(), r.in.size()), r.out) << r.in;
}

TEST(TemplateName, StaysInsideTheTemplateDirectory) {
    // Only the part before the first ? or # counts. In it a leading slash or a component that is
    // exactly ".." is refused, while "a..b.swf" merely contains two dots.
    struct row {
        const char *name;
        bool safe;
    } rows[] = {
        {"news.swf", true},
        {"news.swf?title=A%26B", true},
        {"sub/lower.swf", true},
        {"a..b.swf", true},
        {"x.swf?back=../../etc", true},
        {"x.swf#/etc/passwd", true},
        {"", true},
        {"/etc/passwd", false},
        {"../secret.swf", false},
        {"sub/../../x.swf", false},
        {"sub/..", false},
        {"..", false},
        {"/x.swf?a=b", false},
        {"..?x", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(app_template_name_safe(r.name), r.safe) << r.name;
}

TEST(TemplateDir, RootWithoutItsScheme) {
    app_holder h;
    strcpy(h.app->paths.DocumentURL, "file:///srv/templates");
    EXPECT_EQ(app_template_dir(h.app.get()), "/srv/templates");
}

TEST(PolicyDocument, TheFixedBytes) {
    // Built from pointer and length, so a length that counted a closing NUL would fail both
    // comparisons.
    const std::string doc(app_proxy_843_document, app_proxy_843_document_len);
    EXPECT_EQ(doc.size(), 109u);
    EXPECT_EQ(doc, "<?xml version=\"1.0\"?><cross-domain-policy> <allow-access-from domain=\"*\" "
                   "to-ports=\"*\"/></cross-domain-policy>");
}

} // namespace
