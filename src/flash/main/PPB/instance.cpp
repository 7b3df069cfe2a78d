// "PPB_Instance;1.0": the graphics bound to the one instance.
#include "flash/main/app.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "pepper/ppb_instance.h"

namespace {

PP_Bool BindGraphics(PP_Instance instance, PP_Resource device) {
    struct app *app = app_from_instance(instance);
    if (!app)
        return PP_FALSE;
    FLASH_LOG(10, "inst->graphics_id=%d", app->graphics_id);
    // The new reference comes before the old one goes: rebinding the same
    // device, held only by the binding, keeps it alive; a dead id is refused.
    if (device != 0 && res_add_ref(device) < 0) {
        FLASH_LOG(0, "device=%d is no live resource", device);
        return PP_FALSE;
    }
    const PP_Resource old = app->graphics_id;
    app->graphics_id = device;
    if (old != 0)
        res_release(old);
    FLASH_LOG(10, "device=%d", device);
    return PP_TRUE;
}

PP_Bool IsFullFrame(PP_Instance instance) {
    struct app *app = app_from_instance(instance);
    return app && app->is_full_frame ? PP_TRUE : PP_FALSE;
}

const PPB_Instance_1_0 g_interface = {BindGraphics, IsFullFrame};

} // namespace

const void *ppb_instance_1_0_interface(void) {
    return &g_interface;
}
