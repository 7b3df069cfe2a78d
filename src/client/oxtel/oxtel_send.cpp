#include "client/oxtel/oxtel_send.h"

#include <cstdio>
#include <cstring>

#include "client/oxtel/oxtel_net.h"
#include "client/oxtel/oxtel_text.h"

namespace {

constexpr int kShort = 16;
constexpr int kLong = 4096;

// Sends the first `fixed` bytes of buf (all of it when fixed is 0) to every
// connected peer. A number wider than its field shifts the text, and the
// fixed length then cuts the tail, as peers expect of these commands.
int send_formatted(oxtel_endpoint *ep, const char *buf, int fixed) {
    const int n = static_cast<int>(strlen(buf));
    return oxtel_net_send(ep, -1, buf, fixed > 0 && fixed < n ? fixed : n);
}

} // namespace

int oxtel_send_enquire_video_tallies(oxtel_endpoint *endpoint) {
    return send_formatted(endpoint, "Y6", 2);
}

int oxtel_send_enable_video_tallies(oxtel_endpoint *endpoint, int flag) {
    return send_formatted(endpoint, flag ? "Y61" : "Y60", 3);
}

int oxtel_send_enable_video_tallies_ex(oxtel_endpoint *endpoint, int a, int b, int c) {
    char buf[kShort];
    snprintf(buf, sizeof buf, "Y6%1x%1x%1x%1x%1x%02x%02x", static_cast<unsigned>(a),
             static_cast<unsigned>(b), static_cast<unsigned>(c), 0u, 0u, 0u, 0u);
    return send_formatted(endpoint, buf, 11);
}

int oxtel_send_cut_keyer(oxtel_endpoint *endpoint, int layer, int direction) {
    char buf[kShort];
    snprintf(buf, sizeof buf, "3%1X %1X", static_cast<unsigned>(layer),
             static_cast<unsigned>(direction));
    return send_formatted(endpoint, buf, 4);
}

int oxtel_send_enquire_mixer_input(oxtel_endpoint *endpoint, int input) {
    char buf[kShort];
    snprintf(buf, sizeof buf, "UE%1X", static_cast<unsigned>(input));
    return send_formatted(endpoint, buf, 3);
}

int oxtel_send_select_mixer_input(oxtel_endpoint *endpoint, int a, int b) {
    char buf[kShort];
    snprintf(buf, sizeof buf, "UE%1X%1X", static_cast<unsigned>(a), static_cast<unsigned>(b));
    return send_formatted(endpoint, buf, 4);
}

int oxtel_send_load_image(oxtel_endpoint *endpoint, int layer, const char *name) {
    char buf[kLong];
    int n = snprintf(buf, sizeof buf, "R0%1x", static_cast<unsigned>(layer));
    // The name is escaped like every text argument: a ':' in it would
    // otherwise end the command and start another.
    oxtel_text_escape(buf + n, kLong - n, name ? name : "", 0);
    return send_formatted(endpoint, buf, 0);
}

int oxtel_send_update_text_field(oxtel_endpoint *endpoint, int layer, int box, int flags,
                                 const char *text) {
    char buf[kLong];
    snprintf(buf, sizeof buf, "Z0%1x%02x%1x", static_cast<unsigned>(layer),
             static_cast<unsigned>(box), static_cast<unsigned>(flags));
    oxtel_text_escape(buf + 6, kLong - 6, text ? text : "", 0);
    return send_formatted(endpoint, buf, 0);
}

int oxtel_send_render_box(oxtel_endpoint *endpoint, int layer, int box) {
    char buf[kLong];
    snprintf(buf, sizeof buf, "Z3%1x%02x", static_cast<unsigned>(layer),
             static_cast<unsigned>(box));
    return send_formatted(endpoint, buf, 0);
}

int oxtel_send_restart_animation(oxtel_endpoint *endpoint, int layer) {
    char buf[kLong];
    snprintf(buf, sizeof buf, "S4%1x", static_cast<unsigned>(layer));
    return send_formatted(endpoint, buf, 3);
}

int oxtel_send_stop_animation(oxtel_endpoint *endpoint, int layer, int flags) {
    char buf[kLong];
    snprintf(buf, sizeof buf, "S1%1X%1X", static_cast<unsigned>(layer),
             static_cast<unsigned>(flags));
    return send_formatted(endpoint, buf, 4);
}
