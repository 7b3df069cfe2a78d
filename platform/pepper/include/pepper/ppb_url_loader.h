// One URL transfer: open a request, follow a redirect, read the body.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_URLLOADER_INTERFACE_1_0 "PPB_URLLoader;1.0"

// Order of use: Create, Open with a PPB_URLRequestInfo resource, GetResponseInfo for the status
// and headers, ReadResponseBody until the body ends, then Close.
struct PPB_URLLoader_1_0 {
    PP_Resource (*Create)(PP_Instance instance);
    PP_Bool (*IsURLLoader)(PP_Resource resource);
    int32_t (*Open)(PP_Resource loader, PP_Resource request_info, struct PP_CompletionCallback callback);
    // Continues a transfer that stopped at a redirect, which happens when the request turned
    // PP_URLREQUESTPROPERTY_FOLLOWREDIRECTS off.
    int32_t (*FollowRedirect)(PP_Resource loader, struct PP_CompletionCallback callback);
    PP_Bool (*GetUploadProgress)(PP_Resource loader, int64_t *bytes_sent, int64_t *total_bytes_to_be_sent);
    PP_Bool (*GetDownloadProgress)(PP_Resource loader, int64_t *bytes_received,
                                   int64_t *total_bytes_to_be_received);
    PP_Resource (*GetResponseInfo)(PP_Resource loader);
    int32_t (*ReadResponseBody)(PP_Resource loader, void *buffer, int32_t bytes_to_read,
                                struct PP_CompletionCallback callback);
    // Belongs to requests with PP_URLREQUESTPROPERTY_STREAMTOFILE set, where the body goes to a
    // file instead of through ReadResponseBody.
    int32_t (*FinishStreamingToFile)(PP_Resource loader, struct PP_CompletionCallback callback);
    void (*Close)(PP_Resource loader);
};
typedef struct PPB_URLLoader_1_0 PPB_URLLoader;

}  // extern "C"

static_assert(sizeof(struct PPB_URLLoader_1_0) == 10 * sizeof(void *));
