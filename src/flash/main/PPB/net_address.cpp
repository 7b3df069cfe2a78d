// Network address resources: an IPv4 or IPv6 address with its port, kept as
// the caller gave them (network byte order).
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "flash/main/PPB/pp_var_make.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_net_address.h"

namespace {

// Each address lives in a resource holding one of two address records and a family that tells
// which one counts. The two Create functions copy the caller's record and set the family; the
// Describe functions look the resource up again and check the family before they read. The address
// of the interface table serves as the type tag for these lookups, so an id of another kind is
// treated like a missing one.
struct net_address {
    int32_t id;
    struct PP_NetAddress_IPv6 ipv6;
    struct PP_NetAddress_IPv4 ipv4;
    // Says which of ipv4 and ipv6 holds the address; the other must not be read.
    int32_t family;
};

extern const struct PPB_NetAddress_1_0 net_address_if;

net_address *ctx_of(PP_Resource id) {
    return static_cast<net_address *>(res_private_of(id, &net_address_if));
}

void ppb_net_address_destructor(void *priv) {
    FLASH_LOG(20, "{%d}", static_cast<net_address *>(priv)->id);
}

// Creates the resource and looks it up through ctx_of. Null means failure, and the callers then
// return id 0.
net_address *create(PP_Resource *id) {
    *id = res_create(sizeof(net_address), &net_address_if, ppb_net_address_destructor);
    net_address *ctx = ctx_of(*id);
    if (ctx)
        ctx->id = *id;
    return ctx;
}

PP_Resource CreateFromIPv4Address(PP_Instance, const struct PP_NetAddress_IPv4 *ipv4_addr) {
    if (!ipv4_addr)
        return 0;
    PP_Resource id = 0;
    net_address *ctx = create(&id);
    if (!ctx)
        return 0;
    // The port stays in network order; ntohs below serves the log line only. Port bytes 01 BB are
    // printed as 443.
    ctx->ipv4 = *ipv4_addr;
    ctx->family = PP_NETADDRESS_FAMILY_IPV4;
    const uint8_t *a = ipv4_addr->addr;
    FLASH_LOG(10, "res={%d}, %d.%d.%d.%d:%d", id, a[0], a[1], a[2], a[3], ntohs(ipv4_addr->port));
    return id;
}

PP_Resource CreateFromIPv6Address(PP_Instance, const struct PP_NetAddress_IPv6 *ipv6_addr) {
    if (!ipv6_addr)
        return 0;
    PP_Resource id = 0;
    net_address *ctx = create(&id);
    if (!ctx)
        return 0;
    ctx->ipv6 = *ipv6_addr;
    ctx->family = PP_NETADDRESS_FAMILY_IPV6;
    FLASH_LOG(10, "res={%d}", id);
    return id;
}

PP_Bool IsNetAddress(PP_Resource resource) { return ctx_of(resource) ? PP_TRUE : PP_FALSE; }

PP_NetAddress_Family GetFamily(PP_Resource addr) {
    net_address *ctx = ctx_of(addr);
    // An id that is no address resource reads as unspecified rather than as an error.
    return ctx ? static_cast<PP_NetAddress_Family>(ctx->family) : PP_NETADDRESS_FAMILY_UNSPECIFIED;
}

// Returns a string var in every case, including a bad id, so a caller cannot tell failure by the
// var's type.
struct PP_Var DescribeAsString(PP_Resource addr, PP_Bool include_port) {
    net_address *ctx = ctx_of(addr);
    char buf[64];
    if (ctx && ctx->family == PP_NETADDRESS_FAMILY_IPV4) {
        const uint8_t *a = ctx->ipv4.addr;
        if (include_port)
            snprintf(buf, sizeof(buf), "%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], ntohs(ctx->ipv4.port));
        else
            snprintf(buf, sizeof(buf), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    } else if (ctx && ctx->family == PP_NETADDRESS_FAMILY_IPV6) {
        FLASH_LOG(0, "NOT IMPLEMENTED");
        snprintf(buf, sizeof(buf), "<IPV6>");
    } else {
        // Reached for an id that is no address resource as well as for any other family value.
        snprintf(buf, sizeof(buf), "<UNSPECIFIED>");
    }
    return PPB_Var_VarFromUtf8(buf, static_cast<uint32_t>(strlen(buf)));
}

PP_Bool DescribeAsIPv4Address(PP_Resource addr, struct PP_NetAddress_IPv4 *ipv4_addr) {
    net_address *ctx = ctx_of(addr);
    // There is no conversion between families: asking an IPv6 resource for IPv4 gives PP_FALSE and
    // leaves the output untouched.
    if (!ctx || ctx->family != PP_NETADDRESS_FAMILY_IPV4 || !ipv4_addr)
        return PP_FALSE;
    *ipv4_addr = ctx->ipv4;
    return PP_TRUE;
}

PP_Bool DescribeAsIPv6Address(PP_Resource addr, struct PP_NetAddress_IPv6 *ipv6_addr) {
    net_address *ctx = ctx_of(addr);
    if (!ctx || ctx->family != PP_NETADDRESS_FAMILY_IPV6 || !ipv6_addr)
        return PP_FALSE;
    *ipv6_addr = ctx->ipv6;
    return PP_TRUE;
}

// Initialised by position, so the order must follow the members of the interface struct.
const struct PPB_NetAddress_1_0 net_address_if = {
    CreateFromIPv4Address, CreateFromIPv6Address, IsNetAddress,          GetFamily,
    DescribeAsString,      DescribeAsIPv4Address, DescribeAsIPv6Address,
};

} // namespace

const void *ppb_netaddress_1_0_interface(void) { return &net_address_if; }
