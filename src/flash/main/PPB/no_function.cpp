// The browser interfaces offered without function, generated from the one
// table of their members: each member logs its fixed word under its own
// published name and returns its fixed result.
#include "common/runtime/logger.h"
#include "flash/main/PPB/pp_var_make.h"
#include "flash/main/PPB/var_containers.h"
#include "flash/main/app.h"
#include "flash/main/res.h"
#include "pepper/ppb_no_function.h"

// Members ignore their parameters by design.
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

struct PP_Var nf_var(int type, int32_t value) {
    struct PP_Var v = pp_var_make(static_cast<PP_VarType>(type), 0);
    v.value.as_int = value;
    return v;
}

struct PP_Var nf_var_container(PP_VarType type) { return var_container_create(type); }

// The instance stands in for the resource; the plug-in's release of it
// leaves the instance's own reference. An id that is no instance gets none.
PP_Resource nf_instance_ref(PP_Instance instance) {
    if (!app_from_instance(instance))
        return 0;
    res_add_ref(instance);
    return instance;
}

#define NF_LOG_NI(member) logger_printf_at(0, __FILE__, __LINE__, #member, "NOT IMPLEMENTED")
#define NF_LOG_TODO(member) logger_printf_at(30, __FILE__, __LINE__, #member, "TODO")
#define NF_LOG_SELF(member) (void)0

#define NF_FUNC(iface, member, ret, params, word, result)                                                   \
    ret iface##_##member params {                                                                            \
        NF_LOG_##word(member);                                                                               \
        return result;                                                                                       \
    }
#define NF_PTR(iface, member, ret, params, word, result) iface##_##member,
#define NF_DEFINE(iface, name, getter, list, count)                                                         \
    list(NF_FUNC) const struct iface iface##_table = {list(NF_PTR)};
PPB_NF_INTERFACES(NF_DEFINE)

} // namespace

#define NF_GETTER(iface, name, getter, list, count)                                                         \
    const void *getter(void) { return &iface##_table; }
PPB_NF_INTERFACES(NF_GETTER)
