// Helpers for tests that run the suite's real programs: a process launcher
// with log capture and guaranteed cleanup, a free-port picker, a private
// temporary directory and a small XML-RPC client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _xmlrpc_value;

namespace vorlix_test {

using namespace std::chrono_literals;

// A directory under $TMPDIR (or /tmp) removed recursively on destruction.
class temp_dir {
  public:
    explicit temp_dir(const std::string &prefix = "vorlix-test");
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const;
    // An empty file for the System V key of a segment of the test's own:
    // file(name), or file(name + ".1") ... when a segment of another test
    // already holds that key.
    std::string key_file(const std::string &name) const;

  private:
    std::string path_;
};

// A TCP port (20000-32767) that was free when asked; never the same port
// twice in one test process, nor one that another test process was given.
int free_tcp_port();
// A TCP connection to 127.0.0.1:port, retried until the timeout (a server
// that starts late); the socket, or -1.
int tcp_connect(int port, std::chrono::milliseconds timeout = 10s);

// A socket connected to 127.0.0.1:port, or -1.
int tcp_connect_loopback(int port);
// A socket listening on 127.0.0.1:port (SO_REUSEADDR), or -1.
int tcp_listen_loopback(int port, int backlog = 4);

// Whole file as text ("" when it cannot be read).
std::string read_file(const std::string &path);
// Writes text to a file (created or truncated); false on failure.
bool write_file(const std::string &path, const std::string &text);

// Polls cond every 10 ms until it holds or the timeout passes.
bool wait_until(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// Puts the calling thread in the real-time FIFO class (best effort: without
// the right it stays as it is). Threads and processes started from it
// afterwards inherit the class, so a frame-counting scenario runs the way the
// programs run on air, ahead of ordinary work loading the machine. True when
// the class was set.
bool realtime_best_effort(int priority = 10);

// One program run in its own process group, its stdout and stderr captured
// in one file. The destructor kills the group (SIGKILL) and reaps it, so a
// failing test never leaves the program behind; the child also dies with the
// thread that started it (PR_SET_PDEATHSIG).
class process {
  public:
    // program: path of the executable; args: argv[1..]; env: added to (or
    // replacing in) this process's environment; log: capture file (default:
    // a file next to the test's temp directory, see log_path()).
    process(std::string program, std::vector<std::string> args,
            std::vector<std::pair<std::string, std::string>> env = {}, std::string log = "");
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    // Forks and execs; false when fork failed (exec failure shows as exit 127).
    // The capture file is truncated: output() is this run's output.
    bool start();
    pid_t pid() const { return pid_; }
    const std::string &log_path() const { return log_; }
    // Everything the program wrote so far.
    std::string output() const;

    // Waits until the captured output holds text at least `count` times.
    bool wait_for(const std::string &text, std::chrono::milliseconds timeout, int count = 1) const;
    // Occurrences of text in the captured output.
    int count(const std::string &text) const;

    // Sends a signal to the program (not its group); false when not running.
    bool signal(int sig) const;
    // True while the program has not exited.
    bool running();
    // Waits for the exit; the exit status (WEXITSTATUS, or 128 + signal)
    // or nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL to the group after the grace period; exit status.
    int stop(std::chrono::milliseconds grace = 5s);
    // The exit status once it has exited.
    std::optional<int> exit_status() const { return status_; }

  private:
    void reap_group();

    std::string program_;
    std::vector<std::string> args_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::string log_;
    std::string own_log_dir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Result of one XML-RPC call.
struct rpc_result {
    bool ok = false;          // no fault, transport or protocol error
    int fault_code = 0;       // server fault code (or the library's error)
    std::string fault_string; // the server's fault text (or the client's error)
    _xmlrpc_value *value = nullptr;

    rpc_result() = default;
    rpc_result(rpc_result &&o) noexcept;
    rpc_result &operator=(rpc_result &&o) noexcept;
    rpc_result(const rpc_result &) = delete;
    rpc_result &operator=(const rpc_result &) = delete;
    ~rpc_result();

    // Decoders of the result value; nullopt when it has another type.
    std::optional<int> as_int() const;
    std::optional<std::string> as_string() const;
    // Member of a struct result decoded as int / string.
    std::optional<int> member_int(const char *name) const;
    std::optional<std::string> member_string(const char *name) const;
    // Array member of a struct result as strings.
    std::optional<std::vector<std::string>> member_strings(const char *name) const;
    // The int or i8 member `field` of each struct of an array member (the
    // pids of GetDbg's "apps", say).
    std::optional<std::vector<int64_t>> member_field_ints(const char *name,
                                                          const char *field) const;
};

// XML-RPC over HTTP to http://127.0.0.1:<port>/RPC2 with a private xmlrpc-c
// client (does not touch the process's global client), with a time-out.
class rpc_client {
  public:
    explicit rpc_client(int port, std::chrono::milliseconds timeout = 10s);
    ~rpc_client();
    rpc_client(const rpc_client &) = delete;
    rpc_client &operator=(const rpc_client &) = delete;

    // format: xmlrpc-c build format of the parameter array, e.g. "(ii)".
    rpc_result call(const char *method, const char *format, ...);
    rpc_result vcall(const char *method, const char *format, va_list ap);
    // Sends raw bytes as the body of a POST /RPC2 and returns the HTTP
    // response (status line, headers and body); "" on connection failure.
    std::string post_raw(const std::string &body) const;

  private:
    struct impl;
    impl *impl_;
    int port_;
    std::chrono::milliseconds timeout_;
};

} // namespace vorlix_test

namespace vorlix_test {

// Hostile peers of a loopback TCP port: `count` connections that each send
// one byte of `text` per interval (an empty text: idle connections that
// send nothing). Counts the connections the server has closed; with
// reconnect, each closed one is replaced by a new connection at once, so
// the pressure never lets up. The first at_once bytes of text go at once on
// each connection (a whole request header, say, before a slow body).
// Everything is closed and joined on destruction.
class trickle_clients {
  public:
    trickle_clients(int port, int count, std::string text,
                    std::chrono::milliseconds interval = std::chrono::seconds(1),
                    bool reconnect = false, size_t at_once = 0);
    ~trickle_clients();
    trickle_clients(const trickle_clients &) = delete;
    trickle_clients &operator=(const trickle_clients &) = delete;

    // Connections that were made.
    int connected() const;
    // Connections the server has closed (read end or reset seen).
    int closed() const;

  private:
    struct impl;
    impl *impl_;
};

} // namespace vorlix_test

namespace vorlix_test {

// Cleanup that holds however the test ends, also when CTest kills it at its
// time-out: the first registration starts a helper process that outlives
// the test (vorlix_test_reaper) and, once the test process has gone, kills
// the process groups still registered, removes the registered System V
// segments that one of the test's processes created, and removes the
// registered directories. Everything is dropped again when the test cleans
// it up itself. temp_dir, process and the matrix fixtures register what
// they create; nothing happens when the helper is not built.
void reaper_add_group(pid_t pgid);
void reaper_drop_group(pid_t pgid);
void reaper_add_dir(const std::string &path);
// Also drops the segments registered under the directory.
void reaper_drop_dir(const std::string &path);
// The segment whose key is ftok(path, proj).
void reaper_add_segment(const std::string &path, int proj);

} // namespace vorlix_test
