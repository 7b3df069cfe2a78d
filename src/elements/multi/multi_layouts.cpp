// The built-in layouts: window rectangles as fractions of the frame, stored
// exactly as written (0/1 and 0/4 are distinct entries).
#include "elements/multi/multi.h"

namespace {

// The arguments are numerator and denominator pairs in the order x, y, width, height, matching the
// fields of mv_rect.
constexpr mv_rect R(int xn, int xd, int yn, int yd, int wn, int wd, int hn, int hd) {
    return mv_rect{xn, xd, yn, yd, wn, wd, hn, hd};
}
// A quarter-size window at (c/4, r/4).
constexpr mv_rect Q(int c, int r) {
    return R(c, 4, r, 4, 1, 4, 1, 4);
}
// A third-size window at (c/3, r/3), 0 written 0/1.
constexpr mv_rect T(int c, int r) {
    // T(0, 2) gives x = 0/1 and y = 2/3, each with a size of 1/3.
    return R(c, c ? 3 : 1, r, r ? 3 : 1, 1, 3, 1, 3);
}
constexpr mv_rect HALF_TL = R(0, 1, 0, 1, 1, 2, 1, 2);
constexpr mv_rect HALF_TR = R(1, 2, 0, 1, 1, 2, 1, 2);
constexpr mv_rect HALF_BL = R(0, 1, 1, 2, 1, 2, 1, 2);
constexpr mv_rect HALF_BR = R(1, 2, 1, 2, 1, 2, 1, 2);

} // namespace

// Presets store the position in this table, so reordering entries changes the picture of saved
// presets; add new ones after the last. The unused entries are zero, and their count of 0 marks
// the end.
const mv_layout mv_layouts[MV_LAYOUTS_MAX] = {
    {1, {R(0, 1, 0, 1, 1, 1, 1, 1)}},
    {4, {HALF_TL, HALF_TR, HALF_BL, HALF_BR}},
    {9, {T(0, 0), T(1, 0), T(2, 0), T(0, 1), T(1, 1), T(2, 1), T(0, 2), T(1, 2), T(2, 2)}},
    {6, {R(0, 1, 0, 1, 2, 3, 2, 3), T(2, 0), T(2, 1), T(0, 2), T(1, 2), T(2, 2)}},
    {16, {Q(0, 0), Q(1, 0), Q(2, 0), Q(3, 0), Q(0, 1), Q(1, 1), Q(2, 1), Q(3, 1), Q(0, 2), Q(1, 2),
          Q(2, 2), Q(3, 2), Q(0, 3), Q(1, 3), Q(2, 3), Q(3, 3)}},
    {13, {HALF_TL, Q(2, 0), Q(3, 0), Q(2, 1), Q(3, 1), Q(0, 2), Q(1, 2), Q(2, 2), Q(3, 2), Q(0, 3),
          Q(1, 3), Q(2, 3), Q(3, 3)}},
    {10, {HALF_TL, HALF_TR, Q(0, 2), Q(1, 2), Q(2, 2), Q(3, 2), Q(0, 3), Q(1, 3), Q(2, 3),
          Q(3, 3)}},
    {7, {HALF_TL, HALF_TR, HALF_BL, Q(2, 2), Q(3, 2), Q(2, 3), Q(3, 3)}},
    {8, {R(0, 1, 0, 1, 3, 4, 3, 4), Q(3, 0), Q(3, 1), Q(3, 2), Q(0, 3), Q(1, 3), Q(2, 3), Q(3, 3)}},
};

int mv_layout_count(void) {
    for (int i = 0; i < MV_LAYOUTS_MAX; i++)
        if (mv_layouts[i].count == 0)
            return i;
    return 0;
}

// Neither index is checked here; mv_state_correct and SetLayout keep the stored layout in range.
// Window 4 of layout 2 in 1920 x 1080 gives x 640, y 360, width 640, height 360.
void mv_window_rect(int l, int i, int32_t W, int32_t H, int32_t *x, int32_t *y, int32_t *w,
                    int32_t *h) {
    const mv_rect &r = mv_layouts[l].windows[i];
    // Multiplying first keeps precision: 1000 * 2 / 3 is 666, while 1000 / 3 * 2 would be 665.
    // Zeroed rectangles of unused windows have a denominator of 0 and yield 0.
    auto frac = [](int32_t size, int32_t num, int32_t den) { return den ? size * num / den : 0; };
    *x = frac(W, r.x_num, r.x_den);
    *y = frac(H, r.y_num, r.y_den);
    *w = frac(W, r.w_num, r.w_den);
    *h = frac(H, r.h_num, r.h_den);
}
