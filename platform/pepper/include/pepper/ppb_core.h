// Resource references, time and main-thread calls.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_CORE_INTERFACE_1_0 "PPB_Core;1.0"

struct PPB_Core_1_0 {
    // Each added reference needs its own ReleaseResource, or the resource stays alive.
    void (*AddRefResource)(PP_Resource resource);
    void (*ReleaseResource)(PP_Resource resource);
    PP_Time (*GetTime)(void);
    PP_TimeTicks (*GetTimeTicks)(void);
    // The given result is handed on to the callback unchanged, so the caller picks what the
    // callback will see.
    void (*CallOnMainThread)(int32_t delay_in_milliseconds, struct PP_CompletionCallback callback,
                             int32_t result);
    PP_Bool (*IsMainThread)(void);
};
typedef struct PPB_Core_1_0 PPB_Core;

}  // extern "C"

static_assert(sizeof(struct PPB_Core_1_0) == 6 * sizeof(void *));
