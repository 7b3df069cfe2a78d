// The loaded plug-in library: its entry points and instance interfaces.
#pragma once

#include <cstdint>

#include "pepper/pp_types.h"
#include "pepper/ppp_instance.h"

struct mod {
    int32_t id; // the module resource
    void *handle;
    PPP_InitializeModule_Func initialize_module;
    PPP_GetInterface_Func get_interface;
    const PPP_Instance_1_1 *instance_interface;
    struct {
        const PPP_Instance_Private_0_1 *instance_private;
    } interface;
};

// Opens the library at path (RTLD_NOW | RTLD_GLOBAL), initialises it with
// the module id and the interface lookup and takes its instance interface.
// 0 with the record stored through module; otherwise *module is null and the
// result is PPP_InitializeModule's non-zero result, -2 for a missing entry
// point or instance interface, or minus errno of a failed load. Releasing the
// module resource unloads the library.
int mod_load(struct mod **module, const char *path);
