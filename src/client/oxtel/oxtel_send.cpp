#include "client/oxtel/oxtel_send.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/oxtel/oxtel_net.h"
#include "client/oxtel/oxtel_text.h"

namespace {

constexpr int kShort = 16;
constexpr int kLong = 4096;

// Formats one command into a buffer of `size` bytes, appends `text` escaped
// from position `text_at` when given, and sends the first `fixed` bytes (the
// whole text when fixed is 0) to every connected peer. A number wider than
// its field shifts the text, and the fixed length then cuts the tail, as
// peers expect of these commands.
[[gnu::format(printf, 6, 7)]] int send_cmd(oxtel_endpoint *ep, int size, int fixed,
                                           const char *text, int text_at, const char *fmt, ...) {
    char buf[kLong];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
    va_end(ap);
    if (text != nullptr) {
        // A text at a fixed position starts there even when the numbers
        // before it ran wider; otherwise it follows them.
        const int at = text_at >= 0 ? text_at : static_cast<int>(strlen(buf));
        oxtel_text_escape(buf + at, size - at, text, 0);
    }
    const int len = static_cast<int>(strlen(buf));
    return oxtel_net_send(ep, -1, buf, fixed > 0 && fixed < len ? fixed : len);
}

unsigned u(int v) {
    return static_cast<unsigned>(v);
}

} // namespace

int oxtel_send_enquire_video_tallies(oxtel_endpoint *endpoint) {
    return send_cmd(endpoint, kShort, 2, nullptr, 0, "Y6");
}

int oxtel_send_enable_video_tallies(oxtel_endpoint *endpoint, int flag) {
    return send_cmd(endpoint, kShort, 3, nullptr, 0, "%s", flag ? "Y61" : "Y60");
}

int oxtel_send_enable_video_tallies_ex(oxtel_endpoint *endpoint, int a, int b, int c) {
    return send_cmd(endpoint, kShort, 11, nullptr, 0, "Y6%1x%1x%1x%1x%1x%02x%02x", u(a), u(b),
                    u(c), 0u, 0u, 0u, 0u);
}

int oxtel_send_cut_keyer(oxtel_endpoint *endpoint, int layer, int direction) {
    return send_cmd(endpoint, kShort, 4, nullptr, 0, "3%1X %1X", u(layer), u(direction));
}

int oxtel_send_enquire_mixer_input(oxtel_endpoint *endpoint, int input) {
    return send_cmd(endpoint, kShort, 3, nullptr, 0, "UE%1X", u(input));
}

int oxtel_send_select_mixer_input(oxtel_endpoint *endpoint, int a, int b) {
    return send_cmd(endpoint, kShort, 4, nullptr, 0, "UE%1X%1X", u(a), u(b));
}

// The name is escaped like every text argument: a ':' in it would otherwise
// end the command and start another.
int oxtel_send_load_image(oxtel_endpoint *endpoint, int layer, const char *name) {
    return send_cmd(endpoint, kLong, 0, name ? name : "", -1, "R0%1x", u(layer));
}

int oxtel_send_update_text_field(oxtel_endpoint *endpoint, int layer, int box, int flags,
                                 const char *text) {
    return send_cmd(endpoint, kLong, 0, text ? text : "", 6, "Z0%1x%02x%1x", u(layer), u(box),
                    u(flags));
}

int oxtel_send_render_box(oxtel_endpoint *endpoint, int layer, int box) {
    return send_cmd(endpoint, kLong, 0, nullptr, 0, "Z3%1x%02x", u(layer), u(box));
}

int oxtel_send_restart_animation(oxtel_endpoint *endpoint, int layer) {
    return send_cmd(endpoint, kLong, 3, nullptr, 0, "S4%1x", u(layer));
}

int oxtel_send_stop_animation(oxtel_endpoint *endpoint, int layer, int flags) {
    return send_cmd(endpoint, kLong, 4, nullptr, 0, "S1%1X%1X", u(layer), u(flags));
}
