// Var helpers every browser interface uses: reference counting of counted
// vars, string vars and the var dump of the log.
#pragma once

#include <cstdint>

#include "pepper/pp_types.h"

void PPB_Var_AddRef(struct PP_Var var);
void PPB_Var_Release(struct PP_Var var);
struct PP_Var PPB_Var_VarFromUtf8(const char *data, uint32_t len);
const char *PPB_Var_VarToUtf8(struct PP_Var var, uint32_t *len);
void PPB_Var_Dump(const char *label, struct PP_Var var);

// Class table of the host window object; its object data is the app record.
extern const struct PPP_Class_Deprecated app_class;
