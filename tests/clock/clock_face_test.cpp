// The analogue dial drawn for fixed times, checked by its geometry (not by
// its glyphs): black corners, grey dial beyond the marks, the second hand's
// red at the centre and at its tip, 13:00 drawn like 01:00, a pal dial.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "elements/clock/clock_face.h"

namespace {

struct dial {
    int w, h, line = 0;
    std::vector<uint8_t> buf;
    dial(int width, int height, int hour, int min, int sec) : w(width), h(height) {
        buf.resize(size_t(w) * h * 8);
        tm t{};
        t.tm_hour = hour;
        t.tm_min = min;
        t.tm_sec = sec;
        double fh, fm, fs;
        clock_fractions(t, &fh, &fm, &fs);
        EXPECT_EQ(clock_draw_analogue(buf.data(), &line, w, h, fh, fm, fs), 0);
    }
    // (B, G, R, A) of pixel (x, y).
    std::array<int, 4> at(int x, int y) const {
        const uint8_t *p = buf.data() + size_t(y) * line + size_t(x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    // The pixel at radius r and angle a (degrees clockwise from 12 o'clock).
    std::array<int, 4> polar(double r, double a) const {
        const double rad = a * M_PI / 180;
        return at(int(lround(w / 2 + r * sin(rad))), int(lround(h / 2 - r * cos(rad))));
    }
};

const std::array<int, 4> kBlack = {0, 0, 0, 255}, kRed = {0, 0, 102, 255};

bool grey(const std::array<int, 4> &p) {
    return p[0] >= 228 && p[0] <= 231 && p[1] == p[0] && p[2] == p[0] && p[3] == 255;
}

TEST(ClockFace, Geometry) {
    struct {
        int w, h;
    } sizes[] = {{1920, 1080}, {720, 576}};
    for (auto &sz : sizes) {
        const int H = sz.h / 2, R = H - 80;
        dial d(sz.w, sz.h, 10, 10, 15); // second hand pointing at 3 o'clock
        EXPECT_EQ(d.line, sz.w * 4);
        for (auto [x, y] : {std::pair{0, 0}, {sz.w - 1, 0}, {0, sz.h - 1}, {sz.w - 1, sz.h - 1}})
            EXPECT_EQ(d.at(x, y), kBlack) << sz.h << " corner " << x << "," << y;
        // Outside the dial: black; between the marks and the rim: grey.
        EXPECT_EQ(d.polar(H - 50, 45), kBlack) << sz.h;
        for (double a : {3.0, 93.0, 183.0, 273.0, 357.0})
            EXPECT_TRUE(grey(d.polar(R + 16, a))) << sz.h << " at " << a;
        // A mark at 12 o'clock, a gap beside a minute mark.
        EXPECT_EQ(d.polar(R, 0), kBlack) << sz.h;
        // The second hand is drawn last: red at the centre and at its tip.
        EXPECT_EQ(d.at(sz.w / 2, sz.h / 2), kRed) << sz.h;
        EXPECT_EQ(d.polar(R - 6, 90), kRed) << sz.h;
        // Behind the centre the tail (100 pixels) is red too.
        EXPECT_EQ(d.polar(90, 270), kRed) << sz.h;
    }
    // The minute hand (black, 440 long at 1080 lines) at 12 o'clock.
    dial m(1920, 1080, 3, 0, 30);
    EXPECT_EQ(m.polar(430, 3), kBlack); // 30 s past the hour: 3 degrees
    EXPECT_EQ(m.polar(430, 180), kRed); // the second hand at 30 s
}

TEST(ClockFace, HourModuloTwelve) {
    dial pm(1920, 1080, 13, 0, 0), am(1920, 1080, 1, 0, 0), other(1920, 1080, 2, 0, 0);
    EXPECT_EQ(pm.buf, am.buf);
    EXPECT_NE(pm.buf, other.buf);
    tm t{};
    t.tm_hour = 18;
    t.tm_min = 30;
    t.tm_sec = 45;
    double h, m, s;
    clock_fractions(t, &h, &m, &s);
    EXPECT_DOUBLE_EQ(h, (6 * 3600 + 30 * 60 + 45) / 43200.0);
    EXPECT_DOUBLE_EQ(m, (30 * 60 + 45) / 3600.0);
    EXPECT_DOUBLE_EQ(s, 45 / 60.0);
}

} // namespace
