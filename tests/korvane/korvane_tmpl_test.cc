// KorvaneLib templates: template lists, layers, fonts and builds.

#include "tests/korvane/korvane_fixture.h"

namespace korvane_test {
namespace {

// Each test scripts a reply on the fixture's server, calls a korvane_lib template function against
// url(), and compares the return value, the argument text the server received and the text on
// stderr. The reply has to be set before the call it answers, and it serves repeated calls until
// another replaces it. Lists arrive as heap arrays of heap strings ending in a null pointer, which
// the two list helpers count and free. A list pointer must be null or a live list before it goes
// to a function that appends.
void free_list(char **l) {
    for (char **p = l; p && *p; p++)
        free(*p);
    free(l);
}

// Counts up to the terminating null. A null list also gives 0, so tests that care about the
// difference check the pointer itself.
size_t count(char **l) {
    size_t n = 0;
    while (l && l[n])
        n++;
    return n;
}

TEST_F(korvane, template_lists_are_simple_string_lists) {
    // Each name comes wrapped in an array of its own, and the client has to unwrap it into a plain
    // string.
    server.reply("KorvaneLib.LibListTemplates",
                 playout_reply::result(0, {{"list", pv::array({pv::array({pv::str("lower")}),
                                                               pv::array({pv::str("full")})})}}));
    char **list = nullptr;
    // The return value is the number of names, 2, although the server's result was 0.
    EXPECT_EQ(korvane_lib_list_templates(url(), &list), 2);
    EXPECT_EQ(only_call("KorvaneLib.LibListTemplates"), "()");
    ASSERT_EQ(count(list), 2u);
    EXPECT_STREQ(list[1], "full");
    free_list(list);

    server.reply("KorvaneLib.LibListTemplateVars", playout_reply::result(-2));
    std::string err =
        stderr_of([&] { EXPECT_EQ(korvane_lib_list_template_vars(url(), "lower", &list), -2); });
    EXPECT_EQ(only_call("KorvaneLib.LibListTemplateVars"), "(s:'lower')");
    // The pointer still held the freed list when the call began, so null here shows that the
    // output is reset even on failure.
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(err, "korvane_lib_list_template_vars/parse_simple_list_response: return -2 (No "
                   "such file or directory)");

    server.reply("KorvaneLib.LibListTemplateVars", playout_reply::fault(5, "x"));
    // The fault code 5 shows up just in the message; the caller gets -14.
    err = stderr_of([&] { EXPECT_EQ(korvane_lib_list_template_vars(url(), "lower", &list), -14); });
    EXPECT_EQ(err, "korvane_lib_list_template_vars/parse_simple_list_response: "
                   "xmlrpc_client_callX() failed: RPC failed at server.  x (5)");
}

pv layer(const std::string &bytes) {
    return pv::array({pv::b64(bytes)});
}

TEST_F(korvane, template_layers_are_appended_with_a_nul) {
    server.reply("KorvaneLib.LibTemplateGet",
                 playout_reply::result(0, {{"list", pv::array({layer("0123456789"),
                                                               layer(std::string("a\0b", 3))})}}));
    char **layers = nullptr;
    EXPECT_EQ(korvane_lib_tmpl_get(url(), "lower", &layers), 2);
    EXPECT_EQ(only_call("KorvaneLib.LibTemplateGet"), "(s:'lower')");
    ASSERT_EQ(count(layers), 2u);
    // The lengths are explicit because a C string comparison would stop at the NUL inside "a\0b".
    // Ten bytes plus the added NUL make 11, and three plus one make 4.
    EXPECT_EQ(std::string(layers[0], 11), std::string("0123456789\0", 11));
    EXPECT_EQ(std::string(layers[1], 4), std::string("a\0b\0", 4));

    // The second call appends to the same list: it returns the 2 layers it added while the list
    // grows to 4, so index 2 holds the first layer again.
    EXPECT_EQ(korvane_lib_tmpl_get(url(), "lower", &layers), 2);
    EXPECT_EQ(count(layers), 4u);
    EXPECT_STREQ(layers[2], "0123456789");
    free_list(layers);
}

TEST_F(korvane, template_layers_stay_a_list_after_failures) {
    server.reply("KorvaneLib.LibTemplateGet", playout_reply::result(-5));
    char **layers = nullptr;
    // The server's -5 is not passed on: the reply has no list member, and that failure gives -14.
    std::string err = stderr_of([&] { EXPECT_EQ(korvane_lib_tmpl_get(url(), "t", &layers), -14); });
    ASSERT_NE(layers, nullptr);
    EXPECT_EQ(layers[0], nullptr);
    // Finding the text at position 0 is a prefix test, which leaves the rest of the message open.
    EXPECT_EQ(err.rfind("korvane_lib_tmpl_get/parse_custom_list: decompose value failed: Member "
                        "'list' not found",
                        0),
              0u)
        << err;

    server.reply(
        "KorvaneLib.LibTemplateGet",
        playout_reply::result(0, {{"list", pv::array({layer("a"), pv::str("b"), layer("c")})}}));
    // Reading stops at the string in second place. Layer "a" is kept and counted, and "c" behind
    // the bad item is not read.
    err = stderr_of([&] { EXPECT_EQ(korvane_lib_tmpl_get(url(), "t", &layers), 1); });
    EXPECT_EQ(count(layers), 1u);
    EXPECT_EQ(err.rfind("korvane_lib_tmpl_get_layers: xmlrpc_array_read_item failed: ", 0), 0u)
        << err;
    free_list(layers);

    server.reply("KorvaneLib.LibTemplateGet", playout_reply::fault(1, "f"));
    // The old list has just been freed, so the pointer is cleared before a function that would
    // append to it.
    layers = nullptr;
    err = stderr_of([&] { EXPECT_EQ(korvane_lib_tmpl_get(url(), "t", &layers), -14); });
    ASSERT_NE(layers, nullptr);
    EXPECT_EQ(err, call_failed("korvane_lib_tmpl_get", url(), "KorvaneLib.LibTemplateGet",
                               "RPC failed at server.  f", 1));
    free_list(layers);
}

pv font(const char *family, const char *style) {
    return pv::strct({{"family", pv::str(family)}, {"style", pv::str(style)}});
}

TEST_F(korvane, fonts_are_family_tab_style) {
    struct fcase {
        int (*fn)(const char *, char ***);
        const char *method;
    } cases[] = {{korvane_lib_tmpl_fonts, "KorvaneLib.LibTemplateFonts"},
                 {korvane_lib_tmpl_fonts2, "KorvaneLib.LibTemplateFonts2"}};
    for (auto &c : cases) {
        server.reply(c.method,
                     playout_reply::result(
                         0, {{"list", pv::array({font("Sans", "Bold"), font("Serif", "")})}}));
        char **fonts = nullptr;
        EXPECT_EQ(c.fn(url(), &fonts), 2);
        EXPECT_EQ(only_call(c.method), "()");
        ASSERT_EQ(count(fonts), 2u);
        EXPECT_STREQ(fonts[0], "Sans\tBold");
        // An empty style keeps its tab, so a reader can split each entry at the tab.
        EXPECT_STREQ(fonts[1], "Serif\t");
        free_list(fonts);
    }
}

TEST_F(korvane, build_sends_layers_and_variables) {
    // A count of -1 means the arrays run to a null entry; for the variables it is a null value
    // that ends them, so just a=x is sent. With a count of 3 a null entry is skipped instead,
    // which gives l1, l3 and a=x, c=z.
    struct bcase {
        int layer_count;
        std::vector<const char *> layers;
        int var_count;
        std::vector<const char *> keys, values;
        const char *text;
        std::string sent;
    } cases[] = {
        {-1,
         {"l1", "l2", nullptr},
         -1,
         {"a", "b", "c"},
         {"x", nullptr, "z"},
         nullptr,
         "(s:'lower',s:'',i4:1,i4:2,[s:'l1',s:'l2'],{a=s:'x'})"},
        {3,
         {"l1", nullptr, "l3"},
         3,
         {"a", "b", "c"},
         {"x", nullptr, "z"},
         "name",
         "(s:'lower',s:'name',i4:1,i4:2,[s:'l1',s:'l3'],{a=s:'x',c=s:'z'})"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.sent);
        server.reply("KorvaneLib.LibTemplateBuild",
                     playout_reply::result(4, {{"value", pv::str("built.xml")}}));
        char out[KORVANE_TEXT_SIZE] = "";
        EXPECT_EQ(korvane_lib_build_template(url(), out, "lower", 1, 2, c.layer_count,
                                             c.layers.data(), c.var_count, c.keys.data(),
                                             c.values.data(), c.text),
                  4);
        EXPECT_EQ(only_call("KorvaneLib.LibTemplateBuild"), c.sent);
        EXPECT_STREQ(out, "built.xml");
    }
}

TEST_F(korvane, build_reports_in_its_own_words) {
    // With both counts at 0 this single null serves as layers, keys and values alike.
    const char *const none[] = {nullptr};
    char out[KORVANE_TEXT_SIZE] = "kept";
    auto build = [&] {
        return korvane_lib_build_template(url(), out, "t", 0, 0, 0, none, 0, none, none, nullptr);
    };
    server.reply("KorvaneLib.LibTemplateBuild", playout_reply::result(0));
    // A result of 0 without a value member is no error: nothing is printed and the output buffer
    // keeps its text.
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(build(), 0); }), "");
    EXPECT_STREQ(out, "kept");

    // The messages are compared at both ends, and whatever stands between head and tail is left
    // open.
    struct fcase {
        playout_reply reply;
        int result;
        std::string head, tail;
    } cases[] = {
        {playout_reply::result(-13), -13, "korvane_lib_build_template:",
         ": KorvaneLib.LibTemplateBuild return -13 (Permission denied)\n"},
        {playout_reply::value(pv::strct({})), -14, "korvane_lib_build_template:",
         ": xmlrpc_decompose_value failed: Member 'result' not found (-502)\n"},
        {playout_reply::fault(6, "f"), -14, "korvane_lib_build_template:",
         std::string(": xmlrpc_client_call(") + url() +
             ", KorvaneLib.LibTemplateBuild) failed: RPC failed at server.  f (6)\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.tail);
        server.reply("KorvaneLib.LibTemplateBuild", c.reply);
        std::string err = stderr_of([&] { EXPECT_EQ(build(), c.result); });
        EXPECT_EQ(err.rfind(c.head, 0), 0u) << err;
        // The subtraction below is unsigned: a message shorter than the tail would wrap to a huge
        // offset and make substr throw, so the test stops here first.
        ASSERT_GE(err.size(), c.tail.size());
        EXPECT_EQ(err.substr(err.size() - c.tail.size()), c.tail);
    }
}

} // namespace
} // namespace korvane_test
