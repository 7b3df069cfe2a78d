/*
 * Selects the HTTP clients that listen to a pin and appends MP3 chunks to their output. The parse
 * hook sets the pin, the producer lists the listened pins once per frame, and web_queue_audio
 * hands each encoded chunk to the pin's listeners. The functions that walk the client table do so
 * under the server's lock.
 */
#include "io/web/mp3/mp3_web.h"

#include <cstdio>

#include "common/runtime/logger.h"
#include "io/web/web_request.h"

// "i5.mp3" gives pin -5 and "o5.mp3" pin 5; 0 is refused because it has no sign to tell input from
// output. INT32_MIN cannot be negated, so it becomes INT32_MAX.
int mp3_web_parse(web_client *c, const char *text) {
    static const char *fn = "web_client_read_header";
    char inp = 0;
    int32_t p = 0;
    if (web_scan_path(text, &inp, &p, 1) < 2) {
        logger_printf(LOGGER_ERROR, "%s: failed to parse [%s]", fn, text);
        return -1;
    }
    if ((inp != 'i' && inp != 'o') || p == 0) {
        logger_printf(LOGGER_ERROR, "%s: failed to parse [%s], inp=[%c], pin=%d", fn, text, inp, p);
        return -1;
    }
    c->pin = inp == 'i' ? (p == INT32_MIN ? INT32_MAX : -p) : p;
    logger_printf(LOGGER_INFO, "%s: pin=%d", fn, c->pin);
    return 0;
}

// No content length is sent, as the stream has no known end; the empty line closes the header and
// MP3 data follows directly.
int mp3_web_ok_header(const web_client *, const char *version, char *buf, int size) {
    return web_response(buf, size, "HTTP/1.0 200 OK", version, "%s",
                        "Access-Control-Allow-Origin: *\r\n"
                        "Access-Control-Allow-Headers: Origin, Accept, X-Requested-With, "
                        "Content-Type\r\n"
                        "Access-Control-Allow-Methods: GET\r\n"
                        "Content-type: audio/mpeg\r\n"
                        "Connection: Close\r\n"
                        "\r\n");
}

web_server_conf mp3_web_conf(int32_t port, const int32_t *stop, const char *version) {
    return web_server_conf{port, stop, version, ".mp3", mp3_web_parse, mp3_web_ok_header};
}

// Unlike pictures, audio does not wait for an empty output: chunks line up behind unsent bytes,
// since skipping one leaves a gap in the sound.
bool web_client_wants_audio(const web_client *c, int v) {
    return c->fd > 0 && c->ok_header_queued && c->pin == v;
}

int web_count_listeners(web_server *srv, int v) {
    int count = 0;
    web_lock(srv);
    for (const web_client &c : srv->clients)
        count += web_client_wants_audio(&c, v);
    web_unlock(srv);
    return count;
}

int web_list_listeners(web_server *srv, int32_t *pins) {
    int count = 0;
    web_lock(srv);
    // Two listeners of one pin give two entries; the caller merges them.
    for (const web_client &c : srv->clients)
        if (web_client_wants_audio(&c, c.pin))
            pins[count++] = c.pin;
    web_unlock(srv);
    return count;
}

int web_queue_audio(web_server *srv, int len, const unsigned char *bytes, int v, int64_t seq) {
    static const char *fn = "web_queue_audio";
    int served = 0;
    web_lock(srv);
    for (int i = 0; i < WEB_MAX_CLIENTS; i++) {
        web_client *c = &srv->clients[i];
        if (!web_client_wants_audio(c, v))
            continue;
        if (!web_client_queue(c, bytes, len, nullptr, 0)) {
            // Only the first chunk of a run of drops is logged: 40 lost chunks give one error here
            // and, once the client reads again, one line with the count 40.
            if (c->dropped++ == 0)
                logger_printf(
                    LOGGER_ERROR,
                    "%s: client %d does not read, its MP3 data is dropped (%d bytes unsent)", fn, i,
                    c->output_len);
            continue;
        }
        if (c->dropped) {
            logger_printf(LOGGER_INFO, "%s: client %d reads again after %d dropped chunks", fn, i,
                          c->dropped);
            c->dropped = 0;
        }
        c->last = seq;
        served++;
    }
    web_unlock(srv);
    if (served)
        web_wake(srv);
    return served;
}
