// TCP sockets and network addresses as the plug-in uses them, in process:
// real connections to loopback listeners, callbacks arriving on the
// socket's message loop, every failure path, and the address helpers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "flash/main/PPB/tcp_socket_private.h"
#include "flash/main/app.h"
#include "flash/main/if.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "flash_test_log.h"
#include "flash_test_peer.h"
#include "pepper/ppb_message_loop.h"
#include "pepper/ppb_net_address.h"
#include "pepper/ppb_net_address_private.h"
#include "pepper/ppb_network_monitor.h"
#include "pepper/ppb_tcp_socket_private.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;

namespace {

// Runs the TCP socket, network address and network monitor interfaces against real loopback
// connections. A loop_thread owns a thread with a message loop; sockets created there through
// run() have their completions delivered there, and cb() turns each completion into an event that
// the test collects with next(). A typical test creates a socket, starts one operation, expects it
// to be pending, waits for its event and then releases the socket. Descriptor counts and captured
// log text check the cleanup that return values don't show.
template <class T> const T *iface(const char *name) {
    return static_cast<const T *>(get_browser_interface_proc(name));
}
const PPB_TCPSocket_Private_0_5 *tcp() {
    return iface<PPB_TCPSocket_Private_0_5>(PPB_TCPSOCKET_PRIVATE_INTERFACE_0_5);
}
const PPB_NetAddress_1_0 *na() { return iface<PPB_NetAddress_1_0>(PPB_NETADDRESS_INTERFACE_1_0); }
const PPB_NetAddress_Private_1_1 *nap() {
    return iface<PPB_NetAddress_Private_1_1>(PPB_NETADDRESS_PRIVATE_INTERFACE_1_1);
}
const PPB_MessageLoop_1_0 *ml() { return iface<PPB_MessageLoop_1_0>(PPB_MESSAGELOOP_INTERFACE_1_0); }

std::string text(PP_Var v) {
    uint32_t len = 0;
    const char *t = PPB_Var_VarToUtf8(v, &len);
    std::string s = t ? std::string(t, len) : "<none>";
    PPB_Var_Release(v);
    return s;
}

// Open socket descriptors of this process (the log file comes and goes).
int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *de = readdir(d)) {
        char target[64] = "";
        const std::string link = std::string("/proc/self/fd/") + de->d_name;
        // Entries here are symbolic links, and a socket's target starts with "socket:". readlink
        // adds no terminator, so the zeroed buffer and the sizeof - 1 limit supply it; cutting a
        // long path short doesn't matter when just seven characters are compared.
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && !strncmp(target, "socket:", 7))
            n++;
    }
    closedir(d);
    return n;
}

// A message loop running on a thread of its own; sockets made there post
// their callbacks to it. Every callback becomes an event in arrival order.
struct event {
    std::string name;
    int32_t result;
    // True if the callback ran on the loop's own thread, not on a worker or the test's thread.
    bool on_loop;
};

// Shared by the loop's thread and the test's. m_ guards events_ and the one-time hand-over of
// loop_ and id_, which are only read after the constructor; cv_ signals both the start-up and each
// new event.
class loop_thread {
  public:
    loop_thread() {
        // Started in the constructor body, not the initializer list, because the thread uses m_,
        // cv_ and loop_, which are declared after thread_ and must be constructed first.
        thread_ = std::thread([this] {
            const PP_Resource loop = ml()->Create(1);
            ml()->AttachToCurrentThread(loop);
            {
                std::lock_guard<std::mutex> l(m_);
                // Set after the attach, so the constructor can't return before the loop can take
                // work. Work posted ahead of Run simply waits in the queue.
                loop_ = loop;
                id_ = std::this_thread::get_id();
            }
            cv_.notify_all();
            ml()->Run(loop);
            res_release(loop);
        });
        std::unique_lock<std::mutex> l(m_);
        // The predicate covers the case where the thread has finished its start-up, and notified,
        // before this wait begins.
        cv_.wait(l, [&] { return loop_ != 0; });
    }
    ~loop_thread() {
        // The quit ends Run, and the join keeps the members alive until the thread has stopped
        // using them.
        ml()->PostQuit(loop_, PP_FALSE);
        thread_.join();
    }
    // Runs fn on the loop's thread and waits for it.
    void run(std::function<void()> fn) {
        // The job lives on this stack frame and the callback holds only a pointer to it, so run
        // must wait for the promise before returning. Calling run from the loop's own thread would
        // hang, as the queued job could not start until run had returned.
        struct job {
            std::function<void()> fn;
            std::promise<void> done;
        } j{std::move(fn), {}};
        auto f = j.done.get_future();
        ml()->PostWork(loop_,
                       PP_CompletionCallback{[](void *u, int32_t) {
                                                 auto *jj = static_cast<job *>(u);
                                                 jj->fn();
                                                 jj->done.set_value();
                                             },
                                             &j, 0},
                       0);
        f.wait();
    }
    // A callback that records its result under name.
    PP_CompletionCallback cb(const std::string &name) {
        // Freed by the callback itself after the event is pushed, so a returned callback may be
        // called once at most. The name is copied, so the argument needn't outlive this call.
        auto *t = new tagged{this, name};
        return PP_CompletionCallback{[](void *u, int32_t r) {
                                         auto *tt = static_cast<tagged *>(u);
                                         tt->self->push({tt->name, r, std::this_thread::get_id() == tt->self->id_});
                                         delete tt;
                                     },
                                     t, 0};
    }
    // The next event, waiting for it.
    event next(std::chrono::milliseconds timeout = 20s) {
        std::unique_lock<std::mutex> l(m_);
        // A wait that runs out gives an event named "<timeout>" with result 0, which is also the
        // value of PP_OK, and on_loop false. The name tells the two apart.
        if (!cv_.wait_for(l, timeout, [&] { return !events_.empty(); }))
            return {"<timeout>", 0, false};
        event e = events_.front();
        events_.pop_front();
        return e;
    }
    // Reports only what has arrived so far; a callback still queued on the loop is not seen.
    bool idle() {
        std::lock_guard<std::mutex> l(m_);
        return events_.empty();
    }

  private:
    struct tagged {
        loop_thread *self;
        std::string name;
    };
    void push(event e) {
        {
            // The lock is dropped before the notify, so the woken test can take the mutex straight
            // away.
            std::lock_guard<std::mutex> l(m_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    PP_Resource loop_ = 0;
    std::thread::id id_;
    std::deque<event> events_;
};

using flash_test::listener;
using flash_test::peer;

struct net : ::testing::Test {
    void SetUp() override {
        res_init();
        ASSERT_NE(tcp(), nullptr);
        ASSERT_NE(ml(), nullptr);
    }
    // A loop_thread local to a test body is joined before this runs, so its loop is released while
    // the resource table still exists.
    void TearDown() override { res_end(); }
};

// Checks the mapping with one table; errors without a code of their own, and 0, fall back to
// PP_ERROR_FAILED.
TEST(errno2pp, maps_the_system_errors) {
    flash_test::log_capture log;
    struct {
        int e;
        int32_t pp;
    } cases[] = {
        {EPERM, PP_ERROR_NOACCESS},          {EACCES, PP_ERROR_NOACCESS},
        {EBADF, PP_ERROR_FAILED},            {EAGAIN, PP_ERROR_FAILED},
        {EADDRINUSE, PP_ERROR_ADDRESS_IN_USE}, {ENETUNREACH, PP_ERROR_ADDRESS_UNREACHABLE},
        {ECONNRESET, PP_ERROR_CONNECTION_RESET}, {ENOTCONN, PP_ERROR_CONNECTION_CLOSED},
        {ETIMEDOUT, PP_ERROR_CONNECTION_TIMEDOUT}, {ECONNREFUSED, PP_ERROR_CONNECTION_REFUSED},
        {EPIPE, PP_ERROR_FAILED},            {0, PP_ERROR_FAILED},
    };
    for (auto &c : cases)
        EXPECT_EQ(errno2pp(c.e), c.pp) << c.e;
    const std::string t = log.text();
    // On Linux EPIPE is 32 and has no mapping, so it is logged. ECONNRESET is 104 and is mapped,
    // so it must leave no such line.
    EXPECT_NE(t.find("unhandled 32 (" + std::string(strerror(EPIPE)) + ")"), std::string::npos) << t;
    EXPECT_EQ(t.find("unhandled 104"), std::string::npos);
}

TEST_F(net, echo_with_both_addresses_and_callbacks_on_the_loop) {
    listener srv(peer::echo);
    loop_thread lt;
    PP_Resource s = 0;
    lt.run([&] { s = tcp()->Create(1); });
    ASSERT_GT(s, 0);
    EXPECT_EQ(tcp()->IsTCPSocket(s), PP_TRUE);
    PP_NetAddress_Private none = {};
    EXPECT_EQ(tcp()->GetLocalAddress(s, &none), PP_FALSE);

    // Called from the test's thread, yet the event must be on the loop: delivery follows the
    // thread that created the socket, not the one that started the operation.
    EXPECT_EQ(tcp()->Connect(s, "127.0.0.1", uint16_t(srv.port()), lt.cb("connect")), PP_OK_COMPLETIONPENDING);
    event e = lt.next();
    EXPECT_EQ(e.name, "connect");
    EXPECT_EQ(e.result, PP_OK);
    EXPECT_TRUE(e.on_loop);

    PP_NetAddress_Private local = {}, remote = {};
    ASSERT_EQ(tcp()->GetLocalAddress(s, &local), PP_TRUE);
    ASSERT_EQ(tcp()->GetRemoteAddress(s, &remote), PP_TRUE);
    // The size of an IPv4 sockaddr_in.
    EXPECT_EQ(local.size, 16u);
    EXPECT_EQ(nap()->GetPort(&remote), srv.port());
    EXPECT_EQ(text(nap()->Describe(0, &remote, PP_TRUE)), "127.0.0.1:" + std::to_string(srv.port()));
    EXPECT_EQ(text(nap()->Describe(0, &local, PP_FALSE)), "127.0.0.1");
    EXPECT_EQ(nap()->AreHostsEqual(&local, &remote), PP_TRUE);
    EXPECT_EQ(nap()->AreEqual(&local, &remote), PP_FALSE);

    const char msg[] = "hello vorlix";
    EXPECT_EQ(tcp()->Write(s, msg, int32_t(strlen(msg)), lt.cb("write")), PP_OK_COMPLETIONPENDING);
    e = lt.next();
    EXPECT_EQ(e.name, "write");
    // The result is the byte count, here 12, without the terminating zero.
    EXPECT_EQ(e.result, int32_t(strlen(msg)));
    EXPECT_TRUE(e.on_loop);

    std::string got;
    char buf[64];
    // TCP may deliver the echo in pieces, so reads are repeated until all 12 bytes are in. The
    // fatal check on the result matters: after an error or a close, got would stop growing and the
    // loop would not end.
    while (got.size() < strlen(msg)) {
        EXPECT_EQ(tcp()->Read(s, buf, sizeof(buf), lt.cb("read")), PP_OK_COMPLETIONPENDING);
        e = lt.next();
        ASSERT_GT(e.result, 0) << e.name;
        EXPECT_TRUE(e.on_loop);
        got.append(buf, size_t(e.result));
    }
    EXPECT_EQ(got, msg);
    // The listener closes after echoing.
    EXPECT_EQ(tcp()->Read(s, buf, sizeof(buf), lt.cb("eof")), PP_OK_COMPLETIONPENDING);
    // An orderly close by the peer arrives as an error code, not as a read of 0 bytes.
    EXPECT_EQ(lt.next().result, PP_ERROR_CONNECTION_CLOSED);

    tcp()->Disconnect(s);
    EXPECT_EQ(tcp()->GetRemoteAddress(s, &remote), PP_FALSE);
    // The resource outlives Disconnect, but its address is gone. The read is still accepted, and
    // the failure arrives through the callback.
    EXPECT_EQ(tcp()->Read(s, buf, sizeof(buf), lt.cb("after")), PP_OK_COMPLETIONPENDING);
    EXPECT_EQ(lt.next().result, PP_ERROR_ADDRESS_INVALID);
    EXPECT_EQ(res_release(s), 0);
}

TEST_F(net, failures_reach_the_callback) {
    flash_test::log_capture log;
    loop_thread lt;
    // With nobody listening on this port, a connect to it is refused.
    const int dead_port = vorlix_test::free_tcp_port();
    listener closing(peer::close), resetting(peer::reset);
    struct {
        const char *name;
        const char *host;
        int port;
        bool connect_ok;
        // For rows with connect_ok false no read takes place, and this is the result expected from
        // the connect itself.
        int32_t read_result;
    } cases[] = {
        {"refused", "127.0.0.1", dead_port, false, PP_ERROR_CONNECTION_REFUSED},
        {"unresolved", "nohost.vorlix.invalid", 80, false, PP_ERROR_NAME_NOT_RESOLVED},
        {"peer closes", "127.0.0.1", closing.port(), true, PP_ERROR_CONNECTION_CLOSED},
        {"peer resets", "127.0.0.1", resetting.port(), true, PP_ERROR_CONNECTION_RESET},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        PP_Resource s = 0;
        lt.run([&] { s = tcp()->Create(1); });
        EXPECT_EQ(tcp()->Connect(s, c.host, uint16_t(c.port), lt.cb("connect")), PP_OK_COMPLETIONPENDING);
        event e = lt.next();
        if (!c.connect_ok) {
            EXPECT_EQ(e.result, c.read_result);
        } else {
            EXPECT_EQ(e.result, PP_OK);
            char buf[16];
            EXPECT_EQ(tcp()->Read(s, buf, sizeof(buf), lt.cb("read")), PP_OK_COMPLETIONPENDING);
            EXPECT_EQ(lt.next().result, c.read_result);
        }
        // e still holds the connect event here, also in the rows that went on to read.
        EXPECT_TRUE(e.on_loop);
        res_release(s);
    }

    // The same refusal through a socket address.
    {
        PP_Resource s = 0;
        lt.run([&] { s = tcp()->Create(1); });
        PP_NetAddress_Private addr = {};
        const uint8_t ip[4] = {127, 0, 0, 1};
        // Doesn't write addr.size, which stays 0 from the initializer; the connect below has to
        // work without it.
        nap()->CreateFromIPv4Address(ip, uint16_t(dead_port), &addr);
        EXPECT_EQ(tcp()->ConnectWithNetAddress(s, &addr, lt.cb("connect")), PP_OK_COMPLETIONPENDING);
        EXPECT_EQ(lt.next().result, PP_ERROR_CONNECTION_REFUSED);
        res_release(s);
    }

    // Before any connect: a read has no address, a write no connection;
    // negative counts are refused at once and start nothing.
    PP_Resource s = 0;
    lt.run([&] { s = tcp()->Create(1); });
    char buf[4];
    EXPECT_EQ(tcp()->Read(s, buf, sizeof(buf), lt.cb("read")), PP_OK_COMPLETIONPENDING);
    EXPECT_EQ(lt.next().result, PP_ERROR_ADDRESS_INVALID);
    EXPECT_EQ(tcp()->Write(s, "x", 1, lt.cb("write")), PP_OK_COMPLETIONPENDING);
    EXPECT_EQ(lt.next().result, PP_ERROR_CONNECTION_CLOSED);
    // Refused by the return value alone, so no "neg" event may follow. The handshake and the
    // option below also answer directly, and the idle check further down expects nothing from any
    // of them.
    EXPECT_EQ(tcp()->Read(s, buf, -1, lt.cb("neg")), PP_ERROR_BADARGUMENT);
    EXPECT_EQ(tcp()->Write(s, buf, -5, lt.cb("neg")), PP_ERROR_BADARGUMENT);
    EXPECT_EQ(tcp()->SSLHandshake(s, "x", 443, lt.cb("ssl")), PP_ERROR_FAILED);
    EXPECT_EQ(tcp()->SetOption(s, PP_TCPSOCKETOPTION_PRIVATE_NO_DELAY, PP_Var{}, lt.cb("opt")), PP_OK);
    EXPECT_EQ(tcp()->GetServerCertificate(s), 0);
    EXPECT_EQ(tcp()->AddChainBuildingCertificate(s, 0, PP_TRUE), PP_FALSE);
    res_release(s);
    // Deliberately uses the id after its release: the call finds no socket and just logs the
    // "ctx=NULL" line looked for below.
    tcp()->Disconnect(s);
    EXPECT_TRUE(lt.idle());

    const std::string t = log.text();
    EXPECT_NE(t.find("getaddrinfo(nohost.vorlix.invalid, 80) failed"), std::string::npos);
    // 111 is ECONNREFUSED on Linux.
    EXPECT_NE(t.find("connect(127.0.0.1:" + std::to_string(dead_port) + ") failed, errno=111"), std::string::npos);
    EXPECT_NE(t.find("res=" + std::to_string(s) + ", ctx=NULL"), std::string::npos);
}

TEST_F(net, release_while_a_read_waits) {
    flash_test::log_capture log;
    listener srv(peer::silent);
    loop_thread lt;
    // Counted once the listener and the loop thread exist, so that what remains to be compared is
    // the connection alone.
    const int before = open_fds();
    PP_Resource s = 0;
    lt.run([&] { s = tcp()->Create(1); });
    EXPECT_EQ(tcp()->Connect(s, "127.0.0.1", uint16_t(srv.port()), lt.cb("connect")), PP_OK_COMPLETIONPENDING);
    ASSERT_EQ(lt.next().result, PP_OK);
    // The pending read may write here, so the buffer has to stay in scope until its event has been
    // taken.
    char buf[16];
    EXPECT_EQ(tcp()->Read(s, buf, sizeof(buf), lt.cb("read")), PP_OK_COMPLETIONPENDING);
    // The release shuts the connection down at once: the waiting read ends
    // with an error, the release returns, and no descriptor is left.
    EXPECT_EQ(res_release(s), 0);
    const event e = lt.next();
    EXPECT_EQ(e.name, "read");
    EXPECT_LT(e.result, 0);
    EXPECT_TRUE(e.on_loop);
    // Polled because the listener's end of the connection is in this process too and may close a
    // little later.
    EXPECT_TRUE(vorlix_test::wait_until([&] { return open_fds() == before; }, 10s))
        << open_fds() << " != " << before;
    const std::string t = log.text();
    EXPECT_NE(t.find("{" + std::to_string(s) + "}, ctx="), std::string::npos);
}

TEST_F(net, reconnect_closes_the_old_descriptor) {
    listener a(peer::silent), b(peer::silent);
    loop_thread lt;
    PP_Resource s = 0;
    lt.run([&] { s = tcp()->Create(1); });
    // Taken after Create and reached again after the release, which shows that creating a socket
    // opens no descriptor; the connect does.
    const int before = open_fds();
    EXPECT_EQ(tcp()->Connect(s, "127.0.0.1", uint16_t(a.port()), lt.cb("a")), PP_OK_COMPLETIONPENDING);
    ASSERT_EQ(lt.next().result, PP_OK);
    EXPECT_EQ(tcp()->Connect(s, "127.0.0.1", uint16_t(b.port()), lt.cb("b")), PP_OK_COMPLETIONPENDING);
    ASSERT_EQ(lt.next().result, PP_OK);
    PP_NetAddress_Private remote = {};
    ASSERT_EQ(tcp()->GetRemoteAddress(s, &remote), PP_TRUE);
    EXPECT_EQ(nap()->GetPort(&remote), b.port());
    // The host's new connection and the second listener's end of it.
    EXPECT_TRUE(vorlix_test::wait_until([&] { return open_fds() == before + 2; }, 10s)) << open_fds();
    res_release(s);
    EXPECT_TRUE(vorlix_test::wait_until([&] { return open_fds() == before; }, 10s)) << open_fds();
}

TEST_F(net, net_address_resources) {
    // The port in this struct is in network byte order, hence htons, while the private interface's
    // CreateFromIPv4Address takes it in host order.
    PP_NetAddress_IPv4 v4 = {htons(8080), {192, 168, 1, 20}};
    const PP_Resource a = na()->CreateFromIPv4Address(1, &v4);
    ASSERT_GT(a, 0);
    EXPECT_EQ(na()->IsNetAddress(a), PP_TRUE);
    EXPECT_EQ(na()->GetFamily(a), PP_NETADDRESS_FAMILY_IPV4);
    EXPECT_EQ(text(na()->DescribeAsString(a, PP_TRUE)), "192.168.1.20:8080");
    EXPECT_EQ(text(na()->DescribeAsString(a, PP_FALSE)), "192.168.1.20");
    PP_NetAddress_IPv4 back = {};
    EXPECT_EQ(na()->DescribeAsIPv4Address(a, &back), PP_TRUE);
    EXPECT_EQ(memcmp(&back, &v4, sizeof(v4)), 0);
    PP_NetAddress_IPv6 v6back = {};
    // Asking for the other family is refused; nothing is converted between IPv4 and IPv6.
    EXPECT_EQ(na()->DescribeAsIPv6Address(a, &v6back), PP_FALSE);

    PP_NetAddress_IPv6 v6 = {htons(443), {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    const PP_Resource b = na()->CreateFromIPv6Address(1, &v6);
    EXPECT_EQ(na()->GetFamily(b), PP_NETADDRESS_FAMILY_IPV6);
    // IPv6 addresses have a fixed text, without address or port, although the binary form below
    // comes back unchanged.
    EXPECT_EQ(text(na()->DescribeAsString(b, PP_TRUE)), "<IPV6>");
    EXPECT_EQ(na()->DescribeAsIPv6Address(b, &v6back), PP_TRUE);
    EXPECT_EQ(memcmp(&v6back, &v6, sizeof(v6)), 0);
    EXPECT_EQ(na()->DescribeAsIPv4Address(b, &back), PP_FALSE);

    // An id that isn't a network address gets neutral answers from each query, not an error code.
    EXPECT_EQ(na()->IsNetAddress(999), PP_FALSE);
    EXPECT_EQ(na()->GetFamily(999), PP_NETADDRESS_FAMILY_UNSPECIFIED);
    EXPECT_EQ(text(na()->DescribeAsString(999, PP_TRUE)), "<UNSPECIFIED>");
    // Capture starts just before the release, so the text holds the destructor's line without the
    // calls above.
    flash_test::log_capture log;
    EXPECT_EQ(res_release(a), 0);
    EXPECT_NE(log.text().find("ppb_net_address_destructor] {" + std::to_string(a) + "}"), std::string::npos);
    res_release(b);
}

TEST_F(net, private_addresses) {
    flash_test::log_capture log;
    PP_NetAddress_Private a;
    memset(&a, 0xAB, sizeof(a)); // size and family stay as the caller had them
    const uint8_t ip[4] = {10, 1, 2, 3};
    nap()->CreateFromIPv4Address(ip, 8080, &a);
    EXPECT_EQ(a.size, 0xABABABABu);
    EXPECT_EQ(nap()->GetPort(&a), 8080);
    EXPECT_EQ(nap()->GetFamily(&a), PP_NETADDRESSFAMILY_PRIVATE_IPV4);
    EXPECT_EQ(text(nap()->Describe(0, &a, PP_TRUE)), "10.1.2.3:8080");
    EXPECT_EQ(nap()->GetScopeID(&a), 0u);

    struct {
        uint16_t size;
        // The smaller of size and the 4 address bytes. With size 2 only 10 and 1 are copied, and
        // the call still succeeds; with size 16 the last 12 bytes keep their 0xEE fill.
        size_t copied;
    } sizes[] = {{2, 2}, {4, 4}, {16, 4}};
    for (auto &c : sizes) {
        uint8_t out[16];
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(nap()->GetAddress(&a, out, c.size), PP_TRUE);
        for (size_t i = 0; i < sizeof(out); i++)
            EXPECT_EQ(out[i], i < c.copied ? ip[i] : 0xEE) << c.size << " " << i;
    }

    PP_NetAddress_Private b;
    EXPECT_EQ(nap()->ReplacePort(&a, 9090, &b), PP_TRUE);
    EXPECT_EQ(nap()->GetPort(&b), 9090);
    EXPECT_EQ(nap()->AreHostsEqual(&a, &b), PP_TRUE);
    EXPECT_EQ(nap()->AreEqual(&a, &b), PP_FALSE);
    // The first 8 bytes hold family, port and IPv4 address; whatever follows them must be carried
    // over from a.
    EXPECT_EQ(memcmp(b.data + 8, a.data + 8, sizeof(a.data) - 8), 0);
    // Source and destination are the same struct here, which has to work. Putting 8080 back makes
    // b equal to a again.
    EXPECT_EQ(nap()->ReplacePort(&b, 8080, &b), PP_TRUE);
    EXPECT_EQ(nap()->AreEqual(&a, &b), PP_TRUE);

    PP_NetAddress_Private untouched;
    // A recognisable fill, so that a single byte written by either call below would show up in the
    // memcmp. Both must leave the output as it was.
    memset(&untouched, 0x5A, sizeof(untouched));
    PP_NetAddress_Private copy = untouched;
    nap()->GetAnyAddress(PP_FALSE, &untouched);
    const uint8_t ip6[16] = {};
    nap()->CreateFromIPv6Address(ip6, 0, 80, &untouched);
    EXPECT_EQ(memcmp(&copy, &untouched, sizeof(copy)), 0);

    const std::string t = log.text();
    // The address bytes 0A 01 02 03, read as a little-endian 32-bit number, print as 0302010A.
    EXPECT_NE(t.find("[10.1.2.3]:8080, s_addr=0302010A"), std::string::npos) << t;
    // Logged by the GetAddress call whose buffer of 2 bytes was shorter than the address.
    EXPECT_NE(t.find("address_size=2, sizeof(s->sin_addr.s_addr)=4"), std::string::npos);
}

TEST_F(net, network_monitor_is_the_instance) {
    auto *nm = iface<PPB_NetworkMonitor_1_0>(PPB_NETWORKMONITOR_INTERFACE_1_0);
    ASSERT_NE(nm, nullptr);
    const PP_Instance inst = app_instance_create();
    // Create makes no new resource: it returns the instance's own id with one more reference, and
    // 0 for an unknown instance.
    EXPECT_EQ(nm->Create(inst), inst);
    EXPECT_EQ(nm->Create(inst + 1000), 0);
    EXPECT_EQ(nm->UpdateNetworkList(inst, nullptr, PP_CompletionCallback{}), PP_OK_COMPLETIONPENDING);
    EXPECT_EQ(nm->IsNetworkMonitor(inst), PP_FALSE);
    // Two references exist, one from app_instance_create and one from the successful Create, so
    // the first release leaves 1 and the second ends the instance.
    EXPECT_EQ(res_release(inst), 1);
    EXPECT_EQ(res_release(inst), 0);
}

} // namespace
