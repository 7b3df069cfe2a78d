// Stand-in playout server for tests: an XML-RPC server on loopback that
// records every call with the wire types of its parameters and answers from
// a script the test sets (values, faults, or a call that never answers), and
// a loopback UDP receiver for the fast commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlix_test {

// An XML-RPC value as it travelled, with its wire type; struct members keep
// their wire order.
struct playout_value {
    enum class kind { nil, i4, i8, boolean, dbl, str, b64, array, strct, other };
    using member_list = std::vector<std::pair<std::string, playout_value>>;

    kind type = kind::nil;
    int64_t i = 0;
    double d = 0;
    std::string s; // string, or the bytes of base64
    std::vector<playout_value> items;
    member_list members;

    static playout_value i4(int32_t v);
    static playout_value i8(int64_t v);
    static playout_value boolean(bool v);
    static playout_value dbl(double v);
    static playout_value str(std::string v);
    static playout_value b64(std::string bytes);
    static playout_value array(std::vector<playout_value> items);
    static playout_value strct(member_list members);

    // The member of a struct, or null.
    const playout_value *member(const std::string &name) const;
    // Wire types: "i4", "i8", "b", "d", "s", "6", "A(...)", "S{name:type,...}".
    std::string signature() const;
    // Types and values: "i4:5", "i8:5", "b:1", "d:1.5", "s:'x'", "6:'x'",
    // "[item,...]", "{name=value,...}".
    std::string describe() const;
};

struct playout_call {
    std::string method;
    std::vector<playout_value> params;
    // The parameter list as "(i4,s,...)".
    std::string signature() const;
    // The parameter list as "(i4:1,s:'x',...)".
    std::string describe() const;
};

struct playout_reply {
    enum class kind { value, fault, hang };
    kind type = kind::value;
    playout_value v;
    int fault_code = 0;
    std::string fault_text;

    static playout_reply value(playout_value v);
    // The struct {"result": i4 r} and the further members given.
    static playout_reply result(int32_t r, playout_value::member_list more = {});
    static playout_reply fault(int code, std::string text);
    // Accepts the call and answers only when released (or the server stops).
    static playout_reply hang();
};

class playout_server {
  public:
    // Port 0 picks a free one; the server listens on 127.0.0.1 only.
    explicit playout_server(uint16_t port = 0);
    ~playout_server();
    playout_server(const playout_server &) = delete;
    playout_server &operator=(const playout_server &) = delete;

    uint16_t port() const { return port_; }
    std::string url() const; // "http://127.0.0.1:<port>/RPC2"

    // Queues a reply for a method. Replies are used in order; the last one
    // answers every later call until another is queued. A method without
    // replies answers {"result": 0}.
    void reply(const std::string &method, playout_reply r);
    void clear_replies();

    std::vector<playout_call> calls() const;
    std::vector<playout_call> calls(const std::string &method) const;
    std::optional<playout_call> last_call() const;
    void clear_calls();
    // Waits until at least n calls of the method arrived (for callers that
    // poll on their own threads); false if they did not within the guard.
    bool wait_calls(const std::string &method, size_t n, int guard_ms = 10000) const;

    // Lets every hung call answer {"result": 0}.
    void release();

    struct impl;

  private:
    uint16_t port_ = 0;
    std::unique_ptr<impl> impl_;
};

class playout_udp_receiver {
  public:
    playout_udp_receiver(); // 127.0.0.1, a free port
    ~playout_udp_receiver();
    playout_udp_receiver(const playout_udp_receiver &) = delete;
    playout_udp_receiver &operator=(const playout_udp_receiver &) = delete;

    uint16_t port() const { return port_; }
    std::string address() const; // "127.0.0.1:<port>"
    // The bytes of the next datagram; nothing if none came within the guard.
    std::optional<std::string> receive(int guard_ms = 5000);

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

} // namespace vorlix_test
