/*
 * Keeps one linked list of messages that many connections read at their own pace. Each node counts
 * the connections still holding it, and a connection's cursor rests on the last message it was
 * sent, which stays counted until the cursor moves on. The counts therefore do not fall from head
 * to tail, which lets clean-up work from the head alone.
 */
#include "common/ws/ws_queue.h"

#include <cstdlib>
#include <cstring>

#include "common/runtime/logger.h"

namespace {

// The cursors are reset before the node is freed; a null cursor makes the next send start at the
// new head.
void drop_head(ws_queue *q) {
    ws_queue_node *h = q->head;
    // Connections that were sent the head go on with its successor; those
    // that were not lose it.
    for (ws_conn *c = q->conns; c; c = c->next)
        if (c->cursor == h)
            c->cursor = nullptr;
    q->head = h->next;
    if (!q->head)
        q->tail = nullptr;
    q->count--;
    ws_queue_node_free(h);
}

} // namespace

int ws_queue_node_free(ws_queue_node *node) {
    if (node) {
        free(node->text);
        free(node);
    }
    return 0;
}

int ws_queue_push(ws_queue *q, const char *text, int len) {
    if (q->clients <= 0 || len < 0)
        return 0;
    // Both allocations come before any change to the queue, so a failure leaves it as it was.
    auto *n = static_cast<ws_queue_node *>(calloc(1, sizeof(ws_queue_node)));
    char *copy = static_cast<char *>(malloc(size_t(len) + 1));
    if (!n || !copy) {
        free(n);
        free(copy);
        return -12;
    }
    memcpy(copy, text, size_t(len));
    copy[len] = '\0';
    n->text = copy;
    n->len = len;
    n->pending = q->clients;
    if (q->count >= WS_QUEUE_MAX) {
        if (!q->dropping)
            logger_printf(LOGGER_ERROR,
                          "%s: backlog of %d messages, dropping the oldest for slow clients",
                          "ws_queue_push", q->count);
        q->dropping = 1;
        drop_head(q);
    }
    if (q->tail)
        q->tail->next = n;
    else
        q->head = n;
    q->tail = n;
    q->count++;
    return 0;
}

int ws_queue_inc_clients(ws_queue *q, ws_conn *conn) {
    q->clients++;
    // The newcomer has read nothing, so it counts on every retained message: a pending of 2
    // becomes 3.
    for (ws_queue_node *n = q->head; n; n = n->next)
        n->pending++;
    conn->cursor = nullptr;
    conn->prev = nullptr;
    conn->next = q->conns;
    if (q->conns)
        q->conns->prev = conn;
    q->conns = conn;
    logger_printf(LOGGER_ERROR, "%s: clients=%d", "ws_queue_inc_clients", q->clients);
    return 0;
}

int ws_queue_dec_clients(ws_queue *q, ws_conn *conn) {
    q->clients--;
    // The cursor's own message still counts this connection, so release starts there: with A, B, C
    // and the cursor on B, only B and C go down.
    for (ws_queue_node *n = conn->cursor ? conn->cursor : q->head; n; n = n->next)
        n->pending--;
    if (conn->prev)
        conn->prev->next = conn->next;
    else if (q->conns == conn)
        q->conns = conn->next;
    if (conn->next)
        conn->next->prev = conn->prev;
    conn->prev = conn->next = nullptr;
    conn->cursor = nullptr;
    ws_queue_gc(q);
    logger_printf(LOGGER_ERROR, "%s: clients=%d", "ws_queue_dec_clients", q->clients);
    return 0;
}

int ws_queue_gc(ws_queue *q) {
    while (q->head && q->head->pending <= 0) {
        ws_queue_node *h = q->head;
        q->head = h->next;
        q->count--;
        ws_queue_node_free(h);
    }
    if (!q->head)
        q->tail = nullptr;
    // The episode ends only at half the limit, 2048, so a backlog hovering near 4096 is not logged
    // repeatedly.
    if (q->count <= WS_QUEUE_MAX / 2)
        q->dropping = 0;
    return 0;
}

// Ignores pending and leaves the cursors alone, so the connections must have gone first.
void ws_queue_clear(ws_queue *q) {
    while (q->head) {
        ws_queue_node *h = q->head;
        q->head = h->next;
        ws_queue_node_free(h);
    }
    q->tail = nullptr;
    q->count = 0;
}
