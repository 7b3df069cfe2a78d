// The instance record behind every instance id, and template load requests.
#include "flash/main/app.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/runtime/utils.h"
#include "flash/main/app_parts.h"
#include "flash/main/res.h"

namespace {

void app_destroy(void *priv) {
    auto *app = static_cast<struct app *>(priv);
    free(app->pending_name);
    app->pending_name = nullptr;
    pthread_mutex_destroy(&app->query_mutex);
    pthread_mutex_destroy(&app->frames.lock);
    pthread_mutex_destroy(&app->app_mutex);
}

} // namespace

struct app *app_from_instance(PP_Instance instance) {
    if (instance <= 0 || res_size(instance) != int64_t(sizeof(struct app)) || res_interface(instance))
        return nullptr;
    auto *app = static_cast<struct app *>(res_private(instance));
    return app && app->instance_id == instance ? app : nullptr;
}

PP_Instance app_instance_create(void) {
    const PP_Instance id = res_create(sizeof(struct app), nullptr, app_destroy);
    auto *app = static_cast<struct app *>(res_private(id));
    app->instance_id = id;
    // Recursive: a script the plug-in runs from inside a template call, on
    // the calling thread, takes app_mutex again to store its text fields.
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&app->app_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    pthread_mutex_init(&app->frames.lock, nullptr);
    pthread_mutex_init(&app->query_mutex, nullptr);
    return id;
}

void app_load_request(struct app *app, const char *name) {
    if (!app)
        return;
    char *copy = strdup(name ? name : "");
    pthread_mutex_lock(&app->app_mutex);
    free(app->pending_name);
    app->pending_name = copy;
    app->loaded_name[0] = '\0';
    app->text_field_count = 0;
    pthread_mutex_unlock(&app->app_mutex);
    // Reaches the reload handler only while a message loop runs; otherwise
    // the name waits for the next instance.
    kill(getpid(), SIGHUP);
}
