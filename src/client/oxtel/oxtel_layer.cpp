/*
 * Turns one command text into a change of the layer being played. A text enters through
 * oxtel_recv_cb, either from the endpoint or from frame metadata by way of run_one; the callback
 * builds a context on the stack, the parser picks a table slot, and the handler reaches the
 * receiver through that context and calls an operation. Nothing here keeps state of its own or
 * takes a lock: the receiver is only read, so its table and operations must be filled before
 * commands can arrive.
 */
#include "client/oxtel/oxtel_layer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "client/oxtel/oxtel_text.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"

namespace {

const oxtel_receiver *receiver_of(void *ctx) {
    return static_cast<oxtel_cmd_ctx *>(ctx)->receiver;
}

// The layer test of every handler but _EraseStore.
bool layer_ok(const char *func, const oxtel_receiver *r, int layer) {
    if (layer == r->layer)
        return true;
    logger_printf(LOGGER_ERROR, "%s: layer=[%d] != oxtel.layer=[%d]", func, layer, r->layer);
    return false;
}

// Copies the command because the source is const and need not have a NUL behind it, while the
// callback takes a writable, NUL-terminated text. The const_cast only fits the callback's void
// pointer, which is cast straight back to const there.
void run_one(const oxtel_receiver *r, const char *func, int line, const char *cmd, int len) {
    std::string c(cmd, size_t(len));
    logger_printf(LOGGER_ERROR, "%s:%d: [%s], r=%d", func, line, c.c_str(), len);
    oxtel_recv_cb(nullptr, 0, const_cast<oxtel_receiver *>(r), c.data(), len);
}

} // namespace

int oxtel_recv_cb(oxtel_endpoint *endpoint, int client, void *user, char *text, int len) {
    (void)client;
    const auto *r = static_cast<const oxtel_receiver *>(user);
    if (!r || !text || len < 0)
        return 0;
    logger_printf(LOGGER_ERROR, "%s: |%s|", "oxtel_recv_cb", text);
    oxtel_cmd_ctx ctx{endpoint, r->instance, text, len, r};
    // The parser's result is dropped, so a handler's -2 does not travel back through this
    // callback.
    if (r->table)
        oxtel_cmd_parser_cb(r->table, &ctx, text, len);
    return 0;
}

int oxtel_receiver_serve(oxtel_endpoint *endpoint, int port, oxtel_receiver *receiver) {
    if (int r = oxtel_net_init(endpoint))
        return r;
    // These fields are set after oxtel_net_init because that call zeroes the whole endpoint. The
    // port goes in as decimal text, which oxtel_net_run parses again.
    snprintf(endpoint->address, sizeof endpoint->address, "%d", port);
    endpoint->type = OXTEL_TYPE_SERVER;
    endpoint->user = receiver;
    endpoint->recv_cb = oxtel_recv_cb;
    const int r = oxtel_net_run(endpoint);
    if (r != 0)
        oxtel_net_release(endpoint);
    return r;
}

// The layer number is logged but not compared: with a receiver on layer 2, an erase of layer 5
// still unloads the target.
int _EraseStore(void *ctx, int layer) {
    const oxtel_receiver *r = receiver_of(ctx);
    logger_printf(LOGGER_INFO, "%s: layer=[%d]", __func__, layer);
    if (r->ops && r->ops->unload)
        r->ops->unload(r->target);
    return 0;
}

// With root "/media", the name "a/b" gives "/media/a/b" and "/x/b" stays as it is. A negative size
// has to stop here, since the cast to size_t would turn it into a huge limit.
void oxtel_layer_path(char *out, int size, const char *root, const char *name) {
    if (size <= 0)
        return;
    if (name[0] == '/' || !root || !root[0])
        strlcpy(out, name, size_t(size));
    else
        snprintf(out, size_t(size), "%s/%s", root, name);
}

int _LoadImage(void *ctx, int layer, const char *name) {
    const oxtel_receiver *r = receiver_of(ctx);
    logger_printf(LOGGER_INFO, "%s: layer=[%d], file=[%s]", __func__, layer, name);
    if (!layer_ok(__func__, r, layer))
        return -2;
    // The path lives on this stack frame, so a load operation that needs it after returning must
    // keep its own copy.
    char path[4096];
    oxtel_layer_path(path, sizeof path, r->root, name);
    if (r->ops && r->ops->load)
        r->ops->load(r->target, path);
    return 0;
}

// Calls no operation: the answer is just whether the layer matches.
int _EnquireLoadImage(void *ctx, int layer) {
    const oxtel_receiver *r = receiver_of(ctx);
    logger_printf(LOGGER_INFO, "%s: layer=[%d]", __func__, layer);
    if (!layer_ok(__func__, r, layer))
        return -2;
    return 0;
}

int _StartAnimation(void *ctx, int layer) {
    const oxtel_receiver *r = receiver_of(ctx);
    logger_printf(LOGGER_INFO, "%s: layer=[%d]", __func__, layer);
    if (!layer_ok(__func__, r, layer))
        return -2;
    if (r->ops && r->ops->set_playing)
        r->ops->set_playing(r->target, 1);
    return 0;
}

int _StopAnimation(void *ctx, int layer, int flags) {
    (void)flags;
    const oxtel_receiver *r = receiver_of(ctx);
    logger_printf(LOGGER_INFO, "%s: layer=[%d]", __func__, layer);
    if (!layer_ok(__func__, r, layer))
        return -2;
    if (r->ops && r->ops->set_playing)
        r->ops->set_playing(r->target, 0);
    return 0;
}

int _RestartAnimation(void *ctx, int layer) {
    const oxtel_receiver *r = receiver_of(ctx);
    logger_printf(LOGGER_INFO, "%s: layer=[%d]", __func__, layer);
    if (!layer_ok(__func__, r, layer))
        return -2;
    if (r->ops && r->ops->restart)
        r->ops->restart(r->target);
    return 0;
}

int _SelectAnimationFrame(void *ctx, int layer, int frame) {
    const oxtel_receiver *r = receiver_of(ctx);
    logger_printf(LOGGER_INFO, "%s: layer=[%d]", __func__, layer);
    if (!layer_ok(__func__, r, layer))
        return -2;
    if (r->ops && r->ops->select_frame)
        r->ops->select_frame(r->target, frame);
    return 0;
}

// Leaves the other slots untouched, so the caller must have initialised the table, normally to
// zero, beforehand.
void oxtel_layer_fill(oxtel_cmd_callbacks *t, bool with_frame_slots) {
    t->StartAnimation = _StartAnimation;
    t->StopAnimation = _StopAnimation;
    t->EraseStore = _EraseStore;
    t->EnquireLoadImage = _EnquireLoadImage;
    t->LoadImage = _LoadImage;
    if (with_frame_slots) {
        t->RestartAnimation = _RestartAnimation;
        t->SelectAnimationFrame = _SelectAnimationFrame;
    }
}

void oxtel_embedded_run_frame(const oxtel_receiver *r, matrix_segment *segment, int frame,
                              bool run_trailing, const char *func) {
    if (!r || !segment || frame < 0 || frame >= MATRIX_FRAMES_MAX)
        return;
    const matrix_frame &f = segment->frames[frame];
    for (int i = 0; i < MATRIX_META_SLOTS; i++) {
        if (f.meta[i].type != MATRIX_META_OXTEL)
            continue;
        // A writer may fill the whole slot: the text ends at its NUL or at
        // the end of the slot, whichever comes first.
        const char *data = f.meta[i].data;
        const size_t n = strnlen(data, MATRIX_META_DATA_LEN);
        const std::string text(data, n);
        logger_printf(LOGGER_ERROR, "%s:%d: [%d]=[%s]", func, __LINE__, i, text.c_str());
        const char *p = text.c_str();
        int left = int(n);
        // The text "A:BC:D" has 6 bytes: t=1 runs "A" and leaves 4, t=2 runs "BC" and leaves 1,
        // then no terminator is found and "D" is the trailing text.
        for (;;) {
            const int t = oxtel_find_terminator(p, left);
            if (t < 0)
                break;
            run_one(r, func, __LINE__, p, t);
            p += t + 1;
            left -= t + 1;
        }
        if (run_trailing && left > 0)
            run_one(r, func, __LINE__, p, left);
    }
}

void oxtel_embedded_run(const oxtel_receiver *r, matrix_segment *segment, int output,
                        bool run_trailing, const char *func) {
    if (!r || !segment || output == 0)
        return;
    // The reference must live until the commands have run, because the metadata is read in place
    // from the frame.
    vorlix_matrix_frame_ref frame(segment, vorlix_matrix_get_output(segment, output));
    if (frame)
        oxtel_embedded_run_frame(r, segment, frame.index(), run_trailing, func);
}
