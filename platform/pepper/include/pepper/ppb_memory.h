// Memory blocks handed between the plug-in and the browser.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_MEMORY_DEV_INTERFACE_0_1 "PPB_Memory(Dev);0.1"

struct PPB_Memory_Dev_0_1 {
    void *(*MemAlloc)(uint32_t num_bytes);
    void (*MemFree)(void *ptr);
};
typedef struct PPB_Memory_Dev_0_1 PPB_Memory_Dev;

}  // extern "C"

static_assert(sizeof(struct PPB_Memory_Dev_0_1) == 2 * sizeof(void *));
