// Dictionary, array-buffer and array vars. They carry no content: each is a
// registry resource of one int32 holding its own id, counted and released
// like every resource-backed var.
#include "flash/main/PPB/var_containers.h"

#include "common/runtime/logger.h"
#include "flash/main/PPB/pp_var_make.h"
#include "flash/main/if_table.h"
#include "flash/main/log.h"
#include "flash/main/res.h"

namespace {

void ppb_var_dictionary_destructor(void *priv) { FLASH_LOG(20, "{%d}", *static_cast<int32_t *>(priv)); }
void ppb_var_array_buffer_destructor(void *priv) { FLASH_LOG(20, "{%d}", *static_cast<int32_t *>(priv)); }
void ppb_var_array_destructor(void *priv) { FLASH_LOG(20, "{%d}", *static_cast<int32_t *>(priv)); }

} // namespace

struct PP_Var var_container_create(PP_VarType type) {
    const void *iface = nullptr;
    res_destructor_fn destructor = nullptr;
    switch (type) {
    case PP_VARTYPE_DICTIONARY:
        iface = ppb_vardictionary_1_0_interface();
        destructor = ppb_var_dictionary_destructor;
        break;
    case PP_VARTYPE_ARRAY_BUFFER:
        iface = ppb_vararraybuffer_1_0_interface();
        destructor = ppb_var_array_buffer_destructor;
        break;
    case PP_VARTYPE_ARRAY:
        iface = ppb_vararray_1_0_interface();
        destructor = ppb_var_array_destructor;
        break;
    default:
        return pp_var_undefined();
    }
    const int32_t id = res_create(sizeof(int32_t), iface, destructor);
    auto *self = static_cast<int32_t *>(res_private(id));
    if (!self)
        return pp_var_undefined();
    *self = id;
    logger_printf_at(0, __FILE__, __LINE__, "Create", "var.value.as_id=%d", id);
    return pp_var_make(type, id);
}
