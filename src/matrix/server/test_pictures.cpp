/*
 * Paints the pictures into static buffers and hands out pointers to them. The entry function
 * checks the number, runs the matching draw function under that picture's own once flag and
 * returns the buffer, which is not written again. The draw functions work through a canvas in
 * painter's order: background first, then the pattern, then the digit with the picture's number,
 * so a later step covers an earlier one. Callers share the memory and must not free it.
 */
#include "matrix/server/test_pictures.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {

struct rgb {
    uint8_t r, g, b;
};

constexpr rgb WHITE{235, 235, 235};
constexpr rgb BLACK{16, 16, 16};

// A BGRA picture being drawn; every write is clipped to the picture.
class canvas {
  public:
    // Borrows p, which must point to TEST_PICTURE_SIZE writable bytes; the canvas neither
    // allocates nor frees it.
    explicit canvas(uint8_t *p) : p_(p) {}

    void put(int x, int y, rgb c) {
        if (x < 0 || y < 0 || x >= TEST_PICTURE_WIDTH || y >= TEST_PICTURE_HEIGHT)
            return;
        uint8_t *q = p_ + static_cast<size_t>(y) * TEST_PICTURE_LINE + static_cast<size_t>(x) * 4;
        q[0] = c.b;
        q[1] = c.g;
        q[2] = c.r;
        q[3] = 255;
    }

    void rect(int x, int y, int w, int h, rgb c) {
        const int x1 = std::min(x + w, TEST_PICTURE_WIDTH),
                  y1 = std::min(y + h, TEST_PICTURE_HEIGHT);
        for (int j = std::max(y, 0); j < y1; j++)
            for (int i = std::max(x, 0); i < x1; i++)
                put(i, j, c);
    }

    void fill(rgb c) { rect(0, 0, TEST_PICTURE_WIDTH, TEST_PICTURE_HEIGHT, c); }

    // Seven-segment digit in the box (x, y, w, h) with strokes t pixels thick,
    // so that every picture carries its number.
    void digit(int x, int y, int w, int h, int t, int d, rgb c) {
        static const uint8_t seg[10] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07, 0x7f, 0x6f};
        // d must not be negative: -1 % 10 is -1 in C++ and would index before the table.
        const uint8_t s = seg[d % 10];
        // Top of the middle stroke. With y = 80, h = 140 and t = 16 it is 142: the upper strokes
        // end at 150 and the lower ones start at 142, so both overlap the middle bar and leave no
        // gap.
        const int mid = y + (h - t) / 2;
        if (s & 0x01)
            rect(x, y, w, t, c); // a: top
        if (s & 0x02)
            rect(x + w - t, y, t, h / 2, c); // b: upper right
        if (s & 0x04)
            rect(x + w - t, mid, t, h - (mid - y), c); // c: lower right
        if (s & 0x08)
            rect(x, y + h - t, w, t, c); // d: bottom
        if (s & 0x10)
            rect(x, mid, t, h - (mid - y), c); // e: lower left
        if (s & 0x20)
            rect(x, y, t, h / 2, c); // f: upper left
        if (s & 0x40)
            rect(x, mid, w, t, c); // g: middle
    }

  private:
    uint8_t *p_;
};

// Eight full-amplitude bars, white to black.
constexpr rgb BARS8[8] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                          {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

void draw_circle_chart(canvas &c) {
    const int W = TEST_PICTURE_WIDTH, H = TEST_PICTURE_HEIGHT;
    const int cx = W / 2, cy = H / 2, radius = 480;
    c.fill({128, 128, 128});
    for (int x = 0; x < W; x += 60)
        c.rect(x - 1, 0, 2, H, WHITE);
    for (int y = 0; y < H; y += 60)
        c.rect(0, y - 1, W, 2, WHITE);

    for (int y = cy - radius; y < cy + radius; y++) {
        const double dy = y + 0.5 - cy;
        // Rows are sampled at their centres, so even the first one (y = 60, dy = -479.5) gives
        // half = 21 and span = 42. No span is zero, which the divisions below rely on.
        const int half = static_cast<int>(std::sqrt(radius * radius - dy * dy));
        const int x0 = cx - half, x1 = cx + half;
        for (int x = x0; x < x1; x++) {
            const int u = x - x0, span = x1 - x0;
            rgb p{128, 128, 128};
            if (y < 180) {
                p = {128, 128, 128};
            } else if (y < 300) { // grey steps
                const int step = u * 8 / span;
                const uint8_t v = static_cast<uint8_t>(16 + step * 219 / 7);
                p = {v, v, v};
            } else if (y < 480) { // colour bars
                // Counted from the left end of the diameter, not of this row, so the bar edges are
                // vertical: each bar is 960 / 8 = 120 pixels wide.
                p = BARS8[(x - (cx - radius)) * 8 / (2 * radius)];
            } else if (y < 600) { // centre band with a cross
                p = BLACK;
                if (std::abs(x - cx) < 2 || std::abs(y - cy) < 2)
                    p = WHITE;
            } else if (y < 720) { // frequency bursts, 8 down to 2 pixels per cycle
                static const int periods[5] = {8, 6, 4, 3, 2};
                const int burst = (x - (cx - radius)) * 5 / (2 * radius);
                const int per = periods[std::clamp(burst, 0, 4)];
                // An odd period gets its extra pixel in white: period 3 is two white and one
                // black.
                p = ((x % per) < per / 2 + (per & 1)) ? WHITE : BLACK;
            } else if (y < 900) { // red, green, blue ramps
                const uint8_t v = static_cast<uint8_t>(u * 255 / std::max(span - 1, 1));
                const int band = (y - 720) / 60;
                p = band == 0 ? rgb{v, 0, 0} : band == 1 ? rgb{0, v, 0} : rgb{0, 0, v};
            }
            c.put(x, y, p);
        }
        // The outline of the circle.
        c.rect(x0, y, 4, 1, WHITE);
        c.rect(x1 - 4, y, 4, 1, WHITE);
    }
    // Near the top and bottom the half width jumps by more than the 4-pixel edge strokes (21, then
    // 37), which leaves gaps in the outline; these caps close them.
    c.rect(cx - 60, cy - radius, 120, 4, WHITE);
    c.rect(cx - 60, cy + radius - 4, 120, 4, WHITE);
    c.rect(60, 60, 120, 180, BLACK);
    c.digit(80, 80, 80, 140, 16, 1, WHITE);
}

void draw_convergence(canvas &c) {
    const int W = TEST_PICTURE_WIDTH, H = TEST_PICTURE_HEIGHT;
    c.fill(BLACK);
    for (int x = 0; x <= W; x += 120)
        c.rect(x - 1, 0, 2, H, WHITE);
    for (int y = 0; y <= H; y += 120)
        c.rect(0, y - 1, W, 2, WHITE);
    // The 1080-line picture has a half cell at the bottom; close it with a line.
    c.rect(0, H - 2, W, 2, WHITE);
    // The grid line at x = 0 starts at -1 and loses a column to clipping; this draws the border
    // two pixels wide.
    c.rect(0, 0, 2, H, WHITE);
    c.rect(W - 2, 0, 2, H, WHITE);
    for (int y = 60; y < H; y += 120)
        for (int x = 60; x < W; x += 120)
            c.rect(x - 2, y - 2, 4, 4, WHITE);
    c.rect(W / 2 - 1, H / 2 - 60, 2, 120, {235, 16, 16});
    c.rect(W / 2 - 60, H / 2 - 1, 120, 2, {235, 16, 16});
    c.digit(1800 - 90, 1080 - 260, 80, 140, 16, 2, WHITE);
}

void draw_zone_plate(canvas &c) {
    const int W = TEST_PICTURE_WIDTH, H = TEST_PICTURE_HEIGHT;
    // Phase pi r^2 / R: the local frequency r / R reaches Nyquist at the corners.
    const double rmax = std::sqrt(double(W / 2) * (W / 2) + double(H / 2) * (H / 2));
    // The phase k * r^2 changes by pi * r / rmax radians per pixel, which is pi, or half a cycle,
    // at r = rmax.
    const double k = M_PI / (2.0 * rmax);
    for (int y = 0; y < H; y++) {
        const double dy = y - H / 2;
        for (int x = 0; x < W; x++) {
            const double dx = x - W / 2;
            // Stays within 17..235, so the cast below cannot overflow; the centre is 235.
            const double v = 126.0 + 109.0 * std::cos(k * (dx * dx + dy * dy));
            const uint8_t g = static_cast<uint8_t>(std::lround(v));
            c.put(x, y, {g, g, g});
        }
    }
    c.rect(40, 40, 120, 180, BLACK);
    c.digit(60, 60, 80, 140, 16, 3, WHITE);
}

void draw_colour_checker(canvas &c) {
    static const rgb patches[24] = {
        {115, 82, 68},   {194, 150, 130}, {98, 122, 157}, {87, 108, 67},   {133, 128, 177},
        {103, 189, 170}, {214, 126, 44},  {80, 91, 166},  {193, 90, 99},   {94, 60, 108},
        {157, 188, 64},  {224, 163, 46},  {56, 61, 150},  {70, 148, 73},   {175, 54, 60},
        {231, 199, 31},  {187, 86, 149},  {8, 133, 161},  {243, 243, 242}, {200, 200, 200},
        {160, 160, 160}, {122, 122, 121}, {85, 85, 85},   {52, 52, 52}};
    c.fill({40, 40, 40});
    for (int i = 0; i < 24; i++) {
        const int col = i % 6, row = i / 6;
        // Patches of 240 x 200 in cells of 280 x 240 leave gaps of 40. The last one ends at (1780,
        // 1000), so the margins match: 140 at the sides, 80 above and below.
        c.rect(140 + col * 280, 80 + row * 240, 240, 200, patches[i]);
    }
    c.digit(30, 20, 40, 50, 8, 4, WHITE);
}

// A picture is 8,294,400 bytes, a multiple of 64, so each of them starts on a 64-byte boundary.
alignas(64) uint8_t pictures[TEST_PICTURE_COUNT][TEST_PICTURE_SIZE];
const uint8_t *const picture_table[TEST_PICTURE_COUNT] = {pictures[0], pictures[1], pictures[2],
                                                          pictures[3]};
std::once_flag drawn[TEST_PICTURE_COUNT];

} // namespace

const uint8_t *test_picture(int n) {
    if (n < 1 || n > TEST_PICTURE_COUNT)
        return nullptr;
    // Callers that ask for the same picture while it is being drawn wait here until it is
    // complete; other pictures have their own flag and are not held up.
    std::call_once(drawn[n - 1], [n] {
        canvas c(pictures[n - 1]);
        switch (n) {
        case 1:
            draw_circle_chart(c);
            break;
        case 2:
            draw_convergence(c);
            break;
        case 3:
            draw_zone_plate(c);
            break;
        default:
            draw_colour_checker(c);
            break;
        }
    });
    return picture_table[n - 1];
}
