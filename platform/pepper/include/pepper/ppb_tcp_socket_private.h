// Plain TCP client sockets of the plug-in; every blocking call completes
// through a completion callback.
#pragma once

#include "pepper/pp_types.h"
#include "pepper/ppb_net_address_private.h"

extern "C" {
// These numbers cross the plug-in boundary as the name argument of SetOption, so a new option
// needs a fresh number and existing ones must keep theirs.
typedef enum {
    PP_TCPSOCKETOPTION_PRIVATE_INVALID = 0,
    PP_TCPSOCKETOPTION_PRIVATE_NO_DELAY = 1,
} PP_TCPSocketOption_Private;

// The interface is identified by this text. The version at its end belongs to the exact table
// layout below, so a changed layout needs another string and another struct.
#define PPB_TCPSOCKET_PRIVATE_INTERFACE_0_5 "PPB_TCPSocket_Private;0.5"

// Callers reach each entry by its offset in the table, so entries must keep their order and
// signatures.
struct PPB_TCPSocket_Private_0_5 {
    PP_Resource (*Create)(PP_Instance instance);
    PP_Bool (*IsTCPSocket)(PP_Resource resource);
    int32_t (*Connect)(PP_Resource tcp_socket, const char *host, uint16_t port,
                       struct PP_CompletionCallback callback);
    int32_t (*ConnectWithNetAddress)(PP_Resource tcp_socket, const struct PP_NetAddress_Private *addr,
                                     struct PP_CompletionCallback callback);
    PP_Bool (*GetLocalAddress)(PP_Resource tcp_socket, struct PP_NetAddress_Private *local_addr);
    PP_Bool (*GetRemoteAddress)(PP_Resource tcp_socket, struct PP_NetAddress_Private *remote_addr);
    // Runs on a socket that is already connected. The server name is passed again because
    // ConnectWithNetAddress supplies only an address, with no host name to check a certificate
    // against.
    int32_t (*SSLHandshake)(PP_Resource tcp_socket, const char *server_name, uint16_t server_port,
                            struct PP_CompletionCallback callback);
    PP_Resource (*GetServerCertificate)(PP_Resource tcp_socket);
    PP_Bool (*AddChainBuildingCertificate)(PP_Resource tcp_socket, PP_Resource certificate, PP_Bool is_trusted);
    int32_t (*Read)(PP_Resource tcp_socket, char *buffer, int32_t bytes_to_read,
                    struct PP_CompletionCallback callback);
    int32_t (*Write)(PP_Resource tcp_socket, const char *buffer, int32_t bytes_to_write,
                     struct PP_CompletionCallback callback);
    void (*Disconnect)(PP_Resource tcp_socket);
    int32_t (*SetOption)(PP_Resource tcp_socket, PP_TCPSocketOption_Private name, struct PP_Var value,
                         struct PP_CompletionCallback callback);
};
}

// Thirteen pointers and no padding, 104 bytes with 8-byte pointers. This catches an added or
// dropped entry but not two swapped ones.
static_assert(sizeof(struct PPB_TCPSocket_Private_0_5) == 13 * sizeof(void *));
