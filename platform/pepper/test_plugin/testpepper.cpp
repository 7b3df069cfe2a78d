// Module and instance entries, the document load and the scriptable object
// of the test plug-in.
#include "testpepper.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pepper/ppp_instance.h"

// Static storage starts out zeroed, so each interface pointer is null until PPP_InitializeModule
// fills it in.
tp_interfaces tp;

namespace {

// Held from open to close, so that lines traced from different threads are written one after
// another.
std::mutex g_trace_mutex;
// A function-local static, because TP_PART registers from static initialisers in other source
// files, whose order is not fixed. A plain global vector might be used before it was constructed.
std::vector<const tp_part *> &parts() {
    static std::vector<const tp_part *> p;
    return p;
}
// One value per key: a later setting replaces an earlier one. The list below keeps both, in the
// order given.
std::map<std::string, std::string> g_settings;
std::vector<std::pair<std::string, std::string>> g_settings_list;
// Set in DidCreate and compared by tp_check_thread.
pthread_t g_instance_thread;

struct object_data {
    int id;
};

} // namespace

void tp_register(const tp_part *part) {
    parts().push_back(part);
}

void tp_trace(const char *fmt, ...) {
    const char *path = getenv("TESTPEPPER_TRACE");
    if (!path || !*path)
        return;
    char line[8192];
    va_list ap;
    va_start(ap, fmt);
    // n is the length the full text would have had, which can exceed the buffer. It is cut to
    // 8190, the most that fits here, and the newline then takes the place of the terminating zero,
    // giving a write of at most 8191 bytes.
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if (size_t(n) > sizeof line - 2)
        n = int(sizeof line - 2);
    line[n++] = '\n';
    std::lock_guard<std::mutex> lock(g_trace_mutex);
    // Opened anew for each line, with O_APPEND so that the write lands at the current end of the
    // file even if something else has added to it.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t w = write(fd, line, size_t(n));
    (void)w;
    close(fd);
}

const void *tp_lookup(const char *name) {
    const void *p = tp.get_browser ? tp.get_browser(name) : nullptr;
    if (!p)
        tp_trace("absent %s", name);
    return p;
}

void tp_check_thread(void) {
    if (!pthread_equal(pthread_self(), g_instance_thread))
        tp_trace("offthread");
}

// The fallback applies only when the key is absent. A line "draw=" stores an empty string, and
// that is what comes back.
std::string tp_setting(const char *key, const char *fallback) {
    auto it = g_settings.find(key);
    return it == g_settings.end() ? fallback : it->second;
}

const std::vector<std::pair<std::string, std::string>> &tp_settings_list(void) { return g_settings_list; }

std::string tp_text(PP_Var v) {
    if (v.type != PP_VARTYPE_STRING || !tp.var)
        return "";
    uint32_t len = 0;
    // The text is copied by length, so it need not end in a zero and may contain one.
    const char *t = tp.var->VarToUtf8(v, &len);
    return t ? std::string(t, len) : "";
}

// Needs tp.var to be set. The caller owns the returned reference and releases it after use, as
// check_window does.
PP_Var tp_string(const std::string &s) {
    return tp.var->VarFromUtf8(s.data(), uint32_t(s.size()));
}

namespace {

// key=value lines (or '&'-separated pairs of a query) into the settings.
void apply_settings(const std::string &text, char separator) {
    size_t pos = 0;
    // The <= lets the last item through without a trailing separator. For "a=1\nb=2" (7
    // characters) pos goes 0, 4, 8 and the loop ends; an empty text gives one empty item, which is
    // skipped.
    while (pos <= text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(pos, end - pos);
        // Handles CRLF line ends and trailing spaces. Leading spaces stay and become part of the
        // key.
        while (!item.empty() && (item.back() == '\r' || item.back() == ' '))
            item.pop_back();
        // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Items without '=' or
        // with an empty key are dropped.
        const size_t eq = item.find('=');
        if (eq != std::string::npos && eq > 0) {
            g_settings[item.substr(0, eq)] = item.substr(eq + 1);
            g_settings_list.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
        pos = end + 1;
    }
}

std::string var_text(PP_Var v) {
    switch (v.type) {
    case PP_VARTYPE_UNDEFINED:
        return "undefined";
    case PP_VARTYPE_NULL:
        return "null";
    case PP_VARTYPE_BOOL:
        return v.value.as_bool ? "true" : "false";
    case PP_VARTYPE_INT32:
        return std::to_string(v.value.as_int);
    case PP_VARTYPE_DOUBLE: {
        char b[64];
        // %g keeps six significant digits, so 1234567 shows as 1.23457e+06.
        snprintf(b, sizeof b, "%g", v.value.as_double);
        return b;
    }
    case PP_VARTYPE_STRING:
        return tp_text(v);
    default:
        // Other types have no plain text here, so they show as type number and id.
        return "var" + std::to_string(int(v.type)) + "#" + std::to_string(v.value.as_id);
    }
}

// The scriptable object: every call is traced as "call method(args...)"
// and answered with the text "method(args...)".
bool obj_has(void *, PP_Var, PP_Var *) {
    // Fills both the property and the method slot of the class table, so a caller that asks first
    // goes on to call whatever the name.
    return true;
}
PP_Var obj_get(void *, PP_Var, PP_Var *) {
    return PP_Var{};
}
void obj_names(void *, uint32_t *count, PP_Var **names, PP_Var *) {
    // Reports an empty list with no array, so the caller has nothing to free.
    if (count)
        *count = 0;
    if (names)
        *names = nullptr;
}
void obj_set(void *, PP_Var, PP_Var, PP_Var *) {}
void obj_remove(void *, PP_Var, PP_Var *) {}
PP_Var obj_call(void *, PP_Var method, uint32_t argc, PP_Var *argv, PP_Var *) {
    tp_check_thread();
    std::string text = tp_text(method) + "(";
    // With method "gotoFrame" and one int32 argument 5 the text becomes "gotoFrame(5)". A null
    // argv gives empty brackets.
    for (uint32_t i = 0; i < argc && argv; ++i)
        text += (i ? "," : "") + var_text(argv[i]);
    text += ")";
    tp_trace("call %s", text.c_str());
    const std::string name = tp_text(method);
    // The parts see the call after it is traced and before the browser gets its answer, so a
    // change they make is in place when the caller continues.
    for (const tp_part *p : parts())
        if (p->call)
            p->call(name, argc, argv);
    return tp_string(text);
}
PP_Var obj_construct(void *, uint32_t, PP_Var *, PP_Var *) {
    return PP_Var{};
}
void obj_deallocate(void *data) {
    tp_trace("deallocate");
    // Frees what GetInstanceObject allocated for this object.
    delete static_cast<object_data *>(data);
}
// Positional: the order must match the class's slots, which is why obj_has stands twice at the
// start.
const PPP_Class_Deprecated g_object_class = {obj_has,  obj_has,  obj_get,       obj_names,     obj_set,
                                             obj_remove, obj_call, obj_construct, obj_deallocate};

// The page window: "location" must give the window back, and the flash
// request its invoke text.
void check_window(PP_Instance instance) {
    if (!tp.instance_private || !tp.var_dep)
        return;
    const PP_Var window = tp.instance_private->GetWindowObject(instance);
    PP_Var name = tp_string("location");
    const PP_Var location = tp.var_dep->GetProperty(window, name, nullptr);
    tp.var->Release(name);
    // Identity is judged by id. The window reference is still held here, so its id cannot have
    // passed to another object.
    tp_trace("window location %s", location.type == PP_VARTYPE_OBJECT &&
                                            location.value.as_id == window.value.as_id
                                        ? "self"
                                        : "other");
    tp.var->Release(location);
    PP_Var method = tp_string("__flash__request");
    PP_Var args[2] = {tp_string("getTime"), PP_Var{}};
    // An int32 var holds no reference, so args[1] needs no Release below, unlike the string in
    // args[0].
    args[1].type = PP_VARTYPE_INT32;
    args[1].value.as_int = 5;
    const PP_Var reply = tp.var_dep->Call(window, method, 2, args, nullptr);
    tp_trace("request %s", tp_text(reply).c_str());
    tp.var->Release(reply);
    tp.var->Release(args[0]);
    tp.var->Release(method);
    tp.var->Release(window);
}

PP_Bool DidCreate(PP_Instance instance, uint32_t argc, const char *argn[], const char *argv[]) {
    // Must come before the hooks, since later thread checks compare against it.
    g_instance_thread = pthread_self();
    // Drops what an earlier instance's document set. The create hooks below therefore see
    // fallbacks; the document's settings arrive with HandleDocumentLoad.
    g_settings.clear();
    g_settings_list.clear();
    std::string line = "create";
    for (uint32_t i = 0; i < argc; ++i)
        line += std::string(" ") + argn[i] + "=" + argv[i];
    tp_trace("%s", line.c_str());
    check_window(instance);
    for (const tp_part *p : parts())
        if (p->create)
            p->create(instance);
    return PP_TRUE;
}

void DidDestroy(PP_Instance instance) {
    tp_check_thread();
    // Parts clean up first, so their trace lines come before "destroy".
    for (const tp_part *p : parts())
        if (p->destroy)
            p->destroy(instance);
    tp_trace("destroy");
}

void DidChangeView(PP_Instance instance, PP_Resource view) {
    tp_check_thread();
    PP_Rect r{};
    if (tp.view)
        tp.view->GetRect(view, &r);
    tp_trace("view %d %d %d %d", r.point.x, r.point.y, r.size.width, r.size.height);
    for (const tp_part *p : parts())
        if (p->view)
            p->view(instance, r);
}

void DidChangeFocus(PP_Instance, PP_Bool) {}

// Reads the whole document through the loader, applies its key=value lines
// and then the query of the plug-in's URL.
PP_Bool HandleDocumentLoad(PP_Instance instance, PP_Resource loader) {
    tp_check_thread();
    if (!tp.loader || !tp.response || !tp.core)
        return PP_FALSE;
    // Keeps the loader alive through the reads; the matching release follows once the settings are
    // applied.
    tp.core->AddRefResource(loader);
    const PP_Resource response = tp.loader->GetResponseInfo(loader);
    int status = 0;
    std::string url;
    if (response) {
        const PP_Var s = tp.response->GetProperty(response, PP_URLRESPONSEPROPERTY_STATUSCODE);
        status = s.type == PP_VARTYPE_INT32 ? s.value.as_int : 0;
        const PP_Var u = tp.response->GetProperty(response, PP_URLRESPONSEPROPERTY_URL);
        url = tp_text(u);
        // url is already a copy, so the var can go. The status var is a number and needs no
        // release.
        tp.var->Release(u);
        tp.core->ReleaseResource(response);
    }
    std::string body;
    char buf[4096];
    for (;;) {
        // Without a callback function the read completes before it returns. A positive n is a byte
        // count; zero is the end and a negative value an error, and both stop the loop with the
        // bytes read so far kept.
        const int32_t n = tp.loader->ReadResponseBody(loader, buf, int32_t(sizeof buf),
                                                      PP_CompletionCallback{nullptr, nullptr, 0});
        if (n <= 0)
            break;
        body.append(buf, size_t(n));
    }
    tp_trace("document %s %d %zu", url.c_str(), status, body.size());
    apply_settings(body, '\n');
    if (tp.url_util) {
        // The query is applied after the body and so wins: "draw=none" in the document and
        // "?draw=counter" in the URL leave "counter".
        const PP_Var url_var = tp.url_util->GetPluginInstanceURL(instance, nullptr);
        const std::string self = tp_text(url_var);
        tp.var->Release(url_var);
        const size_t q = self.find('?');
        if (q != std::string::npos)
            apply_settings(self.substr(q + 1), '&');
    }
    tp.core->ReleaseResource(loader);
    // Blocks this thread before the document hooks run and before the browser gets its answer.
    // Text that is not a number counts as 0, meaning no wait.
    const int hold = atoi(tp_setting("hold_ms", "0").c_str());
    if (hold > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    for (const tp_part *p : parts())
        if (p->document)
            p->document(instance);
    // A status other than 200 refuses the document, though its settings have been applied and the
    // hooks have run.
    return status == 200 ? PP_TRUE : PP_FALSE;
}

PP_Var GetInstanceObject(PP_Instance instance) {
    tp_check_thread();
    if (!tp.var_dep)
        return PP_Var{};
    // The browser now holds the data pointer, which obj_deallocate deletes when the object goes
    // away.
    return tp.var_dep->CreateObject(instance, &g_object_class, new object_data{1});
}

const PPP_Instance_1_1 g_instance = {DidCreate, DidDestroy, DidChangeView, DidChangeFocus,
                                     HandleDocumentLoad};
const PPP_Instance_Private_0_1 g_instance_private = {GetInstanceObject};

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t PPP_InitializeModule(
    PP_Module module, PPB_GetInterface get_browser_interface) {
    tp.module = module;
    // Must be stored before the first tp_lookup, which otherwise returns null for any name.
    tp.get_browser = get_browser_interface;
    tp_trace("init");
    tp.core = static_cast<const PPB_Core_1_0 *>(tp_lookup(PPB_CORE_INTERFACE_1_0));
    tp.var = static_cast<const PPB_Var_1_2 *>(tp_lookup(PPB_VAR_INTERFACE_1_2));
    tp.var_dep = static_cast<const PPB_Var_Deprecated *>(tp_lookup(PPB_VAR_DEPRECATED_INTERFACE_0_3));
    tp.instance = static_cast<const PPB_Instance_1_0 *>(tp_lookup(PPB_INSTANCE_INTERFACE_1_0));
    tp.instance_private =
        static_cast<const PPB_Instance_Private_0_1 *>(tp_lookup(PPB_INSTANCE_PRIVATE_INTERFACE_0_1));
    tp.view = static_cast<const PPB_View_1_2 *>(tp_lookup(PPB_VIEW_INTERFACE_1_2));
    tp.loop = static_cast<const PPB_MessageLoop_1_0 *>(tp_lookup(PPB_MESSAGELOOP_INTERFACE_1_0));
    tp.loader = static_cast<const PPB_URLLoader_1_0 *>(tp_lookup(PPB_URLLOADER_INTERFACE_1_0));
    tp.response =
        static_cast<const PPB_URLResponseInfo_1_0 *>(tp_lookup(PPB_URLRESPONSEINFO_INTERFACE_1_0));
    tp.url_util = static_cast<const PPB_URLUtil_Dev_0_7 *>(tp_lookup(PPB_URLUTIL_DEV_INTERFACE_0_7));
    // The result is dropped; the call is made for the "absent" line it can leave in the trace.
    tp_lookup("PPB_Var;1.1"); // another version than the browser offers
    // Runs after the lookups, so the init hooks can use tp.
    for (const tp_part *p : parts())
        if (p->init)
            p->init();
#ifdef TESTPEPPER_INIT7
    // A nonzero result tells the browser that the module failed to initialise.
    return 7;
#else
    return 0;
#endif
}

#ifndef TESTPEPPER_NOGET
extern "C" __attribute__((visibility("default"))) const void *PPP_GetInterface(const char *name) {
#ifndef TESTPEPPER_NOINST
    if (!strcmp(name, PPP_INSTANCE_INTERFACE_1_1))
        return &g_instance;
#endif
    if (!strcmp(name, PPP_INSTANCE_PRIVATE_INTERFACE_0_1))
        return &g_instance_private;
    // Names the module doesn't answer itself go to the parts in registration order, and the first
    // non-null table wins.
    for (const tp_part *p : parts())
        if (p->get_interface)
            if (const void *i = p->get_interface(name))
                return i;
    return nullptr;
}
#endif

std::string tp_var_text(PP_Var v) { return var_text(v); }
