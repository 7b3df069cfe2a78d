// Dictionary, array-buffer and array vars: each a resource of its own that
// holds nothing but its id.
#pragma once

#include "pepper/pp_types.h"

// A new container var of the type (dictionary, array buffer or array), or
// an undefined var for any other type.
struct PP_Var var_container_create(PP_VarType type);
