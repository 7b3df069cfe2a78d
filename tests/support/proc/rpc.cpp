/*
 * Makes XML-RPC calls to a loopback server and decodes what comes back. call() hands its arguments
 * to vcall(), which turns the library's outcome into an rpc_result that owns one reference to the
 * value. The decoders reach into that value through member() and item(), whose pointers are
 * borrowed and last only as long as the enclosing value. Each function that talks to the library
 * uses its own xmlrpc_env, so a fault in one lookup does not affect the next. post_raw() goes
 * round the library and writes the HTTP request on a plain socket, so a test can send a body that
 * is not valid XML-RPC.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlrpc-c/base.h>
#include <xmlrpc-c/client.h>

#include <cstring>

#include "tests/support/proc/rpc_values.h"
#include "tests/support/proc/test_support.h"

namespace vorlix_test {

// The reference moves without a count change; clearing the source keeps its destructor from
// dropping it a second time.
rpc_result::rpc_result(rpc_result &&o) noexcept
    : ok(o.ok), fault_code(o.fault_code), fault_string(std::move(o.fault_string)), value(o.value) {
    o.value = nullptr;
}

rpc_result &rpc_result::operator=(rpc_result &&o) noexcept {
    if (this != &o) {
        // The value held so far is released before it is overwritten, or its reference would leak.
        // The self-move check keeps this from freeing the value about to be taken.
        if (value)
            xmlrpc_DECREF(value);
        ok = o.ok;
        fault_code = o.fault_code;
        fault_string = std::move(o.fault_string);
        value = o.value;
        o.value = nullptr;
    }
    return *this;
}

rpc_result::~rpc_result() {
    if (value)
        xmlrpc_DECREF(value);
}

namespace {

// Accepts null, so the result of a failed member() can be passed straight in. The type must be
// exactly int: an i8, a boolean or a numeric string gives nullopt.
std::optional<int> read_int(xmlrpc_value *v) {
    if (!v || xmlrpc_value_type(v) != XMLRPC_TYPE_INT)
        return std::nullopt;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    int i = 0;
    xmlrpc_read_int(&env, v, &i);
    // Read before the clean, which resets the environment.
    bool fault = env.fault_occurred;
    xmlrpc_env_clean(&env);
    if (fault)
        return std::nullopt;
    return i;
}

std::optional<std::string> read_string(xmlrpc_value *v) {
    if (!v || xmlrpc_value_type(v) != XMLRPC_TYPE_STRING)
        return std::nullopt;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const char *s = nullptr;
    size_t len = 0;
    // Returns an allocated copy with its length, so text with embedded zero bytes is kept whole;
    // the copy is freed below on success and failure alike.
    xmlrpc_read_string_lp(&env, v, &len, &s);
    std::optional<std::string> r;
    if (!env.fault_occurred && s)
        r = std::string(s, len);
    free(const_cast<char *>(s));
    xmlrpc_env_clean(&env);
    return r;
}

// What lookup(env, &value) finds in a struct or array, as a borrowed
// reference: the container keeps its own, so the lookup's is dropped.
template <typename Lookup> xmlrpc_value *borrow(Lookup &&lookup) {
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *v = nullptr;
    // A fault raised by the lookup is thrown away with env; callers see only a null pointer.
    lookup(&env, &v);
    xmlrpc_env_clean(&env);
    if (v)
        xmlrpc_DECREF(v);
    return v;
}

} // namespace

// Null or a non-struct gives null, so lookups can be nested, as in member(member(v, "a"), "b"),
// with one check at the end.
xmlrpc_value *member(xmlrpc_value *v, const char *name) {
    if (!v || xmlrpc_value_type(v) != XMLRPC_TYPE_STRUCT)
        return nullptr;
    return borrow([&](xmlrpc_env *env, xmlrpc_value **out) {
        xmlrpc_struct_find_value(env, v, name, out);
    });
}

int member_int(xmlrpc_value *st, const char *name) {
    // A missing member and one of another type give the same marker value.
    return read_int(member(st, name)).value_or(-999999);
}

std::string member_string(xmlrpc_value *st, const char *name) {
    return read_string(member(st, name)).value_or("<none>");
}

xmlrpc_value *item(xmlrpc_value *array, int i) {
    if (!array || xmlrpc_value_type(array) != XMLRPC_TYPE_ARRAY)
        return nullptr;
    return borrow([&](xmlrpc_env *env, xmlrpc_value **out) {
        xmlrpc_array_read_item(env, array, i, out);
    });
}

int size_of(xmlrpc_value *array) {
    // -1 tells "not an array" apart from an empty array, which gives 0.
    if (!array || xmlrpc_value_type(array) != XMLRPC_TYPE_ARRAY)
        return -1;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    const int n = xmlrpc_array_size(&env, array);
    xmlrpc_env_clean(&env);
    return n;
}

std::optional<int> rpc_result::as_int() const {
    return read_int(value);
}
std::optional<std::string> rpc_result::as_string() const {
    return read_string(value);
}
std::optional<int> rpc_result::member_int(const char *name) const {
    return read_int(member(value, name));
}
std::optional<std::string> rpc_result::member_string(const char *name) const {
    return read_string(member(value, name));
}

// All or nothing: a single element that is not a string makes the whole result nullopt. An empty
// array gives an empty vector.
std::optional<std::vector<std::string>> rpc_result::member_strings(const char *name) const {
    xmlrpc_value *a = member(value, name);
    if (!a || xmlrpc_value_type(a) != XMLRPC_TYPE_ARRAY)
        return std::nullopt;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    std::vector<std::string> out;
    int n = xmlrpc_array_size(&env, a);
    for (int i = 0; i < n && !env.fault_occurred; ++i) {
        xmlrpc_value *item = nullptr;
        xmlrpc_array_read_item(&env, a, i, &item);
        if (env.fault_occurred)
            break;
        auto s = read_string(item);
        // xmlrpc_array_read_item returned a new reference, unlike item(), so it is dropped in each
        // round, before the type check can return.
        xmlrpc_DECREF(item);
        if (!s) {
            xmlrpc_env_clean(&env);
            return std::nullopt;
        }
        out.push_back(*s);
    }
    bool fault = env.fault_occurred;
    xmlrpc_env_clean(&env);
    if (fault)
        return std::nullopt;
    return out;
}

// Unlike member_strings(), skips elements without a usable field: values 10, missing, 12 give {10,
// 12}, so positions need not match those in the array.
std::optional<std::vector<int64_t>> rpc_result::member_field_ints(const char *name,
                                                                   const char *field) const {
    xmlrpc_value *a = member(value, name);
    if (!a || xmlrpc_value_type(a) != XMLRPC_TYPE_ARRAY)
        return std::nullopt;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    std::vector<int64_t> out;
    const int n = xmlrpc_array_size(&env, a);
    for (int i = 0; i < n && !env.fault_occurred; ++i) {
        xmlrpc_value *item = nullptr;
        xmlrpc_array_read_item(&env, a, i, &item);
        if (env.fault_occurred)
            break;
        // f is borrowed from item, so item may be released only after f has been read.
        xmlrpc_value *f = member(item, field);
        // i8 is a separate type that read_int() rejects, so it is read here at its full 64 bits.
        if (f && xmlrpc_value_type(f) == XMLRPC_TYPE_I8) {
            xmlrpc_int64 v = 0;
            xmlrpc_read_i8(&env, f, &v);
            out.push_back(v);
        } else if (auto v = read_int(f)) {
            out.push_back(*v);
        }
        xmlrpc_DECREF(item);
    }
    const bool fault = env.fault_occurred;
    xmlrpc_env_clean(&env);
    if (fault)
        return std::nullopt;
    return out;
}

struct rpc_client::impl {
    xmlrpc_client *client = nullptr;
    std::string url;
};

// Does not throw when the library fails: client stays null, and each later call returns a failed
// result instead.
rpc_client::rpc_client(int port, std::chrono::milliseconds timeout)
    : impl_(new impl), port_(port), timeout_(timeout) {
    impl_->url = "http://127.0.0.1:" + std::to_string(port) + "/RPC2";
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    // Must come before the client is created; the destructor undoes the two in reverse order.
    xmlrpc_client_setup_global_const(&env);
    if (!env.fault_occurred) {
        xmlrpc_curl_xportparms curl{};
        // The curl transport takes this time-out in milliseconds.
        curl.timeout = static_cast<unsigned>(timeout.count());
        xmlrpc_clientparms parms{};
        parms.transport = "curl";
        parms.transportparmsP = &curl;
        // The size tells the library which leading fields are filled in, here up to timeout;
        // XMLRPC_CPSIZE below does the same for parms.
        parms.transportparm_size = XMLRPC_CXPSIZE(timeout);
        xmlrpc_client_create(&env, XMLRPC_CLIENT_NO_FLAGS, "vorlix-test", "1.0", &parms,
                             XMLRPC_CPSIZE(transportparm_size), &impl_->client);
    }
    xmlrpc_env_clean(&env);
}

rpc_client::~rpc_client() {
    if (impl_->client) {
        xmlrpc_client_destroy(impl_->client);
        xmlrpc_client_teardown_global_const();
    }
    delete impl_;
}

rpc_result rpc_client::call(const char *method, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    rpc_result r = vcall(method, format, ap);
    va_end(ap);
    return r;
}

rpc_result rpc_client::vcall(const char *method, const char *format, va_list ap) {
    rpc_result r;
    if (!impl_->client) {
        r.fault_string = "no XML-RPC client";
        r.fault_code = -1;
        return r;
    }
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *result = nullptr;
    va_list copy;
    // The call consumes the copy, so the caller's ap is left as it was, for the caller to end.
    va_copy(copy, ap);
    xmlrpc_client_call2f_va(&env, impl_->client, impl_->url.c_str(), method, format, &result, copy);
    va_end(copy);
    // Covers a fault sent by the server as well as a failed connection or time-out; ok stays false
    // and value null.
    if (env.fault_occurred) {
        r.fault_code = env.fault_code;
        r.fault_string = env.fault_string ? env.fault_string : "";
        // The client library prefixes the server's own fault text.
        static const std::string prefix = "RPC failed at server.  ";
        // Matches at the start only: "RPC failed at server.  Bad id" becomes "Bad id", while other
        // errors keep their text.
        if (r.fault_string.rfind(prefix, 0) == 0)
            r.fault_string.erase(0, prefix.size());
    } else {
        r.ok = true;
        // The reference from the library passes to r, whose destructor drops it.
        r.value = result;
    }
    xmlrpc_env_clean(&env);
    return r;
}

std::string rpc_client::post_raw(const std::string &body) const {
    int fd = tcp_connect_loopback(port_);
    if (fd < 0)
        return "";
    // Content-Length is the true size of body, whatever it holds. "Connection: close" asks the
    // server to close after answering, which ends the read loop below.
    std::string req = "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    size_t off = 0;
    while (off < req.size()) {
        ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may refuse early; read what it answered
        off += static_cast<size_t>(n);
    }
    std::string resp;
    // The time-out starts once the request is sent and covers the reading; when it passes,
    // whatever has arrived is returned.
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so the deadline is checked again even when the server stays
        // silent.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        resp.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return resp;
}

} // namespace vorlix_test
