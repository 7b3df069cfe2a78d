/*
 * Decides which HTTP client gets which JPEG picture, and when. The parse hook stores pin, scale
 * and fps_div in the client; the producer then lists the waiting clients, encodes, and calls
 * web_queue_image, which tests each client again with the same web_client_wants. The lock is free
 * during encoding, so clients may come or go between the two calls.
 */
#include "io/web/jpeg/jpeg_web.h"

#include <cstdio>

#include "common/runtime/logger.h"
#include "io/web/web_request.h"

// A request such as "i5-1-2.jpg" becomes pin -5, scale 1, fps_div 2: inputs are stored as negative
// pins, outputs as positive ones. The client's fields are set only after both checks pass. Upper
// limits are not tested here; jpeg_output_frame filters by pin and scale.
int jpeg_web_parse(web_client *c, const char *text) {
    static const char *fn = "web_client_read_header";
    char inp = 0;
    int32_t v[3] = {0, 0, 0};
    // The count includes the letter, so 4 means the letter and all three numbers were read.
    if (web_scan_path(text, &inp, v, 3) < 4) {
        logger_printf(LOGGER_ERROR, "%s: failed to parse [%s]", fn, text);
        return -1;
    }
    if ((inp != 'i' && inp != 'o') || v[0] == 0) {
        logger_printf(LOGGER_ERROR, "%s: failed to parse [%s], inp=[%c], pin=%d", fn, text, inp,
                      v[0]);
        return -1;
    }
    // Saturated numbers keep their sign under negation.
    c->pin = inp == 'i' ? (v[0] == INT32_MIN ? INT32_MAX : -v[0]) : v[0];
    c->scale = v[1];
    c->fps_div = v[2];
    logger_printf(LOGGER_INFO, "%s: pin=%d, scale=%d, fps_div=%d", fn, c->pin, c->scale,
                  c->fps_div);
    return 0;
}

int jpeg_web_ok_header(const web_client *c, const char *version, char *buf, int size) {
    // A single picture's own lines complete the header.
    if (c->fps_div == 0)
        return web_response(buf, size, "HTTP/1.0 200 OK", version, "%s", "");
    return web_response(buf, size, "HTTP/1.0 200 OK", version,
                        "Content-Type: multipart/x-mixed-replace; boundary=%s\r\n\r\n",
                        JPEG_BOUNDARY);
}

web_server_conf jpeg_web_conf(int32_t port, const int32_t *stop, const char *version) {
    return web_server_conf{port, stop, version, ".jpg", jpeg_web_parse, jpeg_web_ok_header};
}

bool web_client_wants(const web_client *c, int v, int s, int64_t n) {
    // A single-picture client whose picture is written only waits to be
    // closed: it must not receive a second one.
    if (c->fd <= 0 || !c->ok_header_queued || c->output_len != 0 || c->close_after_send)
        return false;
    if (c->pin != v || c->scale != s)
        return false;
    // A stream that was last served at frame 100 with fps_div 4 is due at 104, 108 and so on. If
    // its output is still full at 104 it skips to 108, so pictures never pile up. A last of 0
    // means not served yet.
    return c->last == 0 || c->fps_div == 0 || (n - c->last) % int64_t(c->fps_div) == 0;
}

int web_count_wanting(web_server *srv, int v, int s, int64_t n) {
    int count = 0;
    web_lock(srv);
    for (const web_client &c : srv->clients)
        count += web_client_wants(&c, v, s, n);
    web_unlock(srv);
    return count;
}

int web_list_wanting(web_server *srv, int64_t n, int32_t *pins, int32_t *scales) {
    int count = 0;
    web_lock(srv);
    for (const web_client &c : srv->clients) {
        // Passing the client's own pin and scale makes those comparisons succeed, which leaves the
        // tests of its state and of its cadence.
        if (!web_client_wants(&c, c.pin, c.scale, n))
            continue;
        // Duplicates are kept: two clients of one picture give two entries.
        pins[count] = c.pin;
        scales[count] = c.scale;
        count++;
    }
    web_unlock(srv);
    return count;
}

int web_queue_image(web_server *srv, int len, const unsigned char *bytes, int v, int s, int64_t n) {
    // The part lines depend only on the picture and on single or stream, so
    // each kind is formatted once per picture, when a client first needs it.
    char single[256], stream[256];
    int single_len = -1, stream_len = -1;
    int served = 0;
    web_lock(srv);
    for (int i = 0; i < WEB_MAX_CLIENTS; i++) {
        web_client *c = &srv->clients[i];
        if (!web_client_wants(c, v, s, n))
            continue;
        if (c->fps_div == 0 && single_len < 0)
            single_len = snprintf(single, sizeof single,
                                  "Content-type: image/jpg\r\nContent-Length: %d\r\n\r\n", len);
        if (c->fps_div != 0 && stream_len < 0)
            stream_len = snprintf(stream, sizeof stream,
                                  "--%s\r\nContent-type: image/jpg\r\nContent-Length: "
                                  "%d\r\nX-Timestamp: 0.000000\r\n\r\n",
                                  JPEG_BOUNDARY, len);
        const char *head = c->fps_div == 0 ? single : stream;
        const int hl = c->fps_div == 0 ? single_len : stream_len;
        if (!web_client_queue(c, head, hl, bytes, len)) {
            logger_printf(LOGGER_ERROR, "%s: image with part lines oversize %d > %d, client %d",
                          "web_queue_image", hl + len, WEB_OUTPUT_SIZE, i);
            continue;
        }
        // Set only after the picture was queued, so a dropped picture does not move the cadence.
        c->last = n;
        // A single picture ends the connection. The release store makes the queued bytes visible
        // to a thread that reads the flag with acquire order.
        if (c->fps_div == 0)
            __atomic_store_n(&c->close_after_send, 1, __ATOMIC_RELEASE);
        served++;
    }
    web_unlock(srv);
    if (served)
        web_wake(srv);
    return served;
}
