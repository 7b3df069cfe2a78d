// Response of a URL loader: URL, status and headers as vars.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

// Selectors for GetProperty, numbered separately from the request properties: 1 is the redirect
// URL here but the method there, so the two enums must not be mixed.
typedef enum {
    PP_URLRESPONSEPROPERTY_URL = 0,
    PP_URLRESPONSEPROPERTY_REDIRECTURL = 1,
    PP_URLRESPONSEPROPERTY_REDIRECTMETHOD = 2,
    PP_URLRESPONSEPROPERTY_STATUSCODE = 3,
    PP_URLRESPONSEPROPERTY_STATUSLINE = 4,
    PP_URLRESPONSEPROPERTY_HEADERS = 5,
    PP_URLRESPONSEPROPERTY_FORCE_32 = 0x7fffffff
} PP_URLResponseProperty;

#define PPB_URLRESPONSEINFO_INTERFACE_1_0 "PPB_URLResponseInfo;1.0"

// There is no Create here, because a response resource comes from GetResponseInfo of the URL
// loader.
struct PPB_URLResponseInfo_1_0 {
    PP_Bool (*IsURLResponseInfo)(PP_Resource resource);
    struct PP_Var (*GetProperty)(PP_Resource response, PP_URLResponseProperty property);
    // Gives the body as a file resource, for transfers whose request asked for streaming to a
    // file.
    PP_Resource (*GetBodyAsFileRef)(PP_Resource response);
};
typedef struct PPB_URLResponseInfo_1_0 PPB_URLResponseInfo;

}  // extern "C"

static_assert(sizeof(PP_URLResponseProperty) == 4);
static_assert(sizeof(struct PPB_URLResponseInfo_1_0) == 3 * sizeof(void *));
