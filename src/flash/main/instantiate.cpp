/*
 * Carries one plug-in instance through its whole life on a thread of its own: host objects and
 * message loop first, then creation, template load and the blocking loop, then teardown in the
 * plug-in and release of what was made. main() starts a new thread for each pass and reuses the
 * same app record, so the teardown has to leave its ids and objects empty. The two threads meet in
 * app_mutex, which guards running, pending_name and loaded_name, and in two atomic counters, one
 * for reload and one for exit.
 */
#include "flash/main/instantiate.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/runtime/signals.h"
#include "common/runtime/utils.h"
#include "flash/main/app.h"
#include "flash/main/app_parts.h"
#include "flash/main/if.h"
#include "flash/main/log.h"
#include "flash/main/mod.h"
#include "flash/main/msg_loop.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_message_loop.h"
#include "pepper/ppb_url_loader.h"
#include "pepper/ppb_url_request_info.h"
#include "pepper/ppb_var.h"

namespace {

// Raised from a signal handler and polled by main(), hence the atomic access. main() sets it back
// to 0 after joining the instance thread, so three signals during one run lead to one reload, not
// three.
int32_t g_reload = 0;

int32_t counter(const int32_t *c) {
    return __atomic_load_n(c, __ATOMIC_ACQUIRE);
}

void url_loader_cb(void *, int32_t) {
    FLASH_LOG(30, "TODO");
}

// The instance id is passed a second time in place of a view resource, so view queries made by the
// plug-in arrive with the instance id. It is called after creation, after the template load and
// before destruction.
void did_change_view(struct mod *m, PP_Instance instance) {
    FLASH_LOG(10, "mod->instance_interface->DidChangeView...");
    if (m->instance_interface->DidChangeView)
        m->instance_interface->DidChangeView(instance, instance);
    FLASH_LOG(10, "mod->instance_interface->DidChangeView DONE");
}

// The length excludes the terminating zero. The returned var carries a reference that the caller
// must release, as load_document() does after each SetProperty.
PP_Var string_var(const char *text) {
    return PPB_Var_VarFromUtf8(text, uint32_t(strlen(text)));
}

// Opens a URL loader on the template and hands it to the plug-in; the
// plug-in's answer, false when the URL interfaces are not there.
bool load_document(struct app *app, struct mod *m, const char *name) {
    const PP_Instance instance = app->instance_id;
    const int n = snprintf(app->paths.PluginInstanceURL, sizeof app->paths.PluginInstanceURL, "%s/%s",
                           app->paths.DocumentURL, name);
    FLASH_LOG(10, "inst->paths.PluginInstanceURL=[%s]", app->paths.PluginInstanceURL);
    // snprintf returns the length it wanted to write, without the terminator. A result equal to
    // the buffer size already means the last character was cut, hence >= and not >.
    if (n < 0 || size_t(n) >= sizeof app->paths.PluginInstanceURL) {
        FLASH_LOG(0, "template URL too long, not loaded: [%s]", name);
        return false;
    }
    auto *loader_if = static_cast<const PPB_URLLoader_1_0 *>(
        get_browser_interface_proc(PPB_URLLOADER_INTERFACE_1_0));
    auto *request_if = static_cast<const PPB_URLRequestInfo_1_0 *>(
        get_browser_interface_proc(PPB_URLREQUESTINFO_INTERFACE_1_0));
    if (!loader_if || !request_if) {
        FLASH_LOG(0, "no URL loader: template [%s] not loaded", name);
        return false;
    }
    // Both Create calls give this function a reference, dropped at the end whatever the plug-in
    // answers. A plug-in that goes on reading after HandleDocumentLoad must hold its own reference
    // to the loader.
    const PP_Resource loader = loader_if->Create(instance);
    const PP_Resource request = request_if->Create(instance);
    PP_Var url = string_var(app->paths.PluginInstanceURL);
    request_if->SetProperty(request, PP_URLREQUESTPROPERTY_URL, url);
    PPB_Var_Release(url);
    PP_Var method = string_var("GET");
    request_if->SetProperty(request, PP_URLREQUESTPROPERTY_METHOD, method);
    PPB_Var_Release(method);
    // Open comes before the hand-over, so the plug-in receives a loader whose request has already
    // been issued. Its result is not awaited here.
    loader_if->Open(loader, request, PP_CompletionCallback{url_loader_cb, nullptr, 0});
    FLASH_LOG(10, "mod->instance_interface->HandleDocumentLoad...");
    PP_Bool r = PP_FALSE;
    if (m->instance_interface->HandleDocumentLoad)
        r = m->instance_interface->HandleDocumentLoad(instance, loader);
    FLASH_LOG(10, "mod->instance_interface->HandleDocumentLoad DONE(r = %d)", int(r));
    res_release(loader);
    res_release(request);
    return r == PP_TRUE;
}

} // namespace

void sighandler_reload(int) {
    __atomic_add_fetch(&g_reload, 1, __ATOMIC_ACQ_REL);
}

// An installed empty handler still matters: the default action of SIGHUP would end the process.
void sighandler_nothing(int) {}

int32_t *reload_counter(void) {
    return &g_reload;
}

// main() stores the stop counter in the options before the first instance thread starts, so both
// branches lead to the same counter there.
int32_t *app_exit_counter(struct app *app) {
    if (app && app->options && app->options->exit_counter)
        return app->options->exit_counter;
    return stop_counter();
}

void instantiate(struct app *app) {
    struct mod *m = app->mod;
    const PP_Instance instance = app->instance_id;
    const int32_t *exit_counter = app_exit_counter(app);
    auto *loop_if = static_cast<const PPB_MessageLoop_1_0 *>(
        get_browser_interface_proc(PPB_MESSAGELOOP_INTERFACE_1_0));
    auto *dvar = static_cast<const PPB_Var_Deprecated *>(
        get_browser_interface_proc(PPB_VAR_DEPRECATED_INTERFACE_0_3));

    // 1. Signals, and this thread as the plug-in's main thread.
    sighandler_set(SIGINT, sighandler_quiet);
    // A SIGHUP during set-up is swallowed. It counts as a reload only while the loop below is
    // running, when there is something to quit.
    sighandler_set(SIGHUP, sighandler_nothing);
    FLASH_LOG(10, "-------------------------------------------------------------------");
    // Repeated on every pass, because each instance runs on a new thread.
    msg_loop_set_main_thread();

    // 2. The host window object.
    app->window_instance_object = dvar->CreateObject(instance, &app_class, app);
    PPB_Var_Dump("inst->window_instance_object", app->window_instance_object);

    // 3. The message loop of this instance.
    app->message_loop_id = loop_if->Create(instance);
    FLASH_LOG(10, "inst->message_loop_id=%d", app->message_loop_id);
    // Run works only on a loop attached to the calling thread, so this must come first.
    const int32_t attached = loop_if->AttachToCurrentThread(app->message_loop_id);
    FLASH_LOG(10, "msg_loop_interface->AttachToCurrentThread=%d", attached);

    // 4. The plug-in instance.
    static const char *argn[] = {"quality", "wmode", "AllowScriptAccess", "id"};
    // Paired with argn by index: argn[1] "wmode" gets "transparent". The count 4 passed to
    // DidCreate must match both arrays.
    static const char *argv[] = {"high", "transparent", "Always", "VorlixFlash"};
    FLASH_LOG(10, "mod->instance_interface->DidCreate.....");
    const PP_Bool created =
        m->instance_interface->DidCreate ? m->instance_interface->DidCreate(instance, 4, argn, argv)
                                         : PP_FALSE;
    FLASH_LOG(10, "mod->instance_interface->DidCreate=%d", int(created));

    // 5, 6. The plug-in's further interfaces and its scriptable object.
    app->interface.decoder = m->get_interface("PPP_VideoDecoder(Dev);0.11");
    FLASH_LOG(10, "inst->interface.decoder=%p", app->interface.decoder);
    app->interface.capture = m->get_interface("PPP_VideoCapture(Dev);0.1");
    FLASH_LOG(10, "inst->interface.capture=%p", app->interface.capture);
    m->interface.instance_private = static_cast<const PPP_Instance_Private_0_1 *>(
        m->get_interface(PPP_INSTANCE_PRIVATE_INTERFACE_0_1));
    FLASH_LOG(10, "mod->interface.instance_private=%p",
              static_cast<const void *>(m->interface.instance_private));
    if (m->interface.instance_private && m->interface.instance_private->GetInstanceObject) {
        FLASH_LOG(10, "mod->interface.instance_private->GetInstanceObject()=%p",
                  reinterpret_cast<void *>(m->interface.instance_private->GetInstanceObject));
        app->private_instance_object = m->interface.instance_private->GetInstanceObject(instance);
    } else {
        // A zeroed var has the undefined type, so the release during teardown has nothing to give
        // back.
        app->private_instance_object = PP_Var{};
    }
    PPB_Var_Dump("inst->private_instance_object", app->private_instance_object);

    // 7. First view.
    did_change_view(m, instance);

    // 8, 9. The pending template.
    pthread_mutex_lock(&app->app_mutex);
    // Taking the pointer and clearing the field under one lock moves ownership to this thread,
    // which frees it below. A later pass does not load the same name again unless it is set anew.
    // The lock is dropped before the load, because that calls into the plug-in.
    char *name = app->pending_name;
    app->pending_name = nullptr;
    pthread_mutex_unlock(&app->app_mutex);
    const bool loaded = name ? load_document(app, m, name) : false;

    // 10, 11.
    did_change_view(m, instance);
    pthread_mutex_lock(&app->app_mutex);
    if (loaded)
        strlcpy(app->loaded_name, name, sizeof app->loaded_name);
    pthread_mutex_unlock(&app->app_mutex);
    free(name);

    // 12. The message loop, unless a stop came meanwhile.
    if (counter(exit_counter) == 0) {
        bool run = false;
        pthread_mutex_lock(&app->app_mutex);
        // Tested again under the lock, since a stop may arrive after the first test. If main()
        // gets the lock first, the counter is already raised and the loop is not entered; if this
        // thread does, main() finds running at 1 and posts the quit.
        if (counter(exit_counter) == 0) {
            app->running = 1;
            run = true;
        }
        pthread_mutex_unlock(&app->app_mutex);
        if (run) {
            if (app->tallies_enabled && app_oxtel_tally_send)
                app_oxtel_tally_send(app);
            FLASH_LOG(10, "Run main loop...");
            // Installed only after running is 1, so when the signal wakes main() it finds a loop
            // to quit.
            sighandler_set(SIGHUP, sighandler_reload);
            const int32_t r = loop_if->Run(app->message_loop_id);
            sighandler_set(SIGHUP, sighandler_nothing);
            FLASH_LOG(10, "Exited from main loop(r=%d)", r);
            if (app->tallies_enabled && app_oxtel_tally_send)
                app_oxtel_tally_send(app);
            // Cleared under the lock main() holds while posting the quit, and before the loop is
            // released below, so no quit is posted to a released loop.
            pthread_mutex_lock(&app->app_mutex);
            app->running = 0;
            pthread_mutex_unlock(&app->app_mutex);
        }
    }

    // 13, 14. The end of the instance.
    did_change_view(m, instance);
    if (m->instance_interface->DidDestroy)
        m->instance_interface->DidDestroy(instance);
    // The objects are released after DidDestroy, so the plug-in can still use them there. Emptying
    // the fields keeps the next pass from releasing them twice.
    PPB_Var_Release(app->private_instance_object);
    app->private_instance_object = PP_Var{};
    PPB_Var_Release(app->window_instance_object);
    app->window_instance_object = PP_Var{};
    res_release(app->message_loop_id);
    app->message_loop_id = 0;
    if (app->graphics_id) {
        res_release(app->graphics_id);
        app->graphics_id = 0;
    }

    // 15.
    sighandler_set(SIGINT, sighandler_nothing);
}
