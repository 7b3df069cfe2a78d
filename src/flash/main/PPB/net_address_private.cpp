// Socket addresses of the private socket interfaces: an IPv4 socket address
// (family, port, address, in network order) inside the 132-byte record.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "flash/main/log.h"
#include "flash/main/var.h"
#include "pepper/ppb_net_address_private.h"

// Treats the opaque data bytes of a private address record as an IPv4 socket address. Readers take
// a local copy with sin_of; writers change such a copy and put it back with sin_store. Address and
// port stay in network order inside the record and are converted only at the edges, in GetPort,
// Describe and the functions that take a port. No state is kept between calls: the caller owns
// every record. The assertion keeps both copies within the data array.
static_assert(sizeof(struct sockaddr_in) <= sizeof(PP_NetAddress_Private::data));

namespace {

// The fields are read and written by copy: the record's data has no alignment.
struct sockaddr_in sin_of(const struct PP_NetAddress_Private *addr) {
    struct sockaddr_in s;
    memcpy(&s, addr->data, sizeof(s));
    return s;
}

void sin_store(struct PP_NetAddress_Private *addr, const struct sockaddr_in &s) {
    memcpy(addr->data, &s, sizeof(s));
}

PP_Bool AreHostsEqual(const struct PP_NetAddress_Private *addr1, const struct PP_NetAddress_Private *addr2) {
    if (!addr1 || !addr2)
        return PP_FALSE;
    // Both values are in network order, so they can be compared without conversion.
    return sin_of(addr1).sin_addr.s_addr == sin_of(addr2).sin_addr.s_addr ? PP_TRUE : PP_FALSE;
}

PP_Bool AreEqual(const struct PP_NetAddress_Private *addr1, const struct PP_NetAddress_Private *addr2) {
    if (!addr1 || !addr2)
        return PP_FALSE;
    // Null arguments are ruled out before this point, since sin_of reads through its pointer
    // unchecked.
    return sin_of(addr1).sin_port == sin_of(addr2).sin_port && AreHostsEqual(addr1, addr2) ? PP_TRUE
                                                                                          : PP_FALSE;
}

struct PP_Var Describe(PP_Module, const struct PP_NetAddress_Private *addr, PP_Bool include_port) {
    struct sockaddr_in s = addr ? sin_of(addr) : sockaddr_in{};
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &s.sin_addr, host, sizeof(host));
    char buf[32];
    if (include_port)
        snprintf(buf, sizeof(buf), "%s:%d", host, ntohs(s.sin_port));
    else
        snprintf(buf, sizeof(buf), "%s", host);
    return PPB_Var_VarFromUtf8(buf, static_cast<uint32_t>(strlen(buf)));
}

PP_Bool ReplacePort(const struct PP_NetAddress_Private *src_addr, uint16_t port,
                    struct PP_NetAddress_Private *addr_out) {
    if (!src_addr || !addr_out)
        return PP_FALSE;
    *addr_out = *src_addr;
    // The whole record was copied first, so everything but the port carries over from the source.
    // Source and output may be the same record.
    struct sockaddr_in s = sin_of(addr_out);
    s.sin_port = htons(port);
    sin_store(addr_out, s);
    return PP_TRUE;
}

void GetAnyAddress(PP_Bool, struct PP_NetAddress_Private *) { FLASH_LOG(0, "NOT IMPLEMENTED"); }

PP_NetAddressFamily_Private GetFamily(const struct PP_NetAddress_Private *) {
    return PP_NETADDRESSFAMILY_PRIVATE_IPV4;
}

// Gives the port in host order. A null record gives 0, the same as a record whose port is 0.
uint16_t GetPort(const struct PP_NetAddress_Private *addr) { return addr ? ntohs(sin_of(addr).sin_port) : 0; }

PP_Bool GetAddress(const struct PP_NetAddress_Private *addr, void *address, uint16_t address_size) {
    const struct sockaddr_in s = addr ? sin_of(addr) : sockaddr_in{};
    FLASH_LOG(10, "address_size=%d, sizeof(s->sin_addr.s_addr)=%d", address_size,
              static_cast<int>(sizeof(s.sin_addr.s_addr)));
    if (!addr || !address)
        return PP_FALSE;
    memcpy(address, &s.sin_addr.s_addr, std::min<size_t>(address_size, sizeof(s.sin_addr.s_addr)));
    return PP_TRUE;
}

uint32_t GetScopeID(const struct PP_NetAddress_Private *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

void CreateFromIPv4Address(const uint8_t ip[4], uint16_t port, struct PP_NetAddress_Private *addr_out) {
    // An array parameter is really a pointer, so ip can be null despite its declared size.
    if (!ip || !addr_out)
        return;
    char text[INET_ADDRSTRLEN];
    snprintf(text, sizeof(text), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    struct sockaddr_in s = sin_of(addr_out);
    inet_pton(AF_INET, text, &s.sin_addr);
    // The port arrives in host order and is swapped here for storage.
    s.sin_port = htons(port);
    sin_store(addr_out, s);
    FLASH_LOG(10, "[%s]:%d, s_addr=%.8X", text, port, s.sin_addr.s_addr);
}

void CreateFromIPv6Address(const uint8_t *, uint32_t, uint16_t, struct PP_NetAddress_Private *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
}

const struct PPB_NetAddress_Private_1_1 net_address_private_if = {
    AreEqual,  AreHostsEqual, Describe,   ReplacePort,           GetAnyAddress,         GetFamily,
    GetPort,   GetAddress,    GetScopeID, CreateFromIPv4Address, CreateFromIPv6Address,
};

} // namespace

const void *ppb_netaddress_private_1_1_interface(void) { return &net_address_private_if; }
