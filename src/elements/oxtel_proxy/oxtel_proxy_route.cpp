// The router's routing table and its three receive paths.
#include <cstdio>
#include <cstring>
#include <string>

#include "client/oxtel/oxtel_cmd.h"
#include "client/oxtel/oxtel_layer.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "elements/oxtel_proxy/oxtel_proxy.h"

proxy_instance *g_proxy = nullptr;

namespace {

// Texts pushed to WebSocket clients (8,191 bytes at most, valid UTF-8).
constexpr size_t kWsText = 8192;

// Forwards the text kept in the context, so the peer gets the command as it was received and not
// one rebuilt from the parsed arguments.
int send_peer(int peer, void *user) {
    auto *c = static_cast<oxtel_cmd_ctx *>(user);
    return oxtel_net_send(&g_proxy->peers[peer].endpoint, -1, c->text, c->len);
}
// The range check protects the slots behind the players: index 16 is the server and 18 the mixer,
// so an unchecked layer 16 would send a command to the server's own TCP clients.
int send_layer(int layer, void *user) {
    if (layer < 0 || layer >= PROXY_LAYERS)
        return -14;
    return send_peer(layer, user);
}

// The handlers below choose a target and nothing else. Parameters other than the layer are there
// to fit the callback signatures and are ignored.
int r_UpdateTextField(void *u, int layer, int, int, const char *) { return send_layer(layer, u); }
int r_RenderBox(void *u, int layer, int) { return send_layer(layer, u); }
int r_StartAnimation(void *u, int layer) { return send_layer(layer, u); }
int r_StopAnimation(void *u, int layer, int) { return send_layer(layer, u); }
int r_abmix_v(void *u) { return send_peer(PROXY_ABMIX, u); }
int r_abmix_i(void *u, int) { return send_peer(PROXY_ABMIX, u); }
int r_abmix_ii(void *u, int, int) { return send_peer(PROXY_ABMIX, u); }
int r_abmix_iii(void *u, int, int, int) { return send_peer(PROXY_ABMIX, u); }
// Goes to 17 targets, the players 0 to 15 and then the mixer. Send results of the players are
// dropped; the mixer's is returned.
int r_EnableVideoTallies(void *u, int) {
    for (int l = 0; l < PROXY_LAYERS; l++)
        send_peer(l, u);
    return send_peer(PROXY_ABMIX, u);
}
// These commands carry no layer, so player 0 receives them.
int r_cg0_s(void *u, const char *) { return send_peer(0, u); }
int r_layer_i(void *u, int layer) { return send_layer(layer, u); }
int r_layer_is(void *u, int layer, const char *) { return send_layer(layer, u); }
int r_layer_ii(void *u, int layer, int) { return send_layer(layer, u); }
// Here the layer is the third integer, not the first as in the other layer handlers.
int r_SetLayerDatasourceValue(void *u, int, int, int layer, const char *, const char *) {
    return send_layer(layer, u);
}

// The table starts zeroed, so a command form without a line here has a null callback. CutABLayer
// takes three integers but goes to the mixer, not to a player.
oxtel_cmd_callbacks make_table() {
    oxtel_cmd_callbacks t{};
    t.UpdateTextField = r_UpdateTextField;
    t.RenderBox = r_RenderBox;
    t.StartAnimation = r_StartAnimation;
    t.StopAnimation = r_StopAnimation;
    t.CutA = r_abmix_v;
    t.CutB = r_abmix_v;
    t.CutAB = r_abmix_v;
    t.FadeA = r_abmix_i;
    t.FadeB = r_abmix_i;
    t.FadeAB = r_abmix_i;
    t.CutKeyer = r_abmix_ii;
    t.CutABLayer = r_abmix_iii;
    t.EnquireVideoTallies = r_abmix_v;
    t.EnableVideoTallies = r_EnableVideoTallies;
    t.QuerySubsequentFile = r_cg0_s;
    t.QueryFirstFile = r_cg0_s;
    t.EnquireFileInfo = r_cg0_s;
    t.EraseStore = r_layer_i;
    t.EnquireLoadImage = r_layer_i;
    t.LoadImage = r_layer_is;
    t.RestartAnimation = r_layer_i;
    t.EnquireLayerDatasourceList = r_layer_i;
    t.SetLayerDatasourceValue = r_SetLayerDatasourceValue;
    t.SelectAnimationFrame = r_layer_ii;
    t.SelectMixerInput = r_abmix_ii;
    t.EnquireMixerInput = r_abmix_i;
    return t;
}

// Built once during static initialisation and constant afterwards, so the threads that route can
// share it without a lock.
const oxtel_cmd_callbacks kTable = make_table();

// Valid UTF-8 of at most kWsText - 1 bytes.
size_t ws_text(char *out, const char *text, size_t len) {
    return utils_utf8_sanitize(out, kWsText, text, len);
}

} // namespace

// Builds one line in a local buffer, cuts it to the queue's text size, cleans it and pushes it.
// Without a WebSocket context it returns at once.
void proxy_monitor(proxy_instance *inst, const char *source, const char *text, int len) {
    if (!inst->ws.context)
        return;
    char raw[kWsText];
    // The width of 24 is a minimum, not a limit. "MTX" gets 21 leading blanks and the prefix takes
    // 27 bytes, while a longer source name is kept whole.
    int n = snprintf(raw, sizeof(raw), "%24s | ", source);
    if (n < 0 || size_t(n) >= sizeof(raw))
        return;
    size_t k = len < 0 ? 0 : size_t(len);
    // The text gets what the prefix leaves: with a 27-byte prefix that is 8,192 - 1 - 27 = 8,164
    // bytes, and the rest is cut off.
    if (size_t(n) + k > sizeof(raw) - 1)
        k = sizeof(raw) - 1 - size_t(n);
    memcpy(raw + n, text, k);
    char clean[kWsText];
    // Cleaning comes after the cut, because the cut may split a multi-byte character.
    size_t m = ws_text(clean, raw, size_t(n) + k);
    ws_server_push(&inst->ws, PROXY_WS_LOGGER, clean, int(m));
}

void proxy_route(proxy_instance *inst, oxtel_endpoint *endpoint, const char *text, int len,
                 const char *source) {
    // The parser reads a terminated text.
    char buf[OXTEL_MSG_MAX * 4 + 1];
    size_t k = len < 0 ? 0 : size_t(len);
    if (k > sizeof(buf) - 1)
        k = sizeof(buf) - 1;
    memcpy(buf, text, k);
    buf[k] = '\0';
    // The context refers to buf, which lives until the return, so handlers must use it during the
    // parser call. The endpoint is null for commands from the matrix or a WebSocket client.
    oxtel_cmd_ctx ctx{endpoint, inst, buf, int32_t(k), nullptr};
    // The parser's result is not used: a command that no handler takes still goes to PASS and to
    // the monitoring line below.
    oxtel_cmd_parser_cb(&kTable, &ctx, buf, int(k));
    oxtel_net_send(&inst->peers[PROXY_PASS].endpoint, -1, buf, int(k));
    proxy_monitor(inst, source, buf, int(k));
}

// "A:B" gives "A" and "B", ":A" gives an empty piece and "A", and "A:" gives just "A", because
// nothing is left after the colon.
void proxy_route_pieces(proxy_instance *inst, const char *text, size_t len, const char *source,
                        const char *func) {
    size_t a = 0;
    while (a < len) {
        // The search is bounded by len and not by a terminator, so a NUL inside the text does not
        // end the cutting.
        const char *colon = static_cast<const char *>(memchr(text + a, ':', len - a));
        size_t b = colon ? size_t(colon - text) : len;
        std::string piece(text + a, b - a);
        logger_printf(LOGGER_ERROR, "%s:%d: [%s]", func, __LINE__, piece.c_str());
        proxy_route(inst, nullptr, piece.data(), int(piece.size()), source);
        a = colon ? b + 1 : len;
    }
}

// A text from a TCP client is routed as one command, without cutting at ':' as the other two
// inputs do. It must be terminated, since it is logged with %s.
int recv_net(oxtel_endpoint *endpoint, int, void *user, char *text, int len) {
    auto *inst = static_cast<proxy_instance *>(user);
    logger_printf(LOGGER_ERROR, "%s: |%s|", "recv_net", text);
    proxy_route(inst, endpoint, text, len, inst->peers[PROXY_SERVER].address);
    return 0;
}

// Replies are not parsed. They go to the server's TCP clients first, then to the "http-only"
// clients if WebSocket is up, and last to the monitoring feed.
int recv_slave(oxtel_endpoint *endpoint, int, void *user, char *text, int len) {
    auto *inst = static_cast<proxy_instance *>(user);
    logger_printf(LOGGER_ERROR, "%s: |%s|", "recv_slave", text);
    oxtel_net_send(&inst->peers[PROXY_SERVER].endpoint, -1, text, len);
    const char *source = endpoint->address;
    // The peer is found by comparing endpoint pointers, so the feed shows the address as given in
    // the option; the endpoint's own copy is the fallback.
    for (const proxy_peer &p : inst->peers)
        if (&p.endpoint == endpoint)
            source = p.address;
    if (inst->ws.context) {
        char clean[kWsText];
        // A negative length becomes 0 before the cast; as a size_t, -1 would turn into a huge
        // count.
        size_t m = ws_text(clean, text, size_t(len < 0 ? 0 : len));
        ws_server_push(&inst->ws, PROXY_WS_MAIN, clean, int(m));
    }
    proxy_monitor(inst, source, text, len);
    return 0;
}

// The sending connection is not remembered: answers come back through recv_slave and reach the
// "http-only" clients as a group.
int ws_cb_recv(void *instance, ws_conn *, struct lws *, char *text, int len) {
    auto *inst = static_cast<proxy_instance *>(instance);
    logger_printf(LOGGER_ERROR, "%s: |%s|, len=%d", "ws_cb_recv", text, len);
    // A message holds commands like an embedded record: each piece goes on
    // its own, so no text with a ':' reaches a peer.
    proxy_route_pieces(inst, text, size_t(len < 0 ? 0 : len), "WS", "ws_cb_recv");
    return 0;
}
