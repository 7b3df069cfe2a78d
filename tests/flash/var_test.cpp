// Vars as the plug-in uses them: strings with any bytes, counted and
// uncounted types, scriptable objects of the plug-in's class, the host
// window object, and the var dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flash/main/app.h"
#include "flash/main/if.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "flash_test_log.h"
#include "pepper/ppb_var.h"

namespace {

// The tests look up two var interfaces by name and drive them through their function tables. Small
// helpers build vars, copy out their text and read their reference counts. The vars fixture starts
// the resource table before each test and ends it afterwards, so an id means nothing beyond its
// own test. The window fixture adds an app instance with a window object. Counts carry on from
// step to step within a test, so the order of its calls matters.
const PPB_Var_1_2 *var() {
    return static_cast<const PPB_Var_1_2 *>(get_browser_interface_proc(PPB_VAR_INTERFACE_1_2));
}
const PPB_Var_Deprecated *dvar() {
    return static_cast<const PPB_Var_Deprecated *>(
        get_browser_interface_proc(PPB_VAR_DEPRECATED_INTERFACE_0_3));
}

PP_Var str(const std::string &s) {
    return var()->VarFromUtf8(s.data(), uint32_t(s.size()));
}
// The explicit length keeps embedded zero bytes, and the placeholder tells a null result apart
// from an empty string.
std::string text(PP_Var v) {
    uint32_t len = 0;
    const char *t = var()->VarToUtf8(v, &len);
    return t ? std::string(t, len) : std::string("<none>");
}
PP_Var int_var(int32_t i) {
    PP_Var v{};
    v.type = PP_VARTYPE_INT32;
    v.value.as_int = i;
    return v;
}
// Only for live ids: with one reference the count goes 1, 2, 1 and the release returns 1. The add
// must come first, or the release could drop the last reference.
int32_t refs(PP_Var v) { // current count, read by one add and one release
    res_add_ref(int32_t(v.value.as_id));
    return res_release(int32_t(v.value.as_id));
}

struct vars : ::testing::Test {
    void SetUp() override {
        res_init();
        ASSERT_NE(var(), nullptr);
        ASSERT_NE(dvar(), nullptr);
    }
    void TearDown() override { res_end(); }
};

TEST_F(vars, strings_keep_their_bytes_and_length) {
    struct {
        const char *data;
        uint32_t len;
        std::string expect;
    } cases[] = {
        {nullptr, 0, ""},
        {"", 0, ""},
        {"abc", 3, "abc"},
        {"a\0b", 3, std::string("a\0b", 3)},
        {"abcdef", 2, "ab"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expect);
        PP_Var v = var()->VarFromUtf8(c.data, c.len);
        EXPECT_EQ(v.type, PP_VARTYPE_STRING);
        uint32_t len = 99;
        const char *t = var()->VarToUtf8(v, &len);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(len, c.expect.size());
        EXPECT_EQ(std::string(t, len), c.expect);
        // The terminator lies outside the counted length. For abcdef cut to 2, t[2] must be zero
        // and not c, so the text cannot point into the source.
        EXPECT_EQ(t[len], '\0');
        var()->Release(v);
        EXPECT_EQ(res_size(int32_t(v.value.as_id)), -2) << "freed with its last reference";
    }
    PP_Var v = dvar()->VarFromUtf8(0, "a\0b", 3);
    EXPECT_STREQ(dvar()->VarToUtf8(v, nullptr), "a");
}

TEST_F(vars, only_live_strings_give_text) {
    flash_test::log_capture log(0);
    const PP_Var s = str("x");
    PP_Var dead = str("gone");
    var()->Release(dead);
    // Keeps the live string id under an integer type, so the type has to be checked before the id
    // is used.
    PP_Var other = s;
    other.type = PP_VARTYPE_INT32;
    PP_Var zero{};
    zero.type = PP_VARTYPE_STRING; // id 0 is no string
    const PP_Var obj = dvar()->CreateObject(1, &app_class, nullptr);
    // The reverse case: the type says string but the id belongs to an object, so the type alone
    // cannot be believed.
    PP_Var obj_as_string = obj;
    obj_as_string.type = PP_VARTYPE_STRING;
    for (PP_Var v : {dead, other, zero, obj_as_string, int_var(5)}) {
        uint32_t len = 77;
        EXPECT_EQ(var()->VarToUtf8(v, &len), nullptr);
        EXPECT_EQ(len, 0u);
    }
    EXPECT_EQ(text(s), "x");
    // Releasing dead ids or uncounted vars is quiet.
    var()->Release(dead);
    // The integer shares its storage with the id, so without a type check 3 could be counted as
    // resource 3.
    var()->AddRef(int_var(3));
    var()->Release(int_var(3));
    EXPECT_NE(log.text().find("var.type != PP_VARTYPE_STRING"), std::string::npos);
}

TEST_F(vars, counted_types_count_and_resources_round_trip) {
    const PP_Var s = str("x");
    EXPECT_EQ(refs(s), 1);
    var()->AddRef(s);
    EXPECT_EQ(refs(s), 2);
    var()->Release(s);
    EXPECT_EQ(refs(s), 1);

    const int32_t res = res_create(4, nullptr, nullptr);
    // The creator's reference and the var's make 2. Converting back gives the caller one of its
    // own, hence 3 further down.
    PP_Var rv = var()->VarFromResource(res);
    EXPECT_EQ(rv.type, PP_VARTYPE_RESOURCE);
    EXPECT_EQ(rv.value.as_id, res);
    EXPECT_EQ(refs(rv), 2);
    EXPECT_EQ(var()->VarToResource(rv), res);
    EXPECT_EQ(refs(rv), 3);
    EXPECT_EQ(var()->VarToResource(s), 0);
    EXPECT_EQ(var()->VarToResource(int_var(res)), 0);
}

// A plug-in side class that records what reaches it.
struct plugin_object {
    int calls = 0, deallocs = 0;
    std::string last;
};
PP_Var po_call(void *data, PP_Var method, uint32_t argc, PP_Var *, PP_Var *) {
    auto *o = static_cast<plugin_object *>(data);
    ++o->calls;
    o->last = text(method) + "/" + std::to_string(argc);
    return int_var(17);
}
bool po_has(void *, PP_Var name, PP_Var *) {
    return text(name) == "yes";
}
void po_dealloc(void *data) {
    ++static_cast<plugin_object *>(data)->deallocs;
}
// The slots go by position: po_has answers for both properties and methods, and the null ones,
// such as get, set and construct, are called by the test to see what the host does without them.
const PPP_Class_Deprecated plugin_class = {po_has,  po_has,  nullptr,   nullptr,   nullptr,
                                           nullptr, po_call, nullptr, po_dealloc};

TEST_F(vars, objects_reach_their_class_and_deallocate_once) {
    flash_test::log_capture log(0);
    plugin_object data;
    // The object keeps the address of data, and po_dealloc writes through it, so data has to
    // outlive the last release.
    const PP_Var o = dvar()->CreateObject(1, &plugin_class, &data);
    EXPECT_EQ(o.type, PP_VARTYPE_OBJECT);
    void *got = nullptr;
    EXPECT_TRUE(dvar()->IsInstanceOf(o, &plugin_class, &got));
    EXPECT_EQ(got, &data);
    EXPECT_TRUE(dvar()->IsInstanceOf(o, nullptr, nullptr));
    EXPECT_FALSE(dvar()->IsInstanceOf(o, &app_class, &got));
    EXPECT_FALSE(dvar()->IsInstanceOf(str("s"), nullptr, nullptr));
    PP_Var fake = str("not an object");
    fake.type = PP_VARTYPE_OBJECT;
    EXPECT_FALSE(dvar()->IsInstanceOf(fake, nullptr, nullptr));

    PP_Var args[2] = {int_var(1), str("a")};
    const PP_Var r = dvar()->Call(o, str("play"), 2, args, nullptr);
    EXPECT_EQ(r.type, PP_VARTYPE_INT32);
    EXPECT_EQ(r.value.as_int, 17);
    EXPECT_EQ(data.last, "play/2");
    EXPECT_TRUE(dvar()->HasMethod(o, str("yes"), nullptr));
    EXPECT_FALSE(dvar()->HasProperty(o, str("no"), nullptr));
    // Members the class leaves out, and calls on what is no object.
    EXPECT_EQ(dvar()->GetProperty(o, str("p"), nullptr).type, PP_VARTYPE_UNDEFINED);
    dvar()->SetProperty(o, str("p"), int_var(1), nullptr);
    EXPECT_EQ(dvar()->Call(int_var(3), str("play"), 0, nullptr, nullptr).type, PP_VARTYPE_UNDEFINED);
    EXPECT_EQ(dvar()->Call(fake, str("play"), 0, nullptr, nullptr).type, PP_VARTYPE_UNDEFINED);
    EXPECT_EQ(data.calls, 1);
    // With no construct member the result is integer 0, unlike the undefined var that GetProperty
    // gives.
    const PP_Var c = dvar()->Construct(o, 0, nullptr, nullptr);
    EXPECT_EQ(c.type, PP_VARTYPE_INT32);
    EXPECT_EQ(c.value.as_int, 0);

    // From one reference the count goes to 2 and back to 1, so nothing is deallocated yet. The
    // next release reaches 0 and deallocates; the one after that meets a dead id and must not do
    // so again.
    var()->AddRef(o);
    var()->Release(o);
    EXPECT_EQ(data.deallocs, 0);
    var()->Release(o);
    EXPECT_EQ(data.deallocs, 1);
    var()->Release(o);
    EXPECT_EQ(data.deallocs, 1);
    const std::string t = log.text();
    EXPECT_NE(t.find("var is not a PPB_Var_Deprecated_instance"), std::string::npos);
    EXPECT_NE(t.find("object_class=" ), std::string::npos);
}

struct window : vars {
    void SetUp() override {
        vars::SetUp();
        inst = app_instance_create();
        app = app_from_instance(inst);
        ASSERT_NE(app, nullptr);
        app->window_instance_object = dvar()->CreateObject(inst, &app_class, app);
    }
    PP_Instance inst = 0;
    struct app *app = nullptr;
};

TEST_F(window, properties_give_the_window_itself_or_the_root) {
    const PP_Var w = app->window_instance_object;
    void *data = nullptr;
    EXPECT_TRUE(dvar()->IsInstanceOf(w, &app_class, &data));
    EXPECT_EQ(data, app);
    EXPECT_FALSE(dvar()->IsInstanceOf(w, &plugin_class, nullptr));
    for (const char *name : {"top", "location", "href"}) {
        SCOPED_TRACE(name);
        // The property is the window under a new reference, so the count rises by one and the
        // release below brings it back for the next name.
        const int32_t before = refs(w);
        const PP_Var p = dvar()->GetProperty(w, str(name), nullptr);
        EXPECT_EQ(p.type, PP_VARTYPE_OBJECT);
        EXPECT_EQ(p.value.as_id, w.value.as_id);
        EXPECT_EQ(refs(w), before + 1);
        var()->Release(p);
    }
    EXPECT_EQ(text(dvar()->GetProperty(w, str("document"), nullptr)), "/ROOT/");
    EXPECT_EQ(dvar()->GetProperty(w, int_var(1), nullptr).type, PP_VARTYPE_NULL);
}

TEST_F(window, flash_request_builds_the_invoke_text) {
    const PP_Var w = app->window_instance_object;
    // Long enough to overrun the limit of 4095 characters. The opening up to the first quote takes
    // 14, so 4081 of the 5000 letters fit and the closing tags are cut off.
    const std::string long_name(5000, 'n');
    // Only a string in first place supplies the name. The 5 after getTime does not show up in the
    // text, and a leading 9 leaves the name empty even though a string follows.
    struct {
        std::vector<PP_Var> args;
        std::string expect;
    } cases[] = {
        {{str("getTime"), int_var(5)},
         "<invoke name=\"getTime\" returntype=\"javascript\"><arguments></arguments></invoke>"},
        {{}, "<invoke name=\"\" returntype=\"javascript\"><arguments></arguments></invoke>"},
        {{int_var(9), str("x")},
         "<invoke name=\"\" returntype=\"javascript\"><arguments></arguments></invoke>"},
        {{str(long_name)}, ("<invoke name=\"" + long_name).substr(0, 4095)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.expect.substr(0, 40));
        const PP_Var r = dvar()->Call(w, str("__flash__request"), uint32_t(c.args.size()),
                                      c.args.empty() ? nullptr : c.args.data(), nullptr);
        EXPECT_EQ(text(r), c.expect);
    }
    // One argument is announced but the array is null, so this passes only if the call leaves the
    // array unread.
    EXPECT_EQ(dvar()->Call(w, str("alert"), 1, nullptr, nullptr).type, PP_VARTYPE_UNDEFINED);
}

TEST_F(vars, dump_names_each_type) {
    flash_test::log_capture log(10);
    PP_Var b{};
    b.type = PP_VARTYPE_BOOL;
    b.value.as_bool = PP_TRUE;
    PP_Var d{};
    d.type = PP_VARTYPE_DOUBLE;
    d.value.as_double = 2.5;
    PP_Var odd{};
    odd.type = PP_VarType(42);
    PP_Var arr{};
    arr.type = PP_VARTYPE_ARRAY;
    PPB_Var_Dump("u", PP_Var{});
    PPB_Var_Dump("b", b);
    PPB_Var_Dump("i", int_var(-4));
    PPB_Var_Dump("d", d);
    PPB_Var_Dump("s", str("hello"));
    PPB_Var_Dump("o", dvar()->CreateObject(1, &plugin_class, nullptr));
    PPB_Var_Dump("a", arr);
    PPB_Var_Dump("x", odd);
    const std::string t = log.text();
    // These are fragments to find in the log in any order. The object's id is not fixed, so only
    // its label is looked for, and 2.5 is expected with six decimals.
    for (const char *line :
         {"u.type=PP_VARTYPE_UNDEFINED", "b.type=PP_VARTYPE_BOOL", "b.value.as_bool=1",
          "i.type=PP_VARTYPE_INT32", "i.value.as_int=-4", "d.value.as_double=2.500000", "s=hello",
          "o.type=PP_VARTYPE_OBJECT", "o.value.as_id=", "a.type=PP_VARTYPE_ARRAY",
          "x.type=42 (UNHANDLED)"})
        EXPECT_NE(t.find(line), std::string::npos) << line;
}

} // namespace
