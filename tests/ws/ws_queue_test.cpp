// The broadcast queue through sequences of joins, pushes, writes and leaves:
// pending counts never go negative, no message a cursor names is freed, an
// empty queue has nothing due, and the backlog is bounded.
#include "common/ws/ws_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The cursor step of the write callback without the library: the message
// now due, or null.
ws_queue_node *step(ws_queue *q, ws_conn *c) {
    if (!c->cursor) {
        c->cursor = q->head;
        return c->cursor;
    }
    if (!c->cursor->next)
        return nullptr;
    c->cursor->pending--;
    c->cursor = c->cursor->next;
    ws_queue_gc(q);
    return c->cursor;
}

struct fixture {
    ws_queue q{};
    std::vector<std::unique_ptr<ws_conn>> conns;
    ~fixture() { ws_queue_clear(&q); }
    ws_conn *join() {
        conns.push_back(std::make_unique<ws_conn>());
        ws_queue_inc_clients(&q, conns.back().get());
        return conns.back().get();
    }
    void push(const std::string &s) { ws_queue_push(&q, s.data(), int(s.size())); }
    // Every retained message has a pending count >= 0, and every cursor
    // names a retained message.
    void check() const {
        int n = 0;
        for (ws_queue_node *m = q.head; m; m = m->next, n++) {
            EXPECT_GE(m->pending, 0) << m->text;
            if (!m->next) {
                EXPECT_EQ(m, q.tail);
            }
        }
        EXPECT_EQ(n, q.count);
        for (ws_conn *c = q.conns; c; c = c->next) {
            if (!c->cursor)
                continue;
            bool found = false;
            for (ws_queue_node *m = q.head; m; m = m->next)
                found |= m == c->cursor;
            EXPECT_TRUE(found);
        }
    }
    std::string drain(ws_conn *c) {
        std::string got;
        while (ws_queue_node *m = step(&q, c)) {
            got += m->text;
            check();
        }
        return got;
    }
};

TEST(WsQueue, NoClientDropsAndEmptyQueueHasNothingDue) {
    fixture f;
    f.push("lost");
    EXPECT_EQ(f.q.head, nullptr);
    ws_conn *a = f.join();
    EXPECT_EQ(step(&f.q, a), nullptr); // first write on an empty queue
    EXPECT_EQ(a->cursor, nullptr);
    f.push("1");
    EXPECT_EQ(f.drain(a), "1");
    f.check();
}

TEST(WsQueue, SlowAndFastClientsThenTheFastOneLeaves) {
    fixture f;
    ws_conn *fast = f.join(), *slow = f.join();
    for (char c = 'a'; c <= 'f'; c++)
        f.push(std::string(1, c));
    EXPECT_EQ(f.drain(fast), "abcdef");
    EXPECT_EQ(step(&f.q, slow)->text, std::string("a"));
    EXPECT_EQ(step(&f.q, slow)->text, std::string("b"));
    f.check();
    ws_queue_dec_clients(&f.q, fast);
    f.check();
    EXPECT_EQ(f.drain(slow), "cdef");
    // The last message sent stays while the client is connected.
    EXPECT_EQ(f.q.count, 1);
    ws_queue_dec_clients(&f.q, slow);
    EXPECT_EQ(f.q.count, 0);
    EXPECT_EQ(f.q.head, nullptr);
    EXPECT_EQ(f.q.tail, nullptr);
}

TEST(WsQueue, LateJoinerGetsTheRetainedBacklogFromTheOldest) {
    fixture f;
    ws_conn *a = f.join();
    f.push("1");
    f.push("2");
    EXPECT_EQ(step(&f.q, a)->text, std::string("1"));
    ws_conn *b = f.join();
    f.push("3");
    f.check();
    EXPECT_EQ(f.drain(b), "123");
    EXPECT_EQ(f.drain(a), "23");
    // A leaver before its first write releases everything it held.
    ws_conn *c = f.join();
    ws_queue_dec_clients(&f.q, c);
    f.check();
}

TEST(WsQueue, BacklogIsBoundedAndCursorsMoveOn) {
    fixture f;
    ws_conn *stuck = f.join(), *sent_one = f.join(), *reader = f.join();
    f.push("m0");
    EXPECT_EQ(step(&f.q, sent_one)->text, std::string("m0"));
    for (int i = 1; i < WS_QUEUE_MAX + 10; i++) {
        f.push("m" + std::to_string(i));
        if (i % 97 == 0)
            f.check();
        f.drain(reader);
    }
    f.check();
    EXPECT_EQ(f.q.count, WS_QUEUE_MAX);
    EXPECT_EQ(f.q.dropping, 1);
    // Both lagging clients go on from the oldest retained message.
    std::string first = "m" + std::to_string(10);
    EXPECT_EQ(step(&f.q, stuck)->text, first);
    EXPECT_EQ(step(&f.q, sent_one)->text, first);
    f.check();
    ws_queue_dec_clients(&f.q, stuck);
    ws_queue_dec_clients(&f.q, sent_one);
    f.check();
    EXPECT_LE(f.q.count, 1); // only the reader's last message
    EXPECT_EQ(f.q.dropping, 0);
}

} // namespace
