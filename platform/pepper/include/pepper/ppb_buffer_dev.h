// Plain memory buffers shared with the plug-in.
#pragma once

#include "pepper/pp_types.h"

extern "C" {
#define PPB_BUFFER_DEV_INTERFACE_0_4 "PPB_Buffer(Dev);0.4"

struct PPB_Buffer_Dev_0_4 {
    PP_Resource (*Create)(PP_Instance instance, uint32_t size_in_bytes);
    PP_Bool (*IsBuffer)(PP_Resource resource);
    PP_Bool (*Describe)(PP_Resource resource, uint32_t *size_in_bytes);
    // Returns only an address; the length comes from Describe. The pointer is for use until the
    // matching Unmap.
    void *(*Map)(PP_Resource resource);
    void (*Unmap)(PP_Resource resource);
};
}

static_assert(sizeof(struct PPB_Buffer_Dev_0_4) == 5 * sizeof(void *));
