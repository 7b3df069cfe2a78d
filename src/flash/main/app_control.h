// How operators drive the loaded template: the script calls on the plug-in's
// scriptable object (shared by the XML-RPC and Oxtel servers), the
// text-field names the template announces, and the helpers both servers use
// for template names and the template directory.
#pragma once

#include <cstdint>
#include <string>

#include "flash/main/app.h"

// Template calls: 0 once the script function was called (whatever it did),
// -16 while no instance runs its message loop. Each holds app_mutex for
// the whole call.
int32_t app_call_renderAllFields(struct app *app);
int32_t app_call_startTemplateAnimation(struct app *app);
int32_t app_call_stopTemplateAnimation(struct app *app, int32_t immediate);
int32_t app_call_gotoFrame(struct app *app, int32_t frame);
int32_t app_call_restartTemplateAnimation(struct app *app);
int32_t app_call_updateTextField(struct app *app, int32_t fieldNum, const char *text,
                                 int32_t render);
int32_t app_call_appendTextField(struct app *app, int32_t fieldNum, const char *text,
                                 int32_t render);
int32_t app_call_renderField(struct app *app, int32_t fieldNum);
int32_t app_call_setGlobalDatasource(struct app *app, int32_t flags, const char *name,
                                     const char *text);

// Field number of an announced text-field name: the decimal digits from its
// sixth character on; -1 when there is no digit there.
int32_t app_text_field_number(const char *announced);
// The field name of an announced name: the text after its first underscore,
// or null when it has none.
const char *app_text_field_name(const char *announced);

// Whether a template name stays inside the template directory: its path
// part (the text before any '?' or '#') neither begins with '/' nor has a
// ".." component.
bool app_template_name_safe(const char *name);
// The template directory: --Root without its file:// prefix (its first
// seven characters).
std::string app_template_dir(const struct app *app);

// Percent-encoding of LoadImage argument keys and values: unreserved bytes
// and '/' as they are, every other byte as "%XX".
std::string app_xmlrpc_encode(const char *text, size_t len);

// The policy document served on port 843 (109 bytes, no terminating 0).
extern const char app_proxy_843_document[];
extern const size_t app_proxy_843_document_len;
