// The test plug-in: a small plug-in of our own that drives the template
// player's main paths and writes what it sees, one line per event, to the
// file named by TESTPEPPER_TRACE. Further behaviour comes in parts: each
// source file here may register a tp_part (TP_PART below), whose hooks run
// on the instance's events.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pepper/pp_types.h"
#include "pepper/ppb_core.h"
#include "pepper/ppb_instance.h"
#include "pepper/ppb_message_loop.h"
#include "pepper/ppb_url_loader.h"
#include "pepper/ppb_url_response_info.h"
#include "pepper/ppb_url_util.h"
#include "pepper/ppb_var.h"
#include "pepper/ppb_view.h"

// The browser interfaces looked up at init (null when absent).
struct tp_interfaces {
    PP_Module module;
    PPB_GetInterface get_browser;
    const PPB_Core_1_0 *core;
    const PPB_Var_1_2 *var;
    const PPB_Var_Deprecated *var_dep;
    const PPB_Instance_1_0 *instance;
    const PPB_Instance_Private_0_1 *instance_private;
    const PPB_View_1_2 *view;
    const PPB_MessageLoop_1_0 *loop;
    const PPB_URLLoader_1_0 *loader;
    const PPB_URLResponseInfo_1_0 *response;
    const PPB_URLUtil_Dev_0_7 *url_util;
};
extern tp_interfaces tp;

// Appends one line to the trace file (thread-safe; nothing without the
// variable).
void tp_trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A browser interface, tracing "absent NAME" when the browser has none.
const void *tp_lookup(const char *name);
// Traces "offthread" when called off the thread that created the instance.
void tp_check_thread(void);
// The value of a key=value setting of the document (or its URL query), or
// fallback when the document set none.
std::string tp_setting(const char *key, const char *fallback = "");
// Every key=value setting of the document, then of its URL query, in the
// order given.
const std::vector<std::pair<std::string, std::string>> &tp_settings_list(void);
// Text of a string var ("" for any other var).
std::string tp_text(struct PP_Var v);
struct PP_Var tp_string(const std::string &s);
// A var as the trace shows it: undefined, null, true/false, numbers in
// decimal, strings as they are.
std::string tp_var_text(struct PP_Var v);

// Hooks of one part; any may be null.
struct tp_part {
    const char *name;
    void (*init)(void);                               // after the lookups of init
    void (*create)(PP_Instance instance);             // end of DidCreate
    void (*view)(PP_Instance instance, struct PP_Rect rect);
    void (*document)(PP_Instance instance);           // settings applied
    void (*destroy)(PP_Instance instance);            // start of DidDestroy
    // A call of the scriptable object, on the thread that made it.
    void (*call)(const std::string &method, uint32_t argc, const struct PP_Var *argv);
    const void *(*get_interface)(const char *name);   // a plug-in interface of the part
};
void tp_register(const tp_part *part);

#define TP_PART(var, ...)                                                                          \
    static const tp_part var = {__VA_ARGS__};                                                      \
    static const int var##_registered = (tp_register(&var), 0)

// What template calls have made of the picture: the background colour
// (0xAARRGGBB) set by updateTextField(1, "AARRGGBB", render), else
// `colour`; the counter held at the frame of gotoFrame(n) until
// startTemplateAnimation, else `frame`.
uint32_t tp_script_colour(uint32_t colour);
int64_t tp_script_counter(int64_t frame);
