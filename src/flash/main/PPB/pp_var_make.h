// Plain (not counted) vars returned by the browser members.
#pragma once

#include "pepper/pp_types.h"

// Zeroes a whole PP_Var, tags it with the type and stores a 64-bit id; the typed helpers start
// from id 0 and then write their own member of the value union.
inline struct PP_Var pp_var_make(PP_VarType type, int64_t id) {
    struct PP_Var v = {};
    v.type = type;
    v.value.as_id = id;
    return v;
}
inline struct PP_Var pp_var_undefined(void) { return pp_var_make(PP_VARTYPE_UNDEFINED, 0); }
inline struct PP_Var pp_var_bool(PP_Bool b) {
    struct PP_Var v = pp_var_make(PP_VARTYPE_BOOL, 0);
    v.value.as_bool = b;
    return v;
}
inline struct PP_Var pp_var_int32(int32_t i) {
    struct PP_Var v = pp_var_make(PP_VARTYPE_INT32, 0);
    v.value.as_int = i;
    return v;
}
