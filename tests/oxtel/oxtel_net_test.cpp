/*
 * Checks the socket layer of oxtel: how oxtel_net_send queues text, how a server endpoint frames
 * messages and hands out slots, and how a client endpoint connects, retries and stops. The first
 * group works on records that have no thread, so queue sizes and wake bytes can be read directly
 * without a race. The later groups run real endpoints over loopback, drive them with raw sockets
 * or a second endpoint, and wait for recorded messages, connection events or slot counts before
 * comparing. Message and event counts are cumulative within a test, so later steps wait for larger
 * totals.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/oxtel/oxtel_test_util.h"

namespace {

using namespace oxtel_test;
using namespace std::chrono_literals;

using clock_type = std::chrono::steady_clock;

// Generous bound for "ends within one poll period".
constexpr auto kStopBound = std::chrono::milliseconds(3 * OXTEL_POLL_MS);

// Drops the client number and length so that one vector comparison checks the number, order and
// content of the messages together.
std::vector<std::string> texts_of(const std::vector<received> &msgs) {
    std::vector<std::string> out;
    for (const received &m : msgs)
        out.push_back(m.text);
    return out;
}

// --- queueing rules of oxtel_net_send, on records without a thread -------

struct idle_endpoint {
    idle_endpoint() : ep(new oxtel_endpoint) { oxtel_net_init(ep.get()); }
    // The destructor body runs before ep is destroyed, so the record is still allocated while
    // oxtel_net_release works on it.
    ~idle_endpoint() { oxtel_net_release(ep.get()); }
    // Drains the read end of the wake channel and returns how many bytes were pending, up to 64.
    // It relies on that descriptor being non-blocking: with nothing pending the read has to fail,
    // which becomes 0, rather than hang the test.
    int wake_bytes() {
        char buf[64];
        const ssize_t n = read(ep->wake[0], buf, sizeof buf);
        return n > 0 ? static_cast<int>(n) : 0;
    }
    std::unique_ptr<oxtel_endpoint> ep;
};

// The refusal has to come before the wake-up, so an endpoint with no type leaves the wake channel
// empty.
TEST(OxtelSend, WithoutTypeRefused) {
    idle_endpoint e;
    EXPECT_EQ(oxtel_net_send(e.ep.get(), -1, "S01", 3), -14);
    EXPECT_EQ(e.wake_bytes(), 0);
}

TEST(OxtelSend, ServerWithoutPeersQueuesNothingButWakes) {
    idle_endpoint e;
    e.ep->type = OXTEL_TYPE_SERVER;
    // The return value is the length of the text without its terminator, even with nobody to
    // receive it. A caller therefore can't take a positive result as proof of delivery.
    EXPECT_EQ(oxtel_net_send(e.ep.get(), -1, "S01", 3), 3);
    for (const oxtel_client &c : e.ep->tcp.clients)
        EXPECT_EQ(c.write.size, 0);
    EXPECT_EQ(e.wake_bytes(), 1);
    EXPECT_EQ(oxtel_net_send(e.ep.get(), -1, nullptr, 3), -22);
    EXPECT_EQ(oxtel_net_send(e.ep.get(), -1, "S01", -1), -22);
}

TEST(OxtelSend, ServerSlotAddressingAndBound) {
    idle_endpoint e;
    e.ep->type = OXTEL_TYPE_SERVER;
    // A nonzero fd marks a slot as taken. The numbers 100 and 101 are made up, which works because
    // no thread runs here to read or write them.
    e.ep->tcp.clients[2].fd = 100;
    e.ep->tcp.clients[5].fd = 101;
    EXPECT_EQ(oxtel_net_send(e.ep.get(), 5, "S01", 3), 3);
    // Three bytes of text plus the ':' that the send appends.
    EXPECT_EQ(e.ep->tcp.clients[5].write.size, 4);
    EXPECT_EQ(std::string(e.ep->tcp.clients[5].write.buf, 4), "S01:");
    EXPECT_EQ(e.ep->tcp.clients[2].write.size, 0);
    // Client -1 addresses the taken slots and appends behind what is already queued: slot 2 goes
    // from 0 to 3 bytes, slot 5 from 4 to 7.
    EXPECT_EQ(oxtel_net_send(e.ep.get(), -1, "U0", 2), 2);
    EXPECT_EQ(e.ep->tcp.clients[2].write.size, 3);
    EXPECT_EQ(std::string(e.ep->tcp.clients[5].write.buf, 7), "S01:U0:");
    EXPECT_EQ(oxtel_net_send(e.ep.get(), 7, "U0", 2), 2) << "a free slot takes nothing";
    EXPECT_EQ(e.ep->tcp.clients[7].write.size, 0);

    // 4,000 queued: a 97-byte message is dropped, a 96-byte one taken.
    const std::string big(97, 'x');
    e.ep->tcp.clients[2].write.size = 4000;
    EXPECT_EQ(oxtel_net_send(e.ep.get(), 2, big.data(), 97), 97);
    EXPECT_EQ(e.ep->tcp.clients[2].write.size, 4000);
    EXPECT_EQ(oxtel_net_send(e.ep.get(), 2, big.data(), 96), 96);
    // 4000 + 96 bytes of text + 1 terminator = 4097, so the ':' lands at index 4096. A dropped
    // message leaves the queue as it was and still returns its full length.
    EXPECT_EQ(e.ep->tcp.clients[2].write.size, 4097);
    EXPECT_EQ(e.ep->tcp.clients[2].write.buf[4096], ':');
    // The made-up descriptors are cleared before the destructor calls oxtel_net_release, so it
    // finds these slots free instead of acting on numbers this test never opened.
    e.ep->tcp.clients[2].fd = e.ep->tcp.clients[5].fd = 0;
}

// A client endpoint queues in slot 0 whatever client number is passed, and its connection is
// marked by ep->socket instead of the slot's fd. Its bound is one byte tighter than the server's:
// queued plus text may reach 4095 here, against 4096 there.
TEST(OxtelSend, ClientTakesAtMost4095MinusQueued) {
    idle_endpoint e;
    e.ep->type = OXTEL_TYPE_CLIENT;
    const std::string big(4095, 'y');
    EXPECT_EQ(oxtel_net_send(e.ep.get(), 3, "S01", 3), 3);
    EXPECT_EQ(e.ep->tcp.clients[0].write.size, 0) << "not connected: dropped";
    e.ep->socket = 100;
    EXPECT_EQ(oxtel_net_send(e.ep.get(), 3, big.data(), 4095), 4095);
    EXPECT_EQ(e.ep->tcp.clients[0].write.size, 4096);
    // With 95 bytes queued the room is 4095 - 95 = 4000. A text of 4001 is dropped whole and not
    // shortened, while 4000 fits and brings the queue to 95 + 4000 + 1 = 4096.
    e.ep->tcp.clients[0].write.size = 95;
    EXPECT_EQ(oxtel_net_send(e.ep.get(), -1, big.data(), 4001), 4001);
    EXPECT_EQ(e.ep->tcp.clients[0].write.size, 95);
    EXPECT_EQ(oxtel_net_send(e.ep.get(), -1, big.data(), 4000), 4000);
    EXPECT_EQ(e.ep->tcp.clients[0].write.size, 4096);
    e.ep->socket = 0;
}

// --- server endpoint -------------------------------------------------------

TEST(OxtelServer, FramingOfCoalescedSplitAndEmptyMessages) {
    endpoint srv;
    const int port = srv.run_server();
    ASSERT_GT(port, 0);
    raw_peer peer(port);
    ASSERT_TRUE(peer.send_text("S01:S11:"));
    ASSERT_TRUE(srv.wait_messages(2));
    ASSERT_TRUE(peer.send_text("R01na"));
    // The pauses make it likely that the server reads the three pieces separately; sent back to
    // back they could arrive in one read and leave the reassembly untested.
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(peer.send_text("me"));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(peer.send_text(":"));
    ASSERT_TRUE(srv.wait_messages(3));
    // The first ':' directly follows the previous terminator and so ends an empty message, which
    // is still delivered. Line breaks get no special treatment and stay part of the next text,
    // hence "\r\nX" with length 3.
    ASSERT_TRUE(peer.send_text(":\r\nX:"));
    ASSERT_TRUE(srv.wait_messages(5));

    const auto msgs = srv.messages();
    ASSERT_EQ(msgs.size(), 5u);
    EXPECT_EQ(texts_of(msgs), (std::vector<std::string>{"S01", "S11", "R01name", "", "\r\nX"}));
    const int lens[] = {3, 3, 7, 0, 3};
    for (size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].len, lens[i]);
        EXPECT_TRUE(msgs[i].nul_terminated);
        EXPECT_EQ(msgs[i].client, 0);
    }
}

TEST(OxtelServer, LongestMessageAndOverrunDiscardsToTheNextTerminator) {
    // Declared before the endpoint and therefore destroyed after it, so the capture covers the
    // endpoint's whole life.
    log_capture log;
    endpoint srv;
    const int port = srv.run_server();
    ASSERT_GT(port, 0);
    raw_peer peer(port);
    const std::string longest(4095, 'a');
    ASSERT_TRUE(peer.send_text(longest + ":"));
    ASSERT_TRUE(srv.wait_messages(1));
    EXPECT_EQ(srv.messages()[0].len, 4095);
    EXPECT_EQ(srv.messages()[0].text, longest);
    // The same length over two writes, the terminator alone in the second,
    // and split inside the text: still one message of 4,095 bytes.
    ASSERT_TRUE(peer.send_text(longest));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(peer.send_text(":"));
    ASSERT_TRUE(srv.wait_messages(2));
    ASSERT_TRUE(peer.send_text(longest.substr(0, 4000)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(peer.send_text(longest.substr(4000) + ":"));
    ASSERT_TRUE(srv.wait_messages(3));
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(srv.messages()[size_t(i)].len, 4095) << i;
        EXPECT_EQ(srv.messages()[size_t(i)].text, longest) << i;
    }
    // One byte more over two writes is an overrun.
    ASSERT_TRUE(peer.send_text(std::string(4000, 'd')));
    std::this_thread::sleep_for(20ms);
    // 4000 + 96 makes 4096 bytes of 'd', one more than the longest message. Discarding runs up to
    // the first ':', which swallows "S05" as well, so "U2" is the next text delivered.
    ASSERT_TRUE(peer.send_text(std::string(96, 'd') + "S05:U2:"));
    ASSERT_TRUE(srv.wait_messages(4));
    EXPECT_EQ(srv.messages()[3].text, "U2");

    // 4,096 bytes without ':' and then a command-like tail: the tail belongs to
    // the overlong message and must not run.
    ASSERT_TRUE(peer.send_text(std::string(4096, 'b') + "S05:S01:"));
    ASSERT_TRUE(srv.wait_messages(5));
    // Far beyond the limit, over many reads.
    ASSERT_TRUE(peer.send_text(std::string(20000, 'c') + "A1:U0:"));
    ASSERT_TRUE(srv.wait_messages(6));
    ASSERT_TRUE(peer.send_text("U1:"));
    ASSERT_TRUE(srv.wait_messages(7));
    EXPECT_EQ(texts_of(srv.messages()),
              (std::vector<std::string>{longest, longest, longest, "U2", "S01", "U0", "U1"}));
    // One line per overlong message (d, b, c), not per discarded read, and
    // none for the split messages of the longest length.
    EXPECT_EQ(log.count("buffer uverrun"), 3u);
}

TEST(OxtelServer, SeveralPeersRepliesAndSendFromTheCallback) {
    endpoint srv;
    // The reply is sent from inside the message callback, so oxtel_net_send has to work while the
    // endpoint is still delivering. A non-recursive lock held across the callback and taken again
    // by the send would hang here.
    srv.on_message = [](oxtel_endpoint *ep, int client, const std::string &text) {
        if (text.rfind("echo", 0) == 0)
            oxtel_net_send(ep, client, text.data(), static_cast<int>(text.size()));
    };
    const int port = srv.run_server();
    ASSERT_GT(port, 0);
    std::vector<raw_peer> peers(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peers[static_cast<size_t>(i)].connect_to(port));
        // Waiting for the slot count after each connection ties peer i to slot i, which the
        // comparison of m.client with the echoed number depends on.
        ASSERT_TRUE(wait_until([&] { return srv.connected_slots() == i + 1; }));
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(peers[static_cast<size_t>(i)].send_text("echo" + std::to_string(i) + ":"));
    ASSERT_TRUE(srv.wait_messages(3));
    for (const received &m : srv.messages())
        EXPECT_EQ(m.text, "echo" + std::to_string(m.client)) << "peers took slots in order";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(peers[static_cast<size_t>(i)].recv_bytes(6), "echo" + std::to_string(i) + ":");

    EXPECT_EQ(oxtel_net_send(srv.get(), 1, "S11", 3), 3);
    EXPECT_EQ(peers[1].recv_bytes(4), "S11:");
    // Peer 0 must see nothing of a message addressed to slot 1. The check comes before the
    // broadcast, which would otherwise break the silence.
    EXPECT_TRUE(peers[0].quiet_for(50ms));
    EXPECT_EQ(oxtel_net_send(srv.get(), -1, "U0", 2), 2);
    for (auto &p : peers)
        EXPECT_EQ(p.recv_bytes(3), "U0:");

    // A peer that leaves frees its slot; the next connection takes it.
    peers[1].close_now();
    ASSERT_TRUE(wait_until([&] { return srv.connected_slots() == 2; }));
    raw_peer again(port);
    ASSERT_TRUE(wait_until([&] { return srv.connected_slots() == 3; }));
    ASSERT_TRUE(again.send_text("echoX:"));
    ASSERT_TRUE(srv.wait_messages(4));
    // Slots 0 and 2 are still taken, so the newcomer gets slot 1, the lowest free one, and not
    // slot 3.
    EXPECT_EQ(srv.messages()[3].client, 1);
}

TEST(OxtelServer, The129thConnectionIsClosedAtOnce) {
    endpoint srv;
    const int port = srv.run_server();
    ASSERT_GT(port, 0);
    std::vector<raw_peer> peers(OXTEL_MAX_CLIENTS);
    for (auto &p : peers)
        ASSERT_TRUE(p.connect_to(port));
    ASSERT_TRUE(wait_until([&] { return srv.connected_slots() == OXTEL_MAX_CLIENTS; }));
    raw_peer extra(port);
    // The extra connection is accepted and then closed, so its peer sees end of file instead of
    // waiting in the backlog for a slot.
    EXPECT_TRUE(extra.sees_eof());
    EXPECT_EQ(srv.connected_slots(), OXTEL_MAX_CLIENTS);
    // The last slot has to be fully usable: connections are taken in the order they were made, so
    // the 128th peer holds slot 127.
    ASSERT_TRUE(peers[127].send_text("S0F:"));
    ASSERT_TRUE(srv.wait_messages(1));
    EXPECT_EQ(srv.messages()[0].client, 127);
}

TEST(OxtelServer, RunningOutOfDescriptorsDoesNotEndTheServer) {
    endpoint srv;
    const int port = srv.run_server();
    ASSERT_GT(port, 0);
    raw_peer first(port);
    ASSERT_TRUE(wait_until([&] { return srv.connected_slots() == 1; }));

    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    // dup returns the lowest free descriptor, which tells where the next socket will land. It is
    // closed again at once so that the second peer can take that number.
    const int next = dup(0);
    ASSERT_GE(next, 0);
    close(next);
    // Room for the second peer's own socket only: the server's accept fails
    // with EMFILE until the limit is raised again.
    rlimit tight = old;
    // The limit is one above the highest descriptor allowed. If next is 9, the limit becomes 10:
    // the peer's socket gets 9, and the server's accept would need 10 and fails.
    tight.rlim_cur = static_cast<rlim_t>(next + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    raw_peer second(port);
    // Results are stored rather than asserted while the limit is low, because a failing ASSERT
    // returns from the test and would leave the whole process with the tight limit.
    const bool second_open = second.fd() >= 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * OXTEL_POLL_MS));
    const int during = srv.connected_slots();
    setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(second_open);
    EXPECT_EQ(during, 1);

    // The second connection waited in the backlog meanwhile, so it is accepted without
    // reconnecting once descriptors are available again.
    ASSERT_TRUE(wait_until([&] { return srv.connected_slots() == 2; }));
    ASSERT_TRUE(second.send_text("S02:"));
    ASSERT_TRUE(first.send_text("S01:"));
    ASSERT_TRUE(srv.wait_messages(2));
}

TEST(OxtelServer, StopEndsWithinThePeriodAndClosesPeers) {
    auto srv = std::make_unique<endpoint>();
    const int port = srv->run_server();
    ASSERT_GT(port, 0);
    raw_peer peer(port);
    ASSERT_TRUE(wait_until([&] { return srv->connected_slots() == 1; }));
    const auto t0 = clock_type::now();
    EXPECT_EQ(oxtel_net_stop(srv->get()), 0);
    EXPECT_LT(clock_type::now() - t0, kStopBound);
    EXPECT_TRUE(peer.sees_eof());
    // The slots can be read without waiting, since the stop has already returned by then and must
    // have released them.
    EXPECT_EQ(srv->connected_slots(), 0);
    EXPECT_EQ(oxtel_net_stop(srv->get()), 0) << "a second stop joins nothing";
}

TEST(OxtelServer, BindFailureReturnsErrnoAndStartsNoThread) {
    endpoint first;
    const int port = first.run_server();
    ASSERT_GT(port, 0);
    // Type and address are filled in by hand so that this endpoint asks for the port already held
    // by the first one.
    endpoint second;
    second->type = OXTEL_TYPE_SERVER;
    snprintf(second->address, sizeof second->address, "%d", port);
    // SO_REUSEADDR does not allow two listeners on one port.
    EXPECT_EQ(oxtel_net_run(second.get()), -EADDRINUSE);
    EXPECT_EQ(second->thread_started, 0);
    // Digits followed by other characters are refused as a whole instead of being read as port 50.
    // The same record is used again, so a failed run must leave it fit for another attempt.
    snprintf(second->address, sizeof second->address, "50x");
    EXPECT_EQ(oxtel_net_run(second.get()), -EINVAL);
    endpoint none;
    EXPECT_EQ(oxtel_net_run(none.get()), 0) << "type 0 starts nothing";
    EXPECT_EQ(none->thread_started, 0);
}

TEST(OxtelServer, WritingToAPeerThatResetRaisesNoSigpipe) {
    struct sigaction dfl {
    }, old{};
    // With the default action a SIGPIPE kills the process, so a single unprotected write fails the
    // test visibly. An ignored signal inherited from the environment would hide it.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    {
        endpoint srv;
        const int port = srv.run_server();
        ASSERT_GT(port, 0);
        raw_peer gone(port);
        raw_peer stays(port);
        ASSERT_TRUE(wait_until([&] { return srv.connected_slots() == 2; }));
        gone.reset_now();
        const std::string chunk(1000, 'z');
        // One write after a reset may merely report the error, while further ones can raise the
        // signal, hence many sends spaced 1 ms apart. The other peer doesn't read any of this, yet
        // it must keep its connection and still be heard.
        for (int i = 0; i < 200; ++i) {
            oxtel_net_send(srv.get(), -1, chunk.data(), static_cast<int>(chunk.size()));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(wait_until([&] { return srv.connected_slots() == 1; }));
        ASSERT_TRUE(stays.send_text("S01:"));
        EXPECT_TRUE(srv.wait_messages(1));
    }
    sigaction(SIGPIPE, &old, nullptr);
}

// --- client endpoint -------------------------------------------------------

TEST(OxtelClient, TalksToAServerEndpointOfTheLibrary) {
    endpoint srv;
    srv.on_message = [](oxtel_endpoint *ep, int client, const std::string &text) {
        const std::string reply = "ok" + text;
        oxtel_net_send(ep, client, reply.data(), static_cast<int>(reply.size()));
    };
    const int port = srv.run_server();
    ASSERT_GT(port, 0);
    endpoint cli;
    ASSERT_EQ(cli.run_client("localhost:" + std::to_string(port)), 0);
    ASSERT_TRUE(cli.wait_conn_events(1));
    EXPECT_EQ(cli.conn_events()[0], 1);
    // Client number 9 has no effect on a client endpoint, and received messages are reported with
    // client 0.
    EXPECT_EQ(oxtel_net_send(cli.get(), 9, "S01", 3), 3);
    EXPECT_EQ(oxtel_net_send(cli.get(), 9, "S11", 3), 3);
    ASSERT_TRUE(cli.wait_messages(2));
    EXPECT_EQ(texts_of(cli.messages()), (std::vector<std::string>{"okS01", "okS11"}));
    EXPECT_EQ(cli.messages()[0].client, 0);
    EXPECT_TRUE(cli.messages()[0].nul_terminated);
    EXPECT_EQ(texts_of(srv.messages()), (std::vector<std::string>{"S01", "S11"}));
}

TEST(OxtelClient, ReconnectsAfterThePeerCloses) {
    raw_listener lst;
    endpoint cli;
    ASSERT_EQ(cli.run_client(lst.address()), 0);
    raw_peer first = lst.accept_peer();
    ASSERT_GE(first.fd(), 0);
    ASSERT_TRUE(cli.wait_conn_events(1));
    ASSERT_TRUE(first.send_text("S01:"));
    ASSERT_TRUE(cli.wait_messages(1));
    // A partial message of the old connection must not prefix the new one.
    ASSERT_TRUE(first.send_text("S0"));
    // Gives the client time to read "S0" before the close, so that a partial message really is
    // pending when the connection ends. If it were kept, the next text would arrive as "S0U1".
    std::this_thread::sleep_for(50ms);
    first.close_now();
    raw_peer second = lst.accept_peer();
    ASSERT_GE(second.fd(), 0);
    ASSERT_TRUE(cli.wait_conn_events(3));
    // In the event list 1 stands for connected and 0 for disconnected, so the loss has to be
    // reported before the new connection.
    EXPECT_EQ(cli.conn_events(), (std::vector<int>{1, 0, 1}));
    ASSERT_TRUE(second.send_text("U1:"));
    ASSERT_TRUE(cli.wait_messages(2));
    EXPECT_EQ(texts_of(cli.messages()), (std::vector<std::string>{"S01", "U1"}));
    EXPECT_EQ(oxtel_net_send(cli.get(), 0, "A1", 2), 2);
    EXPECT_EQ(second.recv_bytes(3), "A1:");

    // The disconnection at stop is reported too.
    oxtel_net_stop(cli.get());
    EXPECT_EQ(cli.conn_events(), (std::vector<int>{1, 0, 1, 0}));
}

TEST(OxtelClient, RetriesUntilThePeerListens) {
    // Created without listening, so connection attempts are refused until start() is called on the
    // same address.
    raw_listener lst(16, false);
    endpoint cli;
    ASSERT_EQ(cli.run_client(lst.address()), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(cli.client_connected());
    EXPECT_EQ(oxtel_net_send(cli.get(), 0, "S01", 3), 3);
    lst.start();
    raw_peer peer = lst.accept_peer();
    ASSERT_GE(peer.fd(), 0);
    ASSERT_TRUE(cli.wait_conn_events(1));
    EXPECT_EQ(oxtel_net_send(cli.get(), 0, "S02", 3), 3);
    // The first send also returned 3, so the return value doesn't show the drop. Had "S01" been
    // kept, these first four bytes would be "S01:".
    EXPECT_EQ(peer.recv_bytes(4), "S02:") << "what was sent while disconnected was dropped";
}

TEST(OxtelClient, StopWithinThePeriodWhileConnectingOrWaiting) {
    // Refused: the endpoint waits between attempts.
    {
        raw_listener refusing(16, false);
        endpoint cli;
        ASSERT_EQ(cli.run_client(refusing.address()), 0);
        std::this_thread::sleep_for(150ms);
        const auto t0 = clock_type::now();
        oxtel_net_stop(cli.get());
        EXPECT_LT(clock_type::now() - t0, kStopBound);
        EXPECT_TRUE(cli.conn_events().empty());
    }
    // A full accept queue leaves the connect pending.
    {
        // With a backlog of 0 and nobody accepting, a few connections fill the queue. The fillers
        // are non-blocking because connects that can't complete would otherwise stall the test,
        // and the vector keeps them open until the block ends.
        raw_listener full(0);
        std::vector<raw_peer> fillers;
        for (int i = 0; i < 4; ++i) {
            raw_peer p;
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const sockaddr_in a = loopback(full.port());
            connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
            fillers.emplace_back(fd, true);
        }
        endpoint cli;
        ASSERT_EQ(cli.run_client(full.address()), 0);
        std::this_thread::sleep_for(200ms);
        // Guards the precondition: if the connect had completed, the timing below would measure
        // stopping a connected client instead.
        ASSERT_TRUE(cli.conn_events().empty()) << "the connect was meant to stay pending";
        const auto t0 = clock_type::now();
        oxtel_net_stop(cli.get());
        EXPECT_LT(clock_type::now() - t0, kStopBound);
    }
    // Connected and idle.
    {
        raw_listener lst;
        endpoint cli;
        ASSERT_EQ(cli.run_client(lst.address()), 0);
        raw_peer peer = lst.accept_peer();
        ASSERT_TRUE(cli.wait_conn_events(1));
        const auto t0 = clock_type::now();
        oxtel_net_stop(cli.get());
        EXPECT_LT(clock_type::now() - t0, kStopBound);
        EXPECT_TRUE(peer.sees_eof());
    }
}

TEST(OxtelClient, DoesNotSpinOnAPeerThatClosesAtOnce) {
    raw_listener lst;
    endpoint cli;
    ASSERT_EQ(cli.run_client(lst.address()), 0);
    int accepted = 0;
    const auto end = clock_type::now() + 2500ms;
    while (clock_type::now() < end) {
        // Each accepted peer is destroyed at the end of its loop pass, which closes the connection
        // at once. The short timeout lets the loop notice its own end when no attempt comes.
        raw_peer p = lst.accept_peer(100ms);
        if (p.fd() >= 0)
            ++accepted;
    }
    oxtel_net_stop(cli.get());
    EXPECT_GE(accepted, 2);
    // At one attempt per second, 2.5 seconds should give about 3 connections, near 0, 1 and 2
    // seconds. The range from 2 to 6 leaves room for slow machines but not for a loop without a
    // pause.
    EXPECT_LE(accepted, 6) << "one attempt per second, not a busy loop";
}

TEST(OxtelClient, BadAddressesEndTheThread) {
    log_capture log;
    // The port is missing, zero, not a number, or above 65535. run_client still returns 0 for
    // these, so the failure shows up in the log and not in the return value.
    for (const char *addr : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:x", "127.0.0.1:70000"}) {
        endpoint cli;
        ASSERT_EQ(cli.run_client(addr), 0);
        const auto t0 = clock_type::now();
        oxtel_net_stop(cli.get());
        EXPECT_LT(clock_type::now() - t0, kStopBound);
        EXPECT_TRUE(cli.conn_events().empty());
    }
    // Each endpoint was stopped inside the loop, so the count can be read without waiting: four
    // addresses, one line each.
    EXPECT_EQ(log.count("Failed to parse port number from ["), 4u);
}

} // namespace
