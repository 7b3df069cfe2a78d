/*
 * Paints the face into a cairo image surface made for each call, then copies the finished pixels
 * to the caller's buffer. clock_fractions turns a local time into the three turns that
 * clock_draw_analogue takes. Later shapes cover earlier ones, and the numeral and hand helpers
 * expect the origin to be at the dial's centre already.
 */
#include "clock_face.h"

#include <cmath>
#include <cstring>

namespace {

// Every shape is outlined and filled in the current colour.
void stroke_fill(cairo_t *cr) {
    // The preserve form keeps the path for the fill, which then clears it.
    cairo_stroke_preserve(cr);
    cairo_fill(cr);
}

} // namespace

void clock_draw_numerals(cairo_t *cr, const char *const labels[12], double radius,
                         double font_size, double red) {
    cairo_save(cr);
    cairo_select_font_face(cr, "Arial", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, red, 0, 0);
    cairo_set_font_size(cr, font_size);
    for (int k = 0; k < 12; ++k) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, labels[k], &e);
        // Cairo's y axis points down, so growing angles run clockwise: k = 3 lands at (0, radius),
        // the 6 o'clock place. Text starts at its left baseline, hence the half-extent shifts that
        // centre it.
        cairo_move_to(cr, cos(k * M_PI / 6) * radius - e.width / 2,
                      sin(k * M_PI / 6) * radius + e.height / 2);
        cairo_show_text(cr, labels[k]);
    }
    cairo_restore(cr);
}

void clock_draw_hand(cairo_t *cr, double length, double tail, double tip_width,
                     double tail_width, double fraction, bool red) {
    cairo_save(cr);
    // The hand is built along +y, which points down, so half a turn is added to make fraction 0
    // point up.
    cairo_rotate(cr, 2 * M_PI * fraction + M_PI);
    cairo_set_source_rgb(cr, red ? 0.4 : 0, 0, 0);
    cairo_move_to(cr, -tail_width / 2, -tail);
    cairo_line_to(cr, -tip_width / 2, length);
    cairo_line_to(cr, tip_width / 2, length);
    cairo_line_to(cr, tail_width / 2, -tail);
    cairo_line_to(cr, -tail_width / 2, -tail);
    cairo_close_path(cr);
    stroke_fill(cr);
    cairo_restore(cr);
}

int clock_draw_analogue(void *buf, int *line_size, int width, int height, double h, double m,
                        double s) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t *cr = cairo_create(surface);

    cairo_rectangle(cr, 0, 0, width, height);
    cairo_set_source_rgb(cr, 0, 0, 0);
    stroke_fill(cr);

    cairo_translate(cr, width / 2, height / 2);
    // With height 1080, H is 540 and R 460: the dial's radius is 480 and the marks span 448 to
    // 472, inside its edge.
    const int H = height / 2, R = H - 80;
    cairo_arc(cr, 0, 0, H - 60, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    stroke_fill(cr);

    for (int i = 0; i < 60; ++i) {
        cairo_save(cr);
        cairo_rotate(cr, i * M_PI / 30);
        cairo_translate(cr, 0, R);
        cairo_set_source_rgb(cr, 0, 0, 0);
        if (i % 5 == 0)
            cairo_rectangle(cr, -12, -12, 24, 24);
        else
            cairo_rectangle(cr, -4, -12, 8, 24);
        stroke_fill(cr);
        cairo_restore(cr);
    }

    static const char *const hours12[12] = {"3", "4", "5", "6", "7", "8",
                                            "9", "10", "11", "12", "1", "2"};
    static const char *const hours24[12] = {"15", "16", "17", "18", "19", "20",
                                            "21", "22", "23", "24", "13", "14"};
    clock_draw_numerals(cr, hours12, R - 80, 130, 0);
    clock_draw_numerals(cr, hours24, R - 200, 60, 0.4);

    clock_draw_hand(cr, R - 220, 100, 20, 40, h, false);
    clock_draw_hand(cr, R - 20, 100, 12, 40, m, false);
    clock_draw_hand(cr, R, 100, 6, 40, s, true);

    // Pending drawing must reach the pixel memory before it is read directly.
    cairo_surface_flush(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    *line_size = stride;
    memcpy(buf, cairo_image_surface_get_data(surface), static_cast<size_t>(stride) * height);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return 0;
}

// Smaller units carry into the larger hands, so these creep: 15:30:00 gives h = 12600 / 43200,
// about 0.29, and m = 0.5.
void clock_fractions(const tm &t, double *h, double *m, double *s) {
    *h = ((t.tm_hour % 12) * 3600 + t.tm_min * 60 + t.tm_sec) / 43200.0;
    *m = (t.tm_min * 60 + t.tm_sec) / 3600.0;
    *s = t.tm_sec / 60.0;
}
