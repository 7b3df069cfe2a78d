// VorlixOxtelProxy: routes Oxtel commands from TCP clients of its server, from
// WebSocket clients ("http-only") and from the commands embedded in one
// matrix output to the graphics player of their layer (CG-0 ... CG-15) or
// the A/B mixer (ABMIX), and every command also to a pass-through peer
// (PASS). Replies of any peer go to every TCP and "http-only" client; the
// "logger" protocol carries one line per routed command and reply.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "client/oxtel/oxtel_net.h"
#include "common/runtime/options.h"
#include "common/ws/ws_server.h"

#define PROXY_LAYERS 16
#define PROXY_SERVER 16
#define PROXY_PASS 17
#define PROXY_ABMIX 18
#define PROXY_PEERS 19
#define PROXY_WS_MAIN 0
#define PROXY_WS_LOGGER 1

struct matrix_segment;

struct proxy_peer {
    oxtel_endpoint endpoint;
    char address[4096]; // the option's IP:PORT (the server's: its port)
    int32_t running;
};

struct proxy_instance {
    element_options opts;
    int32_t device;
    matrix_segment *segment;
    void *frames[512];
    int32_t output_pin;
    pthread_t matrix_thread;
    int32_t matrix_thread_started;
    char work[4097]; // one embedded record, terminated
    int32_t oxtel_port;
    int32_t ws_port; // --port
    pthread_mutex_t lock; // plain: producers push, then request writable callbacks
    proxy_peer peers[PROXY_PEERS];
    ws_server ws;
};

extern proxy_instance *g_proxy; // the handlers reach the instance through it

// Routes one command text from a source (its name on the monitoring feed):
// to the target of its command form, to PASS and to the "logger" clients.
void proxy_route(proxy_instance *inst, oxtel_endpoint *endpoint, const char *text, int len,
                 const char *source);
// Routes every piece of text cut at ':' (empty pieces too) while the rest is
// not empty; logs each piece as "%s:%d: [%s]" under func.
void proxy_route_pieces(proxy_instance *inst, const char *text, size_t len, const char *source,
                        const char *func);
// Appends "%24s | <text>" to the "logger" queue and wakes its clients.
void proxy_monitor(proxy_instance *inst, const char *source, const char *text, int len);

int recv_net(oxtel_endpoint *endpoint, int client, void *user, char *text, int len);
int recv_slave(oxtel_endpoint *endpoint, int client, void *user, char *text, int len);
int ws_cb_recv(void *instance, ws_conn *conn, struct lws *wsi, char *text, int len);
void *matrix_meta_oxtel_proc(void *instance);

int proxy_main(int argc, char **argv);
