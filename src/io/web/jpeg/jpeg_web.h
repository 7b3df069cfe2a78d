// The JPEG output's side of the HTTP server: the request grammar
// "<i|o><pin>-<scale>-<fps_div>.jpg", the 200 response headers, and the
// producer's selection and queuing of pictures.
#pragma once

#include <cstdint>

#include "io/web/web_server.h"

#define JPEG_BOUNDARY "VorlixIOJPEGOutput"

// Grammar hook of web_client_read_header: sets pin, scale and fps_div.
int jpeg_web_parse(web_client *c, const char *text);
// 200 header: a single picture when fps_div is 0, else a multipart stream.
int jpeg_web_ok_header(const web_client *c, const char *version, char *buf, int size);
// The server configuration of the JPEG output.
web_server_conf jpeg_web_conf(int32_t port, const int32_t *stop, const char *version);

// The client waits for a picture of pin v at scale s at frame number n: its
// header is queued, its output is empty (and it is not about to be closed),
// and n is its first or a multiple of fps_div after its last.
bool web_client_wants(const web_client *c, int v, int s, int64_t n);
// Under the lock: clients that web_client_wants.
int web_count_wanting(web_server *srv, int v, int s, int64_t n);
// Under the lock, one pass over the clients: writes the pin and scale of
// every client that waits for its picture at frame n to pins[] and scales[]
// (room for WEB_MAX_CLIENTS each); returns how many were written.
int web_list_wanting(web_server *srv, int64_t n, int32_t *pins, int32_t *scales);
// Under the lock: gives each wanting client the part lines and the picture;
// a picture that does not fit a client's output with its part lines is
// dropped for that client. Wakes the thread when a client was served;
// returns the number served.
int web_queue_image(web_server *srv, int len, const unsigned char *bytes, int v, int s, int64_t n);
