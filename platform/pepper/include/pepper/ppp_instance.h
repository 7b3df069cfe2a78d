// What the plug-in offers for each instance: its life, its view and its
// document, and (privately) its scriptable object.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPP_INSTANCE_INTERFACE_1_1 "PPP_Instance;1.1"
#define PPP_INSTANCE_PRIVATE_INTERFACE_0_1 "PPP_Instance_Private;0.1"

struct PPP_Instance_1_1 {
    PP_Bool (*DidCreate)(PP_Instance instance, uint32_t argc, const char *argn[], const char *argv[]);
    void (*DidDestroy)(PP_Instance instance);
    void (*DidChangeView)(PP_Instance instance, PP_Resource view);
    void (*DidChangeFocus)(PP_Instance instance, PP_Bool has_focus);
    PP_Bool (*HandleDocumentLoad)(PP_Instance instance, PP_Resource url_loader);
};
typedef struct PPP_Instance_1_1 PPP_Instance;

struct PPP_Instance_Private_0_1 {
    struct PP_Var (*GetInstanceObject)(PP_Instance instance);
};
typedef struct PPP_Instance_Private_0_1 PPP_Instance_Private;

}  // extern "C"

static_assert(sizeof(struct PPP_Instance_1_1) == 5 * sizeof(void *));
static_assert(sizeof(struct PPP_Instance_Private_0_1) == sizeof(void *));
