// Trusted URL-loader extras: accepted and ignored.
#include "flash/main/log.h"
#include "pepper/ppb_url_loader_trusted.h"

namespace {

void GrantUniversalAccess(PP_Resource) {
    FLASH_LOG(30, "TODO");
}

void RegisterStatusCallback(PP_Resource, PP_URLLoaderTrusted_StatusCallback) {
    FLASH_LOG(30, "TODO");
}

const PPB_URLLoaderTrusted_0_3 url_loader_trusted_table = {GrantUniversalAccess,
                                                           RegisterStatusCallback};

} // namespace

const void *ppb_urlloadertrusted_0_3_interface(void) {
    return &url_loader_trusted_table;
}
