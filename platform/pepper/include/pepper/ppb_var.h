// Vars: strings and resources held by id, and scriptable objects with a
// class table (the older interface).
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_VAR_INTERFACE_1_2 "PPB_Var;1.2"
#define PPB_VAR_DEPRECATED_INTERFACE_0_3 "PPB_Var(Deprecated);0.3"

// Calls go through these slots by position, so their order and signatures are the binary contract
// behind the interface string. Moving a slot would send existing callers to the wrong function.
struct PPB_Var_1_2 {
    void (*AddRef)(struct PP_Var var);
    void (*Release)(struct PP_Var var);
    struct PP_Var (*VarFromUtf8)(const char *data, uint32_t len);
    const char *(*VarToUtf8)(struct PP_Var var, uint32_t *len);
    PP_Resource (*VarToResource)(struct PP_Var var);
    struct PP_Var (*VarFromResource)(PP_Resource resource);
};
typedef struct PPB_Var_1_2 PPB_Var;

// The names overlap with PPB_Var_1_2 but the tables are not interchangeable: VarFromUtf8 here
// takes a module first, and the slots after the fourth differ.
struct PPB_Var_Deprecated {
    void (*AddRef)(struct PP_Var var);
    void (*Release)(struct PP_Var var);
    struct PP_Var (*VarFromUtf8)(PP_Module module, const char *data, uint32_t len);
    const char *(*VarToUtf8)(struct PP_Var var, uint32_t *len);
    // A script error is reported through exception rather than the return value. A caller that
    // doesn't want it may pass null, as the test plug-in does.
    bool (*HasProperty)(struct PP_Var object, struct PP_Var name, struct PP_Var *exception);
    bool (*HasMethod)(struct PP_Var object, struct PP_Var name, struct PP_Var *exception);
    struct PP_Var (*GetProperty)(struct PP_Var object, struct PP_Var name, struct PP_Var *exception);
    void (*GetAllPropertyNames)(struct PP_Var object, uint32_t *property_count,
                                struct PP_Var **properties, struct PP_Var *exception);
    void (*SetProperty)(struct PP_Var object, struct PP_Var name, struct PP_Var value,
                        struct PP_Var *exception);
    void (*RemoveProperty)(struct PP_Var object, struct PP_Var name, struct PP_Var *exception);
    struct PP_Var (*Call)(struct PP_Var object, struct PP_Var method_name, uint32_t argc,
                          struct PP_Var *argv, struct PP_Var *exception);
    struct PP_Var (*Construct)(struct PP_Var object, uint32_t argc, struct PP_Var *argv,
                               struct PP_Var *exception);
    bool (*IsInstanceOf)(struct PP_Var var, const struct PPP_Class_Deprecated *object_class,
                         void **object_data);
    // Ties a table of callbacks to one data pointer, which those callbacks get as their first
    // argument. The data must live until the class's deallocate callback runs.
    struct PP_Var (*CreateObject)(PP_Instance instance, const struct PPP_Class_Deprecated *object_class,
                                  void *object_data);
    struct PP_Var (*CreateObjectWithModuleDeprecated)(PP_Module module,
                                                      const struct PPP_Class_Deprecated *object_class,
                                                      void *object_data);
};

}  // extern "C"

// Six pointers make 48 bytes on a 64-bit build. This catches an added or lost slot, but not two
// swapped ones.
static_assert(sizeof(struct PPB_Var_1_2) == 6 * sizeof(void *));
static_assert(sizeof(struct PPB_Var_Deprecated) == 15 * sizeof(void *));
