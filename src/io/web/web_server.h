// Small HTTP streaming server shared by the JPEG and MP3 outputs: one
// listening socket, at most 32 clients, one thread that polls every socket,
// reads request headers and writes queued bytes. A client that has not sent
// its whole request header within WEB_HEADER_TIMEOUT_MS is closed, and when
// every slot is taken a new connection replaces the oldest such client. The producer (an output's
// frame loop) appends whole replies to client outputs under the spinlock and
// wakes the thread through a pipe.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#define WEB_MAX_CLIENTS 32
#define WEB_REQUEST_SIZE 1048576 // the request buffer of a client
#define WEB_REQUEST_MAX 4096     // of which a request header may use this much
#define WEB_OUTPUT_SIZE 1048576
// A connection whose request header is not complete this long after it was
// accepted is closed, so idle or trickling peers cannot hold the slots.
#define WEB_HEADER_TIMEOUT_MS 3000

struct web_client {
    int32_t fd; // 0 = free slot
    int64_t last;
    int32_t pin;
    int32_t scale;   // JPEG output only
    int32_t fps_div; // JPEG output only
    int32_t ok_header_queued;
    int32_t not_found;
    int32_t close_after_send;
    int32_t header_done;
    char request[WEB_REQUEST_SIZE];
    int32_t request_len;
    char output[WEB_OUTPUT_SIZE];
    int32_t output_len;
    int32_t dropped;     // replies that did not fit behind the unsent bytes
    int64_t accepted_ns; // CLOCK_MONOTONIC time of the accept
};

// What differs between the outputs: the path extension, the grammar of the
// text before it, and the 200 response header.
struct web_server_conf {
    int32_t port;
    const int32_t *stop; // the process's stop counter
    const char *version; // "Server:" line
    const char *ext;     // ".jpg", ".mp3"
    // Parses the request path text before the extension into the client;
    // 0 on success, anything else makes the request a 404. Logs itself.
    int (*parse)(web_client *c, const char *text);
    // Writes the 200 response header for the parsed client into buf (at most
    // size bytes); returns its length.
    int (*ok_header)(const web_client *c, const char *version, char *buf, int size);
};

struct web_server {
    int32_t port;
    int32_t sock; // 0 until web_start succeeded
    pthread_spinlock_t lock;
    pthread_t thread;
    struct pollfd pfd[WEB_MAX_CLIENTS + 2];
    web_client clients[WEB_MAX_CLIENTS];
    int32_t wake[2];
    web_server_conf conf;
    int64_t accept_pause_until_ns; // listening socket left out of the poll set until then
    int32_t quit;                  // set by web_join
};

// Allocates the zeroed server into *srv, creates the wake pipe; 0, or minus
// errno.
int web_init(web_server **srv, const web_server_conf *conf);
// Listens on the port and starts web_thread; 0 or minus errno of the failing step.
int web_start(web_server *srv);
// Ends and joins web_thread (it also ends by itself once the stop counter is
// set); 0.
int web_join(web_server *srv);
// Clears *srv, closes the pipe and frees the record; 0.
int web_release(web_server **srv);

void *web_thread(void *arg);
int web_client_read(web_server *srv, int slot);
int web_client_read_header(web_server *srv, int slot);
int web_client_write(web_server *srv, int slot);

// Producer side.
void web_lock(web_server *srv);
void web_unlock(web_server *srv);
// One ':' on the wake pipe: the thread polls the new output at once.
void web_wake(web_server *srv);
// Appends one reply (head, then body; either may be empty) behind the
// client's unsent bytes when the whole of it fits, and publishes it to the
// server thread; call with the lock held. false, appending nothing, when it
// does not fit.
bool web_client_queue(web_client *c, const void *head, int head_len, const void *body,
                      int body_len);

// Fields that the server thread reads without the lock.
inline int32_t web_client_fd(const web_client *c) {
    return __atomic_load_n(&c->fd, __ATOMIC_ACQUIRE);
}
inline int32_t web_client_output_len(const web_client *c) {
    return __atomic_load_n(&c->output_len, __ATOMIC_ACQUIRE);
}

// The status line and the server and no-cache lines that begin every
// response of both outputs, then the rest given as printf arguments; the
// length written (cut to size - 1).
int web_response(char *buf, int size, const char *status, const char *version, const char *rest_fmt,
                 ...) __attribute__((format(printf, 5, 6)));

// The 404 response of both outputs into buf; its length.
int web_not_found_text(const char *version, char *buf, int size);
