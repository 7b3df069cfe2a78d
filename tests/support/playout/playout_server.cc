// Stand-in playout server on the xmlrpc-c abyss server.

#include "tests/support/playout/playout_server.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xmlrpc-c/base.h>
#include <xmlrpc-c/server.h>
#include <xmlrpc-c/server_abyss.h>

namespace vorlix_test {

// ---- values

playout_value playout_value::i4(int32_t v) {
    // The factories up to strct set the type and just the one field that goes with it. The integer
    // kinds and boolean share i, dbl uses d, and str and b64 share s, so type has to be checked
    // before a field is read.
    playout_value p;
    p.type = kind::i4;
    p.i = v;
    return p;
}
playout_value playout_value::i8(int64_t v) {
    playout_value p;
    p.type = kind::i8;
    p.i = v;
    return p;
}
playout_value playout_value::boolean(bool v) {
    playout_value p;
    p.type = kind::boolean;
    p.i = v;
    return p;
}
playout_value playout_value::dbl(double v) {
    playout_value p;
    p.type = kind::dbl;
    p.d = v;
    return p;
}
playout_value playout_value::str(std::string v) {
    playout_value p;
    p.type = kind::str;
    p.s = std::move(v);
    return p;
}
playout_value playout_value::b64(std::string bytes) {
    playout_value p;
    p.type = kind::b64;
    p.s = std::move(bytes);
    return p;
}
playout_value playout_value::array(std::vector<playout_value> items) {
    playout_value p;
    p.type = kind::array;
    p.items = std::move(items);
    return p;
}
playout_value playout_value::strct(member_list members) {
    playout_value p;
    p.type = kind::strct;
    p.members = std::move(members);
    return p;
}

const playout_value *playout_value::member(const std::string &name) const {
    // A linear search in stored order, so the first of two equal names is found. Values that are
    // not structs have no members and give null. The pointer leads into this value and is good
    // only while the value lives and its member list is unchanged.
    for (const auto &m : members)
        if (m.first == name)
            return &m.second;
    return nullptr;
}

std::string playout_value::signature() const {
    // Containers recurse, so nested types are spelled out in full: an array of an i4 and a string
    // gives "A(i4,s)", an empty array "A()", and a struct with one i4 member named result
    // "S{result:i4}".
    switch (type) {
    case kind::nil:
        return "nil";
    case kind::i4:
        return "i4";
    case kind::i8:
        return "i8";
    case kind::boolean:
        return "b";
    case kind::dbl:
        return "d";
    case kind::str:
        return "s";
    case kind::b64:
        return "6";
    case kind::array: {
        std::string r = "A(";
        for (size_t n = 0; n < items.size(); n++)
            r += (n ? "," : "") + items[n].signature();
        return r + ")";
    }
    case kind::strct: {
        std::string r = "S{";
        for (size_t n = 0; n < members.size(); n++)
            r += (n ? "," : "") + members[n].first + ":" + members[n].second.signature();
        return r + "}";
    }
    case kind::other:
        break;
    }
    return "?";
}

std::string playout_value::describe() const {
    switch (type) {
    case kind::i4:
    case kind::i8:
    case kind::boolean:
        // A boolean is held in i as 0 or 1, so true prints as "b:1".
        return signature() + ":" + std::to_string(i);
    case kind::dbl: {
        char b[64];
        // %g keeps six significant digits: 0.1234567 prints as "d:0.123457". Compare d itself
        // where more precision matters.
        snprintf(b, sizeof(b), "d:%g", d);
        return b;
    }
    case kind::str:
    case kind::b64:
        // The bytes go in unescaped, so a quote or a zero byte inside s shows up in the text as it
        // is.
        return signature() + ":'" + s + "'";
    case kind::array: {
        std::string r = "[";
        // The comma goes before each item but the first. An i4 of 1 followed by the string x gives
        // "[i4:1,s:'x']".
        for (size_t n = 0; n < items.size(); n++)
            r += (n ? "," : "") + items[n].describe();
        return r + "]";
    }
    case kind::strct: {
        std::string r = "{";
        for (size_t n = 0; n < members.size(); n++)
            r += (n ? "," : "") + members[n].first + "=" + members[n].second.describe();
        return r + "}";
    }
    case kind::nil:
    case kind::other:
        break;
    }
    // nil and other carry no value to print, so they appear as their bare type, "nil" or "?".
    return signature();
}

std::string playout_call::describe() const {
    // The method name is left out, so a test that expects a certain method has to compare it
    // separately.
    std::string r = "(";
    for (size_t n = 0; n < params.size(); n++)
        r += (n ? "," : "") + params[n].describe();
    return r + ")";
}

std::string playout_call::signature() const {
    std::string r = "(";
    for (size_t n = 0; n < params.size(); n++)
        r += (n ? "," : "") + params[n].signature();
    return r + ")";
}

playout_reply playout_reply::value(playout_value v) {
    playout_reply r;
    r.v = std::move(v);
    return r;
}
playout_reply playout_reply::result(int32_t res, playout_value::member_list more) {
    // Inserted in front, so result is the first member built. If more holds a member of the same
    // name as well, member() finds this one, but to_xmlrpc sets the names in order and the later
    // one is what gets sent.
    more.insert(more.begin(), {"result", playout_value::i4(res)});
    return value(playout_value::strct(std::move(more)));
}
playout_reply playout_reply::fault(int code, std::string text) {
    playout_reply r;
    r.type = kind::fault;
    r.fault_code = code;
    r.fault_text = std::move(text);
    return r;
}
playout_reply playout_reply::hang() {
    playout_reply r;
    // v stays nil and is not sent: handle() swaps this reply for result(0) once the wait ends.
    r.type = kind::hang;
    return r;
}

// ---- conversion to and from xmlrpc-c values

namespace {

playout_value from_xmlrpc(xmlrpc_env *e, xmlrpc_value *v) {
    // Everything is copied out of v, so the result stays good after the library drops its value.
    // Errors are reported through e alone: on a fault the returned value may be empty or partial,
    // and the caller must check e before using it.
    playout_value p;
    switch (xmlrpc_value_type(v)) {
    case XMLRPC_TYPE_INT: {
        int i = 0;
        xmlrpc_read_int(e, v, &i);
        return playout_value::i4(i);
    }
    case XMLRPC_TYPE_I8: {
        xmlrpc_int64 i = 0;
        xmlrpc_read_i8(e, v, &i);
        return playout_value::i8(i);
    }
    case XMLRPC_TYPE_BOOL: {
        xmlrpc_bool b = 0;
        xmlrpc_read_bool(e, v, &b);
        return playout_value::boolean(b);
    }
    case XMLRPC_TYPE_DOUBLE: {
        double d = 0;
        xmlrpc_read_double(e, v, &d);
        return playout_value::dbl(d);
    }
    case XMLRPC_TYPE_STRING: {
        const char *s = nullptr;
        size_t n = 0;
        // The variant with a length keeps zero bytes inside the text. The library allocates the
        // buffer and the caller has to free it. After a fault there is no buffer, so p is returned
        // while still nil.
        xmlrpc_read_string_lp(e, v, &n, &s);
        if (e->fault_occurred)
            return p;
        p = playout_value::str(std::string(s, n));
        free(const_cast<char *>(s));
        return p;
    }
    case XMLRPC_TYPE_BASE64: {
        const unsigned char *b = nullptr;
        size_t n = 0;
        xmlrpc_read_base64(e, v, &n, &b);
        if (e->fault_occurred)
            return p;
        p = playout_value::b64(std::string(reinterpret_cast<const char *>(b), n));
        free(const_cast<unsigned char *>(b));
        return p;
    }
    case XMLRPC_TYPE_ARRAY: {
        p.type = playout_value::kind::array;
        int n = xmlrpc_array_size(e, v);
        for (int k = 0; k < n && !e->fault_occurred; k++) {
            xmlrpc_value *item = nullptr;
            // Reading an item yields a new reference. The recursive call copies the contents, so
            // the reference can be dropped right after it.
            xmlrpc_array_read_item(e, v, static_cast<unsigned>(k), &item);
            if (e->fault_occurred)
                break;
            p.items.push_back(from_xmlrpc(e, item));
            xmlrpc_DECREF(item);
        }
        return p;
    }
    case XMLRPC_TYPE_STRUCT: {
        p.type = playout_value::kind::strct;
        int n = xmlrpc_struct_size(e, v);
        for (int k = 0; k < n && !e->fault_occurred; k++) {
            xmlrpc_value *key = nullptr, *val = nullptr;
            // Key and value both come back as new references, so both are released below even when
            // the name could not be read.
            xmlrpc_struct_read_member(e, v, static_cast<unsigned>(k), &key, &val);
            if (e->fault_occurred)
                break;
            const char *name = nullptr;
            xmlrpc_read_string(e, key, &name);
            if (!e->fault_occurred) {
                // Appending to a vector keeps the order in which the library lists the members; a
                // map would sort them. If converting the value sets a fault, the loop condition
                // ends the loop before the next member.
                p.members.emplace_back(name, from_xmlrpc(e, val));
                free(const_cast<char *>(name));
            }
            xmlrpc_DECREF(key);
            xmlrpc_DECREF(val);
        }
        return p;
    }
    case XMLRPC_TYPE_NIL:
        return p;
    default:
        // Types without a case above, such as a date, are recorded as other and raise no fault, so
        // the call is still logged and answered.
        p.type = playout_value::kind::other;
        return p;
    }
}

// The inverse of from_xmlrpc for scripted replies. The caller owns the returned reference, which
// handle() passes on to the library. A value of kind other has no wire form here and is sent as
// nil.
xmlrpc_value *to_xmlrpc(xmlrpc_env *e, const playout_value &p) {
    switch (p.type) {
    case playout_value::kind::i4:
        return xmlrpc_int_new(e, static_cast<int>(p.i));
    case playout_value::kind::i8:
        return xmlrpc_i8_new(e, p.i);
    case playout_value::kind::boolean:
        return xmlrpc_bool_new(e, p.i != 0);
    case playout_value::kind::dbl:
        return xmlrpc_double_new(e, p.d);
    case playout_value::kind::str:
        return xmlrpc_string_new_lp(e, p.s.size(), p.s.data());
    case playout_value::kind::b64:
        return xmlrpc_base64_new(e, p.s.size(),
                                 reinterpret_cast<const unsigned char *>(p.s.data()));
    case playout_value::kind::array: {
        xmlrpc_value *a = xmlrpc_array_new(e);
        for (const auto &item : p.items) {
            if (e->fault_occurred)
                break;
            xmlrpc_value *v = to_xmlrpc(e, item);
            if (v) {
                // The array takes its own reference to the item, so the one made by to_xmlrpc must
                // be dropped or it would leak. The null check covers an item that could not be
                // built.
                xmlrpc_array_append_item(e, a, v);
                xmlrpc_DECREF(v);
            }
        }
        return a;
    }
    case playout_value::kind::strct: {
        xmlrpc_value *st = xmlrpc_struct_new(e);
        for (const auto &m : p.members) {
            if (e->fault_occurred)
                break;
            xmlrpc_value *v = to_xmlrpc(e, m.second);
            if (v) {
                // Setting a name that is already there replaces its value, so of two members with
                // the same name the last one is sent.
                xmlrpc_struct_set_value(e, st, m.first.c_str(), v);
                xmlrpc_DECREF(v);
            }
        }
        return st;
    }
    case playout_value::kind::nil:
    case playout_value::kind::other:
        break;
    }
    return xmlrpc_nil_new(e);
}

} // namespace

// ---- server

struct playout_server::impl {
    // Guards calls, script, release_count and stopping, which connection threads and test threads
    // share. It is mutable because the const queries lock it too.
    mutable std::mutex lock;
    // Hung calls sleep on released until release() or the destructor wakes them; wait_calls()
    // sleeps on arrived until handle() records a call. Both are used with lock.
    std::condition_variable released;
    mutable std::condition_variable arrived;
    std::vector<playout_call> calls;
    struct scripted {
        // used is set once the reply has answered a call. It tells reply() whether a lone entry is
        // still waiting for its first call or is merely being repeated.
        playout_reply r;
        bool used = false;
    };
    std::map<std::string, std::deque<scripted>> script;
    // A counter and not a flag: each hung call waits for it to move from the value it saw, so one
    // release() frees the calls hanging at that moment and leaves later ones to hang.
    uint64_t release_count = 0;
    bool stopping = false;

    int fd = -1;
    xmlrpc_registry *registry = nullptr;
    xmlrpc_server_abyss_t *server = nullptr;
    std::thread thread;

    static xmlrpc_value *answer(xmlrpc_env *e, const char *, const char *method,
                                xmlrpc_value *params, void *self) {
        // The library calls a plain function, so self carries the impl pointer that the
        // constructor registered along with this method.
        return static_cast<impl *>(self)->handle(e, method, params);
    }

    xmlrpc_value *handle(xmlrpc_env *e, const char *method, xmlrpc_value *params) {
        // Runs on the server's connection threads, possibly several at once. The call is recorded
        // before its reply is chosen, so calls that end in a fault or hang are logged too.
        playout_call c;
        c.method = method;
        // The parameters arrive as one array value, whose items are the arguments. If converting
        // them fails, the fault in e becomes the answer, the call is not recorded and no scripted
        // reply is used up.
        c.params = from_xmlrpc(e, params).items;
        if (e->fault_occurred)
            return nullptr;
        playout_reply r = playout_reply::result(0);
        {
            std::unique_lock<std::mutex> g(lock);
            calls.push_back(std::move(c));
            // Signalled before a possible hang below, so a test can wait for a call with
            // wait_calls() and then let it go with release().
            arrived.notify_all();
            auto it = script.find(method);
            if (it != script.end() && !it->second.empty()) {
                r = it->second.front().r;
                it->second.front().used = true;
                // The last reply stays in the queue. With A and B queued, the first call gets A
                // and removes it, the second gets B, and so does the third, since B is now alone.
                if (it->second.size() > 1)
                    it->second.pop_front();
            }
            if (r.type == playout_reply::kind::hang) {
                // Taken under the lock, so no release can slip in between reading and waiting. If
                // the count is 0, this call goes on when it reaches 1; a call that hangs after
                // that sees 1 and waits for 2. The wait gives up the lock, so other calls and
                // queries carry on meanwhile.
                uint64_t seen = release_count;
                released.wait(g, [&] { return stopping || release_count != seen; });
                r = playout_reply::result(0);
            }
        }
        if (r.type == playout_reply::kind::fault) {
            // A fault is answered by setting it in e and returning null; the library then builds
            // the fault response.
            xmlrpc_env_set_fault(e, r.fault_code, r.fault_text.c_str());
            return nullptr;
        }
        return to_xmlrpc(e, r.v);
    }
};

playout_server::playout_server(uint16_t port) : impl_(std::make_unique<impl>()) {
    impl &p = *impl_;
    p.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a fixed port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    setsockopt(p.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof(a);
    // getsockname overwrites a with the address really bound, which is how a request for port 0
    // turns into the actual port number.
    if (p.fd < 0 || bind(p.fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(p.fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        // Saved first, because close() may change errno.
        int err = errno;
        if (p.fd >= 0)
            close(p.fd);
        throw std::runtime_error(std::string("playout_server: bind: ") + strerror(err));
    }
    port_ = ntohs(a.sin_port);

    xmlrpc_env e;
    xmlrpc_env_init(&e);
    xmlrpc_server_abyss_global_init(&e);
    // Each setup step runs only if the ones before it succeeded, so a single check further down
    // handles a failure of any of them.
    if (!e.fault_occurred)
        p.registry = xmlrpc_registry_new(&e);
    if (!e.fault_occurred)
        xmlrpc_registry_set_default_method(&e, p.registry, &impl::answer, &p);
    xmlrpc_server_abyss_parms parms{};
    parms.registryP = p.registry;
    // Idle connections are dropped after one second and a connection serves a single call, so a
    // client that keeps its connection open does not tie up a server thread for long.
    parms.keepalive_timeout = 1;
    parms.keepalive_max_conn = 1;
    // Makes the library serve on the socket bound above in place of opening one itself, so port_
    // is known before the server exists.
    parms.socket_bound = true;
    parms.socket_handle = p.fd;
    // The size argument tells the library which fields of parms are filled in, up to and including
    // socket_handle. A field placed after it in the struct is ignored unless this argument is
    // changed as well.
    if (!e.fault_occurred)
        xmlrpc_server_abyss_create(&e, &parms, XMLRPC_APSIZE(socket_handle), &p.server);
    if (e.fault_occurred) {
        // Copied before the clean-up, which frees the text. The destructor does not run when a
        // constructor throws, so this branch has to undo the earlier steps itself.
        std::string why = e.fault_string;
        xmlrpc_env_clean(&e);
        if (p.registry)
            xmlrpc_registry_free(p.registry);
        close(p.fd);
        xmlrpc_server_abyss_global_term();
        throw std::runtime_error("playout_server: " + why);
    }
    xmlrpc_env_clean(&e);

    // The reference to impl stays valid because impl is on the heap and the destructor joins this
    // thread before freeing it.
    p.thread = std::thread([&p] {
        // A client that gave up closes its end; answering it must not kill
        // the test process. The server's connection threads inherit this.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        xmlrpc_env re;
        xmlrpc_env_init(&re);
        // Blocks here until the destructor calls terminate.
        xmlrpc_server_abyss_run_server(&re, p.server);
        if (re.fault_occurred)
            fprintf(stderr, "playout_server: %s\n", re.fault_string);
        xmlrpc_env_clean(&re);
    });
}

playout_server::~playout_server() {
    impl &p = *impl_;
    {
        std::lock_guard<std::mutex> g(p.lock);
        // Hung calls have to be let go before the server is told to end, because their connection
        // threads would otherwise stay in handle() and hold up the shutdown.
        p.stopping = true;
    }
    p.released.notify_all();
    xmlrpc_env e;
    xmlrpc_env_init(&e);
    xmlrpc_server_abyss_terminate(&e, p.server);
    xmlrpc_env_clean(&e);
    // The thread still uses the server until the run call returns, so it is joined before the
    // server is destroyed. The registry and the socket follow, since the server refers to both.
    p.thread.join();
    xmlrpc_server_abyss_destroy(p.server);
    xmlrpc_registry_free(p.registry);
    close(p.fd);
    xmlrpc_server_abyss_global_term();
}

std::string playout_server::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/RPC2";
}

void playout_server::reply(const std::string &method, playout_reply r) {
    std::lock_guard<std::mutex> g(impl_->lock);
    auto &q = impl_->script[method];
    // If A has already answered, queueing B removes A and the next call gets B. If A has not been
    // used yet, it stays in front and B comes after it.
    if (q.size() == 1 && q.front().used) // a last reply that answered stays only until replaced
        q.pop_front();
    q.push_back({std::move(r), false});
}

void playout_server::clear_replies() {
    std::lock_guard<std::mutex> g(impl_->lock);
    // Methods fall back to the default answer. A call that is already hanging took its reply
    // earlier, so it stays hung until release().
    impl_->script.clear();
}

std::vector<playout_call> playout_server::calls() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    // A copy made under the lock, so calls that arrive later do not change what the test is
    // looking at.
    return impl_->calls;
}

std::vector<playout_call> playout_server::calls(const std::string &method) const {
    std::lock_guard<std::mutex> g(impl_->lock);
    std::vector<playout_call> r;
    for (const auto &c : impl_->calls)
        if (c.method == method)
            r.push_back(c);
    return r;
}

std::optional<playout_call> playout_server::last_call() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    if (impl_->calls.empty())
        return std::nullopt;
    return impl_->calls.back();
}

void playout_server::clear_calls() {
    std::lock_guard<std::mutex> g(impl_->lock);
    // This also resets what wait_calls() counts; the scripted replies stay.
    impl_->calls.clear();
}

bool playout_server::wait_calls(const std::string &method, size_t n, int guard_ms) const {
    std::unique_lock<std::mutex> g(impl_->lock);
    // The condition is checked before sleeping, so calls that came in earlier count and are not
    // missed. The count covers everything since the last clear_calls(), not since this wait began:
    // after two calls, waiting for one more needs n = 3.
    return impl_->arrived.wait_for(g, std::chrono::milliseconds(guard_ms), [&] {
        size_t k = 0;
        for (const auto &c : impl_->calls)
            k += c.method == method;
        return k >= n;
    });
}

void playout_server::release() {
    {
        std::lock_guard<std::mutex> g(impl_->lock);
        // Changed under the lock, so a call about to sleep cannot miss it. With no call hanging
        // this has no later effect, because the next hang starts from the new count.
        impl_->release_count++;
    }
    impl_->released.notify_all();
}

// ---- UDP receiver

playout_udp_receiver::playout_udp_receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port is left at zero, so the system picks a free one, which getsockname then reads back.
    // Datagrams that arrive from then on wait in the socket's buffer, so a test may send first and
    // call receive() afterwards.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        int err = errno;
        if (fd_ >= 0)
            close(fd_);
        throw std::runtime_error(std::string("playout_udp_receiver: bind: ") + strerror(err));
    }
    port_ = ntohs(a.sin_port);
}

playout_udp_receiver::~playout_udp_receiver() {
    close(fd_);
}

std::string playout_udp_receiver::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

std::optional<std::string> playout_udp_receiver::receive(int guard_ms) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out gives 0 and an error -1, and both end as nothing received. A negative guard would
    // wait without limit.
    if (poll(&p, 1, guard_ms) != 1)
        return std::nullopt;
    // Larger than the biggest UDP payload over IPv4, 65,507 bytes, so a datagram is never cut
    // short.
    std::string buf(65536, '\0');
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0)
        return std::nullopt;
    // Trimmed to the bytes that came. An empty datagram gives an empty string, which differs from
    // the nullopt of a time-out.
    buf.resize(static_cast<size_t>(n));
    return buf;
}

} // namespace vorlix_test
