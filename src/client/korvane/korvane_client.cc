// The library's XML-RPC client: initialisation, time-out and the one call.
//
// Each call runs on a short-lived xmlrpc-c client of its own, created with
// the application name and version given to korvane_init and the call
// time-out. So concurrent callers (the multiviewer's ten pollers) never
// queue behind a server that hangs, a hung server costs its caller one
// time-out, and xmlrpc-c's process-wide global client, which the element
// runtime creates for itself, is never touched.

#include <atomic>
#include <clocale>
#include <cstdio>
#include <mutex>
#include <string>

#include <xmlrpc-c/client.h>

#include "client/korvane/korvane_call.h"

namespace korvane_internal {
namespace {

struct client_config {
    std::mutex lock;
    int refs = 0;
    std::string app_name;
    std::string app_version;
};

client_config &config() {
    static client_config c;
    return c;
}

std::atomic<unsigned> timeout_ms{default_call_timeout_ms};

// Refuses null texts and values among the parameters of a flat format.
bool check_args(xmlrpc_env *e, const char *format, va_list args) {
    va_list ap;
    va_copy(ap, args);
    int n = 0;
    bool ok = true, flat = true;
    for (const char *p = format; ok && flat && *p; p++) {
        switch (*p) {
        case 'i':
        case 'b':
            (void)va_arg(ap, int);
            n++;
            break;
        case 'I':
            (void)va_arg(ap, xmlrpc_int64);
            n++;
            break;
        case 'd':
            (void)va_arg(ap, double);
            n++;
            break;
        case 's':
        case 'A':
        case 'S':
            if (!va_arg(ap, const void *)) {
                xmlrpc_faultf(e, "parameter %d is null", n + 1);
                ok = false;
            }
            n++;
            break;
        case '6':
            if (!va_arg(ap, const void *)) {
                xmlrpc_faultf(e, "parameter %d is null", n + 1);
                ok = false;
            }
            (void)va_arg(ap, size_t);
            n++;
            break;
        case '(':
        case ')':
            break;
        default: // nested formats are not checked
            flat = false;
            break;
        }
    }
    va_end(ap);
    return ok;
}

struct client_handle {
    xmlrpc_client *c = nullptr;
    ~client_handle() {
        if (c)
            xmlrpc_client_destroy(c);
    }
};

} // namespace

void set_call_timeout_ms(unsigned ms) {
    timeout_ms = ms;
}
unsigned call_timeout_ms() {
    return timeout_ms;
}

value call_va(xmlrpc_env *e, const char *url, const char *method, const char *format,
              va_list args) {
    value resp;
    if (e->fault_occurred) // building a parameter failed
        return resp;
    if (!url || !method || !format) {
        xmlrpc_faultf(e, "null url, method or format");
        return resp;
    }
    if (!check_args(e, format, args))
        return resp;
    std::string name, version;
    {
        std::lock_guard<std::mutex> g(config().lock);
        if (config().refs == 0) {
            xmlrpc_faultf(e, "korvane_init has not succeeded");
            return resp;
        }
        name = config().app_name;
        version = config().app_version;
    }
    xmlrpc_curl_xportparms xp{};
    xp.timeout = timeout_ms;
    xmlrpc_clientparms cp{};
    cp.transport = "curl";
    cp.transportparmsP = &xp;
    cp.transportparm_size = XMLRPC_CXPSIZE(timeout);
    client_handle client;
    xmlrpc_client_create(e, XMLRPC_CLIENT_NO_FLAGS, name.c_str(), version.c_str(), &cp,
                         XMLRPC_CPSIZE(transportparm_size), &client.c);
    if (e->fault_occurred)
        return resp;
    xmlrpc_client_call2f_va(e, client.c, url, method, format, resp.out(), args);
    if (e->fault_occurred)
        resp.reset();
    return resp;
}

value call(xmlrpc_env *e, const char *url, const char *method, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    value v = call_va(e, url, method, format, ap);
    va_end(ap);
    return v;
}

} // namespace korvane_internal

using namespace korvane_internal;

int korvane_init(const char *app_name, const char *app_version) {
    int r = 0;
    {
        std::lock_guard<std::mutex> g(config().lock);
        if (config().refs == 0) {
            env e;
            xmlrpc_client_setup_global_const(e);
            if (e.fault()) {
                fprintf(stderr, "%s: xmlrpc_client_init2 failed: %s (%d)\n", "korvane_init",
                        e.get()->fault_string, e.get()->fault_code);
                r = -14;
            } else {
                config().app_name = text_or_empty(app_name);
                config().app_version = text_or_empty(app_version);
            }
        }
        if (r == 0)
            config().refs++;
    }
    setlocale(LC_NUMERIC, "C");
    return r;
}

int korvane_cleanup(void) {
    std::lock_guard<std::mutex> g(config().lock);
    if (config().refs > 0 && --config().refs == 0)
        xmlrpc_client_teardown_global_const();
    return 0;
}
