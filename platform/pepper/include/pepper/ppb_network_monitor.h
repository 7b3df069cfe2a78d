// Network change notices; this host reports no networks.
#pragma once

#include "pepper/pp_types.h"

extern "C" {
// Gives the name string and the three-member function table of the network monitor interface,
// whose list update takes both an output pointer and a completion callback.
#define PPB_NETWORKMONITOR_INTERFACE_1_0 "PPB_NetworkMonitor;1.0"

struct PPB_NetworkMonitor_1_0 {
    PP_Resource (*Create)(PP_Instance instance);
    int32_t (*UpdateNetworkList)(PP_Resource network_monitor, PP_Resource *network_list,
                                 struct PP_CompletionCallback callback);
    PP_Bool (*IsNetworkMonitor)(PP_Resource resource);
};
}

static_assert(sizeof(struct PPB_NetworkMonitor_1_0) == 3 * sizeof(void *));
