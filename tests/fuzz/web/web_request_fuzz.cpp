// Fuzz target of the request side of the HTTP server: bytes arrive in
// pieces as from a socket and go through web_client_read_header with the
// JPEG or the MP3 grammar. Checks the client record's invariants.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/runtime/logger.h"
#include "io/web/jpeg/jpeg_web.h"
#include "io/web/mp3/mp3_web.h"

namespace {

web_server *server(int which) {
    static web_server *srv[2];
    static int32_t stop = 1;
    if (!srv[which]) {
        static bool logger = false;
        if (!logger) {
            logger_set_stderr(0);
            logger_init("", 86400);
            atexit([] { logger_release(); });
            logger = true;
        }
        web_server_conf conf =
            which ? mp3_web_conf(0, &stop, "fuzz") : jpeg_web_conf(0, &stop, "fuzz");
        if (web_init(&srv[which], &conf) != 0)
            abort();
    }
    return srv[which];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    web_server *srv = server(data[0] & 1);
    size_t piece = 1 + (data[1] % 64);
    data += 2;
    size -= 2;
    web_client *c = &srv->clients[3];
    memset(c, 0, offsetof(web_client, request));
    c->request_len = 0;
    c->output_len = 0;
    c->fd = 1000; // never used: the header parse does no I/O
    while (size > 0) {
        size_t n = size < piece ? size : piece;
        size_t space = size_t(WEB_REQUEST_MAX - c->request_len);
        if (n > space)
            n = space;
        if (n == 0)
            break; // a full buffer without a line: the server closes here
        memcpy(c->request + c->request_len, data, n);
        c->request_len += int(n);
        web_client_read_header(srv, 3);
        if (c->request_len < 0 || c->request_len > WEB_REQUEST_MAX)
            abort();
        if (c->output_len < 0 || c->output_len > WEB_OUTPUT_SIZE)
            abort();
        if (c->header_done && !c->ok_header_queued && !c->close_after_send)
            abort();
        if (!c->header_done && c->output_len != 0)
            abort();
        data += n;
        size -= n;
    }
    return 0;
}
