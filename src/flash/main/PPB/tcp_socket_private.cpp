// Plain TCP client sockets. The plug-in's thread never blocks: every connect,
// read and write runs on a detached worker thread of its own, which posts
// the completion callback to the socket's message loop.
//
// A descriptor is closed only when no worker can still use it: Disconnect,
// a replacing Connect and the destructor shut it down at once (so a blocked
// read returns) and close it when the last outstanding worker has finished,
// so a late worker never touches a reused descriptor number.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "flash/main/PPB/tcp_socket_private.h"
#include "flash/main/if_table.h"
#include "flash/main/log.h"
#include "flash/main/msg_loop.h"
#include "flash/main/res.h"
#include "pepper/ppb_message_loop.h"
#include "pepper/ppb_tcp_socket_private.h"

// Maps errno values to plug-in result codes and implements the plug-in's TCP socket table.
// Connect, Read and Write check their arguments, pack them into a tcp_socket_op and pass it to
// op_start; the worker makes its system call without the lock, then takes the lock again and ends
// in op_finish. The workers of a socket share one tcp_socket_ctx, whose asyncs count decides when
// descriptors may be closed and when the destructor may return. A Read or Write whose worker finds
// no stored descriptor ends with an error, so a connect has to complete first.
int32_t errno2pp(int e) {
    switch (e) {
    case EPERM:
    case EACCES:
        return PP_ERROR_NOACCESS;
    case EBADF:
    case EAGAIN:
        return PP_ERROR_FAILED;
    case EADDRINUSE:
        return PP_ERROR_ADDRESS_IN_USE;
    case ENETUNREACH:
        return PP_ERROR_ADDRESS_UNREACHABLE;
    case ECONNRESET:
        return PP_ERROR_CONNECTION_RESET;
    case ENOTCONN:
        return PP_ERROR_CONNECTION_CLOSED;
    case ETIMEDOUT:
        return PP_ERROR_CONNECTION_TIMEDOUT;
    case ECONNREFUSED:
        return PP_ERROR_CONNECTION_REFUSED;
    default:
        FLASH_LOG(0, "unhandled %d (%s)", e, strerror(e));
        return PP_ERROR_FAILED;
    }
}

namespace {

// State of one socket resource. Create sets id, instance and message_loop once; the other fields
// change with the mutex held.
struct tcp_socket_ctx {
    // Operations started so far; it only grows and supplies each operation's number.
    int64_t async;
    // Operations started and not yet finished. While it is above 0, retired descriptors stay open
    // and the destructor keeps waiting.
    int64_t asyncs;
    int32_t id;
    PP_Instance instance;
    pthread_mutex_t mutex;
    // The loop that was current when Create ran, or 0. Completions go there, whichever thread
    // started the operation.
    PP_Resource message_loop;
    // Connected descriptor; 0 means none.
    int32_t socket;
    // Descriptors shut down but still waiting for the outstanding workers.
    std::vector<int> *retired;
    // Set by the destructor: a connect finishing later keeps nothing.
    int32_t closing;
};

enum op_kind { OP_CONNECT, OP_READ, OP_WRITE };

// One pending call. Once its thread has started, the worker owns and deletes it; if no thread
// could be created, op_start does.
struct tcp_socket_op {
    struct PP_CompletionCallback callback;
    int64_t number;
    tcp_socket_ctx *ctx;
    pthread_t thread;
    op_kind kind;
    // Own copy of the name for a connect, null for reads and writes, so op_start can free() it for
    // every kind.
    char *host;
    uint16_t port;
    // The caller's memory, not a copy: it has to stay valid until the operation completes.
    char *buffer;
    int32_t bytes;
};

// Declared ahead of its definition at the end because ctx_of and Create need its address, which
// identifies this resource type.
extern const struct PPB_TCPSocket_Private_0_5 tcp_socket_if;

tcp_socket_ctx *ctx_of(PP_Resource id) {
    return static_cast<tcp_socket_ctx *>(res_private_of(id, &tcp_socket_if));
}

// Mutex held. The descriptor stops working at once; it is closed now when no
// worker is outstanding, else by the last one.
void retire_socket(tcp_socket_ctx *ctx, int fd) {
    if (fd <= 0)
        return;
    shutdown(fd, SHUT_RDWR);
    if (ctx->asyncs == 0) {
        close(fd);
        return;
    }
    // Example: Disconnect during one blocked read on descriptor 7 finds asyncs at 1, so 7 is
    // queued here. The read returns, worker_done brings asyncs to 0 and closes 7.
    if (!ctx->retired)
        ctx->retired = new std::vector<int>;
    ctx->retired->push_back(fd);
}

// Mutex held: a worker is done; the retired descriptors go with the last one.
void worker_done(tcp_socket_ctx *ctx) {
    ctx->asyncs--;
    if (ctx->asyncs == 0 && ctx->retired) {
        for (int fd : *ctx->retired)
            close(fd);
        ctx->retired->clear();
    }
}

// Mutex held: finishes the operation and posts its result.
void op_finish(tcp_socket_op *op, int32_t result) {
    tcp_socket_ctx *ctx = op->ctx;
    // The count drops before the result is posted, but both happen under one lock, so the
    // destructor cannot see 0 and tear down ctx before the push is done.
    worker_done(ctx);
    PPB_MessageLoop_push(ctx->message_loop, 0, result, op->callback);
}

void *ConnectProcAsync(void *arg) {
    auto *op = static_cast<tcp_socket_op *>(arg);
    tcp_socket_ctx *ctx = op->ctx;
    // Copied now because the last log line runs after the final unlock, when the destructor may
    // have finished and ctx may be gone.
    const int32_t id = ctx->id;
    char port_text[16];
    snprintf(port_text, sizeof(port_text), "%d", op->port);

    // IPv4 only, which matches the sockaddr_in that the address functions use. Just the first
    // address returned is tried.
    struct addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo *res = nullptr;
    int32_t result = PP_OK;
    int fd = -1;
    if (getaddrinfo(op->host, port_text, &hints, &res) != 0 || !res) {
        FLASH_LOG(0, "res=%d, getaddrinfo(%s, %s) failed", id, op->host, port_text);
        result = PP_ERROR_NAME_NOT_RESOLVED;
    } else if ((fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol)) < 0) {
        // errno is saved before logging, since the log call may change it.
        const int e = errno;
        FLASH_LOG(0, "res=%d, socket() failed, errno=%d", id, e);
        result = errno2pp(e);
    } else if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        const int e = errno;
        FLASH_LOG(0, "res=%d, connect(%s:%d) failed, errno=%d (%s)", id, op->host, op->port, e, strerror(e));
        result = errno2pp(e);
    } else {
        // TCP_NODELAY sends small writes without waiting to merge them, and SO_KEEPALIVE probes an
        // idle connection. A failure of either is ignored, as the connection works without them.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
        FLASH_LOG(10, "res=%d, socket(%s:%d)=%d", id, op->host, op->port, fd);
    }

    pthread_mutex_lock(&ctx->mutex);
    if (result == PP_OK && ctx->closing) {
        // The destructor has already cleared ctx->socket and will not look at it again, so a
        // descriptor stored now would leak. This worker still counts in asyncs, so the descriptor
        // is queued here and closed by worker_done.
        retire_socket(ctx, fd);
    } else if (result == PP_OK) {
        // A reconnect replaces the descriptor; the old one goes like a Disconnect.
        retire_socket(ctx, ctx->socket);
        ctx->socket = fd;
    }
    op_finish(op, result);
    pthread_mutex_unlock(&ctx->mutex);
    // A descriptor that failed to connect was never stored in ctx, so no other worker can hold it
    // and it is closed directly. After a success it belongs to ctx and must not be closed here.
    if (result != PP_OK && fd >= 0)
        close(fd);
    if (result == PP_OK)
        FLASH_LOG(10, "{%d} ex", id);

    if (res)
        freeaddrinfo(res);
    free(op->host);
    delete op;
    return nullptr;
}

void *ReadProcAsync(void *arg) {
    auto *op = static_cast<tcp_socket_op *>(arg);
    tcp_socket_ctx *ctx = op->ctx;
    const int32_t id = ctx->id;
    FLASH_LOG(10, "{%d} ent", id);
    pthread_mutex_lock(&ctx->mutex);
    // Only the lookup is locked. Holding the mutex during a blocking read() would keep Disconnect
    // from reaching its shutdown(). The number stays valid without the lock because this operation
    // is counted in asyncs.
    const int fd = ctx->socket;
    pthread_mutex_unlock(&ctx->mutex);

    int32_t result;
    if (fd <= 0) {
        result = PP_ERROR_ADDRESS_INVALID;
    } else {
        const ssize_t r = read(fd, op->buffer, static_cast<size_t>(op->bytes));
        const int e = errno;
        FLASH_LOG(10, "{%d} read(%d, , %d)=%d", id, fd, op->bytes, static_cast<int>(r));
        if (r < 0) {
            FLASH_LOG(0, "res=%d, read(%d) failed, errno=%d", id, fd, e);
            result = errno2pp(e);
        } else if (r == 0) {
            // End of stream, caused by the peer or by the shutdown() in retire_socket; it is
            // reported as an error code, not as a count of 0.
            result = PP_ERROR_CONNECTION_CLOSED;
        } else {
            result = static_cast<int32_t>(r);
        }
    }

    pthread_mutex_lock(&ctx->mutex);
    op_finish(op, result);
    pthread_mutex_unlock(&ctx->mutex);
    FLASH_LOG(10, "{%d} ex (r=%d)", id, result);
    delete op;
    return nullptr;
}

void *WriteProcAsync(void *arg) {
    auto *op = static_cast<tcp_socket_op *>(arg);
    tcp_socket_ctx *ctx = op->ctx;
    const int32_t id = ctx->id;
    pthread_mutex_lock(&ctx->mutex);
    const int fd = ctx->socket;
    pthread_mutex_unlock(&ctx->mutex);

    int32_t result;
    if (fd <= 0) {
        result = PP_ERROR_CONNECTION_CLOSED;
    } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
        // SIGPIPE that would end the process. The call is not repeated after a partial send: if
        // 600 of 1000 bytes are accepted, the result is 600.
        const ssize_t r = send(fd, op->buffer, static_cast<size_t>(op->bytes), MSG_NOSIGNAL);
        if (r < 0) {
            const int e = errno;
            FLASH_LOG(0, "res=%d, write(%d) failed, errno=%d", id, fd, e);
            result = errno2pp(e);
        } else {
            result = static_cast<int32_t>(r);
        }
    }

    pthread_mutex_lock(&ctx->mutex);
    op_finish(op, result);
    pthread_mutex_unlock(&ctx->mutex);
    delete op;
    return nullptr;
}

// Mutex held: counts the operation and starts its detached worker.
int32_t op_start(tcp_socket_ctx *ctx, tcp_socket_op *op, void *(*proc)(void *)) {
    op->ctx = ctx;
    op->number = ++ctx->async;
    // Counted before the thread exists, so the worker's own decrement always has a matching
    // increment.
    ctx->asyncs++;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // pthread_create() writes into op, which a fast worker could otherwise have deleted already.
    // The caller's lock prevents that: each worker takes the mutex before it deletes its op.
    const int r = pthread_create(&op->thread, &attr, proc, op);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        FLASH_LOG(0, "res=%d, pthread_create() failed, r=%d", ctx->id, r);
        // A plain decrement is enough. Descriptors are queued only while other workers are
        // outstanding, so if any are queued the count cannot reach 0 here. No callback is posted
        // on this path; the return value carries the error.
        ctx->asyncs--;
        free(op->host);
        delete op;
        return PP_ERROR_NOMEMORY;
    }
    return PP_OK_COMPLETIONPENDING;
}

void ppb_tcpsocket_private_destructor(void *priv) {
    auto *ctx = static_cast<tcp_socket_ctx *>(priv);
    FLASH_LOG(20, "{%d}, ctx=%p, async=%d, asyncs=%d", ctx->id, static_cast<void *>(ctx),
              static_cast<int>(ctx->async), static_cast<int>(ctx->asyncs));
    pthread_mutex_lock(&ctx->mutex);
    // Set under the same lock that clears the socket. A connect that finished earlier has its
    // descriptor retired below; one that finishes later sees closing and keeps nothing.
    ctx->closing = 1;
    retire_socket(ctx, ctx->socket);
    ctx->socket = 0;
    pthread_mutex_unlock(&ctx->mutex);
    // Workers hold a bare ctx pointer, so ctx must outlive them all. The mutex is released between
    // checks, 1 ms apart, because a worker needs it to finish.
    for (;;) {
        pthread_mutex_lock(&ctx->mutex);
        const int64_t n = ctx->asyncs;
        pthread_mutex_unlock(&ctx->mutex);
        if (n == 0)
            break;
        FLASH_LOG(20, "{%d}, asyncs=%d", ctx->id, static_cast<int>(n));
        const struct timespec ms = {0, 1000000};
        nanosleep(&ms, nullptr);
    }
    FLASH_LOG(20, "{%d}, ctx=%p, async=%d, asyncs=%d", ctx->id, static_cast<void *>(ctx),
              static_cast<int>(ctx->async), static_cast<int>(ctx->asyncs));
    // The list is empty by now, since the worker that brought asyncs to 0 closed its descriptors;
    // only the vector is left to free.
    delete ctx->retired;
    pthread_mutex_destroy(&ctx->mutex);
}

PP_Resource Create(PP_Instance instance) {
    // res_create gets just a size, so no constructor runs for the struct. The fields not set
    // below, such as socket, asyncs and retired, are expected to start as zero.
    const PP_Resource id = res_create(sizeof(tcp_socket_ctx), &tcp_socket_if, ppb_tcpsocket_private_destructor);
    tcp_socket_ctx *ctx = ctx_of(id);
    if (!ctx)
        return 0;
    ctx->id = id;
    ctx->instance = instance;
    pthread_mutex_init(&ctx->mutex, nullptr);
    auto *loops = static_cast<const PPB_MessageLoop_1_0 *>(
        ppb_messageloop_1_0_interface ? ppb_messageloop_1_0_interface() : nullptr);
    ctx->message_loop = loops ? loops->GetCurrent() : 0;
    FLASH_LOG(20, "res=%d, ctx=%p", id, static_cast<void *>(ctx));
    return id;
}

PP_Bool IsTCPSocket(PP_Resource resource) { return ctx_of(resource) ? PP_TRUE : PP_FALSE; }

int32_t Connect(PP_Resource tcp_socket, const char *host, uint16_t port, struct PP_CompletionCallback callback) {
    tcp_socket_ctx *ctx = ctx_of(tcp_socket);
    if (!ctx)
        return PP_ERROR_BADRESOURCE;
    if (!host)
        return PP_ERROR_BADARGUMENT;
    pthread_mutex_lock(&ctx->mutex);
    FLASH_LOG(10, "res=%d, socket=%d", tcp_socket, ctx->socket);
    auto *op = new tcp_socket_op{};
    op->kind = OP_CONNECT;
    op->callback = callback;
    // Copied because the worker resolves the name after this call has returned, when the caller's
    // string may be gone.
    op->host = strdup(host);
    op->port = port;
    const int32_t r = op_start(ctx, op, ConnectProcAsync);
    pthread_mutex_unlock(&ctx->mutex);
    return r;
}

int32_t ConnectWithNetAddress(PP_Resource tcp_socket, const struct PP_NetAddress_Private *addr,
                              struct PP_CompletionCallback callback) {
    if (!addr)
        return PP_ERROR_BADARGUMENT;
    struct sockaddr_in s;
    memcpy(&s, addr->data, sizeof(s));
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &s.sin_addr, host, sizeof(host));
    // The address goes back through Connect as text, and the port is converted from network order:
    // bytes 0x01 0xBB become 443. The local host array is enough because Connect makes its own
    // copy.
    return Connect(tcp_socket, host, ntohs(s.sin_port), callback);
}

// The socket's own (local) or its peer's address.
PP_Bool socket_address(PP_Resource tcp_socket, struct PP_NetAddress_Private *addr, bool local) {
    tcp_socket_ctx *ctx = ctx_of(tcp_socket);
    if (!ctx || !addr)
        return PP_FALSE;
    // Held across the system call so that the descriptor cannot be retired and closed in between.
    pthread_mutex_lock(&ctx->mutex);
    PP_Bool ok = PP_FALSE;
    if (ctx->socket > 0) {
        struct sockaddr_in s = {};
        socklen_t len = sizeof(s);
        const int r = local ? getsockname(ctx->socket, reinterpret_cast<sockaddr *>(&s), &len)
                            : getpeername(ctx->socket, reinterpret_cast<sockaddr *>(&s), &len);
        if (r != 0) {
            const int e = errno;
            if (local)
                FLASH_LOG(0, "res=%d, getsockname(%d)=%d (%s)", tcp_socket, ctx->socket, e, strerror(e));
            else
                FLASH_LOG(0, "res=%d, getpeername(%d)=%d (%s)", tcp_socket, ctx->socket, e, strerror(e));
        } else {
            char host[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &s.sin_addr, host, sizeof(host));
            if (local)
                FLASH_LOG(10, "local %s:%d", host, ntohs(s.sin_port));
            else
                FLASH_LOG(10, "remote %s:%d", host, ntohs(s.sin_port));
            addr->size = sizeof(s);
            // Address and port stay in network byte order, the layout ConnectWithNetAddress reads
            // back. On failure addr is left untouched.
            memcpy(addr->data, &s, sizeof(s));
            ok = PP_TRUE;
        }
    }
    pthread_mutex_unlock(&ctx->mutex);
    return ok;
}

PP_Bool GetLocalAddress(PP_Resource tcp_socket, struct PP_NetAddress_Private *local_addr) {
    return socket_address(tcp_socket, local_addr, true);
}

PP_Bool GetRemoteAddress(PP_Resource tcp_socket, struct PP_NetAddress_Private *remote_addr) {
    return socket_address(tcp_socket, remote_addr, false);
}

int32_t SSLHandshake(PP_Resource, const char *, uint16_t, struct PP_CompletionCallback) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_ERROR_FAILED;
}

PP_Resource GetServerCertificate(PP_Resource) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

PP_Bool AddChainBuildingCertificate(PP_Resource, PP_Resource, PP_Bool) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_FALSE;
}

int32_t Read(PP_Resource tcp_socket, char *buffer, int32_t bytes_to_read, struct PP_CompletionCallback callback) {
    tcp_socket_ctx *ctx = ctx_of(tcp_socket);
    if (!ctx)
        return PP_ERROR_BADRESOURCE;
    // A null buffer is accepted only with a length of 0. A negative length must stop here, because
    // the worker casts it to size_t, where -1 would become a huge count.
    if (bytes_to_read < 0 || (bytes_to_read > 0 && !buffer))
        return PP_ERROR_BADARGUMENT;
    FLASH_LOG(10, "{%d} ent", tcp_socket);
    pthread_mutex_lock(&ctx->mutex);
    auto *op = new tcp_socket_op{};
    op->kind = OP_READ;
    op->callback = callback;
    op->buffer = buffer;
    op->bytes = bytes_to_read;
    const int32_t r = op_start(ctx, op, ReadProcAsync);
    pthread_mutex_unlock(&ctx->mutex);
    FLASH_LOG(10, "{%d} ex", tcp_socket);
    return r;
}

int32_t Write(PP_Resource tcp_socket, const char *buffer, int32_t bytes_to_write,
              struct PP_CompletionCallback callback) {
    tcp_socket_ctx *ctx = ctx_of(tcp_socket);
    if (!ctx)
        return PP_ERROR_BADRESOURCE;
    if (bytes_to_write < 0 || (bytes_to_write > 0 && !buffer))
        return PP_ERROR_BADARGUMENT;
    pthread_mutex_lock(&ctx->mutex);
    auto *op = new tcp_socket_op{};
    op->kind = OP_WRITE;
    op->callback = callback;
    // The operation has one buffer field for both directions; WriteProcAsync only passes it to
    // send(), which does not modify it.
    op->buffer = const_cast<char *>(buffer);
    op->bytes = bytes_to_write;
    const int32_t r = op_start(ctx, op, WriteProcAsync);
    pthread_mutex_unlock(&ctx->mutex);
    return r;
}

void Disconnect(PP_Resource tcp_socket) {
    tcp_socket_ctx *ctx = ctx_of(tcp_socket);
    if (!ctx) {
        FLASH_LOG(0, "res=%d, ctx=NULL", tcp_socket);
        return;
    }
    pthread_mutex_lock(&ctx->mutex);
    FLASH_LOG(10, "res=%d, socket=%d", tcp_socket, ctx->socket);
    retire_socket(ctx, ctx->socket);
    // Later operations now find no connection, and a second Disconnect does nothing because
    // retire_socket ignores 0. Reads and writes already under way still post their callbacks.
    ctx->socket = 0;
    pthread_mutex_unlock(&ctx->mutex);
}

int32_t SetOption(PP_Resource, PP_TCPSocketOption_Private, struct PP_Var, struct PP_CompletionCallback) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_OK;
}

// Filled by position, so the order must match the members of PPB_TCPSocket_Private_0_5.
const struct PPB_TCPSocket_Private_0_5 tcp_socket_if = {
    Create,           IsTCPSocket,  Connect,
    ConnectWithNetAddress, GetLocalAddress, GetRemoteAddress,
    SSLHandshake,     GetServerCertificate, AddChainBuildingCertificate,
    Read,             Write,        Disconnect,
    SetOption,
};

} // namespace

const void *ppb_tcpsocket_private_0_5_interface(void) { return &tcp_socket_if; }
