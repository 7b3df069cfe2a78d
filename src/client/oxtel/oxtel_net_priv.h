// Pieces shared by the server and client threads of an Oxtel endpoint.
#pragma once

#include <atomic>

#include "client/oxtel/oxtel_net.h"
#include "common/runtime/logger.h"

// Located lines carry the thread procedure's name even when a helper
// writes them, so callers pass it in.
#define OXTEL_LOG(level, func, ...)                                                                \
    logger_printf_at((level), __FILE_NAME__, __LINE__, (func), __VA_ARGS__)

#define OXTEL_LOG_ERROR 0
#define OXTEL_LOG_INFO 10
#define OXTEL_LOG_TRACE 30

#define OXTEL_POLL_IN (POLLIN | POLLERR | POLLHUP | POLLNVAL)
#define OXTEL_POLL_OUT (POLLOUT | POLLWRBAND)
#define OXTEL_POLL_FAULT (POLLERR | POLLHUP | POLLNVAL)

void *oxtel_net_srv_proc(void *arg);
void *oxtel_net_client_proc(void *arg);

namespace oxtel_net {

inline bool exit_requested(oxtel_endpoint *ep) {
    return std::atomic_ref<int>(ep->f_exit).load(std::memory_order_acquire) != 0;
}

// Result of one read or write on a connection.
enum class io_result { done, transient, failed };

// Sets SO_KEEPALIVE and TCP_NODELAY; logs failures under func.
void set_stream_options(int fd, const char *func);
// Reads what the wake pipe holds and drops it.
void drain_wake(oxtel_endpoint *ep);
// Waits up to ms milliseconds, ending early when the stop flag is set;
// the flag is looked at at least once per poll period.
void wait_or_exit(oxtel_endpoint *ep, int ms);
// Writes the queued output of c and removes what the socket took; *err is
// the errno of a failure.
io_result slot_write(oxtel_endpoint *ep, oxtel_client *c, int fd, const char *func, int *err);
// Reads into c and cuts every complete message out of it, handing each to
// recv_cb with cb_client. A closed stream fails with *err 0.
io_result slot_read(oxtel_endpoint *ep, oxtel_client *c, int fd, int cb_client, const char *func,
                    int *err);
// Takes n bytes just read into c's read buffer at read.size and cuts every
// complete message out of it (the framing of both threads).
void receive(oxtel_endpoint *ep, oxtel_client *c, int n, int cb_client, const char *func);
// Shuts a socket down in both directions and closes it.
void close_socket(int fd);

} // namespace oxtel_net
