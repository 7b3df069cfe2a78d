// "PPB_Instance_Private;0.1": the page window object and script execution.
#include "flash/main/app.h"
#include "flash/main/log.h"
#include "flash/main/var.h"
#include "pepper/ppb_instance.h"

namespace {

// Hands out the window object kept in the app record, with a new reference for the caller, and
// passes script text on to the record's execute_script function.
PP_Var GetWindowObject(PP_Instance instance) {
    FLASH_LOG(10, "HERE");
    struct app *app = app_from_instance(instance);
    if (!app)
        return PP_Var{};
    PPB_Var_AddRef(app->window_instance_object);
    return app->window_instance_object;
}

PP_Var GetOwnerElementObject(PP_Instance) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    PP_Var v{};
    v.type = PP_VARTYPE_INT32;
    return v;
}

// The result is true and the exception null whatever happens: a script that is not a string, or an
// instance without a record, is skipped without a sign to the caller.
PP_Var ExecuteScript(PP_Instance instance, PP_Var script, PP_Var *exception) {
    PPB_Var_Dump("PPB_Instance_Private::ExecuteScript: script", script);
    struct app *app = app_from_instance(instance);
    if (app && app->execute_script && script.type == PP_VARTYPE_STRING) {
        if (const char *text = PPB_Var_VarToUtf8(script, nullptr))
            app->execute_script(app, text);
    }
    // The plug-in may pass null when it wants no exception.
    if (exception) {
        *exception = PP_Var{};
        exception->type = PP_VARTYPE_NULL;
    }
    PP_Var r{};
    r.type = PP_VARTYPE_BOOL;
    r.value.as_bool = PP_TRUE;
    return r;
}

const PPB_Instance_Private_0_1 g_interface = {GetWindowObject, GetOwnerElementObject, ExecuteScript};

} // namespace

const void *ppb_instance_private_0_1_interface(void) {
    return &g_interface;
}
