/*
 * Carries messages between program threads and WebSocket clients. Outgoing text is queued under
 * the server's lock, a bit in wanted marks its protocol and the service loop is woken; the cancel
 * callback then requests writable callbacks, each of which sends at most one message and, after
 * sending, asks for another. Incoming chunks are joined per connection and handed to recv once the
 * message is whole. Protocols must be registered before the context is created, and the service
 * loop must have ended before the server is destroyed.
 */
#include "common/ws/ws_server.h"

#include <cerrno>
#include <cstring>

#include "common/runtime/logger.h"

namespace {

// Longest message the write step sends.
constexpr int kMsgMax = 16384;

// The context's user pointer is the ws_server that ws_server_create put in info.user.
ws_server *server_of(struct lws *wsi) {
    return static_cast<ws_server *>(lws_context_user(lws_get_context(wsi)));
}

// The position of the connection's protocol in the server's table (the
// library hands out its own copy of the table, so by id).
int protocol_of(ws_server *srv, struct lws *wsi) {
    const lws_protocols *p = lws_get_protocol(wsi);
    // The id is the index that ws_server_protocol assigned; comparing the name as well rejects a
    // foreign protocol carrying the same id.
    if (!srv || !p || int(p->id) >= srv->nprotocols ||
        strcmp(p->name, srv->protocols[p->id].name) != 0)
        return -1;
    // Kept for serve_wanted, because the library matches connections by the address of its own
    // protocol entry.
    srv->vhost_protocols[p->id] = p;
    return int(p->id);
}

// libwebsockets' own errors and warnings into the program's log.
void lws_log_to_logger(int level, const char *line) {
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        n--;
    logger_printf(level == LLL_ERR ? LOGGER_ERROR : LOGGER_TRACE, "lws: %.*s", int(n), line);
}

void peer_name(struct lws *wsi, char *name, size_t name_size, char *addr, size_t addr_size) {
    // Both strings start empty so that they can be printed even if the lookup fills in nothing.
    name[0] = addr[0] = '\0';
    lws_get_peer_addresses(wsi, lws_get_socket_fd(wsi), name, int(name_size), addr,
                           int(addr_size));
}

// Requests the writable callbacks that producers asked for; on the service
// thread only.
void serve_wanted(ws_server *srv, lws_context *ctx) {
    // Taking and clearing the bits in one step loses no request: a bit set after the exchange
    // stays for the next wake-up. A value of 5 serves protocols 0 and 2.
    unsigned w = __atomic_exchange_n(&srv->wanted, 0u, __ATOMIC_ACQ_REL);
    for (int i = 0; i < srv->nprotocols; i++)
        if ((w & (1u << i)) && srv->vhost_protocols[i])
            lws_callback_on_writable_all_protocol(ctx, srv->vhost_protocols[i]);
}

// One received chunk of the connection's current message.
void receive(ws_server *srv, ws_conn *conn, struct lws *wsi, const char *in, size_t len) {
    // The limit of 16383 leaves one byte of rx for the NUL. Once a message is over it, later
    // chunks are only counted: 16000 bytes held plus 1000 gives rx_over 17000, and 500 more gives
    // 17500.
    if (conn->rx_over || size_t(conn->rx_len) + len > WS_RX_MAX) {
        conn->rx_over = (conn->rx_over ? conn->rx_over : conn->rx_len) + int32_t(len);
    } else {
        memcpy(conn->rx + conn->rx_len, in, len);
        conn->rx_len += int32_t(len);
    }
    // The message is whole only when this is the last fragment and none of its payload is
    // outstanding.
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) > 0)
        return;
    if (conn->rx_over) {
        logger_printf(LOGGER_ERROR, "%s: LWS_CALLBACK_RECEIVE: too big packet, %d vs %d",
                      "ws_cb_main", conn->rx_over, WS_RX_MAX + 1);
    } else {
        conn->rx[conn->rx_len] = '\0';
        srv->recv(srv->instance, conn, wsi, conn->rx, conn->rx_len);
    }
    // Reset on both paths, so that a dropped message does not affect the next one.
    conn->rx_len = 0;
    conn->rx_over = 0;
}

int callback(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len,
             bool logger) {
    const char *fn = logger ? "ws_cb_logger" : "ws_cb_main";
    auto *conn = static_cast<ws_conn *>(user);
    switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: {
        ws_server *srv = server_of(wsi);
        int p = protocol_of(srv, wsi);
        // A non-zero return makes the library close the connection.
        if (p < 0 || !conn)
            return -1;
        pthread_mutex_lock(srv->lock);
        // A set server marks the connection as counted in the queue; the close, receive and write
        // steps check it.
        conn->server = srv;
        conn->rx_len = conn->rx_over = 0;
        ws_queue_inc_clients(&srv->queues[p], conn);
        pthread_mutex_unlock(srv->lock);
        char name[4096], addr[50];
        peer_name(wsi, name, logger ? 100 : sizeof(name), addr, sizeof(addr));
        if (logger) {
            logger_printf(LOGGER_INFO, "%s: LWS_CALLBACK_ESTABLISHED[%s(%s)]", fn, name, addr);
        } else {
            logger_printf(LOGGER_INFO, "%s: LWS_CALLBACK_ESTABLISHED[%s(%s)], ctx=%p", fn, name,
                          addr, static_cast<void *>(conn));
        }
        // Without this request a newcomer would get the retained messages only after the next
        // push.
        lws_callback_on_writable(wsi);
        if (!logger)
            logger_printf(LOGGER_INFO, "%s:%d here", fn, __LINE__);
        return 0;
    }
    case LWS_CALLBACK_CLOSED: {
        ws_server *srv = server_of(wsi);
        int p = protocol_of(srv, wsi);
        if (p < 0 || !conn)
            return 0;
        pthread_mutex_lock(srv->lock);
        // Only a connection that joined is taken off, which keeps clients and the pending counts
        // balanced.
        if (conn->server == srv)
            ws_queue_dec_clients(&srv->queues[p], conn);
        conn->cursor = nullptr;
        conn->server = nullptr;
        pthread_mutex_unlock(srv->lock);
        return 0;
    }
    case LWS_CALLBACK_RECEIVE: {
        ws_server *srv = server_of(wsi);
        if (!logger && srv->recv && conn && conn->server == srv)
            receive(srv, conn, wsi, static_cast<const char *>(in), len);
        return 0;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
        ws_server *srv = server_of(wsi);
        int p = protocol_of(srv, wsi);
        if (p >= 0 && conn)
            ws_queue_write_next(srv, conn, wsi, &srv->queues[p]);
        return 0;
    }
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
        ws_server *srv = server_of(wsi);
        // The context is null until ws_server_create stores it and again once destruction begins;
        // a wake-up at such a time is ignored.
        if (srv && srv->context)
            serve_wanted(srv, srv->context);
        return 0;
    }
    case LWS_CALLBACK_GET_THREAD_ID:
        return int(pthread_self());
    case LWS_CALLBACK_LOCK_POLL: {
        ws_server *srv = server_of(wsi);
        if (srv && srv->lock)
            pthread_mutex_lock(srv->lock);
        return 0;
    }
    case LWS_CALLBACK_UNLOCK_POLL: {
        ws_server *srv = server_of(wsi);
        if (srv && srv->lock)
            pthread_mutex_unlock(srv->lock);
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace

int ws_server_protocol(ws_server *srv, const char *name, lws_callback_function *cb) {
    if (srv->nprotocols >= WS_PROTOCOLS_MAX)
        return -28;
    int i = srv->nprotocols++;
    lws_protocols &p = srv->protocols[i];
    memset(&p, 0, sizeof(p));
    p.name = name;
    p.callback = cb;
    // The library allocates this much per connection and passes it to the callbacks as user.
    p.per_session_data_size = sizeof(ws_conn);
    p.rx_buffer_size = 4096;
    p.id = unsigned(i);
    // The array has one spare entry, so i + 1 is valid even for the last position; the zeroed
    // entry ends the table for the library.
    memset(&srv->protocols[i + 1], 0, sizeof(lws_protocols));
    return i;
}

int ws_server_create(ws_server *srv, int port, const char *func) {
    lws_set_log_level(LLL_ERR, lws_log_to_logger);
    lws_context_creation_info info;
    memset(&info, 0, sizeof(info));
    info.port = port;
    info.protocols = srv->protocols;
    // The value -1 leaves the process's group, and below its user, unchanged.
    info.gid = -1;
    info.uid = -1;
    info.user = srv;
    info.max_http_header_pool = 16;
    info.timeout_secs = 5;
    logger_printf(LOGGER_TRACE, "%s:%d ws_info.user=%p", func, __LINE__, srv->instance);
    lws_context *ctx = lws_create_context(&info);
    if (!ctx) {
        logger_printf(LOGGER_ERROR, "%s: lws_create_context failed", func);
        return -1;
    }
    pthread_mutex_lock(srv->lock);
    srv->context = ctx;
    pthread_mutex_unlock(srv->lock);
    return 0;
}

void ws_server_destroy(ws_server *srv) {
    pthread_mutex_lock(srv->lock);
    lws_context *ctx = srv->context;
    srv->context = nullptr;
    pthread_mutex_unlock(srv->lock);
    // Destroyed without holding the lock, since closing connections run the CLOSED callback, which
    // takes it. The pointer was cleared first, so other threads no longer wake this context.
    if (ctx)
        lws_context_destroy(ctx);
    pthread_mutex_lock(srv->lock);
    for (int i = 0; i < srv->nprotocols; i++)
        ws_queue_clear(&srv->queues[i]);
    pthread_mutex_unlock(srv->lock);
}

int ws_server_push(ws_server *srv, int protocol, const char *text, int len) {
    if (protocol < 0 || protocol >= srv->nprotocols)
        return -22;
    pthread_mutex_lock(srv->lock);
    int r = ws_queue_push(&srv->queues[protocol], text, len);
    // Without a context or a client there is nothing to send to, so the loop is not woken.
    bool live = srv->context && srv->queues[protocol].clients > 0;
    pthread_mutex_unlock(srv->lock);
    if (live)
        ws_server_request_writable(srv, protocol);
    return r;
}

void ws_server_request_writable(ws_server *srv, int protocol) {
    // Holding the lock across the wake keeps ws_server_destroy from freeing the context meanwhile.
    // The bit is set before the wake so that the service thread finds it. The protocol must be a
    // valid position, as it is not checked here.
    pthread_mutex_lock(srv->lock);
    lws_context *ctx = srv->context;
    if (ctx) {
        __atomic_or_fetch(&srv->wanted, 1u << protocol, __ATOMIC_ACQ_REL);
        lws_cancel_service(ctx);
    }
    pthread_mutex_unlock(srv->lock);
}

void ws_server_wake(ws_server *srv) {
    pthread_mutex_lock(srv->lock);
    if (srv->context)
        lws_cancel_service(srv->context);
    pthread_mutex_unlock(srv->lock);
}

int ws_queue_write_next(ws_server *srv, ws_conn *conn, struct lws *wsi, ws_queue *q) {
    // The library writes the frame header into the LWS_PRE bytes in front of the payload.
    unsigned char buf[LWS_PRE + kMsgMax];
    int len = 0;
    pthread_mutex_lock(srv->lock);
    if (conn->server != srv) {
        pthread_mutex_unlock(srv->lock);
        return -22;
    }
    ws_queue_node *due = nullptr;
    // The cursor stays on the message just sent and releases it on the next step. For one client
    // with A and B, the first call sends A; the second takes A's pending to 0, moves to B, frees A
    // and sends B; the third finds no successor and returns -2.
    if (!conn->cursor) {
        due = q->head; // null on an empty queue: nothing due
        conn->cursor = due;
    } else if (conn->cursor->next) {
        conn->cursor->pending--;
        conn->cursor = conn->cursor->next;
        // Must follow the cursor's move: the new message still counts this connection, so it
        // survives the clean-up.
        ws_queue_gc(q);
        due = conn->cursor;
    }
    if (due) {
        // Text longer than kMsgMax is cut to its first 16384 bytes. It is copied under the lock
        // because a push may free the node once the lock is released.
        len = due->len < kMsgMax ? due->len : kMsgMax;
        memcpy(buf + LWS_PRE, due->text, size_t(len));
    }
    pthread_mutex_unlock(srv->lock);
    if (!due)
        return -2;
    int r = lws_write(wsi, buf + LWS_PRE, size_t(len), LWS_WRITE_TEXT);
    // One message goes out per callback, so ask for the next; the chain ends when nothing is due.
    lws_callback_on_writable(wsi);
    return r;
}

int ws_cb_main(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
               size_t len) {
    return callback(wsi, reason, user, in, len, false);
}

int ws_cb_logger(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                 size_t len) {
    return callback(wsi, reason, user, in, len, true);
}

int ws_service_proc(ws_server *srv) {
    pthread_mutex_lock(srv->lock);
    lws_context *ctx = srv->context;
    pthread_mutex_unlock(srv->lock);
    // The context pointer is read once, so clearing srv->context does not end this loop; the stop
    // counter does. With a null context the function returns at once.
    while (ctx && __atomic_load_n(srv->stop, __ATOMIC_ACQUIRE) == 0)
        lws_service(ctx, 50);
    return 0;
}
