// Text fields of the test plug-in: a document setting fields=NAME,NAME...
// makes the plug-in announce those names the way templates do, by asking
// the browser to run the ITextCtrl script.
#include "testpepper.h"

#include <string>

namespace {

void announce_fields(PP_Instance instance) {
    const std::string names = tp_setting("fields");
    if (names.empty() || !tp.instance_private || !tp.instance_private->ExecuteScript)
        return;
    std::string list;
    size_t from = 0;
    for (;;) {
        const size_t at = names.find(',', from);
        list += (from ? ",\"" : "\"") + names.substr(from, at == std::string::npos ? at : at - from) +
                "\"";
        if (at == std::string::npos)
            break;
        from = at + 1;
    }
    const std::string script =
        "try { __flash__toXML(ITextCtrl([" + list + "])) ; } catch (e) { \"<undefined/>\"; }";
    PP_Var text = tp_string(script);
    PP_Var exception{};
    const PP_Var r = tp.instance_private->ExecuteScript(instance, text, &exception);
    tp.var->Release(r);
    tp.var->Release(exception);
    tp.var->Release(text);
    tp_trace("announced %s", names.c_str());
}

TP_PART(g_fields_part, "fields", nullptr, nullptr, nullptr, announce_fields, nullptr);

} // namespace
