// The analogue clock face, drawn on the CPU with cairo.
#pragma once

#include <cairo.h>

#include <ctime>

// Draws the dial (black background, grey dial, 60 marks, 12- and 24-hour
// numerals, hour, minute and second hands) for the fractions of a turn h, m
// and s into buf as 8-bit BGRA of width x height; stores the line size in
// *line_size. buf holds at least line size x height bytes (width x height x
// 8 always suffices). 0.
int clock_draw_analogue(void *buf, int *line_size, int width, int height, double h, double m,
                        double s);
// One ring of twelve numerals, label 0 at 3 o'clock, running clockwise.
void clock_draw_numerals(cairo_t *cr, const char *const labels[12], double radius,
                         double font_size, double red);
// One hand: a trapezoid from `tail` behind the centre to `length` in front,
// at the fraction of a turn (0 straight up, clockwise); dark red when red.
void clock_draw_hand(cairo_t *cr, double length, double tail, double tip_width,
                     double tail_width, double fraction, bool red);
// The hands' fractions of a turn for a local time: the hour hand by the hour
// modulo 12, so 13:00 and 01:00 look the same.
void clock_fractions(const tm &t, double *h, double *m, double *s);
