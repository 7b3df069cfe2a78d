// Full-screen state and screen size: the matrix picture is the screen, and
// the host never changes the full-screen flag.
#include "flash/main/app.h"
#include "flash/main/log.h"
#include "pepper/ppb_flash.h"

namespace {

// Answers the plug-in's full-screen and size questions from the app record found through its
// instance id, with zero, false or an untouched size when no record is found.
PP_Bool IsFullscreen(PP_Instance instance) {
    struct app *app = app_from_instance(instance);
    const int32_t flag = app ? app->is_full_screen : 0;
    FLASH_LOG(10, "inst->is_full_screen=%d", flag);
    return flag ? PP_TRUE : PP_FALSE;
}

// The wanted state is logged and dropped; PP_TRUE comes back even so, and IsFullscreen goes on
// reporting the old flag.
PP_Bool SetFullscreen(PP_Instance instance, PP_Bool fullscreen) {
    struct app *app = app_from_instance(instance);
    FLASH_LOG(10, "want fullscreen=%d, origin fullscreen=%d", fullscreen, app ? app->is_full_screen : 0);
    return PP_TRUE;
}

PP_Bool GetScreenSize(PP_Instance instance, struct PP_Size *size) {
    struct app *app = app_from_instance(instance);
    // On failure size is not written, so the caller must test the result first.
    if (!app || !size)
        return PP_FALSE;
    size->width = app->width;
    size->height = app->height;
    FLASH_LOG(10, "size->width=%d, size->height=%d", size->width, size->height);
    return PP_TRUE;
}

const struct PPB_FlashFullscreen_1_0 flash_fullscreen_if = {IsFullscreen, SetFullscreen, GetScreenSize};

} // namespace

const void *ppb_flashfullscreen_1_0_interface(void) { return &flash_fullscreen_if; }
