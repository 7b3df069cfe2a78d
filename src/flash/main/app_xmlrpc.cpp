// The player's XML-RPC control server on --xmlrpc-port: its own abyss
// server, methods that load templates, list the template directory and turn
// into template calls.
#include <dirent.h>
#include <libxml/parser.h>
#include <pthread.h>
#include <sys/stat.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>
#include <xmlrpc-c/server.h>
#include <xmlrpc-c/server_abyss.h>
extern "C" {
#include <xmlrpc-c/client_global.h>
}

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/runtime/ctl.h"
#include "flash/main/app_control.h"
#include "flash/main/app_parts.h"
#include "flash/main/log.h"

namespace {

// Set-up fills one heap block step by step, and the flags and pointers in it record which steps
// teardown has to undo. app_xmlrpc_run registers the handlers with the app as their server info,
// then starts a thread that serves requests until it is told to end. A handler decomposes its
// parameters, passes a load request or template call on to the app, or reads the app's state or
// directory, and returns a value, or null with a fault set in its environment. app_xmlrpc_stop
// ends the server, joins the thread and only then frees the block, because the thread uses it to
// the last.
struct app_xmlrpc_srv {
    xmlrpc_server_abyss_parms parms;
    xmlrpc_server_abyss_t *server;
    xmlrpc_registry *registry;
    xmlrpc_server_abyss_sig *old_sig;
    bool global_init;
    bool client_init;
    bool thread_started;
};

// Ties an xmlrpc_env to a scope, so a fault string set in it is freed on every return path.
// Copying is disabled because two copies would free the same string.
struct env_guard {
    xmlrpc_env env;
    env_guard() { xmlrpc_env_init(&env); }
    ~env_guard() { xmlrpc_env_clean(&env); }
    env_guard(const env_guard &) = delete;
    env_guard &operator=(const env_guard &) = delete;
};

// A string decoded by xmlrpc_decompose_value; a failed decomposition has
// freed what it decoded already, so the pointer is forgotten (forget()).
struct str_guard {
    // Null until a decode fills it; free() accepts null, so an unused guard needs no test.
    const char *s = nullptr;
    ~str_guard() { free(const_cast<char *>(s)); }
    void forget() { s = nullptr; }
};

// The untyped pointer is the serverInfo set at registration in app_xmlrpc_run, which xmlrpc-c
// hands back to the handler.
struct app *app_of(void *server_info) {
    return static_cast<struct app *>(server_info);
}

// A parameter list that does not decompose: the line names the method's
// arguments; the client gets xmlrpc-c's decoding fault with that line in
// front of its reason.
xmlrpc_value *decompose_failed(xmlrpc_env *env, const char *what) {
    FLASH_LOG(0, "%s", what);
    // Code and reason are copied out first, because cleaning the environment frees the fault
    // string.
    const int code = env->fault_code;
    const std::string reason = env->fault_string ? env->fault_string : "";
    xmlrpc_env_clean(env);
    xmlrpc_env_init(env);
    xmlrpc_env_set_fault_formatted(env, code, "%s: %s", what, reason.c_str());
    // Null with the fault set is how a handler reports failure, so callers return this result
    // directly.
    return nullptr;
}

xmlrpc_value *int_result(xmlrpc_env *env, int32_t v) {
    return xmlrpc_int_new(env, v);
}

// Ignores its parameters and asks for "empty.png" by the same route as LoadImage, but without the
// "?" that LoadImage appends.
xmlrpc_value *method_EraseStore(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    FLASH_LOG(10, "%s", "empty");
    app_load_request(app_of(info), "empty.png");
    return int_result(env, 0);
}

// LoadImage arguments: every string member of the struct, in its order, as
// key=value with both encoded, joined by '&'.
std::string load_args(xmlrpc_env *env, xmlrpc_value *args) {
    std::string text;
    // If this faults, the test in the loop condition keeps the loop from running at all.
    const int n = xmlrpc_struct_size(env, args);
    FLASH_LOG(10, "xmlrpc_struct_size()=%d", n);
    for (int i = 0; i < n && !env->fault_occurred; ++i) {
        xmlrpc_value *key = nullptr, *value = nullptr;
        xmlrpc_struct_read_member(env, args, static_cast<unsigned>(i), &key, &value);
        if (env->fault_occurred)
            break;
        if (xmlrpc_value_type(key) == XMLRPC_TYPE_STRING &&
            xmlrpc_value_type(value) == XMLRPC_TYPE_STRING) {
            size_t klen = 0, vlen = 0;
            str_guard k, v;
            // The length-carrying read keeps null bytes inside a string; the encoder then writes
            // them as %00.
            xmlrpc_read_string_lp(env, key, &klen, &k.s);
            if (!env->fault_occurred)
                xmlrpc_read_string_lp(env, value, &vlen, &v.s);
            if (!env->fault_occurred) {
                // The separator depends on the text so far, not on the index, so skipped members
                // leave no stray '&': {a:"1", n:5, b:"x y"} gives a=1&b=x%20y.
                if (!text.empty())
                    text += '&';
                text += app_xmlrpc_encode(k.s, klen);
                text += '=';
                text += app_xmlrpc_encode(v.s, vlen);
            }
        } else {
            FLASH_LOG(0, "keyval/value is not XMLRPC_TYPE_STRING");
        }
        // xmlrpc_struct_read_member hands out new references, so both are given back on each
        // completed pass, even if reading a string failed.
        xmlrpc_DECREF(key);
        xmlrpc_DECREF(value);
    }
    return text;
}

// Accepts a name alone or a name with a struct of arguments, trying the short form first. The
// request is always name, '?', arguments, so "clock" without arguments becomes "clock?".
xmlrpc_value *method_LoadImage(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    str_guard name;
    // Stays null unless the two-parameter form matched; then it holds a reference that must be
    // released.
    xmlrpc_value *args = nullptr;
    xmlrpc_decompose_value(env, params, "(s)", &name.s);
    if (env->fault_occurred) {
        name.forget();
        FLASH_LOG(10, "will try to parse (sS)");
        // The first attempt's fault has to go, or the tests below would take a good second decode
        // for a failure.
        xmlrpc_env_clean(env);
        xmlrpc_env_init(env);
        xmlrpc_decompose_value(env, params, "(sS)", &name.s, &args);
        if (env->fault_occurred) {
            name.forget();
            return decompose_failed(env, "xmlrpc_decompose_value('name'[,'args']");
        }
    }
    std::string text;
    if (args) {
        text = load_args(env, args);
        xmlrpc_DECREF(args);
        if (env->fault_occurred)
            return nullptr;
    }
    FLASH_LOG(10, "name=[%s], args=[%s]", name.s, text.c_str());
    // Only the name is checked, before the arguments are joined to it; a refusal leaves the
    // pending request untouched.
    if (!app_template_name_safe(name.s)) {
        FLASH_LOG(0, "template name [%s] refused: outside the template directory", name.s);
        xmlrpc_env_set_fault_formatted(env, -22,
                                       "template name [%s] refused: outside the template directory",
                                       name.s);
        return nullptr;
    }
    std::string full = std::string(name.s) + "?" + text;
    // Leaves room for a terminating null within FLASH_TEXT_MAX. The excess comes off the end, so
    // arguments are lost before the name is.
    if (full.size() > FLASH_TEXT_MAX - 1)
        full.resize(FLASH_TEXT_MAX - 1);
    // The call returns nothing, so the 0 sent back confirms only that the request was handed over,
    // not that the template loaded.
    app_load_request(app_of(info), full.c_str());
    return int_result(env, 0);
}

// Copies the name under app_mutex and builds the reply after unlocking, so the lock is held just
// for the copy.
xmlrpc_value *method_GetImage(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    struct app *app = app_of(info);
    std::string name;
    pthread_mutex_lock(&app->app_mutex);
    name = app->loaded_name;
    pthread_mutex_unlock(&app->app_mutex);
    // A name that came over Oxtel may hold bytes XML cannot carry.
    return ctl_string_new(env, name.data(), name.size());
}

// Returns a struct with "result" 0 and the names in directory order, unsorted. A directory that
// cannot be opened is logged and gives an empty list, not a fault.
xmlrpc_value *method_QueryFiles(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    const std::string dir = app_template_dir(app_of(info));
    xmlrpc_value *list = xmlrpc_array_new(env);
    if (env->fault_occurred)
        return nullptr;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            // Such a name is skipped rather than reported, because any fault in this loop discards
            // the whole list.
            if (ctl_validate_utf8(e->d_name) != 0)
                continue;
            struct stat st;
            // Only success matters here; stat follows links, so dangling links and entries deleted
            // meanwhile are left out.
            if (stat((dir + "/" + e->d_name).c_str(), &st) != 0)
                continue;
            xmlrpc_value *s = xmlrpc_string_new(env, e->d_name);
            if (env->fault_occurred)
                break;
            xmlrpc_array_append_item(env, list, s);
            // The array holds its own reference to the item, so this one is dropped whether or not
            // the append worked.
            xmlrpc_DECREF(s);
            if (env->fault_occurred)
                break;
        }
        closedir(d);
    } else {
        FLASH_LOG(0, "opendir(%s) failed", dir.c_str());
    }
    if (env->fault_occurred) {
        xmlrpc_DECREF(list);
        return nullptr;
    }
    xmlrpc_value *r = xmlrpc_build_value(env, "{s:i,s:A}", "result", 0, "list", list);
    // The built struct took its own reference to the list, so the local one ends here on success
    // and failure alike.
    xmlrpc_DECREF(list);
    return r;
}

xmlrpc_value *method_RenderBox(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    int field = 0;
    xmlrpc_decompose_value(env, params, "(i)", &field);
    if (env->fault_occurred)
        return decompose_failed(env, "xmlrpc_decompose_value(i): &field");
    struct app *app = app_of(info);
    // Field number 255 stands for all fields; any other value, such as 7, is passed on as a single
    // field number.
    return int_result(env, field == 255 ? app_call_renderAllFields(app)
                                        : app_call_renderField(app, field));
}

xmlrpc_value *method_RestartAnimation(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    return int_result(env, app_call_restartTemplateAnimation(app_of(info)));
}

xmlrpc_value *method_SelectAnimationFrame(xmlrpc_env *env, xmlrpc_value *params, void *info,
                                          void *) {
    int frame = 0;
    xmlrpc_decompose_value(env, params, "(i)", &frame);
    if (env->fault_occurred)
        return decompose_failed(env, "xmlrpc_decompose_value('frame'");
    return int_result(env, app_call_gotoFrame(app_of(info), frame));
}

xmlrpc_value *method_StartAnimation(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    return int_result(env, app_call_startTemplateAnimation(app_of(info)));
}

// Hands the flag on unchanged and returns the template call's own result to the client.
xmlrpc_value *method_StopAnimation(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    int immediate = 0;
    xmlrpc_decompose_value(env, params, "(i)", &immediate);
    if (env->fault_occurred)
        return decompose_failed(env, "xmlrpc_decompose_value('immediate'");
    return int_result(env, app_call_stopTemplateAnimation(app_of(info), immediate));
}

xmlrpc_value *method_UpdateTextField(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    int fieldNum = 0, render = 0, append = 0;
    str_guard text;
    xmlrpc_decompose_value(env, params, "(isii)", &fieldNum, &text.s, &render, &append);
    if (env->fault_occurred) {
        text.forget();
        return decompose_failed(env, "xmlrpc_decompose_value(isii): &fieldNum, &text, &render, "
                                     "&append");
    }
    struct app *app = app_of(info);
    // A nonzero last parameter selects appending: (3, "ab", 1, 0) calls the update function for
    // field 3 with render 1, and (3, "ab", 1, 1) calls the append function instead.
    return int_result(env, append ? app_call_appendTextField(app, fieldNum, text.s, render)
                                  : app_call_updateTextField(app, fieldNum, text.s, render));
}

xmlrpc_value *method_SetGlobalDatasource(xmlrpc_env *env, xmlrpc_value *params, void *info,
                                         void *) {
    int flags = 0;
    str_guard name, text;
    xmlrpc_decompose_value(env, params, "(iss)", &flags, &name.s, &text.s);
    if (env->fault_occurred) {
        name.forget();
        // Both strings come from one decomposition, so a failure on the second invalidates the
        // first as well.
        text.forget();
        return decompose_failed(env, "xmlrpc_decompose_value(iss): flags, name, text");
    }
    return int_result(env, app_call_setGlobalDatasource(app_of(info), flags, name.s, text.s));
}

// Pairs the public method name with its handler. app_xmlrpc_run walks the table, so a new method
// needs only an entry there.
struct method_entry {
    const char *name;
    xmlrpc_method2 handler;
};

// Registered in this order.
const method_entry k_methods[] = {
    {"VorlixFlash.EraseStore", method_EraseStore},
    {"VorlixFlash.LoadImage", method_LoadImage},
    {"VorlixFlash.GetImage", method_GetImage},
    {"VorlixFlash.QueryFiles", method_QueryFiles},
    {"VorlixFlash.RenderBox", method_RenderBox},
    {"VorlixFlash.RestartAnimation", method_RestartAnimation},
    {"VorlixFlash.SelectAnimationFrame", method_SelectAnimationFrame},
    {"VorlixFlash.StartAnimation", method_StartAnimation},
    {"VorlixFlash.StopAnimation", method_StopAnimation},
    {"VorlixFlash.UpdateTextField", method_UpdateTextField},
    {"VorlixFlash.SetGlobalDatasource", method_SetGlobalDatasource},
};

// Blocks in the server loop until app_xmlrpc_stop terminates it. It has its own environment
// because the one in app_xmlrpc_run is gone once that function returns.
void *app_xmlrpc_proc(void *arg) {
    auto *srv = static_cast<app_xmlrpc_srv *>(arg);
    FLASH_LOG(10, "Starting xmlrpc_server_abyss_run_server...");
    env_guard e;
    xmlrpc_server_abyss_run_server(&e.env, srv->server);
    if (e.env.fault_occurred)
        FLASH_LOG(0, "xmlrpc_server_abyss_run_server: %s", e.env.fault_string);
    FLASH_LOG(10, "...xmlrpc_server_abyss_run_server exited");
    return nullptr;
}

// Undoes the set-up steps that were done, in reverse order.
void srv_free(app_xmlrpc_srv *srv) {
    // Works on a partly built block too: calloc zeroed it, so steps not reached are skipped.
    if (srv->client_init)
        xmlrpc_client_cleanup();
    if (srv->old_sig)
        xmlrpc_server_abyss_restore_sig(srv->old_sig);
    free(srv->old_sig);
    // The server goes before the registry, since it was created with a pointer to it.
    if (srv->server)
        xmlrpc_server_abyss_destroy(srv->server);
    if (srv->global_init)
        xmlrpc_server_abyss_global_term();
    if (srv->registry)
        xmlrpc_registry_free(srv->registry);
    free(srv);
    // Balances the xmlInitParser at the top of app_xmlrpc_run.
    xmlCleanupParser();
}

// Frees the block, so the caller must not touch it again and just returns the -14.
int setup_failed(app_xmlrpc_srv *srv, const char *what) {
    FLASH_LOG(0, "%s", what);
    srv_free(srv);
    return -14;
}

} // namespace

// Percent-encodes every byte outside the keep list, working on bytes rather than characters: "a b"
// becomes a%20b, and the two UTF-8 bytes C3 A9 become %C3%A9.
std::string app_xmlrpc_encode(const char *text, size_t len) {
    static const char keep[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~/";
    std::string out;
    out.reserve(len * 3);
    for (size_t i = 0; i < len; ++i) {
        // Unsigned, so bytes from 0x80 up are not sign-extended into a longer hex number.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // strchr also finds the terminator of the list, so a zero byte would pass as a kept
        // character without the first test.
        if (c != 0 && strchr(keep, c)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%.2X", c);
            out += hex;
        }
    }
    return out;
}

// Returns 0 once the thread runs, -22 without app or options, -12 when memory is short and -14
// when a later step fails.
int app_xmlrpc_run(struct app *app) {
    if (!app || !app->options)
        return -22;
    xmlInitParser();
    auto *srv = static_cast<app_xmlrpc_srv *>(calloc(1, sizeof(app_xmlrpc_srv)));
    if (!srv) {
        xmlCleanupParser();
        return -12;
    }
    env_guard e;
    srv->registry = xmlrpc_registry_new(&e.env);
    if (e.env.fault_occurred)
        return setup_failed(srv, "xmlrpc_registry_new failed");
    srv->parms.config_file_name = nullptr;
    srv->parms.registryP = srv->registry;
    srv->parms.port_number = static_cast<unsigned>(app->options->xmlrpc_port);
    srv->parms.log_file_name = nullptr;

    for (const method_entry &m : k_methods) {
        xmlrpc_method_info3 info{};
        info.methodName = m.name;
        info.methodFunction = m.handler;
        // Handlers keep using this pointer, so the app must outlive the server.
        info.serverInfo = app;
        xmlrpc_registry_add_method3(&e.env, srv->registry, &info);
        if (e.env.fault_occurred)
            return setup_failed(srv, "xmlrpc_registry_add_method3 failed");
    }
    xmlrpc_registry_set_default_method(&e.env, srv->registry, ctl_method_default, app);
    if (e.env.fault_occurred)
        return setup_failed(srv, "xmlrpc_registry_set_default_method failed");

    xmlrpc_server_abyss_global_init(&e.env);
    if (e.env.fault_occurred)
        return setup_failed(srv, "xmlrpc_server_abyss_global_init failed");
    srv->global_init = true;
    // The size argument tells the library that the parameters are filled in up to log_file_name;
    // the later ones take its defaults.
    xmlrpc_server_abyss_create(&e.env, &srv->parms, XMLRPC_APSIZE(log_file_name), &srv->server);
    if (e.env.fault_occurred) {
        FLASH_LOG(0, "port %d: %s", app->options->xmlrpc_port, e.env.fault_string);
        // Makes srv_free skip the destroy call for a server that was not created.
        srv->server = nullptr;
        return setup_failed(srv, "xmlrpc_server_abyss_create failed");
    }
    xmlrpc_server_abyss_setup_sig(&e.env, srv->server, &srv->old_sig);
    if (e.env.fault_occurred)
        return setup_failed(srv, "xmlrpc_server_abyss_setup_sig failed");
    xmlrpc_client_init2(&e.env, XMLRPC_CLIENT_NO_FLAGS, "VorlixFlash", "VorlixFlash 1.0", nullptr,
                        0);
    if (e.env.fault_occurred)
        return setup_failed(srv, "xmlrpc_client_init2 failed");
    srv->client_init = true;

    if (pthread_create(&app->xmlrpc_thread, nullptr, app_xmlrpc_proc, srv) != 0)
        return setup_failed(srv, "pthread_create failed");
    srv->thread_started = true;
    // Published last, so app_xmlrpc_stop sees only a fully started server and does nothing after a
    // failed start.
    app->xmlrpc_server = srv;
    return 0;
}

void app_xmlrpc_stop(struct app *app) {
    if (!app || !app->xmlrpc_server)
        return;
    auto *srv = static_cast<app_xmlrpc_srv *>(app->xmlrpc_server);
    // Cleared at once, so a later call returns early instead of freeing the block twice.
    app->xmlrpc_server = nullptr;
    env_guard e;
    // Makes the run loop return; without it the join below would not end.
    xmlrpc_server_abyss_terminate(&e.env, srv->server);
    if (srv->thread_started)
        pthread_join(app->xmlrpc_thread, nullptr);
    srv_free(srv);
}
