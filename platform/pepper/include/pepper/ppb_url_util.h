// URL helpers of the document: the page and plug-in URLs and their parts.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

// A range of the URL text; an absent component has begin 0, len -1.
struct PP_URLComponent_Dev {
    int32_t begin;
    // Zero differs from -1: it marks a component that is present but empty, such as the query of a
    // URL ending in a bare question mark. Test for len below 0 to detect absence.
    int32_t len;
};

// The ranges hold no text of their own and mean something only together with the URL string they
// were computed for.
struct PP_URLComponents_Dev {
    struct PP_URLComponent_Dev scheme;
    struct PP_URLComponent_Dev username;
    struct PP_URLComponent_Dev password;
    struct PP_URLComponent_Dev host;
    struct PP_URLComponent_Dev port;
    struct PP_URLComponent_Dev path;
    struct PP_URLComponent_Dev query;
    struct PP_URLComponent_Dev ref;
};

#define PPB_URLUTIL_DEV_INTERFACE_0_7 "PPB_URLUtil(Dev);0.7"

// Entries that take a components pointer return the URL as a var and write its ranges through that
// pointer, so the offsets refer to the returned string, not to the input.
struct PPB_URLUtil_Dev_0_7 {
    struct PP_Var (*Canonicalize)(struct PP_Var url, struct PP_URLComponents_Dev *components);
    struct PP_Var (*ResolveRelativeToURL)(struct PP_Var base_url, struct PP_Var relative_string,
                                          struct PP_URLComponents_Dev *components);
    // The base is the URL of the document that holds the instance, whereas ResolveRelativeToURL
    // takes its base from the caller.
    struct PP_Var (*ResolveRelativeToDocument)(PP_Instance instance, struct PP_Var relative_string,
                                               struct PP_URLComponents_Dev *components);
    PP_Bool (*IsSameSecurityOrigin)(struct PP_Var url_a, struct PP_Var url_b);
    PP_Bool (*DocumentCanRequest)(PP_Instance instance, struct PP_Var url);
    // Direction matters: active is the instance that wants access and target the one to be
    // reached.
    PP_Bool (*DocumentCanAccessDocument)(PP_Instance active, PP_Instance target);
    struct PP_Var (*GetDocumentURL)(PP_Instance instance, struct PP_URLComponents_Dev *components);
    struct PP_Var (*GetPluginInstanceURL)(PP_Instance instance, struct PP_URLComponents_Dev *components);
    struct PP_Var (*GetPluginReferrerURL)(PP_Instance instance, struct PP_URLComponents_Dev *components);
};
typedef struct PPB_URLUtil_Dev_0_7 PPB_URLUtil_Dev;

}  // extern "C"

static_assert(sizeof(struct PP_URLComponent_Dev) == 8);
// Eight components of two 4-byte integers each, 8 * 8 = 64 bytes, the same for 32-bit and 64-bit
// builds, unlike the pointer table below.
static_assert(sizeof(struct PP_URLComponents_Dev) == 64);
static_assert(sizeof(struct PPB_URLUtil_Dev_0_7) == 9 * sizeof(void *));
