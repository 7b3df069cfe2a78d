// "PPB_View;1.2": a full-frame, visible view the size of the matrix
// picture. The view id is the instance id.
#include "flash/main/app.h"
#include "flash/main/log.h"
#include "pepper/ppb_view.h"

namespace {

// Answers without looking the id up, unlike GetRect and IsFullscreen, which fail for an id that
// has no app record.
PP_Bool IsView(PP_Resource) {
    FLASH_LOG(30, "TODO");
    return PP_TRUE;
}

// The size is read from the app record at each call. An unknown id or a null rect gives PP_FALSE
// and nothing is written.
PP_Bool GetRect(PP_Resource view, PP_Rect *rect) {
    FLASH_LOG(30, "TODO");
    struct app *app = app_from_instance(view);
    if (!app || !rect)
        return PP_FALSE;
    *rect = PP_Rect{{0, 0}, {app->width, app->height}};
    return PP_TRUE;
}

PP_Bool IsFullscreen(PP_Resource view) {
    struct app *app = app_from_instance(view);
    if (!app)
        return PP_FALSE;
    FLASH_LOG(10, "inst->is_full_screen=%d", app->is_full_screen);
    return app->is_full_screen ? PP_TRUE : PP_FALSE;
}

PP_Bool IsVisible(PP_Resource) {
    FLASH_LOG(30, "TODO");
    return PP_TRUE;
}

PP_Bool IsPageVisible(PP_Resource) {
    FLASH_LOG(30, "TODO");
    return PP_TRUE;
}

// The clip is the whole view, so the plug-in is told that no part of its picture is hidden.
PP_Bool GetClipRect(PP_Resource view, PP_Rect *clip) {
    return GetRect(view, clip);
}

// With a scale of 1, a view 1920 units wide is also 1920 device pixels wide, so GetRect can report
// matrix pixels unconverted.
float GetDeviceScale(PP_Resource) {
    FLASH_LOG(30, "TODO");
    return 1.0f;
}

float GetCSSScale(PP_Resource) {
    FLASH_LOG(30, "TODO");
    return 1.0f;
}

PP_Bool GetScrollOffset(PP_Resource, PP_Point *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_FALSE;
}

// Filled by position: the order must follow the members of PPB_View_1_2.
const PPB_View_1_2 g_interface = {IsView,      GetRect,
                                  IsFullscreen, IsVisible,
                                  IsPageVisible, GetClipRect,
                                  GetDeviceScale, GetCSSScale,
                                  GetScrollOffset};

} // namespace

const void *ppb_view_1_2_interface(void) {
    return &g_interface;
}
