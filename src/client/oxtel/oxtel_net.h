// Oxtel over TCP: ':'-terminated messages on a server endpoint (up to 128
// peers on one port) or a client endpoint (one connection that reconnects by
// itself), each served by one thread of its own.
#pragma once

#include <pthread.h>

#define OXTEL_TYPE_SERVER 1
#define OXTEL_TYPE_CLIENT 2

#define OXTEL_MAX_CLIENTS 128
#define OXTEL_BUF_SIZE 8192
// A connection holds at most this many bytes of one unterminated message
// (the terminator included), so a command is at most 4,095 bytes.
#define OXTEL_MSG_MAX 4096
// Poll period of the endpoint thread, and so the bound on how long
// oxtel_net_stop waits for it.
#define OXTEL_POLL_MS 300
#define OXTEL_TERMINATOR ':'

struct oxtel_endpoint;

typedef int (*oxtel_recv_fn)(struct oxtel_endpoint *endpoint, int client, void *user, char *text,
                             int len);
typedef void (*oxtel_conn_fn)(struct oxtel_endpoint *endpoint, int connected, void *user);

struct oxtel_client {
    int fd; // free when below 1
    struct {
        char buf[OXTEL_BUF_SIZE];
        int size;
    } read;
    struct {
        char buf[OXTEL_BUF_SIZE];
        int size;
    } write;
    // Set after an overlong message: input is dropped up to and including
    // the next terminator, so the tail of that message never runs.
    int discard;
};

struct oxtel_endpoint {
    int f_exit;
    pthread_t thread;
    int thread_started;
    int type;
    char address[4096];
    pthread_mutex_t mutex;
    int wake[2];
    int socket;
    struct {
        struct oxtel_client clients[OXTEL_MAX_CLIENTS];
    } tcp;
    void *user;
    oxtel_recv_fn recv_cb;
    oxtel_conn_fn conn_cb;
};

// Zeroes the record, initialises the mutex and opens the wake pipe;
// 0 or -errno.
int oxtel_net_init(struct oxtel_endpoint *endpoint);
// Opens the listening socket (server) and starts the endpoint thread;
// 0 or -errno.
int oxtel_net_run(struct oxtel_endpoint *endpoint);
// Asks the thread to end and joins it; 0.
int oxtel_net_stop(struct oxtel_endpoint *endpoint);
// Destroys the mutex and closes the wake pipe; 0.
int oxtel_net_release(struct oxtel_endpoint *endpoint);
// Queues one already escaped message (without its terminator) for slot
// `client` or, with -1, for every connected slot; len, -14 without a type,
// -22 for a negative length or a missing text.
int oxtel_net_send(struct oxtel_endpoint *endpoint, int client, const char *text, int len);
