// Opaque socket address of the private socket interfaces; this host keeps an
// IPv4 socket address (family, port, address in network order) in its data.
#pragma once

#include "pepper/pp_types.h"

extern "C" {
// Declares a fixed-size address buffer and the calls that build, compare, rewrite and read it. The
// caller supplies each buffer, and the creating calls fill it through addr_out instead of
// returning a resource, so there is no reference to release.
struct PP_NetAddress_Private {
    uint32_t size;
    char data[128];
};

typedef enum {
    PP_NETADDRESSFAMILY_PRIVATE_UNSPECIFIED = 0,
    PP_NETADDRESSFAMILY_PRIVATE_IPV4 = 1,
    PP_NETADDRESSFAMILY_PRIVATE_IPV6 = 2,
} PP_NetAddressFamily_Private;

#define PPB_NETADDRESS_PRIVATE_INTERFACE_1_1 "PPB_NetAddress_Private;1.1"

struct PPB_NetAddress_Private_1_1 {
    PP_Bool (*AreEqual)(const struct PP_NetAddress_Private *addr1, const struct PP_NetAddress_Private *addr2);
    PP_Bool (*AreHostsEqual)(const struct PP_NetAddress_Private *addr1, const struct PP_NetAddress_Private *addr2);
    struct PP_Var (*Describe)(PP_Module module, const struct PP_NetAddress_Private *addr, PP_Bool include_port);
    // The source is const and the result goes to a separate parameter, so a caller can derive
    // several ports from one address.
    PP_Bool (*ReplacePort)(const struct PP_NetAddress_Private *src_addr, uint16_t port,
                           struct PP_NetAddress_Private *addr_out);
    void (*GetAnyAddress)(PP_Bool is_ipv6, struct PP_NetAddress_Private *addr);
    PP_NetAddressFamily_Private (*GetFamily)(const struct PP_NetAddress_Private *addr);
    uint16_t (*GetPort)(const struct PP_NetAddress_Private *addr);
    // address_size counts bytes: an IPv4 address takes 4, an IPv6 address 16.
    PP_Bool (*GetAddress)(const struct PP_NetAddress_Private *addr, void *address, uint16_t address_size);
    uint32_t (*GetScopeID)(const struct PP_NetAddress_Private *addr);
    void (*CreateFromIPv4Address)(const uint8_t ip[4], uint16_t port, struct PP_NetAddress_Private *addr_out);
    void (*CreateFromIPv6Address)(const uint8_t ip[16], uint32_t scope_id, uint16_t port,
                                  struct PP_NetAddress_Private *addr_out);
};
}

// 4 bytes of size plus 128 of data make 132, with no padding because char needs no alignment.
static_assert(sizeof(struct PP_NetAddress_Private) == 132);
static_assert(sizeof(struct PPB_NetAddress_Private_1_1) == 11 * sizeof(void *));
