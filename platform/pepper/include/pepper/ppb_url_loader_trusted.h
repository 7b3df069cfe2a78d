// Trusted extras of a URL loader: universal access and a progress callback.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

// There is no user-data argument, so a callback shared by several loaders must tell them apart by
// pp_instance and pp_resource. Byte counts are 64-bit, so totals above 2 GB fit.
typedef void (*PP_URLLoaderTrusted_StatusCallback)(PP_Instance pp_instance, PP_Resource pp_resource,
                                                   int64_t bytes_sent, int64_t total_bytes_to_be_sent,
                                                   int64_t bytes_received, int64_t total_bytes_to_be_received);

#define PPB_URLLOADERTRUSTED_INTERFACE_0_3 "PPB_URLLoaderTrusted;0.3"

struct PPB_URLLoaderTrusted_0_3 {
    void (*GrantUniversalAccess)(PP_Resource loader);
    // The callback is a bare function pointer, so its code must stay loaded while the loader can
    // still report progress.
    void (*RegisterStatusCallback)(PP_Resource loader, PP_URLLoaderTrusted_StatusCallback cb);
};
typedef struct PPB_URLLoaderTrusted_0_3 PPB_URLLoaderTrusted;

}  // extern "C"

static_assert(sizeof(struct PPB_URLLoaderTrusted_0_3) == 2 * sizeof(void *));
