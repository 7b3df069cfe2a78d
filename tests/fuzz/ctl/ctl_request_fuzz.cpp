// Fuzz target of the control servers' request path: the body of an HTTP
// POST goes through ctl_process_call into a registry holding a method table
// of the kind every program has (setters that decompose their parameters,
// a getter building a struct, an echo of nested values). Every body must
// give either a response or a fault, without a crash or a runaway.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/runtime/ctl_request.h"
#include "common/runtime/logger.h"

namespace {

// Each input runs as one call against a registry that is built on first use and kept for the rest
// of the process. The handlers that need g_settings share it through their info pointer, so values
// and the amend count carry over from one input to the next. Setters change it only once their
// parameters have decomposed without a fault. The entry point aborts if a call ends with neither a
// fault nor a response text.
struct settings {
    int32_t amend;
    int32_t output, input;
    char name[32];
};
settings g_settings;

xmlrpc_value *set_route(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    auto *s = static_cast<settings *>(info);
    // Read into locals first so that a fault leaves both settings untouched. Parameters 3 and 7
    // give output 3 and input 7.
    int output = 0, input = 0;
    xmlrpc_decompose_value(env, params, "(ii)", &output, &input);
    if (env->fault_occurred)
        return nullptr;
    s->output = output;
    s->input = input;
    ++s->amend;
    return xmlrpc_build_value(env, "i", 0);
}

xmlrpc_value *set_name(xmlrpc_env *env, xmlrpc_value *params, void *info, void *) {
    auto *s = static_cast<settings *>(info);
    const char *name = nullptr;
    xmlrpc_decompose_value(env, params, "(s)", &name);
    if (env->fault_occurred)
        return nullptr;
    // Keeps at most 31 bytes and the terminator, so a name of 40 bytes loses its last 9.
    snprintf(s->name, sizeof s->name, "%s", name);
    // The decomposed string is a copy owned by the handler.
    free(const_cast<char *>(name));
    ++s->amend;
    return xmlrpc_build_value(env, "i", 0);
}

xmlrpc_value *get_stat(xmlrpc_env *env, xmlrpc_value *, void *info, void *) {
    auto *s = static_cast<settings *>(info);
    return xmlrpc_build_value(env, "{s:i,s:i,s:i,s:s}", "amend", s->amend, "output", s->output,
                              "input", s->input, "name", s->name);
}

xmlrpc_value *echo(xmlrpc_env *, xmlrpc_value *params, void *, void *) {
    // The caller releases the result as well as the parameters, so the same value needs a second
    // reference.
    xmlrpc_INCREF(params);
    return params;
}

xmlrpc_value *fallback(xmlrpc_env *env, const char *, const char *method, xmlrpc_value *, void *) {
    xmlrpc_env_set_fault_formatted(env, 1, "%s: method %s not bypassed", "ctl_method_default",
                                   method ? method : "");
    return nullptr;
}

xmlrpc_registry *registry() {
    static xmlrpc_registry *reg;
    if (reg)
        return reg;
    logger_set_stderr(0);
    logger_init("", 86400);
    atexit([] { logger_release(); });
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_limit_set(XMLRPC_XML_SIZE_LIMIT_ID, 16u * 1024u * 1024u);
    reg = xmlrpc_registry_new(&env);
    const struct {
        const char *name;
        xmlrpc_method2 fn;
    } table[] = {{"VorlixFuzz.SetRoute", set_route},
                 {"VorlixFuzz.SetName", set_name},
                 {"VorlixFuzz.GetStat", get_stat},
                 {"VorlixFuzz.Echo", echo}};
    for (const auto &m : table) {
        xmlrpc_method_info3 info{m.name, m.fn, &g_settings, 0, nullptr, nullptr};
        xmlrpc_registry_add_method3(&env, reg, &info);
    }
    xmlrpc_registry_set_default_method(&env, reg, fallback, &g_settings);
    if (env.fault_occurred)
        abort();
    xmlrpc_env_clean(&env);
    return reg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    xmlrpc_registry *reg = registry();
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_mem_block *out = nullptr;
    ctl_process_call(&env, reg, reinterpret_cast<const char *>(data), size, nullptr, &out);
    if (!env.fault_occurred) {
        if (!out)
            abort();
        const size_t n = xmlrpc_mem_block_size(out);
        const char *text = static_cast<const char *>(xmlrpc_mem_block_contents(out));
        // The block is searched by length because it need not end in a zero byte; 14 is the length
        // of the word.
        if (n == 0 || !memmem(text, n, "methodResponse", 14))
            abort();
    }
    // Freed on the fault path too, in case a block was set before the fault.
    if (out)
        xmlrpc_mem_block_free(out);
    xmlrpc_env_clean(&env);
    return 0;
}
