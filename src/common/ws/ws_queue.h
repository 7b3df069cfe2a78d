// The broadcast queue of one WebSocket protocol. Every operation runs with
// the owning server's lock held.
#pragma once

#include <cstdint>

// Messages retained per protocol; at the bound the oldest is dropped.
#define WS_QUEUE_MAX 4096

struct ws_queue_node {
    int32_t pending; // established connections that have not moved past it
    ws_queue_node *next;
    char *text; // NUL-terminated copy
    int32_t len;
};

// Per-connection data (the library allocates it zeroed per connection).
struct ws_conn {
    void *server;          // the owning ws_server while established, else null
    ws_queue_node *cursor; // last message sent, null before the first (or after a drop)
    ws_conn *prev, *next;  // the queue's list of established connections
    int32_t rx_len;        // bytes of the message being received
    int32_t rx_over;       // bytes seen of a message that is too big (dropped whole)
    char rx[16384];
};

struct ws_queue {
    int32_t clients;
    ws_queue_node *head; // oldest retained message
    ws_queue_node *tail; // newest
    int32_t count;       // retained messages
    int32_t dropping;    // an overflow episode was logged
    ws_conn *conns;      // established connections
};

// Appends a copy of len bytes (pending = clients); dropped when no client
// is connected; at WS_QUEUE_MAX the oldest message is dropped first and the
// cursors on it move on (logged once per episode). 0, -12 without memory.
int ws_queue_push(ws_queue *q, const char *text, int len);
// A connection joins before the head: it holds every retained message.
int ws_queue_inc_clients(ws_queue *q, ws_conn *conn);
// A connection leaves: it releases its cursor message and every later one
// (every message when its cursor is null); then ws_queue_gc.
int ws_queue_dec_clients(ws_queue *q, ws_conn *conn);
// Frees head messages that no connection holds.
int ws_queue_gc(ws_queue *q);
int ws_queue_node_free(ws_queue_node *node);
// Frees every message (shutdown); the queue is empty afterwards.
void ws_queue_clear(ws_queue *q);
