// Script side of the test plug-in. A document setting fields=NAME,NAME...
// makes the plug-in announce those names the way templates do, by asking
// the browser to run the ITextCtrl script. Template calls change the
// picture: updateTextField(1, "AARRGGBB", render) sets the background,
// gotoFrame(n) holds the counter bar at frame n, startTemplateAnimation lets
// it run again. The calls come on the browser's control threads, the
// drawing runs on the instance thread: the state is atomic.
#include "testpepper.h"

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

std::atomic<uint32_t> g_colour{0}; // 0: the document's colour
std::atomic<int64_t> g_held{-1};   // -1: the counter runs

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

// A new template starts from its document's picture.
void reset(PP_Instance) {
    g_colour = 0;
    g_held = -1;
}

void on_call(const std::string &method, uint32_t argc, const PP_Var *argv) {
    if (method == "updateTextField" && argc >= 2 && argv[0].type == PP_VARTYPE_INT32 &&
        argv[0].value.as_int == 1) {
        const std::string text = tp_text(argv[1]);
        char *end = nullptr;
        const unsigned long v = strtoul(text.c_str(), &end, 16);
        if (text.size() == 8 && end && *end == 0)
            g_colour = uint32_t(v);
    } else if (method == "gotoFrame" && argc >= 1 && argv[0].type == PP_VARTYPE_INT32) {
        g_held = argv[0].value.as_int < 0 ? 0 : argv[0].value.as_int;
    } else if (method == "startTemplateAnimation") {
        g_held = -1;
    }
}

TP_PART(g_script_part, "script", nullptr, reset, nullptr, announce_fields, reset, on_call, nullptr);

} // namespace

uint32_t tp_script_colour(uint32_t colour) {
    const uint32_t c = g_colour;
    return c ? c : colour;
}

int64_t tp_script_counter(int64_t frame) {
    const int64_t held = g_held;
    return held >= 0 ? held : frame;
}
