// The browser side of an instance: binding its graphics, and (privately)
// the page window object and script execution.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_INSTANCE_INTERFACE_1_0 "PPB_Instance;1.0"
#define PPB_INSTANCE_PRIVATE_INTERFACE_0_1 "PPB_Instance_Private;0.1"

struct PPB_Instance_1_0 {
    PP_Bool (*BindGraphics)(PP_Instance instance, PP_Resource device);
    PP_Bool (*IsFullFrame)(PP_Instance instance);
};
typedef struct PPB_Instance_1_0 PPB_Instance;

struct PPB_Instance_Private_0_1 {
    struct PP_Var (*GetWindowObject)(PP_Instance instance);
    struct PP_Var (*GetOwnerElementObject)(PP_Instance instance);
    struct PP_Var (*ExecuteScript)(PP_Instance instance, struct PP_Var script, struct PP_Var *exception);
};
typedef struct PPB_Instance_Private_0_1 PPB_Instance_Private;

}  // extern "C"

static_assert(sizeof(struct PPB_Instance_1_0) == 2 * sizeof(void *));
static_assert(sizeof(struct PPB_Instance_Private_0_1) == 3 * sizeof(void *));
