// Network address resources: an IPv4 or IPv6 address with its port, both
// kept in network byte order.
#pragma once

#include "pepper/pp_types.h"

extern "C" {
// Declares the function table through which a plug-in turns IPv4 or IPv6 records into address
// resources and reads them back as records or text.
typedef enum {
    PP_NETADDRESS_FAMILY_UNSPECIFIED = 0,
    PP_NETADDRESS_FAMILY_IPV4 = 1,
    PP_NETADDRESS_FAMILY_IPV6 = 2,
} PP_NetAddress_Family;

// With the port in network order, port 80 is the bytes 0 and 80, which a little-endian machine
// reads as 20480 unless it swaps them.
struct PP_NetAddress_IPv4 {
    uint16_t port;
    uint8_t addr[4];
};

struct PP_NetAddress_IPv6 {
    uint16_t port;
    uint8_t addr[16];
};

#define PPB_NETADDRESS_INTERFACE_1_0 "PPB_NetAddress;1.0"

struct PPB_NetAddress_1_0 {
    PP_Resource (*CreateFromIPv4Address)(PP_Instance instance, const struct PP_NetAddress_IPv4 *ipv4_addr);
    PP_Resource (*CreateFromIPv6Address)(PP_Instance instance, const struct PP_NetAddress_IPv6 *ipv6_addr);
    PP_Bool (*IsNetAddress)(PP_Resource resource);
    PP_NetAddress_Family (*GetFamily)(PP_Resource addr);
    struct PP_Var (*DescribeAsString)(PP_Resource addr, PP_Bool include_port);
    PP_Bool (*DescribeAsIPv4Address)(PP_Resource addr, struct PP_NetAddress_IPv4 *ipv4_addr);
    PP_Bool (*DescribeAsIPv6Address)(PP_Resource addr, struct PP_NetAddress_IPv6 *ipv6_addr);
};
}

// The sizes are 2 + 4 and 2 + 16, so no padding may appear.
static_assert(sizeof(struct PP_NetAddress_IPv4) == 6);
static_assert(sizeof(struct PP_NetAddress_IPv6) == 18);
static_assert(sizeof(struct PPB_NetAddress_1_0) == 7 * sizeof(void *));
