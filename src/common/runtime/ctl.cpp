#include "common/runtime/ctl.h"

#include <libxml/parser.h>
#include <xmlrpc-c/client.h>
extern "C" {
#include <xmlrpc-c/client_global.h>
}
#include <xmlrpc-c/util.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/ctl_request.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "common/runtime/signals.h"

namespace {

std::mutex g_client_mutex;
// Orders ctl_terminate (any thread) against ctl_release freeing the server.
std::mutex g_life_mutex;
bool g_client = false;

ctl_server **ctl_slot(void *inst) {
    return static_cast<ctl_server **>(inst);
}

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 if invalid
// or a NUL.
size_t utf8_seq(const unsigned char *s, size_t n) {
    return s[0] == 0 ? 0 : utils_utf8_char_len(s, n);
}

void ctl_free(ctl_server *ctl) {
    if (ctl->server) {
        if (ctl->sig_saved)
            sigaction(SIGPIPE, &ctl->old_sigpipe, nullptr);
        ServerFree(ctl->server);
        free(ctl->server);
        xmlrpc_server_abyss_global_term();
    }
    if (ctl->registry)
        xmlrpc_registry_free(ctl->registry);
    free(ctl);
    xmlCleanupParser();
}

// Logs the failing step, undoes what ctl_init did so far; -14.
int ctl_init_failed(void *inst, const char *what) {
    logger_printf(LOGGER_ERROR, "ctl_init: %s failed", what);
    ctl_server *ctl = *ctl_slot(inst);
    *ctl_slot(inst) = nullptr;
    ctl_free(ctl);
    return -14;
}

struct env_guard {
    xmlrpc_env env;
    env_guard() { xmlrpc_env_init(&env); }
    ~env_guard() { xmlrpc_env_clean(&env); }
    env_guard(const env_guard &) = delete;
    env_guard &operator=(const env_guard &) = delete;
};

// The abyss server of the control port: xmlrpc-c's own set-up, with our
// handler of /RPC2 (bounded body time, every body screened by
// ctl_process_call before it is parsed), bounded header times and enough
// connection slots for slow clients. false after logging.
bool create_server(ctl_server *ctl, int32_t port) {
    ctl->server = static_cast<TServer *>(calloc(1, sizeof(TServer)));
    if (!ctl->server)
        return false;
    if (!ServerCreate(ctl->server, "XmlRpcServer", static_cast<xmlrpc_uint16_t>(port), nullptr,
                      nullptr)) {
        free(ctl->server);
        ctl->server = nullptr;
        logger_printf(LOGGER_ERROR, "ctl_init: port %d: %s", port, "ServerCreate failed");
        return false;
    }
    ServerSetTimeout(ctl->server, CTL_REQUEST_TIMEOUT_S);
    ServerSetKeepaliveTimeout(ctl->server, CTL_REQUEST_TIMEOUT_S);
    ServerSetMaxConn(ctl->server, CTL_MAX_CONN);
    ServerSetMaxConnBacklog(ctl->server, CTL_MAX_CONN);

    // Our own handler of /RPC2 (in place of the library's), so that the
    // body's arrival is bounded as well as the header's.
    ServerReqHandler3 handler{};
    handler.handleReq = ctl_handle_request;
    handler.userdata = ctl->registry;
    handler.handleReqStackSize = xmlrpc_registry_max_stackSize(ctl->registry) + 64 * 1024;
    abyss_bool added = false;
    ServerAddHandler3(ctl->server, &handler, &added);
    if (!added) {
        logger_printf(LOGGER_ERROR, "ctl_init: port %d: %s", port, "ServerAddHandler3 failed");
        return false;
    }
    xmlrpc_server_abyss_set_default_handler(ctl->server);

    const char *error = nullptr;
    ServerInit2(ctl->server, &error);
    if (error) {
        logger_printf(LOGGER_ERROR, "ctl_init: port %d: %s", port, error);
        free(const_cast<char *>(error)); // the library allocates it with malloc
        return false;
    }
    return true;
}

} // namespace

int ctl_init(void *inst, const ctl_config *cfg) {
    if (!inst || !cfg)
        return -22;
    std::vector<xmlrpc_method_info3> table;
    for (const ctl_method *m = cfg->methods; m && m->name; ++m)
        table.push_back({m->name, m->handler, inst, 0, nullptr, nullptr});

    auto *ctl = static_cast<ctl_server *>(calloc(1, sizeof(ctl_server)));
    if (!ctl)
        return -12;
    *ctl_slot(inst) = ctl;
    ctl->segment = cfg->segment;

    xmlInitParser();

    env_guard e;
    ctl->registry = xmlrpc_registry_new(&e.env);
    if (e.env.fault_occurred || !ctl->registry)
        return ctl_init_failed(inst, "xmlrpc_registry_new");

    for (const xmlrpc_method_info3 &info : table) {
        xmlrpc_registry_add_method3(&e.env, ctl->registry, &info);
        if (e.env.fault_occurred)
            return ctl_init_failed(inst, "xmlrpc_registry_add_method3");
    }
    xmlrpc_registry_set_default_method(&e.env, ctl->registry, ctl_method_default, inst);
    if (e.env.fault_occurred)
        return ctl_init_failed(inst, "xmlrpc_registry_set_default_method");

    xmlrpc_server_abyss_global_init(&e.env);
    if (e.env.fault_occurred)
        return ctl_init_failed(inst, "xmlrpc_server_abyss_global_init");
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, CTL_XML_SIZE_LIMIT);

    if (!create_server(ctl, cfg->port)) {
        // Without a server the global abyss state is not ended by ctl_free.
        if (!ctl->server)
            xmlrpc_server_abyss_global_term();
        return ctl_init_failed(inst, "xmlrpc_server_abyss_create");
    }

    // A peer that closes early must not kill the process (as the library's
    // own signal set-up does); the old disposition comes back at release.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (sigaction(SIGPIPE, &ign, &ctl->old_sigpipe) != 0)
        return ctl_init_failed(inst, "xmlrpc_server_abyss_setup_sig");
    ctl->sig_saved = 1;
    // Our handlers come back (the quiet ones in programs that installed them):
    // SIGPIPE from a peer is logged, never fatal.
    sighandler_reinstall();

    {
        std::lock_guard<std::mutex> lock(g_client_mutex);
        if (!g_client) {
            xmlrpc_client_init2(&e.env, XMLRPC_CLIENT_NO_FLAGS, cfg->name,
                                cfg->version ? cfg->version : "", nullptr, 0);
            if (e.env.fault_occurred)
                return ctl_init_failed(inst, "xmlrpc_client_init2");
            g_client = true;
        }
    }

    sighandler_set_ctl(inst);
    return 0;
}

int ctl_run(void *inst) {
    if (!inst)
        return -22;
    ctl_server *ctl = *ctl_slot(inst);
    if (!ctl || !ctl->server)
        return -22;
    ServerRun(ctl->server);
    logger_printf(LOGGER_INFO, "%s: xmlrpc_server_abyss_run_server finished", "ctl_run");
    return 0;
}

int ctl_release(void *inst) {
    if (!inst)
        return -22;
    ctl_server *ctl;
    {
        std::lock_guard<std::mutex> lock(g_life_mutex);
        ctl = *ctl_slot(inst);
    }
    if (!ctl)
        return -22;
    sighandler_clear_ctl(inst);
    {
        std::lock_guard<std::mutex> lock(g_life_mutex);
        *ctl_slot(inst) = nullptr;
    }
    ctl_free(ctl);
    return 0;
}

void *ctl_thread(void *inst) {
    ctl_run(inst);
    ctl_release(inst);
    return nullptr;
}

int ctl_terminate(void *inst) {
    if (!inst)
        return -22;
    std::lock_guard<std::mutex> lock(g_life_mutex);
    ctl_server *ctl = *ctl_slot(inst);
    if (!ctl || !ctl->server)
        return -22;
    ServerTerminate(ctl->server);
    return 0;
}

xmlrpc_value *ctl_method_default(xmlrpc_env *env, const char *host, const char *method,
                                 xmlrpc_value *params, void *inst) {
    (void)host;
    (void)params;
    (void)inst;
    xmlrpc_env_set_fault_formatted(env, 1, "%s: method %s not bypassed", "ctl_method_default",
                                   method ? method : "");
    return nullptr;
}

int ctl_validate_utf8(const char *text) {
    if (!text)
        return -22;
    env_guard e;
    xmlrpc_validate_utf8(&e.env, text, strlen(text));
    return e.env.fault_occurred ? -22 : 0;
}

xmlrpc_value *ctl_string_new(xmlrpc_env *env, const char *text, size_t len) {
    std::string clean;
    clean.reserve(len);
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t i = 0; i < len;) {
        size_t n = utf8_seq(s + i, len - i);
        // XML 1.0 has no C0 controls but tab, line feed and carriage return,
        // and no U+FFFE or U+FFFF (EF BF BE/BF): a reply with them is not
        // well-formed, so they are replaced like invalid UTF-8.
        if ((n == 1 && s[i] < 0x20 && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') ||
            (n == 3 && s[i] == 0xEF && s[i + 1] == 0xBF && s[i + 2] >= 0xBE))
            n = 0;
        if (n == 0) {
            clean.push_back('?');
            ++i;
        } else {
            clean.append(text + i, n);
            i += n;
        }
    }
    return xmlrpc_string_new_lp(env, clean.size(), clean.data());
}

bool ctl_decompose(xmlrpc_env *env, xmlrpc_value *params, const char *func, int line,
                   const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    xmlrpc_decompose_value_va(env, params, format, ap);
    va_end(ap);
    if (!env->fault_occurred)
        return true;
    logger_printf(LOGGER_ERROR, "%s:%d: xmlrpc_decompose_value(): %s (%d)", func, line,
                  env->fault_string, env->fault_code);
    return false;
}

xmlrpc_value *ctl_amend_ok(xmlrpc_env *env, int32_t *amend) {
    if (amend)
        __atomic_add_fetch(amend, 1, __ATOMIC_ACQ_REL);
    return xmlrpc_build_value(env, "i", 0);
}

int ctl_client_initialized(void) {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    return g_client ? 1 : 0;
}

void ctl_client_cleanup(void) {
    std::lock_guard<std::mutex> lock(g_client_mutex);
    if (g_client) {
        xmlrpc_client_cleanup();
        g_client = false;
    }
}
