// libFuzzer target of the router's WebSocket receive path: a message is cut
// at ':' and every piece is routed on its own. The PASS peer is an endpoint
// that looks connected, so its send buffer shows exactly what would go out:
// the pieces in order, each with one terminator and none holding a ':'.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/oxtel/oxtel_net_priv.h"
#include "common/runtime/logger.h"
#include "elements/oxtel_proxy/oxtel_proxy.h"

namespace {

proxy_instance *instance_once() {
    static proxy_instance *inst = [] {
        logger_set_stderr(0);
        logger_set_level(-1);
        logger_init("", 86400);
        atexit([] { logger_release(); });
        auto *p = new proxy_instance{};
        for (proxy_peer &peer : p->peers)
            oxtel_net_init(&peer.endpoint);
        p->peers[PROXY_PASS].endpoint.type = OXTEL_TYPE_CLIENT;
        p->peers[PROXY_PASS].endpoint.socket = 1; // "connected": sends are queued
        g_proxy = p;
        return p;
    }();
    return inst;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 16383)
        return 0;
    proxy_instance *inst = instance_once();
    oxtel_client *pass = &inst->peers[PROXY_PASS].endpoint.tcp.clients[0];
    pass->write.size = 0;
    // The server hands over a terminated copy of the message.
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    ws_cb_recv(inst, nullptr, nullptr, text.data(), int(size));
    oxtel_net::drain_wake(&inst->peers[PROXY_PASS].endpoint);

    // What must have gone out: every piece before a ':' and the rest, while
    // the rest is not empty, NULs and all, each while it fits the send
    // buffer.
    std::string want;
    size_t a = 0;
    while (a < size) {
        const char *colon = static_cast<const char *>(memchr(data + a, ':', size - a));
        size_t b = colon ? size_t(colon - reinterpret_cast<const char *>(data)) : size;
        std::string piece(reinterpret_cast<const char *>(data) + a, b - a);
        if (want.size() + piece.size() <= OXTEL_MSG_MAX - 1)
            want += piece + ':';
        a = colon ? b + 1 : size;
    }
    if (pass->write.size < 0 || std::string(pass->write.buf, size_t(pass->write.size)) != want)
        abort();
    pass->write.size = 0;
    return 0;
}
