// Response info of a URL loader: the resource is the loader itself, so the
// members read the loader record (URL as requested, status, raw headers).
#include <cstring>
#include <string>

#include "flash/main/PPB/url_loader.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_url_response_info.h"

namespace {

const char *const property_names[] = {"URL",        "REDIRECTURL", "REDIRECTMETHOD",
                                      "STATUSCODE", "STATUSLINE",  "HEADERS"};

PP_Bool IsURLResponseInfo(PP_Resource) {
    FLASH_LOG(30, "TODO");
    return PP_TRUE;
}

struct PP_Var GetProperty(PP_Resource response, PP_URLResponseProperty property) {
    int32_t n = property;
    if (n < 0 || n > PP_URLRESPONSEPROPERTY_HEADERS)
        return PP_Var{};
    FLASH_LOG(20, "property_name=[%s]", property_names[n]);
    url_loader *l = url_loader_from_id(response);
    if (!l)
        return PP_Var{};
    struct PP_Var v = {};
    pthread_mutex_lock(&l->mutex);
    switch (n) {
    case PP_URLRESPONSEPROPERTY_URL:
        if (url_request_info *r = url_request_from_id(l->request)) {
            v = r->properties[PP_URLREQUESTPROPERTY_URL];
            PPB_Var_AddRef(v);
        }
        break;
    case PP_URLRESPONSEPROPERTY_STATUSCODE:
        FLASH_LOG(10, "STATUSCODE=%d", l->statuscode);
        v.type = PP_VARTYPE_INT32;
        v.value.as_int = l->statuscode;
        break;
    case PP_URLRESPONSEPROPERTY_HEADERS: {
        std::string text(l->headers ? l->headers : "", l->headers_len);
        FLASH_LOG(10, "HEADERS=%s", url_log_safe(text).c_str());
        v = PPB_Var_VarFromUtf8(text.data(), (uint32_t)text.size());
        break;
    }
    default:
        FLASH_LOG(0, "NOT IMPLEMENTED");
        break;
    }
    pthread_mutex_unlock(&l->mutex);
    return v;
}

PP_Resource GetBodyAsFileRef(PP_Resource) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

const PPB_URLResponseInfo_1_0 url_response_info_table = {IsURLResponseInfo, GetProperty,
                                                         GetBodyAsFileRef};

} // namespace

const void *ppb_urlresponseinfo_1_0_interface(void) {
    return &url_response_info_table;
}
