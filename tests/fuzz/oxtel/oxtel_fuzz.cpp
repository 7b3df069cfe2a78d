// libFuzzer target of the receive path: the input is cut into reads of
// varying sizes, framed exactly as an endpoint thread frames them, and every
// message goes through the command parser and an escape round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/oxtel/oxtel.h"
#include "client/oxtel/oxtel_net_priv.h"
#include "common/runtime/logger.h"

namespace {

// Drives the receive path of one long-lived server endpoint with bytes copied straight into the
// read buffer of its first client. The first two input bytes steer the run: chunk sizes, use of
// the callback table and log level; the rest is the stream. Framed messages come back through
// on_message, which checks them, runs the command parser with g_table and makes the escape round
// trip. The callbacks read their texts up to the terminator, so a sanitizer notices a bad pointer
// or a text without an end.
size_t touch(const char *t) {
    return strlen(t);
}

int cb_v(void *) {
    return 0;
}
int cb_i(void *, int a) {
    return a & 1;
}
int cb_ii(void *, int a, int b) {
    return (a ^ b) & 1;
}
int cb_iii(void *, int a, int b, int c) {
    return (a ^ b ^ c) & 1;
}
int cb_s(void *, const char *t) {
    return static_cast<int>(touch(t) & 1);
}
int cb_is(void *, int, const char *t) {
    return static_cast<int>(touch(t) & 1);
}
int cb_iis(void *, int, int, const char *t) {
    return static_cast<int>(touch(t) & 1);
}
int cb_iiis(void *, int, int, int, const char *t) {
    return static_cast<int>(touch(t) & 1);
}
int cb_iiiss(void *, int, int, int, const char *n, const char *v) {
    return static_cast<int>((touch(n) + touch(v)) & 1);
}

oxtel_cmd_callbacks make_table() {
    oxtel_cmd_callbacks t{};
    t.UpdateTextField = cb_iiis;
    t.RenderBox = t.StopAnimation = t.CutKeyer = t.SelectAnimationFrame = t.SelectMixerInput =
        t.RunDVESequence = t.RunDVESequenceInReverse = t.EnquireDVERoutingInput =
            t.SetDVELoadAction = t.LoadDVESequenceWithAction = t.EnquireDVESequenceName =
                t.PlayDVESequence = cb_ii;
    t.StartAnimation = t.FadeA = t.FadeB = t.FadeAB = t.EnableVideoTallies = t.EraseStore =
        t.EnquireLoadImage = t.RestartAnimation = t.EnquireLayerDatasourceList =
            t.EnquireMixerInput = t.SetPGMDVEMode = t.SetPVWDVEMode = t.EnquireDVELoadAction =
                t.SetDVEConfiguration = t.EnableDVETallies = t.TriggerMacro = cb_i;
    t.CutA = t.CutB = t.CutAB = t.EnquireVideoTallies = t.EnquireDVEConfiguration =
        t.EnquireDVETallies = cb_v;
    t.CutABLayer = t.EnableVideoTalliesEx = t.LoadAndRunDVESequence = t.SetDVERoutingInput =
        t.DVESequenceTallies = cb_iii;
    t.QuerySubsequentFile = t.QueryFirstFile = t.EnquireFileInfo = cb_s;
    t.QuerySubsequentFileResponse = t.QueryFirstFileResponse = t.LoadImage = t.ImageLoadTally =
        cb_is;
    t.SetLayerDatasourceValue = cb_iiiss;
    t.ResponseDVESequenceName = cb_iis;
    return t;
}

const oxtel_cmd_callbacks kTable = make_table();
const oxtel_cmd_callbacks *g_table = nullptr;

int on_message(oxtel_endpoint *, int, void *, char *text, int len) {
    // A ':' separates messages, so a framed text may not contain one, and its terminator at
    // text[len] still has to fit into OXTEL_MSG_MAX bytes.
    if (len < 0 || len > OXTEL_MSG_MAX - 1 || text[len] != '\0' ||
        memchr(text, ':', static_cast<size_t>(len)) != nullptr)
        abort();
    oxtel_cmd_parser_cb(g_table, nullptr, text, len);

    // Room for three output characters per input byte plus the terminator.
    static char escaped[3 * OXTEL_MSG_MAX + 1];
    static char back[OXTEL_MSG_MAX + 1];
    const int n = oxtel_text_escape(escaped, sizeof escaped, text, len);
    if (memchr(escaped, ':', static_cast<size_t>(n)) != nullptr)
        abort();
    const int m = oxtel_text_unescape(back, sizeof back, escaped, n);
    // An empty message is not compared, so the unescape may return anything for it.
    if (len > 0 && (m != len || memcmp(back, text, static_cast<size_t>(len)) != 0))
        abort();
    return 0;
}

oxtel_endpoint *endpoint_once() {
    static oxtel_endpoint *ep = [] {
        logger_set_stderr(0);
        logger_set_level(1000);
        logger_init("", 86400);
        atexit([] { logger_release(); });
        auto *e = new oxtel_endpoint;
        oxtel_net_init(e);
        e->type = OXTEL_TYPE_SERVER;
        e->recv_cb = on_message;
        return e;
    }();
    return ep;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    oxtel_endpoint *ep = endpoint_once();
    oxtel_client *c = &ep->tcp.clients[0];
    // The endpoint outlives the input. Without this reset a partial message from the previous
    // input would run into this one, and a crash could not be repeated from its input alone.
    c->read.size = 0;
    c->discard = 0;
    g_table = (data[1] & 1) ? &kTable : nullptr;
    // Formatting log lines is slow under the sanitizers: only some inputs do.
    logger_set_level((data[1] & 2) ? 1000 : -1);
    // The low bit is forced on, so first bytes 4 and 5 give the same chunk sizes.
    uint32_t seed = data[0] | 1u;
    data += 2;
    size -= 2;
    while (size > 0) {
        seed = seed * 1103515245u + 12345u;
        // Gives 1 to 700 bytes: a first byte of 0 makes the seed 1, then 1103527590, and the first
        // chunk 1 + 16838 % 700 = 39. The check after receive keeps read.size below OXTEL_MSG_MAX,
        // so room is at least 1 and the loop moves on in each round.
        size_t chunk = 1 + (seed >> 16) % 700;
        const size_t room = static_cast<size_t>(OXTEL_MSG_MAX - c->read.size);
        if (chunk > room)
            chunk = room;
        if (chunk > size)
            chunk = size;
        memcpy(c->read.buf + c->read.size, data, chunk);
        oxtel_net::receive(ep, c, static_cast<int>(chunk), 0, "oxtel_fuzz");
        if (c->read.size < 0 || c->read.size > OXTEL_MSG_MAX - 1)
            abort();
        data += chunk;
        size -= chunk;
    }
    return 0;
}
