// Template calls on the plug-in's scriptable object, and the text-field
// names a template announces through the one script it asks the host to run.
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "flash/main/app_control.h"
#include "flash/main/app_parts.h"
#include "flash/main/if_table.h"
#include "flash/main/log.h"
#include "flash/main/var.h"
#include "pepper/ppb_var.h"

namespace {

// Holds app_mutex for the lifetime of a local variable, so each return path unlocks it, including
// the early -16 of APP_CALL_BEGIN. Copying is deleted because a second destructor would unlock the
// mutex once too often. The app pointer must not be null.
struct app_lock {
    pthread_mutex_t *m;
    explicit app_lock(struct app *app) : m(&app->app_mutex) { pthread_mutex_lock(m); }
    ~app_lock() { pthread_mutex_unlock(m); }
    app_lock(const app_lock &) = delete;
    app_lock &operator=(const app_lock &) = delete;
};

// An integer var carries no reference count, so it can go through the same release loop in
// call_script as the strings.
PP_Var int_var(int32_t v) {
    PP_Var var{};
    var.type = PP_VARTYPE_INT32;
    var.value.as_int = v;
    return var;
}

// A null text becomes an empty string var. The reference returned here belongs to the caller;
// call_script releases it once the method has run.
PP_Var string_var(const char *text) {
    if (!text)
        text = "";
    return PPB_Var_VarFromUtf8(text, static_cast<uint32_t>(strlen(text)));
}

// Steps of every template call once app_mutex is held and the instance
// runs: call `method` with argv on the scriptable object on this thread,
// dump what came back and release every var this call made or received.
void call_script(struct app *app, const char *method, std::vector<PP_Var> argv) {
    PP_Var name = string_var(method);
    // The exception starts as integer 0 and the result as an undefined var, so both can be dumped
    // and released even when Call is not made or leaves them alone.
    PP_Var exception = int_var(0);
    PP_Var result{};
    // Both the interface getter and its Call entry are tested first. When either is missing the
    // script call is skipped, yet the vars are still released and the template call still returns
    // 0.
    const auto *vars = static_cast<const PPB_Var_Deprecated *>(
        ppb_var_deprecated_0_3_interface ? ppb_var_deprecated_0_3_interface() : nullptr);
    if (vars && vars->Call)
        result = vars->Call(app->private_instance_object, name, static_cast<uint32_t>(argv.size()),
                            argv.empty() ? nullptr : argv.data(), &exception);
    PPB_Var_Dump(" result", result);
    PPB_Var_Dump(" ex", exception);
    PPB_Var_Release(name);
    // The vector takes over the references of the vars its callers build in the argument list, so
    // callers must not release them again.
    for (const PP_Var &v : argv)
        PPB_Var_Release(v);
    PPB_Var_Release(exception);
    // The caller owns what Call returns; non-counted types are left alone.
    PPB_Var_Release(result);
}

} // namespace

// Declares the lock in the calling function's own scope, so app_mutex stays held until that
// function returns. Testing running under the same hold keeps the test and the script call
// together. The macro contains a return, so it has to come first in a function that returns an
// integer.
#define APP_CALL_BEGIN(app)                                                                        \
    app_lock lock(app);                                                                            \
    if (!(app)->running)                                                                           \
        return -16;

int32_t app_call_renderAllFields(struct app *app) {
    APP_CALL_BEGIN(app);
    FLASH_LOG(10, "app=%p", static_cast<void *>(app));
    call_script(app, "renderAllFields", {});
    return 0;
}

int32_t app_call_startTemplateAnimation(struct app *app) {
    APP_CALL_BEGIN(app);
    FLASH_LOG(10, "app=%p", static_cast<void *>(app));
    PPB_Var_Dump("  app->inst.private_instance_object", app->private_instance_object);
    call_script(app, "startTemplateAnimation", {});
    return 0;
}

int32_t app_call_stopTemplateAnimation(struct app *app, int32_t immediate) {
    APP_CALL_BEGIN(app);
    FLASH_LOG(10, "app=%p, immediate=%d", static_cast<void *>(app), immediate);
    call_script(app, "stopTemplateAnimation", {int_var(immediate)});
    return 0;
}

int32_t app_call_gotoFrame(struct app *app, int32_t frame) {
    APP_CALL_BEGIN(app);
    FLASH_LOG(10, "app=%p, frame=%d", static_cast<void *>(app), frame);
    call_script(app, "gotoFrame", {int_var(frame)});
    return 0;
}

int32_t app_call_restartTemplateAnimation(struct app *app) {
    APP_CALL_BEGIN(app);
    FLASH_LOG(10, "app=%p", static_cast<void *>(app));
    call_script(app, "restartTemplateAnimation", {});
    return 0;
}

namespace {

// updateTextField and appendTextField differ only in the method called;
// the log line names the caller.
int32_t text_field_call(const char *func, struct app *app, const char *method, int32_t fieldNum,
                        const char *text, int32_t render) {
    APP_CALL_BEGIN(app);
    logger_printf_at(10, __FILE__, __LINE__, func, "app=%p, fieldNum=%d, text=[%s], render=%d",
                     static_cast<void *>(app), fieldNum, text ? text : "", render);
    // The vars are built only after the running test, so a call refused with -16 leaves no string
    // var behind. The order field, text, render is what both script methods receive.
    call_script(app, method, {int_var(fieldNum), string_var(text), int_var(render)});
    return 0;
}

} // namespace

int32_t app_call_updateTextField(struct app *app, int32_t fieldNum, const char *text,
                                 int32_t render) {
    // __func__ is expanded here rather than in the helper, which is how the log gets the public
    // function's name.
    return text_field_call(__func__, app, "updateTextField", fieldNum, text, render);
}

int32_t app_call_appendTextField(struct app *app, int32_t fieldNum, const char *text,
                                 int32_t render) {
    return text_field_call(__func__, app, "appendTextField", fieldNum, text, render);
}

int32_t app_call_renderField(struct app *app, int32_t fieldNum) {
    APP_CALL_BEGIN(app);
    FLASH_LOG(10, "app=%p, fieldNum=%d", static_cast<void *>(app), fieldNum);
    call_script(app, "renderField", {int_var(fieldNum)});
    return 0;
}

int32_t app_call_setGlobalDatasource(struct app *app, int32_t flags, const char *name,
                                     const char *text) {
    APP_CALL_BEGIN(app);
    FLASH_LOG(10, "app=%p, flags=0x%2X, name=[%s], text=[%s]", static_cast<void *>(app),
              static_cast<unsigned>(flags), name ? name : "", text ? text : "");
    call_script(app, "setGlobalDatasource", {int_var(flags), string_var(name), string_var(text)});
    return 0;
}

// Takes the text-field names out of the script by plain string search, without running it. A list
// such as ["field0_Title","field1_Name"] fills two slots and returns 2. A null argument or a
// missing marker returns -2 and leaves the stored names as they were. The running flag is not
// tested, unlike in the template calls.
int app_execute_script(struct app *app, const char *script) {
    static const char start_marker[] = "try { __flash__toXML(ITextCtrl([\"";
    static const char end_marker[] = "\"]))";
    static const char separator[] = "\",\"";
    if (!app || !script)
        return -2;
    const char *begin = strstr(script, start_marker);
    if (!begin)
        return -2;
    // sizeof counts the terminating 0, so one is taken off to land on the first character after
    // the opening quote.
    begin += sizeof start_marker - 1;
    // Searched from begin on, so end can't lie before it and the length below can't go negative.
    const char *end = strstr(begin, end_marker);
    if (!end)
        return -2;
    const std::string buf(begin, static_cast<size_t>(end - begin));
    FLASH_LOG(10, "buf=[%s]", buf.c_str());

    // Names and count change under one hold of app_mutex, so a reader that takes the mutex sees
    // either the old list or the new one, not a mixture.
    app_lock lock(app);
    int32_t stored = 0;
    size_t from = 0;
    for (int i = 0;; ++i) {
        // The last piece has no separator after it and takes the rest of the buffer. An empty list
        // still passes through here once and stores one empty name.
        const size_t at = buf.find(separator, from);
        const std::string piece = buf.substr(from, at == std::string::npos ? std::string::npos
                                                                            : at - from);
        FLASH_LOG(10, "found[%d][%s]", i, piece.c_str());
        // Names past the 64th are logged but not stored, which keeps the count within text_fields.
        if (stored < FLASH_TEXT_FIELDS) {
            char *slot = app->text_fields[stored++];
            // A longer name is cut to 4095 bytes to leave room for the terminating 0.
            const size_t n = std::min(piece.size(), size_t(FLASH_TEXT_MAX - 1));
            memcpy(slot, piece.data(), n);
            slot[n] = 0;
        }
        if (at == std::string::npos)
            break;
        // Steps over the three separator characters: quote, comma, quote.
        from = at + sizeof separator - 1;
    }
    app->text_field_count = stored;
    return stored;
}

// "field12_Title" gives 12, while "field_Title" gives -1 because its sixth character is the
// underscore. The length test comes first so that announced[5] is inside the string.
int32_t app_text_field_number(const char *announced) {
    if (!announced || strlen(announced) < 6 || !isdigit(static_cast<unsigned char>(announced[5])))
        return -1;
    int64_t n = 0;
    // The loop stops once n reaches INT32_MAX, so the 64-bit value can't overflow however many
    // digits follow. For "field99999999999" it stops at 9999999999 and the result is limited to
    // 2147483647.
    for (const char *p = announced + 5; isdigit(static_cast<unsigned char>(*p)) && n < INT32_MAX;
         ++p)
        n = n * 10 + (*p - '0');
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Returns a pointer into the argument, not a copy, so it is valid only as long as that string is
// unchanged. "field3_Lower_Third" gives "Lower_Third"; a name that ends at its first underscore
// gives an empty string, not null.
const char *app_text_field_name(const char *announced) {
    const char *u = announced ? strchr(announced, '_') : nullptr;
    return u ? u + 1 : nullptr;
}

bool app_template_name_safe(const char *name) {
    if (!name)
        return false;
    // Cut at the first '?' or '#', so dots and slashes in the arguments of a template name are not
    // judged as path.
    const std::string path(name, strcspn(name, "?#"));
    if (!path.empty() && path[0] == '/')
        return false;
    size_t from = 0;
    for (;;) {
        const size_t at = path.find('/', from);
        // Compares whole components: "a/../b" is refused while "a..b" passes. After a trailing
        // slash, from equals the length, which compare and find accept as an empty component.
        if (path.compare(from, at == std::string::npos ? std::string::npos : at - from, "..") == 0)
            return false;
        if (at == std::string::npos)
            return true;
        from = at + 1;
    }
}

std::string app_template_dir(const struct app *app) {
    if (!app)
        return std::string();
    const char *root = app->paths.DocumentURL;
    return strlen(root) > 7 ? std::string(root + 7) : std::string();
}
