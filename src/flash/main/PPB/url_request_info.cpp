// Request descriptions of the URL loader: fourteen property vars and an
// optional body (a private copy of bytes, or a file reference).
#include <cstdlib>
#include <cstring>
#include <string>

#include "flash/main/PPB/url_loader.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_url_request_info.h"

namespace {

const char *const property_names[URL_REQUEST_PROPERTIES] = {
    "URL",
    "METHOD",
    "HEADERS",
    "STREAMTOFILE",
    "FOLLOWREDIRECTS",
    "RECORDDOWNLOADPROGRESS",
    "RECORDUPLOADPROGRESS",
    "CUSTOMREFERRERURL",
    "ALLOWCROSSORIGINREQUESTS",
    "ALLOWCREDENTIALS",
    "CUSTOMCONTENTTRANSFERENCODING",
    "PREFETCHBUFFERUPPERTHRESHOLD",
    "PREFETCHBUFFERLOWERTHRESHOLD",
    "CUSTOMUSERAGENT",
};

const PPB_URLRequestInfo_1_0 *table();

void Destructor(void *priv) {
    auto *r = static_cast<url_request_info *>(priv);
    FLASH_LOG(20, "{%d}", r->id);
    for (auto &v : r->properties)
        PPB_Var_Release(v);
    free(r->body_data);
    if (r->body_file)
        res_release(r->body_file);
}

PP_Resource Create(PP_Instance instance) {
    PP_Resource id = res_create(sizeof(url_request_info), table(), Destructor);
    auto *r = static_cast<url_request_info *>(res_private(id));
    if (!r)
        return 0;
    r->instance = instance;
    r->id = id;
    FLASH_LOG(20, "{%d}", id);
    return id;
}

PP_Bool IsURLRequestInfo(PP_Resource resource) {
    return url_request_from_id(resource) ? PP_TRUE : PP_FALSE;
}

PP_Bool SetProperty(PP_Resource request, PP_URLRequestProperty property, struct PP_Var var) {
    url_request_info *r = url_request_from_id(request);
    int32_t n = property;
    if (!r || n < 0 || n >= URL_REQUEST_PROPERTIES)
        return PP_FALSE;
    PPB_Var_AddRef(var);
    PPB_Var_Release(r->properties[n]);
    r->properties[n] = var;
    FLASH_LOG(20, "{%d} property=%s", request, property_names[n]);
    if (var.type == PP_VARTYPE_STRING) {
        uint32_t len = 0;
        const char *s = PPB_Var_VarToUtf8(var, &len);
        FLASH_LOG(20, "{%d} value=[%s]", request, url_log_safe(s ? s : "", s ? len : 0).c_str());
    } else if (var.type == PP_VARTYPE_INT32) {
        FLASH_LOG(20, "{%d} value=%d", request, var.value.as_int);
    } else if (var.type == PP_VARTYPE_BOOL) {
        FLASH_LOG(20, "{%d} value=%s", request, var.value.as_bool ? "TRUE" : "FALSE");
    }
    return PP_TRUE;
}

PP_Bool AppendDataToBody(PP_Resource request, const void *data, uint32_t len) {
    url_request_info *r = url_request_from_id(request);
    FLASH_LOG(20, "{%d} data=%p, len=%d", request, data, (int)len);
    // The body length is an int32 and the bytes must be there: refuse what
    // cannot be copied rather than keep a body of the wrong length.
    if (!r || len > INT32_MAX || (len && !data))
        return PP_FALSE;
    char *copy = static_cast<char *>(malloc(len ? len : 1));
    if (!copy)
        return PP_FALSE;
    if (len)
        memcpy(copy, data, len);
    free(r->body_data);
    r->body_data = copy;
    r->body_len = (int32_t)len;
    return PP_TRUE;
}

PP_Bool AppendFileToBody(PP_Resource request, PP_Resource file_ref, int64_t start_offset,
                         int64_t number_of_bytes, PP_Time expected_last_modified_time) {
    url_request_info *r = url_request_from_id(request);
    FLASH_LOG(20, "{%d}", request);
    if (!r)
        return PP_FALSE;
    if (file_ref && res_add_ref(file_ref) < 0)
        file_ref = 0;
    if (r->body_file)
        res_release(r->body_file);
    r->body_file = file_ref;
    r->body_start = start_offset;
    r->body_bytes = number_of_bytes;
    r->body_mtime = expected_last_modified_time;
    return PP_TRUE;
}

const PPB_URLRequestInfo_1_0 url_request_info_table = {
    Create, IsURLRequestInfo, SetProperty, AppendDataToBody, AppendFileToBody,
};

const PPB_URLRequestInfo_1_0 *table() {
    return &url_request_info_table;
}

} // namespace

struct url_request_info *url_request_from_id(PP_Resource id) {
    if (res_interface(id) != table())
        return nullptr;
    return static_cast<url_request_info *>(res_private(id));
}

const char *url_request_property_name(int32_t n) {
    return (n >= 0 && n < URL_REQUEST_PROPERTIES) ? property_names[n] : "";
}

const void *ppb_urlrequestinfo_1_0_interface(void) {
    return table();
}
