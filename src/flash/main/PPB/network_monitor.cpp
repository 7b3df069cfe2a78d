// Network change notices: this host has nothing to report, so the monitor is
// the instance itself and no list ever arrives.
#include "flash/main/app.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "pepper/ppb_network_monitor.h"

namespace {

PP_Resource Create(PP_Instance instance) {
    FLASH_LOG(30, "TODO");
    if (!app_from_instance(instance))
        return 0;
    res_add_ref(instance);
    return instance;
}

int32_t UpdateNetworkList(PP_Resource, PP_Resource *, struct PP_CompletionCallback) {
    FLASH_LOG(30, "TODO");
    return PP_OK_COMPLETIONPENDING;
}

PP_Bool IsNetworkMonitor(PP_Resource) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_FALSE;
}

const struct PPB_NetworkMonitor_1_0 network_monitor_if = {Create, UpdateNetworkList, IsNetworkMonitor};

} // namespace

const void *ppb_networkmonitor_1_0_interface(void) { return &network_monitor_if; }
