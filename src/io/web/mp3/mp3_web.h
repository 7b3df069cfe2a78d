// The MP3 output's side of the HTTP server: the request grammar
// "<i|o><pin>.mp3", the 200 response header with the cross-origin lines, and
// the producer's selection and queuing of MP3 chunks.
#pragma once

#include <cstdint>

#include "io/web/web_server.h"

// Grammar hook of web_client_read_header: sets pin.
int mp3_web_parse(web_client *c, const char *text);
int mp3_web_ok_header(const web_client *c, const char *version, char *buf, int size);
web_server_conf mp3_web_conf(int32_t port, const int32_t *stop, const char *version);

// The client listens to pin v.
bool web_client_wants_audio(const web_client *c, int v);
// Under the lock: listeners of pin v.
int web_count_listeners(web_server *srv, int v);
// Under the lock, one pass over the clients: writes the pin of every
// listener to pins[] (room for WEB_MAX_CLIENTS); returns how many.
int web_list_listeners(web_server *srv, int32_t *pins);
// Under the lock: appends the chunk behind each listener's unsent bytes. A
// listener whose output cannot take the whole chunk misses it (it is too far
// behind); wakes the thread when a listener was served; the number served.
int web_queue_audio(web_server *srv, int len, const unsigned char *bytes, int v, int64_t seq);
