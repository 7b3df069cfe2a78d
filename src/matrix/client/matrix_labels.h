// The control method that reads the matrix labels, for every program whose
// control server knows its segment (ctl_config.segment).
#pragma once

#include "common/runtime/ctl.h"

// {"outputs": [64 strings], "inputs": [64 strings]} from the matrix labels;
// fault 1 while no matrix is attached.
xmlrpc_value *ctl_method_GetLabels(xmlrpc_env *env, xmlrpc_value *params, void *inst,
                                   void *call_info);
