// Text renderer and text on frames: geometry from Pango's own measurements,
// colouring words, sharing and recycling, and boxes copied into frames.
#include <pango/pangoft2.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "common/element/element.h"
#include "common/picture/frame_text.h"
#include "common/picture/text_colour.h"
#include "common/picture/text_renderer.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"
#include "tests/picture/pic_test_util.h"
#include "tests/support/proc/test_support.h"

namespace {

// Pixel size of a text laid out the way the renderer does it.
std::pair<int, int> measure(const char *name, int size, int weight, const char *text) {
    // A private font map and context keep this measurement independent of any renderer instance,
    // so the expected sizes come from Pango alone.
    PangoFontMap *map = pango_ft2_font_map_new();
    PangoContext *ctx = pango_font_map_create_context(map);
    PangoFontDescription *d = pango_font_description_from_string(name);
    pango_font_description_set_size(d, size * 1024);
    // Weight steps map to hundreds: step 3 gives (3 + 1) * 100 = 400, Pango's normal weight.
    pango_font_description_set_weight(d, PangoWeight((weight + 1) * 100));
    pango_font_description_set_style(d, PANGO_STYLE_NORMAL);
    PangoFont *font = pango_context_load_font(ctx, d);
    PangoLayout *layout = pango_layout_new(ctx);
    // The layout gets the description of the font that was really loaded. If the named family is
    // missing, Pango picks a substitute and the sizes are those of the substitute.
    PangoFontDescription *fd = pango_font_describe(font);
    pango_layout_set_font_description(layout, fd);
    pango_layout_set_text(layout, text, -1);
    int w = 0, h = 0;
    // These are the logical extents, which include line height and advance widths, not the tighter
    // box around the ink.
    pango_layout_get_pixel_size(layout, &w, &h);
    pango_font_description_free(fd);
    g_object_unref(layout);
    g_object_unref(font);
    pango_font_description_free(d);
    g_object_unref(ctx);
    g_object_unref(map);
    return {w, h};
}

// The struct starts zeroed, so fields not set here are 0. A name longer than the array is
// shortened and still terminated.
text_renderer_font make_font(const char *name, int size = 20, int weight = 3) {
    text_renderer_font f{};
    strlcpy(f.name, name, sizeof f.name);
    f.size = size;
    f.weight = weight;
    return f;
}

// The request is value-initialised, so the embedded text array is empty unless a test fills it.
// Only the pointer s is stored: the caller's string must stay alive while the request is used. A
// null s makes the embedded array the source of the text.
std::unique_ptr<text_renderer_text> make_text(const char *s, int box_w, int box_h, int align,
                                              uint32_t fg, uint32_t bg, int deep = 0) {
    auto t = std::make_unique<text_renderer_text>();
    t->text_ptr = s;
    t->box_w = box_w;
    t->box_h = box_h;
    t->align = align;
    t->y = 4;
    t->deep = deep;
    t->fg = fg;
    t->bg = bg;
    return t;
}

// Seconds as the renderer sees them once a test installs fake_clock. The value is global and
// survives a test, so a test sets it before its first request.
int64_t fake_now = 1000;
int64_t fake_clock() {
    return fake_now;
}

// Gives each test its own renderer, so indices, font counts and cached texts start afresh. If
// creation fails, the ASSERT in SetUp keeps the test body from running, while TearDown still runs
// and therefore checks tr.
class Text : public PictureTest {
  protected:
    text_renderer *tr = nullptr;
    void SetUp() override {
        PictureTest::SetUp();
        ASSERT_EQ(text_renderer_create(&tr), 0);
    }
    void TearDown() override {
        if (tr) {
            EXPECT_EQ(text_renderer_destroy(&tr), 0);
        }
    }
    // Takes one request through the whole cycle: rendr queues it and returns an index, wait blocks
    // until that index is done and returns it again, and get hands out the bitmap. The callers
    // never free the result. EXPECT is used because ASSERT cannot return from a function with a
    // value.
    const text_renderer_bitmap *render(const text_renderer_font &f, const text_renderer_text &t) {
        const int idx = text_renderer_rendr(tr, f, t);
        EXPECT_GE(idx, 0);
        EXPECT_EQ(text_renderer_wait(tr, idx), idx);
        return text_renderer_get(tr, idx);
    }
};

// First column holding any ink (alpha of a bgra bitmap without box), or -1.
int first_ink_column(const text_renderer_bitmap *b) {
    // Columns form the outer loop, so the first hit is the leftmost ink. Byte 3 of a pixel is
    // alpha. This works only for requests with bg 0, because an opaque box would make column 0
    // count as ink.
    for (int x = 0; x < b->width; x++)
        for (int y = 0; y < b->height; y++)
            if (b->pixels[size_t(y) * b->pitch + 4 * x + 3])
                return x;
    return -1;
}
// The same search with rows outside, so the first hit is the topmost ink.
int first_ink_row(const text_renderer_bitmap *b) {
    for (int y = 0; y < b->height; y++)
        for (int x = 0; x < b->width; x++)
            if (b->pixels[size_t(y) * b->pitch + 4 * x + 3])
                return y;
    return -1;
}

TEST_F(Text, BoxGeometryFromPangoMeasurements) {
    const char *s = "Vorlix 1080i";
    const auto [tw, th] = measure("DejaVu Sans", 20, 3, s);
    ASSERT_GT(tw, 0);
    const text_renderer_font f = make_font("DejaVu Sans");
    struct geometry_case {
        int box_w, box_h, align;
        int width, height, ink_shift; // ink_shift: from the left-aligned placement
    };
    // The box height is rounded down to an even number: a text 23 high gives 33, then 32.
    const int h_margin = th + 10 - (th + 10) % 2;
    // A negative box size is a margin on both sides, so -15 gives tw + 30; a positive size is the
    // box itself, and 0 fits the text. Left alignment puts the layout at the box edge, not after
    // the margin, so centring moves it by 30 / 2 = 15 and right alignment by 30.
    const geometry_case cases[] = {
        {-15, -5, -1, tw + 30, h_margin, 0},
        {-15, -5, 0, tw + 30, h_margin, 15},
        {-15, -5, 1, tw + 30, h_margin, 30},
        {tw + 31, 25, 0, tw + 31, 24, 15}, // (31) / 2 truncates; 25 rounds down
        {0, 0, -1, tw, th - th % 2, 0},
    };
    // Taken from the first case, which must therefore stay left-aligned with a shift of 0.
    // Measuring it avoids assuming where the first glyph has its ink.
    int left = -1;
    for (const geometry_case &c : cases) {
        auto t = make_text(s, c.box_w, c.box_h, c.align, 0xFFFFFFFF, 0);
        const text_renderer_bitmap *b = render(f, *t);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->width, c.width) << c.box_w << "," << c.align;
        EXPECT_EQ(b->height, c.height) << c.box_h;
        // Rows are padded to a multiple of 128 pixels of 4 bytes: a width of 130 gives 256 pixels,
        // or a pitch of 1024.
        EXPECT_EQ(b->pitch, (c.width + 127) / 128 * 128 * 4);
        if (left < 0)
            left = first_ink_column(b);
        EXPECT_EQ(first_ink_column(b), left + c.ink_shift) << c.box_w << "," << c.align;
    }
    // the layout starts y pixels below the top of the box
    auto t4 = make_text(s, -15, -10, 0, 0xFFFFFFFF, 0),
         t9 = make_text(s, -15, -10, 0, 0xFFFFFFFF, 0);
    // Everything else matches t4, so the two would share one bitmap and the difference would be 0
    // if y were left out when requests are compared. The margin of 10 leaves room below, so the
    // lower text still fits.
    t9->y = 9;
    EXPECT_EQ(first_ink_row(render(f, *t9)), first_ink_row(render(f, *t4)) + 5);
}

// A text wider than a fixed box is cut at its edge; the rest of each line is zero.
TEST_F(Text, FixedBoxCutsText) {
    // The opaque box colour makes an overrun visible: a box pixel written past column 39 would be
    // nonzero even where no glyph lies.
    auto t = make_text("a long line of text that does not fit", 40, 30, -1, 0xFFFFFFFF, 0xFF000000);
    const text_renderer_bitmap *b = render(make_font("DejaVu Sans"), *t);
    ASSERT_EQ(b->width, 40);
    EXPECT_EQ(b->height, 30);
    // 40 pixels round up to 128, which leaves 88 padding pixels per row for the loop below to
    // check.
    EXPECT_EQ(b->pitch, 128 * 4);
    for (int y = 0; y < b->height; y++)
        for (int x = 40; x < 128; x++)
            ASSERT_EQ(reinterpret_cast<const uint32_t *>(b->pixels + size_t(y) * b->pitch)[x], 0u);
}

TEST(TextColour, BgraWords) {
    struct c {
        uint32_t g, fg, bg, out;
    };
    // Without a box (bg 0) the colour stays fg and alpha is g * fg alpha >> 8, so full coverage of
    // 0xFF gives 0xFE. With a box, coverage 0 and 255 give bg and fg unchanged. In between they
    // are mixed: in the last row alpha is 100 * 0xC0 >> 8 = 75, and red is (75 * 255 + 180 * 16)
    // >> 8 = 85 = 0x55.
    const c cases[] = {
        {0, 0xFF102030, 0, 0x00102030},
        {255, 0xFF102030, 0, 0xFE102030},
        {128, 0x80FFFFFF, 0, 0x40FFFFFF},
        {0, 0xFFFFFFFF, 0xFF000000, 0xFF000000},
        {255, 0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF},
        {255, 0x80FFFFFF, 0x40000000, 0x80FFFFFF},
        {0, 0x80FFFFFF, 0x40000000, 0x40000000},
        {128, 0xFFFFFFFF, 0xFF000000, 0xFF7E7E7E},
        {100, 0xC0FF8040, 0x20103050, 0xFF55474B}, // partly covered over a translucent box: opaque
    };
    for (const c &k : cases)
        EXPECT_EQ(text_colour_bgra(k.g, k.fg, k.bg), k.out)
            << k.g << std::hex << " " << k.fg << " " << k.bg;
}

TEST(TextColour, YuvaWords) {
    // Opaque white and black as four 16-bit fields, with alpha on top and luma at the bottom.
    const uint64_t W = 0xFFFF800F800FEAE4ull, B = 0xFFFF800080001000ull;
    struct c {
        uint64_t g;
        uint32_t bg;
        uint64_t fg64, bg64, out;
    };
    // The 32-bit bg only decides whether there is a box; the mixed colours come from the 64-bit
    // words. In the first two rows bg is 0, so B has no effect although it is passed. For coverage
    // 128 over a box, alpha is 128 * 0xFFFF >> 8 = 32767, and luma is (32767 * 0xEAE4 + 32768 *
    // 0x1000) >> 16 = 0x7D71.
    const c cases[] = {
        {0, 0, W, B, 0x0000800F800FEAE4ull},
        {255, 0, W, B, 0xFEFF800F800FEAE4ull},
        {128, 0, 0x8080800F800FEAE4ull, 0, 0x4040800F800FEAE4ull},
        {0, 0xFF000000, W, B, B},
        {255, 0xFF000000, W, B, W},
        {128, 0xFF000000, W, B, 0xFFFF800680067D71ull},
        {100, 0x20103050, 0xC0C0123456789ABCull, 0x2020800080001000ull, 0xFFFF5FB473C838CDull},
    };
    for (const c &k : cases)
        EXPECT_EQ(text_colour_yuva(k.g, k.bg, k.fg64, k.bg64), k.out) << k.g;
}

// Without a box the colour is fg everywhere and only the alpha follows the glyphs.
TEST_F(Text, NoBoxColourEverywhere) {
    auto t = make_text("Ag", -4, -4, 0, 0xC0336699, 0);
    const text_renderer_bitmap *b = render(make_font("DejaVu Sans"), *t);
    int inked = 0;
    for (int y = 0; y < b->height; y++)
        for (int x = 0; x < b->width; x++) {
            const uint32_t p =
                reinterpret_cast<const uint32_t *>(b->pixels + size_t(y) * b->pitch)[x];
            // This holds for pixels without ink too, so scaling or filtering the bitmap later
            // cannot bleed a foreign colour into the glyph edges.
            ASSERT_EQ(p & 0xFFFFFF, 0x336699u);
            // Full coverage with alpha 0xC0 gives 255 * 192 >> 8 = 191, the highest alpha a pixel
            // may have.
            ASSERT_LE(p >> 24, (255u * 0xC0) >> 8);
            inked += (p >> 24) != 0;
        }
    // Guards against a blank bitmap, which would pass the two checks above.
    EXPECT_GT(inked, 0);
}

TEST_F(Text, EqualRequestsShareResults) {
    const text_renderer_font f = make_font("DejaVu Sans"), F = make_font("DEJAVU sans");
    auto a = make_text("abc", -2, -2, 0, 0xFFFFFFFF, 0),
         A = make_text("ABC", -2, -2, 0, 0xFFFFFFFF, 0);
    // No wait comes before the comparisons below, so a request must be matched whether or not the
    // worker has finished the earlier one.
    const int ia = text_renderer_rendr(tr, f, *a);
    EXPECT_EQ(text_renderer_rendr(tr, F, *a), ia); // font names compare without case
    const int iA = text_renderer_rendr(tr, f, *A);
    EXPECT_NE(iA, ia); // texts compare byte for byte
    // One step of blue is enough to make a separate text.
    auto other_colour = make_text("abc", -2, -2, 0, 0xFFFFFFFE, 0);
    EXPECT_NE(text_renderer_rendr(tr, f, *other_colour), ia);
    auto other_depth = make_text("abc", -2, -2, 0, 0xFFFFFFFF, 0, 1);
    EXPECT_EQ(text_renderer_rendr(tr, f, *other_depth), ia); // depth is not compared
    // Two spellings of the name and several texts still load a single font.
    EXPECT_EQ(tr->font_count, 1);
    EXPECT_EQ(text_renderer_wait(tr, iA), iA);
    EXPECT_EQ(text_renderer_wait(tr, ia), ia);
    EXPECT_EQ(text_renderer_ready(tr, ia), ia);
    // Different indices must lead to different bitmap objects, not to one buffer reused for both.
    EXPECT_NE(text_renderer_get(tr, ia), text_renderer_get(tr, iA));
}

// A text array without a terminator is cut to 4,095 bytes: the same request
// as the text of its first 4,095 bytes.
TEST_F(Text, UnterminatedTextIsCut) {
    const text_renderer_font f = make_font("DejaVu Sans");
    // The null pointer selects the embedded array, which the next line fills to its last byte so
    // that no terminator remains.
    auto full = make_text(nullptr, 0, 0, 0, 0xFFFFFFFF, 0);
    memset(full->text, 'w', sizeof full->text);
    const std::string cut(TEXT_RENDERER_TEXT_SIZE - 1, 'w');
    auto same = make_text(cut.c_str(), 0, 0, 0, 0xFFFFFFFF, 0);
    const int i = text_renderer_rendr(tr, f, *full);
    ASSERT_GE(i, 0);
    // Equal indices also show that a text in the array and one behind text_ptr are compared by
    // content, not by where they are stored.
    EXPECT_EQ(text_renderer_rendr(tr, f, *same), i);
    EXPECT_EQ(text_renderer_wait(tr, i), i);
}

// Boxes whose bitmap pitch would not fit the int32 pitch give an empty
// bitmap, and the wait still ends.
TEST_F(Text, OversizedBoxGivesEmptyBitmap) {
    const text_renderer_font f = make_font("DejaVu Sans");
    // Each width breaks the arithmetic in its own way: INT32_MIN cannot be negated as a margin,
    // INT32_MAX overflows when rounded up to 128 pixels, and 600000000 fits as a width but needs
    // 2.4 billion bytes per row.
    const int32_t widths[] = {INT32_MIN, INT32_MAX, 600000000};
    for (const int32_t bw : widths) {
        auto t = make_text("x", bw, 2, 0, 0xFFFFFFFF, 0xFF000000);
        const text_renderer_bitmap *b = render(f, *t);
        // get still returns a bitmap object here; the null pixels and zero sizes mark it as empty.
        // Callers have to test pixels, not just the returned pointer.
        ASSERT_NE(b, nullptr) << bw;
        EXPECT_EQ(b->pixels, nullptr) << bw;
        EXPECT_EQ(b->width, 0) << bw;
        EXPECT_EQ(b->height, 0) << bw;
    }
}

TEST_F(Text, BadIndices) {
    EXPECT_EQ(text_renderer_wait(tr, 0), -34); // text_count is 0
    auto t = make_text("x", 0, 0, 0, 0xFFFFFFFF, 0);
    const int i = text_renderer_rendr(tr, make_font("DejaVu Sans"), *t);
    // i + 1 equals text_count after the single request, so this checks the first index past the
    // end. Out-of-range indices answer -34 and null arguments -22, while get has no code to return
    // and gives a null pointer.
    EXPECT_EQ(text_renderer_wait(tr, i + 1), -34);
    EXPECT_EQ(text_renderer_wait(tr, -1), -34);
    EXPECT_EQ(text_renderer_ready(tr, i + 1), -34);
    EXPECT_EQ(text_renderer_get(tr, i + 1), nullptr);
    EXPECT_EQ(text_renderer_rendr(nullptr, make_font("x"), *t), -22);
    EXPECT_EQ(text_renderer_wait(nullptr, 0), -22);
    EXPECT_EQ(text_renderer_create(nullptr), -22);
    EXPECT_EQ(text_renderer_destroy(nullptr), -22);
}

// A finished text unnamed for more than 10 seconds gives its index to the next
// new request; rendr and get both count as use.
TEST_F(Text, RecyclesAfterTenSeconds) {
    // Installed before the first request, so no text carries a time from the real clock.
    tr->clock = fake_clock;
    const text_renderer_font f = make_font("DejaVu Sans");
    auto ta = make_text("A", 0, 0, 0, 0xFFFFFFFF, 0), tb = make_text("B", 0, 0, 0, 0xFFFFFFFF, 0),
         tc = make_text("C", 0, 0, 0, 0xFFFFFFFF, 0), td = make_text("D", 0, 0, 0, 0xFFFFFFFF, 0),
         te = make_text("E", 0, 0, 0, 0xFFFFFFFF, 0);
    fake_now = 1000;
    const int a = text_renderer_rendr(tr, f, *ta);
    // Each request is waited for before time moves on, because a text that is still pending may
    // not give up its index.
    ASSERT_EQ(text_renderer_wait(tr, a), a);
    fake_now = 1010; // exactly 10 seconds: not yet
    const int b = text_renderer_rendr(tr, f, *tb);
    EXPECT_NE(b, a);
    ASSERT_EQ(text_renderer_wait(tr, b), b);
    fake_now = 1011;
    // The first text was last used at 1000 and is now 11 seconds old, so its index is taken over
    // and text_count stays at 2.
    const int c = text_renderer_rendr(tr, f, *tc);
    EXPECT_EQ(c, a);
    ASSERT_EQ(text_renderer_wait(tr, c), c);
    EXPECT_EQ(tr->text_count, 2);
    fake_now = 1021;
    // Without this call b would date from 1010, be 12 seconds old at 1022, and give its index away
    // to one of the next two requests.
    ASSERT_NE(text_renderer_get(tr, b), nullptr); // b used again at 1021
    fake_now = 1022;
    EXPECT_EQ(text_renderer_rendr(tr, f, *td), c); // c last named at 1011
    ASSERT_EQ(text_renderer_wait(tr, c), c);
    // At 1022 the index of c has just been renewed and b is one second old, so the list grows to a
    // third entry.
    EXPECT_EQ(text_renderer_rendr(tr, f, *te), 2); // nothing old enough
    EXPECT_EQ(text_renderer_wait(tr, 2), 2);
}

// Once the worker has ended, a wait for a pending text fails instead of blocking.
TEST_F(Text, WaitFailsAfterWorkerEnded) {
    // The flag is set under the mutex and then broadcast, so a worker about to sleep on the
    // condition cannot miss it.
    pthread_mutex_lock(&tr->mutex);
    tr->stop = 1;
    pthread_cond_broadcast(&tr->cond);
    pthread_mutex_unlock(&tr->mutex);
    // Polls for about five seconds at most, so a worker that never ends fails the assertion below
    // instead of hanging the test run. The flag is written by another thread, hence the atomic
    // load.
    for (int i = 0; i < 5000 && !__atomic_load_n(&tr->worker_done, __ATOMIC_SEQ_CST); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(tr->worker_done);
    auto t = make_text("late", 0, 0, 0, 0xFFFFFFFF, 0);
    const int i = text_renderer_rendr(tr, make_font("DejaVu Sans"), *t);
    // Requests are still accepted and get an index; nobody is left to render them. ready therefore
    // reports the text as pending with -11, and wait gives up with -125.
    ASSERT_GE(i, 0);
    EXPECT_EQ(text_renderer_ready(tr, i), -11);
    EXPECT_EQ(text_renderer_wait(tr, i), -125);
}

// The worker logs each font it loads (info, then the three objects as
// errors); destroy logs the objects again, font first, before releasing them.
TEST(TextLog, FontLoadAndReleaseAreLogged) {
    vorlix_test::temp_dir dir("vorlix-text-log");
    const std::string path = dir.file("text.log");
    // The logger is set up before the renderer exists, which is why this test does not use the
    // Text fixture: its SetUp would create the renderer first.
    logger_set_stderr(0);
    ASSERT_EQ(logger_init(path.c_str(), 86400), 0);
    text_renderer *tr = nullptr;
    ASSERT_EQ(text_renderer_create(&tr), 0);
    auto t = make_text("log", 0, 0, 0, 0xFFFFFFFF, 0);
    const int i = text_renderer_rendr(tr, make_font("DejaVu Sans"), *t);
    EXPECT_EQ(text_renderer_wait(tr, i), i);
    // Destroying comes before logger_release, otherwise the release messages would have no log
    // file to go to.
    EXPECT_EQ(text_renderer_destroy(&tr), 0);
    logger_release();
    logger_set_stderr(1);

    const std::string p = "0x[0-9a-f]+\\n";
    // The load lines must follow one another directly, while the (.*\n)* in the middle lets other
    // messages come between loading and release. Release runs in reverse order of creation: font,
    // context, font map. The bracketed part of each line may hold anything.
    const std::regex order("  \\[[^\\]]*\\] text_renderer_proc: rendering text param idx 0\\n"
                           "! \\[[^\\]]*\\] text_renderer_proc: priv->fontmap=" +
                           p + "! \\[[^\\]]*\\] text_renderer_proc: priv->context=" + p +
                           "! \\[[^\\]]*\\] text_renderer_proc: priv->font=" + p +
                           "(.*\\n)*"
                           "! \\[[^\\]]*\\] text_renderer_destroy: priv->font=" +
                           p + "! \\[[^\\]]*\\] text_renderer_destroy: priv->context=" + p +
                           "! \\[[^\\]]*\\] text_renderer_destroy: priv->fontmap=" + p);
    const std::string log = vorlix_test::read_file(path);
    EXPECT_TRUE(std::regex_search(log, order)) << log;
}

TEST(TextFamilies, SortedNamesWithTerminators) {
    EXPECT_EQ(text_renderer_init(), 0);
    char *buf = nullptr;
    int32_t len = 0;
    const int n = text_renderer_list_families(&buf, &len);
    ASSERT_GT(n, 0);
    ASSERT_NE(buf, nullptr);
    int count = 0;
    std::string prev;
    // Names lie back to back, each with its terminator, so a name of 5 characters moves the offset
    // by 6. The walk ends exactly at len only if len counts the terminators.
    for (int32_t off = 0; off < len; count++) {
        const std::string name(buf + off);
        // Equal neighbours are allowed; the order is by bytes, as std::string compares.
        EXPECT_LE(prev, name);
        prev = name;
        off += int32_t(name.size()) + 1;
    }
    EXPECT_EQ(count, n);
    EXPECT_EQ(buf[len - 1], '\0');
    // The list is allocated for the caller, who releases it with free.
    free(buf);
}

// ---- text on frames ----------------------------------------------------------

struct test_instance {
    // What the drawing functions need from an instance: the segment for size, format and stride,
    // the frame pointers, and the renderer. It owns none of them except through the fixture below.
    matrix_segment *segment;
    void *frames[MATRIX_FRAMES_MAX];
    text_renderer *renderer;
};

// Adds one small frame to the renderer of Text. A test calls make_frame first to choose the pixel
// format; only frame slot 3 is filled.
class FrameText : public Text {
  protected:
    static constexpr int W = 240, H = 60;
    test_instance inst{};
    std::unique_ptr<dev_buf> pic;
    int stride = 0;
    void make_frame(int pixel_format) {
        inst.segment = static_cast<matrix_segment *>(calloc(1, sizeof(matrix_segment)));
        inst.segment->width = W;
        inst.segment->height = H;
        inst.segment->pixel_format = pixel_format;
        // Format 1 has 8 bytes per pixel, the other format used here 4, so the strides are 1984
        // and 1024 bytes.
        stride = W * (pixel_format == 1 ? 8 : 4) + 64; // padding past the picture
        inst.segment->frames[3].stride = stride;
        // One row more than the picture, so that writes below the last line land in memory the
        // tests can inspect.
        pic = std::make_unique<dev_buf>(size_t(stride) * (H + 1));
        inst.frames[3] = pic->p;
        // A borrowed pointer: tr stays with the base fixture, so a test may clear inst.renderer
        // without losing the renderer.
        inst.renderer = tr;
    }
    void TearDown() override {
        // Harmless if make_frame never ran, since the segment is then null.
        free(inst.segment);
        Text::TearDown();
    }
    // Takes x before y, while dev_buf::at wants the row first.
    template <typename T> T px(int x, int y) { return pic->at<T>(stride, y, x); }
};

// White on black, Tahoma 24 (or its substitute), margins 15 and 5, corner at (x, y).
TEST_F(FrameText, DefaultBoxOnYuva) {
    make_frame(1);
    const auto [tw, th] = measure("Tahoma", 24, 10, "Hi 42");
    const int bw = tw + 30, bh = (th + 10) & ~1, x0 = 7, y0 = 3;
    // The box has to fit, because the checks below read the pixels just right of it and below it
    // and expect them untouched.
    ASSERT_LE(x0 + bw, W);
    ASSERT_LE(y0 + bh, H);
    frame_draw_text_default(&inst, 3, nullptr, x0, y0, "Hi 42", 0);
    const uint64_t black = 0xFFFF800080001000ull, white = 0xFFFF800F800FEAE4ull,
                   canary = canary_word<uint64_t>();
    // Two opposite corners in box colour and a canary on each of the four sides pin the box to its
    // exact place and size.
    EXPECT_EQ(px<uint64_t>(x0, y0), black);
    EXPECT_EQ(px<uint64_t>(x0 + bw - 1, y0 + bh - 1), black);
    EXPECT_EQ(px<uint64_t>(x0 - 1, y0), canary);
    EXPECT_EQ(px<uint64_t>(x0, y0 - 1), canary);
    EXPECT_EQ(px<uint64_t>(x0 + bw, y0), canary);
    EXPECT_EQ(px<uint64_t>(x0, y0 + bh), canary);
    int whites = 0;
    for (int y = y0; y < y0 + bh; y++)
        for (int x = x0; x < x0 + bw; x++) {
            const uint64_t p = px<uint64_t>(x, y);
            // Over an opaque box the alpha stays full even at half-covered glyph edges.
            ASSERT_EQ(p >> 48, 0xFFFFu) << x << "," << y;
            whites += p == white;
        }
    EXPECT_GT(whites, 0);
}

// A box crossing the right and bottom edges is cut there; a corner outside
// the frame draws nothing; nothing outside the picture is ever written.
TEST_F(FrameText, BoxClippedToFrame) {
    make_frame(0);
    const text_renderer_font f = make_font("DejaVu Sans", 20);
    // The corner is at (228, 54), so just 12 x 6 pixels of the box lie inside the frame. Margins
    // are passed as positive numbers here, and a cut box still counts as success.
    EXPECT_GE(frame_draw_text(&inst, 3, &f, W - 12, H - 6, "clipped", 15, 5, 0xFFFFFFFF, 0xFF000000,
                              0, 0, 0, 0),
              0);
    EXPECT_EQ(px<uint32_t>(W - 12, H - 6), 0xFF000000u);
    EXPECT_EQ(px<uint32_t>(W - 1, H - 1), 0xFF000000u);
    // A corner one pixel left of the frame drops the whole text instead of showing its visible
    // part; the next call does the same for the first row below. Neither is an error.
    EXPECT_GE(
        frame_draw_text(&inst, 3, &f, -1, 10, "left", 15, 5, 0xFFFFFFFF, 0xFF000000, 0, 0, 0, 0),
        0);
    EXPECT_GE(
        frame_draw_text(&inst, 3, &f, 10, H, "below", 15, 5, 0xFFFFFFFF, 0xFF000000, 0, 0, 0, 0),
        0);
    // Runs over the spare row and the 16 padding pixels of each row as well. Pixels inside the 12
    // x 6 corner are skipped, since glyphs may have changed them.
    for (int y = 0; y <= H; y++)
        for (int x = 0; x < stride / 4; x++) {
            const bool inside = y < H && x < W && x >= W - 12 && y >= H - 6;
            if (!inside) {
                ASSERT_EQ(px<uint32_t>(x, y), canary_word<uint32_t>()) << x << "," << y;
            }
        }
}

// An element's instance keeps segment and frames in its shell record.
TEST_F(FrameText, ElementShellInstanceDrawsIntoItsFrames) {
    make_frame(0);
    struct element_instance {
        element_base base;
        text_renderer *renderer;
    };
    auto el = std::make_unique<element_instance>();
    memset(el.get(), 0, sizeof(element_instance));
    // Segment and frame are only lent to the element; the fixture releases them once in TearDown.
    el->base.segment = inst.segment;
    el->base.frames[3] = inst.frames[3];
    el->renderer = tr;
    frame_draw_text_default(el.get(), 3, nullptr, 2, 1, "Mix", 0);
    EXPECT_EQ(px<uint32_t>(2, 1), 0xFF000000u); // the box's opaque black
    EXPECT_EQ(px<uint32_t>(1, 1), canary_word<uint32_t>());
}

TEST_F(FrameText, RefusedRequestsDrawNothing) {
    make_frame(0);
    // MATRIX_FRAMES_MAX is the first index past the frames array.
    EXPECT_EQ(frame_draw_text(&inst, MATRIX_FRAMES_MAX, nullptr, 0, 0, "x", 1, 1, 0xFFFFFFFF, 0, 0,
                              0, 0, 0),
              -34);
    inst.renderer = nullptr; // rendr refuses: -34
    // The caller gets -34 here, although text_renderer_rendr itself answers a null renderer with
    // -22.
    EXPECT_EQ(frame_draw_text(&inst, 3, nullptr, 0, 0, "x", 1, 1, 0xFFFFFFFF, 0, 0, 0, 0, 0), -34);
    // Compares the whole buffer byte by byte, padding and spare row included.
    for (size_t i = 0; i < pic->size; i++)
        ASSERT_EQ(pic->p[i], CANARY);
}

} // namespace
