// The mixer's multiviewer: preview and programme side by side in the top
// half, 8 source tiles below with tally borders and captions. Graphics go on
// mult[0], pictures on mult[1]; one blend lays the graphics over.
#include <cstring>

#include "common/picture/cuda_blend.h"
#include "common/runtime/utils.h"
#include "common/tiles/frame_tiles.h"
#include "elements/mixer/mixer.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

constexpr uint32_t kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kYellow = 0xFFFFFF00u,
                   kWhite = 0xFFFFFFFFu;

// The lowest slot shown in tile i (0..7), or -1.
int tile_slot(const mixer_connections &c, int i) {
    // input_tile counts tiles from 1, so a slot holding 3 appears in tile 2, and a slot holding 0
    // matches no tile.
    for (int j = 0; j < MIXER_SLOTS; j++)
        if (c.input_tile[j] == i + 1)
            return j;
    return -1;
}

// The tests run in order of priority: a slot on both buses gets the red programme border, not the
// green one. Coloured borders are 4 thick, the plain white one 2.
uint32_t tile_colour(const mixer_state &s, int j, int *thickness) {
    *thickness = 4;
    if (j == mixer_bus_source(s.pgm.src))
        return kRed;
    if (j == mixer_bus_source(s.prv.src))
        return kGreen;
    // Slots 16 to 19 map to programme keys 0 to 3 and slots 20 to 23 to dsk 0 to 3, so slot 21
    // turns yellow while pgm.dsk[1] is set. The range tests come first to keep each index inside
    // its array.
    if ((j >= 16 && j < 20 && s.pgm.key[j - 16]) || (j >= 20 && j < 24 && s.pgm.dsk[j - 20]))
        return kYellow;
    *thickness = 2;
    return kWhite;
}

} // namespace

// The slot's own title wins, then the matrix label of its pin, then the word FAIL. size must be at
// least 1, because size - 1 is unsigned.
void mixer_caption(const instance *inst, int j, char *out, size_t size) {
    const mixer_connections &c = inst->snap_conn;
    const char *text = c.input_title[j];
    size_t len = utils_strnlen(text, MIXER_TITLE_LEN);
    if (len == 0) {
        // The sign picks the table: pin 5 reads outputs_label[5], pin -5 reads inputs_label[5],
        // and 0 counts as an input. A pin beyond 63 either way has no label and ends as FAIL.
        const int32_t v = c.input_pin[j];
        const matrix_segment *seg = inst->base.segment;
        // The label tables are read without the matrix lock, within their fields.
        if (v >= 1 && v <= 63)
            text = seg->outputs_label[v];
        else if (v >= -63 && v <= 0)
            text = seg->inputs_label[-v];
        else
            text = "";
        len = utils_strnlen(text, MATRIX_LABEL_LEN);
        if (len == 0) {
            text = "FAIL";
            len = 4;
        }
    }
    const size_t max = size - 1 < MIXER_CAPTION_MAX ? size - 1 : MIXER_CAPTION_MAX;
    mixer_copy_text(out, text, len, max);
}

int mixer_multiviewer(instance *inst, cudaStream_t stream) {
    const matrix_segment *seg = inst->base.segment;
    const int W = seg->width, H = seg->height;
    const mixer_work_frames &w = inst->work_frames;
    const int g = w.mult[0], pic = w.mult[1];

    frame_copy_into_rect(inst, pic, w.pgm[2], W / 2, 0, W / 2, H / 2, stream, inst->scale[8]);
    frame_draw_border(inst, g, kRed, W / 2, 0, W / 2, H / 2, 2, stream);
    frame_draw_label(inst, g, 3 * W / 4, H / 2, "PROGRAM", stream);
    frame_copy_into_rect(inst, pic, w.prv[2], 0, 0, W / 2, H / 2, stream, inst->scale[9]);
    frame_draw_border(inst, g, kGreen, 0, 0, W / 2, H / 2, 2, stream);
    frame_draw_label(inst, g, W / 4, H / 2, "PREVIEW", stream);

    // The tiles' frames stay referenced until the stream has finished with them.
    int fetched[MIXER_TILES];
    for (int i = 0; i < MIXER_TILES; i++) {
        fetched[i] = -1;
        const int j = tile_slot(inst->snap_conn, i);
        if (j < 0)
            continue;
        // Tiles run in two rows of four. At 1920 x 1080, tile 5 lands at x = 480, y = 540 + 270 =
        // 810, and its caption is placed at the tile's bottom edge, y = 1080.
        const int x = (W / 4) * (i % 4), y = H / 2 + (H / 4) * (i / 4);
        fetched[i] = mixer_fetch(inst, inst->snap_conn.input_pin[j]);
        frame_copy_into_rect(inst, pic, fetched[i], x, y, W / 4, H / 4, stream, inst->scale[i]);
        int th;
        const uint32_t colour = tile_colour(inst->snap_state, j, &th);
        frame_draw_border(inst, g, colour, x, y, W / 4, H / 4, th, stream);
        char caption[MIXER_CAPTION_MAX + 1];
        mixer_caption(inst, j, caption, sizeof caption);
        frame_draw_label(inst, g, x + W / 8, H / 2 + (H / 4) * (i / 4 + 1), caption, stream);
    }

    // The blend is queued last on the same stream, so it sees the finished pictures and graphics.
    void *gp = inst->base.frames[g], *pp = inst->base.frames[pic];
    if (gp && pp)
        cuda_blend_1over1(W, H, gp, pp, seg->frames[pic].stride, stream, inst->yuva);
    // The references may be dropped only after this wait, since the queued copies still read the
    // source frames.
    cudaStreamSynchronize(stream);
    for (int f : fetched)
        if (f >= 0)
            vorlix_matrix_frame_decref(inst->base.segment, f);
    return 0;
}
