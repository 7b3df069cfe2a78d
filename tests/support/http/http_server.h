// A small HTTP/1.1 server on 127.0.0.1 for tests: every request is recorded
// and answered by the test's handler, one thread per connection. A response
// can be cut short (the connection dropped after some body bytes) or held
// at a gate until the test opens it, to drive slow and broken transfers.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlix_test {

struct http_request {
    std::string method;
    std::string target;                                       // as sent ("/path?query")
    std::vector<std::pair<std::string, std::string>> headers; // in order, names as sent
    std::string body; // Content-Length or chunked body, decoded
    // First value of a header (name compared without case), or "".
    std::string header(const std::string &name) const;
    bool has_header(const std::string &name) const;
};

struct http_response {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers; // extra headers
    std::string body;
    // Sends only this many body bytes (Content-Length still announces all)
    // and then drops the connection; -1: the whole body.
    long drop_after = -1;
    // Holds the body (after the headers and `body_head`) until the gate of
    // this name is opened; "" none.
    std::string gate;
    std::string body_head; // sent before waiting at the gate
};

class http_server {
  public:
    using handler = std::function<http_response(const http_request &)>;
    explicit http_server(handler h);
    ~http_server();
    http_server(const http_server &) = delete;
    http_server &operator=(const http_server &) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path
    std::string url(const std::string &path) const;

    // Requests answered or being answered, in arrival order.
    std::vector<http_request> requests() const;
    // Waits until at least n requests have arrived.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout) const;
    // Waits until a response has reached its gate of this name.
    bool wait_at_gate(const std::string &gate, std::chrono::milliseconds timeout) const;
    void open_gate(const std::string &gate);
    // Connections whose peer has gone away while held at a gate.
    int gate_peers_gone() const;

  private:
    void accept_loop();
    void serve(int fd);

    handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cond_;
    std::vector<std::thread> workers_;
    std::vector<int> conns_;
    std::vector<http_request> requests_;
    std::vector<std::string> waiting_, open_;
    int gone_ = 0;
    bool stopping_ = false;
};

} // namespace vorlix_test
