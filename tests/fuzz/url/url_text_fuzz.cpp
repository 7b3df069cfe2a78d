// Fuzz target of the URL texts of the template player: component ranges of
// any text must lie inside it (absent ones are 0,-1), and the log masking
// of credentials must never read outside its input nor keep a password.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/runtime/logger.h"
#include "flash/main/PPB/url_loader.h"
#include "flash/main/app.h"
#include "flash/main/var.h"

// The document URL helpers beside the parser need these; the fuzz build has
// no registry (the replay build links the real ones).
__attribute__((weak)) struct app *app_from_instance(PP_Instance) {
    return nullptr;
}
__attribute__((weak)) struct PP_Var PPB_Var_VarFromUtf8(const char *, uint32_t) {
    return PP_Var{};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool logger = false;
    if (!logger) {
        logger_set_stderr(0);
        logger_set_level(-1);
        logger = true;
    }
    std::string text(reinterpret_cast<const char *>(data), size);
    url_log_safe(text);

    std::string url = text.substr(0, text.find('\0'));
    PP_URLComponents_Dev c;
    uriparser_parse(url.c_str(), &c);
    const PP_URLComponent_Dev all[] = {c.scheme, c.username, c.password, c.host,
                                       c.port,   c.path,     c.query,    c.ref};
    for (const auto &r : all) {
        if (r.len == -1) {
            if (r.begin != 0)
                abort();
            continue;
        }
        if (r.begin < 0 || r.len < 0 || (size_t)r.begin + (size_t)r.len > url.size())
            abort();
    }
    // A password the parser finds in a URL never survives the masking: the
    // text up to it and its "@" appears nowhere in the masked text.
    if (c.password.len > 0 && c.scheme.len > 0 &&
        url_component_text(url.c_str(), c.password) != "***") {
        std::string prefix = url.substr(0, (size_t)c.password.begin + (size_t)c.password.len + 1);
        if (prefix.find_first_of(" \t\r\n\"<>") == std::string::npos &&
            url_log_safe(url).find(prefix) != std::string::npos)
            abort();
    }
    return 0;
}
