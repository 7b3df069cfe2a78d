/*
 * Feeds the audio of each listened matrix pin through that pin's own encoder and queues the MP3
 * chunks for its listeners. Setup only starts the HTTP server; encoders appear when a pin is first
 * encoded and go when its last listener has left.
 */
#include "io/web/mp3/mp3_output.h"

#include "common/runtime/logger.h"
#include "io/web/mp3/mp3_web.h"
#include "io/web/web_program.h"
#include "matrix/client/vorlix_matrix.h"
#include "matrix/client/vorlix_matrix_guard.h"

int mp3_output_setup(instance *inst) {
    web_server_conf conf =
        mp3_web_conf(inst->base.opts.port, inst->base.opts.stop, mp3_element.version);
    return web_program_serve(&inst->web, &conf);
}

void mp3_output_frame(instance *inst) {
    matrix_segment *seg = inst->base.segment;
    // One look at the clients per frame instead of one per pin.
    int32_t pins[WEB_MAX_CLIENTS];
    const int count = web_list_listeners(inst->web, pins);
    // Indexed by pin + 63, while inst->pins is indexed by pin + 64: pin -63 is listened[0] but
    // pins[1].
    bool listened[2 * MP3_MAX_PIN + 1] = {};
    for (int i = 0; i < count; i++)
        if (pins[i] >= -MP3_MAX_PIN && pins[i] <= MP3_MAX_PIN)
            listened[pins[i] + MP3_MAX_PIN] = true;
    for (int v = -MP3_MAX_PIN; v <= MP3_MAX_PIN; v++) {
        if (v == 0)
            continue;
        mp3_pin *p = &inst->pins[v + 64];
        if (!listened[v + MP3_MAX_PIN]) {
            // Leftover samples and encoder state would otherwise be heard by the next listener as
            // old sound.
            if (p->count || p->lame)
                mp3_pin_reset(p);
            continue;
        }
        vorlix_matrix_frame_ref f(seg, v >= 1 ? vorlix_matrix_get_output(seg, v)
                                              : vorlix_matrix_get_input(seg, -v));
        // Without a frame nothing is appended, and the buffered samples and the encoder stay as
        // they are for the next one.
        if (!f)
            continue;
        const matrix_frame &frame = seg->frames[f.index()];
        // The samples are copied into the pin's buffer, so encoding does not depend on the shared
        // frame.
        mp3_pin_append(p, frame.audio, mp3_frame_samples(seg->rate_num, seg->rate_den, &frame, &p->carry));
        mp3_pin_encode(p, [&](const unsigned char *bytes, int len, int64_t seq) {
            web_queue_audio(inst->web, len, bytes, v, seq);
        });
    }
}

void mp3_output_release(instance *inst) {
    for (mp3_pin &p : inst->pins)
        mp3_pin_reset(&p);
    if (inst->web) {
        // The server's thread must end before the server is released.
        web_join(inst->web);
        web_release(&inst->web);
    }
}

namespace {
int mp3_setup(void *inst) {
    return mp3_output_setup(static_cast<instance *>(inst));
}
int mp3_frame(void *inst) {
    mp3_output_frame(static_cast<instance *>(inst));
    return 0;
}
void mp3_teardown(void *inst) {
    mp3_output_release(static_cast<instance *>(inst));
}
} // namespace

const element_desc mp3_element =
    web_program_desc(MP3_PROGRAM, MP3_PROGRAM " 1.0.0", MP3_DEFAULT_PORT, sizeof(instance),
                     mp3_setup, mp3_frame, mp3_teardown);
