// The instance, private-instance, view, input-event, memory and crypto
// interfaces, answered from the one app record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/main/app.h"
#include "flash/main/if.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_crypto.h"
#include "pepper/ppb_input_event.h"
#include "pepper/ppb_instance.h"
#include "pepper/ppb_memory.h"
#include "pepper/ppb_var.h"
#include "pepper/ppb_view.h"

namespace {

// Calls the browser-side function tables as a plug-in would: each table is fetched by its
// interface name, cast to its struct type and called with the instance id. The fixture sets up the
// resource table, creates one instance and fills in the app record behind it, so a test can
// compare what an interface answers with the record's own fields. Reference counts are read
// through the resource table, and scripts are diverted into a global list that is emptied before
// each fixture test. The last test stands apart and needs no instance.
template <typename T> const T *iface(const char *name) {
    return static_cast<const T *>(get_browser_interface_proc(name));
}

// Reads the count without a net change: the release undoes the add and returns what remains, so a
// count of 2 goes to 3 and back and the answer is 2. The id must be live.
int32_t refs(PP_Resource id) {
    res_add_ref(id);
    return res_release(id);
}

// The callback is handed no pointer to the fixture, so what it records has to go into a global.
std::vector<std::string> g_scripts;
int record_script(struct app *, const char *script) {
    g_scripts.emplace_back(script);
    return 0;
}

struct instance : ::testing::Test {
    void SetUp() override {
        res_init();
        id = app_instance_create();
        app = app_from_instance(id);
        ASSERT_NE(app, nullptr);
        app->width = 1920;
        app->height = 1080;
        app->is_full_frame = 1;
        app->execute_script = record_script;
        // Made through the plug-in's own interface, so the window object is a counted resource
        // whose id can be given to refs(). It needs the instance id and so comes after
        // app_instance_create.
        app->window_instance_object =
            iface<PPB_Var_Deprecated>(PPB_VAR_DEPRECATED_INTERFACE_0_3)->CreateObject(id, &app_class, app);
        inst = iface<PPB_Instance_1_0>(PPB_INSTANCE_INTERFACE_1_0);
        priv = iface<PPB_Instance_Private_0_1>(PPB_INSTANCE_PRIVATE_INTERFACE_0_1);
        view = iface<PPB_View_1_2>(PPB_VIEW_INTERFACE_1_2);
        ASSERT_TRUE(inst && priv && view);
        g_scripts.clear();
    }
    void TearDown() override { res_end(); }
    PP_Instance id = 0;
    struct app *app = nullptr;
    const PPB_Instance_1_0 *inst = nullptr;
    const PPB_Instance_Private_0_1 *priv = nullptr;
    const PPB_View_1_2 *view = nullptr;
};

TEST_F(instance, only_the_instance_id_names_the_record) {
    // A live resource of exactly the size of an app record: a matching size must not be enough to
    // pass for an instance.
    const int32_t other = res_create(sizeof(struct app), nullptr, nullptr);
    // The window object's id is the closest miss, since that object was created with this very app
    // record as its data.
    for (PP_Instance bad : {0, -1, other, 9999, int32_t(app->window_instance_object.value.as_id)})
        EXPECT_EQ(app_from_instance(bad), nullptr) << bad;
    EXPECT_EQ(inst->BindGraphics(other, 0), PP_FALSE);
    EXPECT_EQ(inst->IsFullFrame(id), PP_TRUE);
}

TEST_F(instance, binding_holds_one_reference_on_the_bound_graphics) {
    const PP_Resource g1 = res_create(16, nullptr, nullptr);
    const PP_Resource g2 = res_create(16, nullptr, nullptr);
    EXPECT_EQ(inst->BindGraphics(id, g1), PP_TRUE);
    EXPECT_EQ(app->graphics_id, g1);
    // One reference belongs to the creator and one to the binding.
    EXPECT_EQ(refs(g1), 2);
    EXPECT_EQ(inst->BindGraphics(id, g1), PP_TRUE); // the same again: unchanged
    EXPECT_EQ(refs(g1), 2);
    EXPECT_EQ(inst->BindGraphics(id, g2), PP_TRUE);
    // The swap takes g1 from 2 back to 1 and g2 from 1 to 2.
    EXPECT_EQ(refs(g1), 1);
    EXPECT_EQ(refs(g2), 2);
    EXPECT_EQ(inst->BindGraphics(id, 0), PP_TRUE); // unbinds
    EXPECT_EQ(app->graphics_id, 0);
    EXPECT_EQ(refs(g2), 1);
}

TEST_F(instance, rebinding_graphics_held_only_by_the_binding_keeps_it) {
    const PP_Resource g = res_create(16, nullptr, nullptr);
    inst->BindGraphics(id, g);
    res_release(g); // the plug-in drops its own reference
    // The binding now holds the only reference. Releasing the old graphics before taking the new
    // one would drop the count to 0 and destroy the resource that is being bound.
    EXPECT_EQ(inst->BindGraphics(id, g), PP_TRUE);
    EXPECT_EQ(res_size(g), 16) << "still alive";
    EXPECT_EQ(refs(g), 1);
    // A dead id is refused and the binding stays as it was.
    const PP_Resource dead = res_create(16, nullptr, nullptr);
    res_release(dead);
    EXPECT_EQ(inst->BindGraphics(id, dead), PP_FALSE);
    EXPECT_EQ(app->graphics_id, g);
}

TEST_F(instance, window_object_and_scripts) {
    const PP_Var w = app->window_instance_object;
    const int32_t before = refs(int32_t(w.value.as_id));
    const PP_Var got = priv->GetWindowObject(id);
    EXPECT_EQ(got.type, PP_VARTYPE_OBJECT);
    EXPECT_EQ(got.value.as_id, w.value.as_id);
    // The caller gets a reference of its own with the returned object, hence one more than before.
    EXPECT_EQ(refs(int32_t(w.value.as_id)), before + 1);
    EXPECT_EQ(priv->GetOwnerElementObject(id).type, PP_VARTYPE_INT32);

    PP_Var number{};
    number.type = PP_VARTYPE_INT32;
    number.value.as_int = 3;
    PP_Var exception{};
    // Preset to a type other than null, so that null afterwards proves the call wrote it.
    exception.type = PP_VARTYPE_INT32;
    PP_Var r = priv->ExecuteScript(id, number, &exception);
    EXPECT_EQ(r.type, PP_VARTYPE_BOOL);
    EXPECT_EQ(r.value.as_bool, PP_TRUE);
    EXPECT_EQ(exception.type, PP_VARTYPE_NULL);
    // A value that is not a string never reaches execute_script, although the call still answers
    // true.
    EXPECT_TRUE(g_scripts.empty());
    r = priv->ExecuteScript(id, PPB_Var_VarFromUtf8("f()", 3), nullptr);
    EXPECT_EQ(r.value.as_bool, PP_TRUE);
    EXPECT_EQ(g_scripts, std::vector<std::string>{"f()"});
}

TEST_F(instance, view_is_the_full_matrix_picture) {
    // The sevens make sure the zero origin is really written by the call.
    PP_Rect rect{{7, 7}, {7, 7}}, clip{};
    EXPECT_EQ(view->GetRect(id, &rect), PP_TRUE);
    EXPECT_EQ(rect.point.x, 0);
    EXPECT_EQ(rect.point.y, 0);
    EXPECT_EQ(rect.size.width, 1920);
    EXPECT_EQ(rect.size.height, 1080);
    EXPECT_EQ(view->GetClipRect(id, &clip), PP_TRUE);
    EXPECT_EQ(memcmp(&rect, &clip, sizeof rect), 0);
    EXPECT_EQ(view->IsView(id), PP_TRUE);
    EXPECT_EQ(view->IsFullscreen(id), PP_FALSE);
    EXPECT_EQ(view->IsVisible(id), PP_TRUE);
    EXPECT_EQ(view->IsPageVisible(id), PP_TRUE);
    EXPECT_EQ(view->GetDeviceScale(id), 1.0f);
    EXPECT_EQ(view->GetCSSScale(id), 1.0f);
    PP_Point p{5, 6};
    EXPECT_EQ(view->GetScrollOffset(id, &p), PP_FALSE);
    // A refused call leaves the caller's point as it was.
    EXPECT_EQ(p.x, 5);
    EXPECT_EQ(view->GetRect(id + 100, &rect), PP_FALSE);
    EXPECT_EQ(view->GetRect(id, nullptr), PP_FALSE);
}

TEST(small_interfaces, input_memory_and_crypto) {
    auto *in = iface<PPB_InputEvent_1_0>(PPB_INPUT_EVENT_INTERFACE_1_0);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->RequestInputEvents(1, 0xff), PP_OK);
    EXPECT_EQ(in->RequestFilteringInputEvents(1, 0xff), PP_OK);
    EXPECT_EQ(in->IsInputEvent(1), PP_FALSE);
    EXPECT_EQ(in->GetModifiers(1), 0u);

    auto *mem = iface<PPB_Memory_Dev_0_1>(PPB_MEMORY_DEV_INTERFACE_0_1);
    ASSERT_NE(mem, nullptr);
    char *p = static_cast<char *>(mem->MemAlloc(1000));
    ASSERT_NE(p, nullptr);
    memset(p, 1, 1000);
    free(p); // the process allocator's block: any part may free it
    mem->MemFree(mem->MemAlloc(10));

    auto *crypto = iface<PPB_Crypto_Dev_0_1>(PPB_CRYPTO_DEV_INTERFACE_0_1);
    ASSERT_NE(crypto, nullptr);
    std::vector<char> a(4096, 0), b(4096, 0);
    crypto->GetRandomBytes(a.data(), uint32_t(a.size()));
    crypto->GetRandomBytes(b.data(), uint32_t(b.size()));
    // Two equal blocks of 4096 random bytes, or one of zeros only, are too unlikely to occur by
    // chance.
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<char>(4096, 0));
    // A null buffer must be accepted when the length is zero.
    crypto->GetRandomBytes(nullptr, 0);
}

} // namespace
