// Request description handed to a URL loader: the URL, method, headers and
// the other request properties, plus an optional body (bytes or a file).
#pragma once

#include "pepper/pp_types.h"

extern "C" {

// Each value selects what SetProperty changes, and the numbers are part of the binary interface:
// add new ones before the FORCE_32 entry and never renumber.
typedef enum {
    PP_URLREQUESTPROPERTY_URL = 0,
    PP_URLREQUESTPROPERTY_METHOD = 1,
    PP_URLREQUESTPROPERTY_HEADERS = 2,
    PP_URLREQUESTPROPERTY_STREAMTOFILE = 3,
    PP_URLREQUESTPROPERTY_FOLLOWREDIRECTS = 4,
    PP_URLREQUESTPROPERTY_RECORDDOWNLOADPROGRESS = 5,
    PP_URLREQUESTPROPERTY_RECORDUPLOADPROGRESS = 6,
    PP_URLREQUESTPROPERTY_CUSTOMREFERRERURL = 7,
    PP_URLREQUESTPROPERTY_ALLOWCROSSORIGINREQUESTS = 8,
    PP_URLREQUESTPROPERTY_ALLOWCREDENTIALS = 9,
    PP_URLREQUESTPROPERTY_CUSTOMCONTENTTRANSFERENCODING = 10,
    PP_URLREQUESTPROPERTY_PREFETCHBUFFERUPPERTHRESHOLD = 11,
    PP_URLREQUESTPROPERTY_PREFETCHBUFFERLOWERTHRESHOLD = 12,
    PP_URLREQUESTPROPERTY_CUSTOMUSERAGENT = 13,
    // Not a property. Its value needs 31 bits, which keeps a compiler from choosing a smaller type
    // for the enum and so upholds the 4-byte size asserted below.
    PP_URLREQUESTPROPERTY_FORCE_32 = 0x7fffffff
} PP_URLRequestProperty;

#define PPB_URLREQUESTINFO_INTERFACE_1_0 "PPB_URLRequestInfo;1.0"

struct PPB_URLRequestInfo_1_0 {
    PP_Resource (*Create)(PP_Instance instance);
    PP_Bool (*IsURLRequestInfo)(PP_Resource resource);
    // One entry serves every property because PP_Var carries its own type tag. The value has to be
    // of the type that the property expects, and the PP_Bool result tells whether it was accepted.
    PP_Bool (*SetProperty)(PP_Resource request, PP_URLRequestProperty property, struct PP_Var value);
    PP_Bool (*AppendDataToBody)(PP_Resource request, const void *data, uint32_t len);
    // Adds a slice of a file to the body: start_offset 100 with number_of_bytes 50 means bytes 100
    // to 149.
    PP_Bool (*AppendFileToBody)(PP_Resource request, PP_Resource file_ref, int64_t start_offset,
                                int64_t number_of_bytes, PP_Time expected_last_modified_time);
};
typedef struct PPB_URLRequestInfo_1_0 PPB_URLRequestInfo;

}  // extern "C"

static_assert(sizeof(PP_URLRequestProperty) == 4);
static_assert(sizeof(struct PPB_URLRequestInfo_1_0) == 5 * sizeof(void *));
