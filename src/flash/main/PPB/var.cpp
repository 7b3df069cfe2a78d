// "PPB_Var;1.2": reference counting of counted vars, and string vars, which
// are registry resources holding their bytes and one closing 0 byte.
#include <sys/types.h>

#include <cstring>

#include "flash/main/log.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_var.h"

namespace {

bool is_counted(PP_VarType t) {
    return t >= PP_VARTYPE_STRING && t <= PP_VARTYPE_RESOURCE;
}

PP_Resource VarToResource(PP_Var var) {
    if (var.type != PP_VARTYPE_RESOURCE)
        return 0;
    const PP_Resource res = PP_Resource(var.value.as_id);
    res_add_ref(res);
    FLASH_LOG(30, "res=%d", res);
    return res;
}

PP_Var VarFromResource(PP_Resource resource) {
    res_add_ref(resource);
    FLASH_LOG(30, "resource=%d", resource);
    PP_Var v{};
    v.type = PP_VARTYPE_RESOURCE;
    v.value.as_id = resource;
    return v;
}

const PPB_Var_1_2 g_interface = {PPB_Var_AddRef,    PPB_Var_Release, PPB_Var_VarFromUtf8,
                                 PPB_Var_VarToUtf8, VarToResource,   VarFromResource};

} // namespace

namespace {

// One reference more or less on a counted var; the others are values.
void count(PP_Var var, int32_t (*op)(int32_t)) {
    if (!is_counted(var.type))
        return;
    const int32_t id = int32_t(var.value.as_id);
    const int32_t r = op(id);
    if (var.type == PP_VARTYPE_OBJECT)
        FLASH_LOG(10, "OBJ {%d} r=%d", id, r);
    FLASH_LOG(30, "{%d} r=%d", id, r);
}

} // namespace

void PPB_Var_AddRef(PP_Var var) {
    count(var, res_add_ref);
}

void PPB_Var_Release(PP_Var var) {
    count(var, res_release);
}

PP_Var PPB_Var_VarFromUtf8(const char *data, uint32_t len) {
    const int32_t id = res_create(size_t(len) + 1, nullptr, nullptr);
    auto *text = static_cast<char *>(res_private(id));
    if (len && data)
        memcpy(text, data, len);
    FLASH_LOG(30, "{%d} data=[%s], len=%d", id, text, int(len));
    PP_Var v{};
    v.type = PP_VARTYPE_STRING;
    v.value.as_id = id;
    return v;
}

const char *PPB_Var_VarToUtf8(PP_Var var, uint32_t *len) {
    FLASH_LOG(30, "var.value.as_id=%d", int32_t(var.value.as_id));
    if (var.type != PP_VARTYPE_STRING) {
        FLASH_LOG(0, "var.type != PP_VARTYPE_STRING");
        if (len)
            *len = 0;
        return nullptr;
    }
    const int32_t id = int32_t(var.value.as_id);
    // A string's record has no interface and at least its closing 0 byte;
    // anything else behind the id is not handed out as text.
    const int64_t size = res_size(id);
    const char *text = size >= 1 && !res_interface(id) ? static_cast<const char *>(res_private(id))
                                                       : nullptr;
    if (!text) {
        if (len)
            *len = 0;
        return nullptr;
    }
    if (len)
        *len = uint32_t(size - 1);
    FLASH_LOG(30, "r=[%s], *len=%d, strlen=%zd", text, int(size - 1), ssize_t(strlen(text)));
    return text;
}

const void *ppb_var_1_2_interface(void) {
    return &g_interface;
}
