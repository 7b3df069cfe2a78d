// WebSocket broadcast server on libwebsockets 4.1.
//
// Each protocol has a ws_queue. Producers push messages; every connection
// walks the queue with its own cursor, one message per writable callback, and
// a message is freed once every connection has moved past it. The backlog is
// bounded: at WS_QUEUE_MAX messages the oldest is dropped.
//
// Threads: libwebsockets runs on one service thread (ws_service_proc, or the
// program's main thread). Producers on other threads never call into the
// library except lws_cancel_service: they push under the server's lock, mark
// the protocol and wake the service thread, which requests the writable
// callbacks itself (writable requests from other threads are lost, and the
// poll-lock callbacks never arrive, on this library version).
//
// A program embeds a ws_server in its instance (zeroed), fills instance,
// lock and stop, adds its protocols with ws_server_protocol and calls
// ws_server_create; the connection callbacks are ws_cb_main and ws_cb_logger.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include <libwebsockets.h>

#include "common/ws/ws_queue.h"

#define WS_PROTOCOLS_MAX 4
// A received message is joined from its chunks up to this many bytes.
#define WS_RX_MAX 16383

struct ws_server;

// The router's receive handler: one whole received message (NUL-terminated),
// called on the service thread without the lock held.
typedef int (*ws_recv_fn)(void *instance, ws_conn *conn, struct lws *wsi, char *text, int len);

struct ws_server {
    void *instance;        // the program instance (handed to recv)
    pthread_mutex_t *lock; // the instance mutex: guards the queues, cursors and context
    const int32_t *stop;   // the process's stop counter
    lws_context *context;  // null while no server runs
    ws_recv_fn recv;       // receive handler of "http-only" (null: received data is ignored)
    int nprotocols;
    ws_queue queues[WS_PROTOCOLS_MAX];
    lws_protocols protocols[WS_PROTOCOLS_MAX + 1]; // terminated by an entry without name
    // The library's copies of the protocols, as its connections name them
    // (service thread only; null until a connection of the protocol came).
    const lws_protocols *vhost_protocols[WS_PROTOCOLS_MAX];
    unsigned wanted; // protocols whose connections wait for a writable request (atomic)
};

// Adds a protocol (name must stay valid) served by callback (ws_cb_main or
// ws_cb_logger); returns its position, or -28 when the table is full.
int ws_server_protocol(ws_server *srv, const char *name, lws_callback_function *callback);
// Creates the context listening on port with the server as its user pointer
// (libwebsockets' own logging goes to the program's logger); logs
// "%s:%d ws_info.user=%p" before and "%s: lws_create_context failed" on
// failure (-1). On success the context is stored under the lock; 0.
int ws_server_create(ws_server *srv, int port, const char *func);
// Clears the context pointer under the lock, destroys the context (every
// connection closes) and frees what the queues still hold.
void ws_server_destroy(ws_server *srv);

// Pushes a message to the queue of a protocol under the lock (the lock is
// recursive in programs whose producers already hold it), then asks the
// service thread for writable callbacks; 0, or -22 for a bad protocol.
int ws_server_push(ws_server *srv, int protocol, const char *text, int len);
// Marks the protocol and wakes the service thread, which requests writable
// callbacks for all its connections; nothing while no context exists.
void ws_server_request_writable(ws_server *srv, int protocol);
// Wakes the service loop (lws_service ignores its time-out), so that it sees
// the stop counter.
void ws_server_wake(ws_server *srv);

// Sends the next message due on a connection: bytes written, -2 when nothing
// is due, -22 when the connection belongs to another server.
int ws_queue_write_next(ws_server *srv, ws_conn *conn, struct lws *wsi, ws_queue *queue);

// Connection callbacks: "http-only" (with the receive path when the server
// has a recv handler) and "logger" (received data ignored).
int ws_cb_main(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in, size_t len);
int ws_cb_logger(struct lws *wsi, enum lws_callback_reasons reason, void *user, void *in,
                 size_t len);

// Service loop of a server thread: lws_service until the stop counter is
// set (the stopping side calls ws_server_wake); 0.
int ws_service_proc(ws_server *srv);
