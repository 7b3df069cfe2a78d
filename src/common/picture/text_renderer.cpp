// Text renderer: requests, sharing and recycling under the renderer's mutex;
// Pango layout and FreeType rasterising on the worker thread, outside it.
#include "common/picture/text_renderer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include <fontconfig/fontconfig.h>
#include <pango/pangoft2.h>

#include "common/picture/text_colour.h"
#include "common/runtime/logger.h"
#include "common/runtime/utils.h"

namespace {

// A loaded font: every font request has its own font map and context.
struct text_renderer_priv {
    // The three objects are created in this order and released in reverse by
    // text_renderer_destroy.
    PangoFontMap *fontmap;
    // Null only in the zeroed record that stands in when font_load had no memory; the worker tests
    // it before rendering.
    PangoContext *context;
    // Null when Pango could not load the font; text_render then leaves the layout without a font
    // description of its own.
    PangoFont *font;
};

int64_t text_renderer_time(void) {
    return int64_t(time(nullptr));
}

int64_t now_s(const text_renderer *tr) {
    return tr->clock ? tr->clock() : text_renderer_time();
}

// Names match without regard to case, so "Tahoma" and "tahoma" share one loaded font. priv is not
// compared.
bool font_equal(const text_renderer_font &a, const text_renderer_font &b) {
    return strcasecmp(a.name, b.name) == 0 && a.italic == b.italic && a.size == b.size &&
           a.weight == b.weight;
}

// Both records need their font index set and their text terminated before this is called.
bool text_equal(const text_renderer_text &a, const text_renderer_text &b) {
    return a.y == b.y && a.align == b.align && strcmp(a.text, b.text) == 0 && a.box_w == b.box_w &&
           a.box_h == b.box_h && a.fg == b.fg && a.bg == b.bg && a.font == b.font;
}

void bitmap_free(text_renderer_bitmap *b) {
    if (b) {
        free(b->pixels);
        free(b);
    }
}

// Appends one pointer to a grown-by-one array; false without memory.
template <typename T> bool append(T ***array, int32_t *count, T *item) {
    // The result goes to a separate pointer, so a failed realloc leaves the old array and count
    // usable. Growth may move the array but not the records it points to, which lets the worker
    // keep using a record while the mutex is free.
    T **grown = static_cast<T **>(realloc(*array, sizeof(T *) * size_t(*count + 1)));
    if (!grown)
        return false;
    grown[*count] = item;
    *array = grown;
    ++*count;
    return true;
}

// Runs on the worker without the mutex. Returns null only when the record can't be allocated; a
// font that fails to load leaves priv->font null instead.
text_renderer_priv *font_load(const text_renderer_font &f) {
    PangoFontDescription *desc = pango_font_description_from_string(f.name);
    // Pango counts sizes in 1/1024 point: 12 becomes 12288.
    pango_font_description_set_size(desc, f.size * 1024);
    // Weight 3 gives 400 (normal), 6 gives 700 (bold).
    pango_font_description_set_weight(desc, PangoWeight((f.weight + 1) * 100));
    pango_font_description_set_style(desc, f.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    auto *priv = static_cast<text_renderer_priv *>(calloc(1, sizeof(text_renderer_priv)));
    if (priv) {
        priv->fontmap = pango_ft2_font_map_new();
        logger_printf(LOGGER_ERROR, "%s: priv->fontmap=%p", "text_renderer_proc",
                      (void *)priv->fontmap);
        priv->context = pango_font_map_create_context(priv->fontmap);
        logger_printf(LOGGER_ERROR, "%s: priv->context=%p", "text_renderer_proc",
                      (void *)priv->context);
        priv->font = pango_context_load_font(priv->context, desc);
        logger_printf(LOGGER_ERROR, "%s: priv->font=%p", "text_renderer_proc", (void *)priv->font);
    }
    pango_font_description_free(desc);
    return priv;
}

// Lays out and rasterises one text into a new bitmap; never null unless out
// of memory for the record itself.
text_renderer_bitmap *text_render(const text_renderer_text &t, const text_renderer_priv *priv,
                                  int32_t box_w, int32_t box_h) {
    PangoLayout *layout = pango_layout_new(priv->context);
    PangoFontDescription *desc = nullptr;
    // A layout takes a description rather than a font, so the loaded font is turned back into one.
    if (priv->font) {
        desc = pango_font_describe(priv->font);
        pango_layout_set_font_description(layout, desc);
    }
    pango_layout_set_text(layout, t.text, int(strlen(t.text)));
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    // A box size of zero or less means padding on both sides: box_w -10 around a text 200 pixels
    // wide gives 220. The 64-bit arithmetic keeps the negation and the sum from overflowing.
    int64_t w = box_w > 0 ? box_w : tw + 2 * -int64_t(box_w);
    int64_t h = box_h > 0 ? box_h : th + 2 * -int64_t(box_h);
    // Rounds down to even, 41 to 40; a height of 1 becomes 0 and ends as an empty bitmap.
    h -= h % 2;
    // The upper limit leaves room for rounding the width up to a multiple of 128 within an int32.
    w = w < 0 ? 0 : w > INT32_MAX - 128 ? INT32_MAX - 128 : w;
    h = h < 0 ? 0 : h > INT32_MAX ? INT32_MAX : h;

    const size_t bpp = t.deep ? 8 : 4;
    // Rounds up to a multiple of 128 pixels: 220 becomes 256, which makes lines of 1024 bytes in
    // bgra and 2048 in yuva.
    const size_t gpitch = size_t((w + 127) & ~int64_t(127));
    auto *b = static_cast<text_renderer_bitmap *>(calloc(1, sizeof(text_renderer_bitmap)));
    // The bitmap's pitch is an int32: a wider box is treated as no memory.
    const bool fits = gpitch * bpp <= size_t(INT32_MAX);
    // One coverage byte per pixel, zeroed because Pango draws only the glyphs. An empty or too
    // wide box leaves this null, and so pixels as well.
    uint8_t *grey =
        fits && w > 0 && h > 0 ? static_cast<uint8_t *>(calloc(gpitch, size_t(h))) : nullptr;
    uint8_t *pixels = grey ? static_cast<uint8_t *>(calloc(gpitch * bpp, size_t(h))) : nullptr;
    if (b && pixels) {
        // Describes the grey buffer to FreeType, so that Pango draws straight into it.
        FT_Bitmap bm;
        memset(&bm, 0, sizeof bm);
        bm.rows = unsigned(h);
        bm.width = unsigned(w);
        bm.pitch = int(gpitch);
        bm.buffer = grey;
        bm.num_grays = 256;
        bm.pixel_mode = FT_PIXEL_MODE_GRAY;
        // For w 220 and tw 200 the offset is 0 left, 10 centred and 20 right. A text wider than
        // its box gets a negative offset unless left-aligned, so its start falls outside the box.
        const int64_t off = t.align < 0 ? 0 : t.align == 0 ? (w - tw) / 2 : w - tw;
        pango_ft2_render_layout(&bm, layout, int(off), t.y);
        // Turns coverage into colour line by line. The padding beyond w is not written and stays
        // zero.
        for (int64_t y = 0; y < h; y++) {
            const uint8_t *g = grey + size_t(y) * gpitch;
            uint8_t *line = pixels + size_t(y) * gpitch * bpp;
            if (t.deep) {
                auto *out = reinterpret_cast<uint64_t *>(line);
                for (int64_t x = 0; x < w; x++)
                    out[x] = text_colour_yuva(g[x], t.bg, t.fg64, t.bg64);
            } else {
                auto *out = reinterpret_cast<uint32_t *>(line);
                for (int64_t x = 0; x < w; x++)
                    out[x] = text_colour_bgra(g[x], t.fg, t.bg);
            }
        }
        // Filled in only on success; otherwise the record keeps its zeros: no size and no pixels.
        b->width = int32_t(w);
        b->height = int32_t(h);
        b->pitch = int32_t(gpitch * bpp);
        b->pixels = pixels;
    } else {
        // An empty box gets no message, as it is a valid request with nothing to draw.
        if (w > 0 && h > 0)
            logger_printf(LOGGER_ERROR, "%s: no memory for a %dx%d bitmap", "text_renderer_proc",
                          int(w), int(h));
        free(pixels); // an empty bitmap still ends the callers' waits
    }
    free(grey);
    g_object_unref(layout);
    if (desc)
        pango_font_description_free(desc);
    return b;
}

// Marks the worker as ended and wakes every waiter; called with the mutex
// held except when the mutex itself failed.
void worker_ended(text_renderer *tr) {
    // Stored atomically because the failed-lock path gets here without the mutex.
    __atomic_store_n(&tr->worker_done, 1, __ATOMIC_SEQ_CST);
    pthread_cond_broadcast(&tr->cond);
}

// Each pass picks one job under the mutex, does it unlocked, then locks again to publish the
// result. With a single worker, no job can be picked twice. A null priv marks a pending font, a
// null result a pending text.
void *text_renderer_proc(void *arg) {
    auto *tr = static_cast<text_renderer *>(arg);
    for (;;) {
        const int r = pthread_mutex_lock(&tr->mutex);
        if (r != 0) {
            logger_printf(LOGGER_ERROR, "%s: pthread_mutex_lock failed (%d)", __func__, -r);
            worker_ended(tr);
            return nullptr;
        }
        int fi = -1, ti = -1;
        // Stop is checked before each scan and after each wake-up, so it takes precedence over
        // requests still pending.
        while (!tr->stop) {
            for (int i = 0; i < tr->font_count && fi < 0; i++)
                if (!tr->fonts[i]->priv)
                    fi = i;
            // Texts are looked at only when no font is pending, so the font of the chosen text has
            // a priv by then.
            for (int i = 0; fi < 0 && i < tr->text_count && ti < 0; i++)
                if (!tr->texts[i]->result)
                    ti = i;
            if (fi >= 0 || ti >= 0)
                break;
            // Scan and wait share the mutex, so a request queued in between can't be missed.
            pthread_cond_wait(&tr->cond, &tr->mutex);
        }
        if (tr->stop) {
            worker_ended(tr);
            pthread_mutex_unlock(&tr->mutex);
            return nullptr;
        }
        if (fi >= 0) {
            // The record's address is read under the mutex, since a request may move the fonts
            // array meanwhile. The record itself lives until destroy has joined this thread.
            text_renderer_font *f = tr->fonts[fi];
            pthread_mutex_unlock(&tr->mutex);
            logger_printf(LOGGER_INFO, "%s: rendering text param idx %d", __func__, fi);
            text_renderer_priv *priv = font_load(*f);
            pthread_mutex_lock(&tr->mutex);
            // Without memory for the record the font stays marked loaded
            // with no font, like a font Pango could not load.
            f->priv = priv ? priv : static_cast<void *>(calloc(1, sizeof(text_renderer_priv)));
            const bool ok = f->priv != nullptr;
            // A font left without priv would be picked again on each pass, so the worker ends and
            // waits on pending texts return -ECANCELED.
            if (!ok) {
                logger_printf(LOGGER_ERROR, "%s: no memory for font %d", __func__, fi);
                worker_ended(tr);
            }
            pthread_cond_broadcast(&tr->cond);
            pthread_mutex_unlock(&tr->mutex);
            if (!ok)
                return nullptr;
            continue;
        }
        // Stays valid while unlocked: only texts with a result are recycled.
        text_renderer_text *t = tr->texts[ti];
        const auto *priv = static_cast<const text_renderer_priv *>(tr->fonts[t->font]->priv);
        const int32_t box_w = t->box_w, box_h = t->box_h;
        pthread_mutex_unlock(&tr->mutex);
        text_renderer_bitmap *b = priv->context ? text_render(*t, priv, box_w, box_h) : nullptr;
        // An empty bitmap still counts as a result, so waiting callers get an answer even when
        // nothing could be drawn.
        if (!b)
            b = static_cast<text_renderer_bitmap *>(calloc(1, sizeof(text_renderer_bitmap)));
        pthread_mutex_lock(&tr->mutex);
        // Set under the mutex; from here on wait and ready report the text as finished, and it may
        // be recycled once old enough.
        t->result = b;
        if (!b) {
            logger_printf(LOGGER_ERROR, "%s: no memory for text %d", __func__, ti);
            worker_ended(tr);
        }
        pthread_cond_broadcast(&tr->cond);
        pthread_mutex_unlock(&tr->mutex);
        if (!b)
            return nullptr;
    }
}

} // namespace

int text_renderer_create(text_renderer **ptr) {
    if (!ptr)
        return -22;
    *ptr = nullptr;
    // Zeroed memory gives empty arrays, from which append can grow, and a clear stop flag.
    auto *tr = static_cast<text_renderer *>(calloc(1, sizeof(text_renderer)));
    if (!tr)
        return -12;
    tr->clock = text_renderer_time;
    // Must come before pthread_create, because the worker locks the mutex at once.
    pthread_mutex_init(&tr->mutex, nullptr);
    pthread_cond_init(&tr->cond, nullptr);
    if (pthread_create(&tr->thread, nullptr, text_renderer_proc, tr) != 0) {
        pthread_cond_destroy(&tr->cond);
        pthread_mutex_destroy(&tr->mutex);
        free(tr);
        return -12;
    }
    *ptr = tr;
    return 0;
}

// No other thread may still be using the renderer, since its mutex and record are freed here.
// Bitmaps obtained from text_renderer_get go too.
int text_renderer_destroy(text_renderer **ptr) {
    if (!ptr || !*ptr)
        return -22;
    text_renderer *tr = *ptr;
    *ptr = nullptr;
    pthread_mutex_lock(&tr->mutex);
    // Set under the mutex so the worker can't go to sleep between its check and the broadcast. A
    // job already running is finished first, and the join waits for it.
    tr->stop = 1;
    pthread_cond_broadcast(&tr->cond);
    pthread_mutex_unlock(&tr->mutex);
    pthread_join(tr->thread, nullptr);
    for (int i = 0; i < tr->font_count; i++) {
        auto *priv = static_cast<text_renderer_priv *>(tr->fonts[i]->priv);
        // Null for a font the worker had not loaded before it stopped.
        if (priv) {
            logger_printf(LOGGER_ERROR, "%s: priv->font=%p", __func__, (void *)priv->font);
            if (priv->font)
                g_object_unref(priv->font);
            logger_printf(LOGGER_ERROR, "%s: priv->context=%p", __func__, (void *)priv->context);
            if (priv->context)
                g_object_unref(priv->context);
            logger_printf(LOGGER_ERROR, "%s: priv->fontmap=%p", __func__, (void *)priv->fontmap);
            if (priv->fontmap)
                g_object_unref(priv->fontmap);
            free(priv);
        }
        free(tr->fonts[i]);
    }
    free(tr->fonts);
    for (int i = 0; i < tr->text_count; i++) {
        bitmap_free(tr->texts[i]->result);
        free(tr->texts[i]);
    }
    free(tr->texts);
    pthread_mutex_destroy(&tr->mutex);
    pthread_cond_destroy(&tr->cond);
    free(tr);
    return 0;
}

// Finds or adds the font, then the text, under one lock. The index stays the caller's until the
// result is recycled, and equal requests get the same one.
int text_renderer_rendr(text_renderer *tr, text_renderer_font font, text_renderer_text text) {
    if (!tr)
        return -22;
    const int r = pthread_mutex_lock(&tr->mutex);
    if (r != 0) {
        logger_printf(LOGGER_ERROR, "%s: pthread_mutex_lock failed (%d)", __func__, -r);
        return -r;
    }
    // A stale pointer from the caller would make the worker take the font as loaded.
    font.priv = nullptr;
    font.name[TEXT_RENDERER_TEXT_SIZE - 1] = '\0';
    int fi = -1;
    for (int i = 0; i < tr->font_count && fi < 0; i++)
        if (font_equal(*tr->fonts[i], font))
            fi = i;
    if (fi < 0) {
        auto *copy = static_cast<text_renderer_font *>(malloc(sizeof font));
        // The record enters the array before it is filled, which the worker can't observe while
        // the mutex is held.
        if (!copy || !append(&tr->fonts, &tr->font_count, copy)) {
            free(copy);
            pthread_mutex_unlock(&tr->mutex);
            return -12;
        }
        *copy = font;
        fi = tr->font_count - 1;
        pthread_cond_broadcast(&tr->cond);
    }

    // Must be set before the search, because text_equal compares the font index.
    text.font = fi;
    text.result = nullptr;
    // Copied now, cut to 4095 bytes if longer, and the pointer dropped: the caller's string need
    // not outlive this call.
    if (text.text_ptr) {
        strlcpy(text.text, text.text_ptr, sizeof text.text);
        text.text_ptr = nullptr;
    }
    text.text[TEXT_RENDERER_TEXT_SIZE - 1] = '\0';
    const int64_t now = now_s(tr);
    int ti = -1;
    // Pending texts match too, so a repeated request joins the rendering already queued.
    for (int i = 0; i < tr->text_count && ti < 0; i++)
        if (text_equal(*tr->texts[i], text))
            ti = i;
    if (ti < 0) {
        auto *copy = static_cast<text_renderer_text *>(malloc(sizeof text));
        if (!copy) {
            pthread_mutex_unlock(&tr->mutex);
            return -12;
        }
        *copy = text;
        for (int i = 0; i < tr->text_count && ti < 0; i++) {
            text_renderer_text *old = tr->texts[i];
            // Only finished texts unused for more than 10 seconds give way: last used at 100, one
            // is kept at 110 and replaced at 111. This frees the old bitmap, so pointers to it
            // from text_renderer_get end here.
            if (old->result && now - old->last_used > TEXT_RENDERER_RECYCLE_S) {
                bitmap_free(old->result);
                free(old);
                // The new record has no result yet, so the worker finds it as pending under the
                // reused index.
                tr->texts[i] = copy;
                ti = i;
            }
        }
        if (ti < 0) {
            if (!append(&tr->texts, &tr->text_count, copy)) {
                free(copy);
                pthread_mutex_unlock(&tr->mutex);
                return -12;
            }
            ti = tr->text_count - 1;
        }
        // Worker and waiting callers share one condition; waking a single thread might reach a
        // caller and leave the worker asleep.
        pthread_cond_broadcast(&tr->cond);
    }
    // Done for repeated requests as well, which postpones their recycling.
    tr->texts[ti]->last_used = now;
    pthread_mutex_unlock(&tr->mutex);
    return ti;
}

int text_renderer_wait(text_renderer *tr, int idx) {
    if (!tr)
        return -22;
    const int r = pthread_mutex_lock(&tr->mutex);
    if (r != 0)
        return -r;
    int result = -34;
    if (idx >= 0 && idx < tr->text_count) {
        // A broadcast may concern another text, so the test is repeated. The record is looked up
        // afresh each time, as the array can move while waiting.
        while (!tr->texts[idx]->result && !__atomic_load_n(&tr->worker_done, __ATOMIC_SEQ_CST))
            pthread_cond_wait(&tr->cond, &tr->mutex);
        // A text finished before the worker ended still succeeds.
        result = tr->texts[idx]->result ? idx : -ECANCELED;
    }
    pthread_mutex_unlock(&tr->mutex);
    return result;
}

int text_renderer_ready(text_renderer *tr, int idx) {
    if (!tr)
        return -22;
    const int r = pthread_mutex_lock(&tr->mutex);
    if (r != 0)
        return -r;
    const int result = idx < 0 || idx >= tr->text_count ? -34 : tr->texts[idx]->result ? idx : -11;
    pthread_mutex_unlock(&tr->mutex);
    return result;
}

// The bitmap remains the renderer's, so it must be copied out rather than freed, and before it can
// be recycled.
text_renderer_bitmap *text_renderer_get(text_renderer *tr, int idx) {
    if (!tr || pthread_mutex_lock(&tr->mutex) != 0)
        return nullptr;
    text_renderer_bitmap *b = nullptr;
    if (idx >= 0 && idx < tr->text_count) {
        // Refreshed for a pending text too, although null is returned then.
        tr->texts[idx]->last_used = now_s(tr);
        b = tr->texts[idx]->result;
    }
    pthread_mutex_unlock(&tr->mutex);
    return b;
}

int text_renderer_init(void) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_type_init();
    G_GNUC_END_IGNORE_DEPRECATIONS
    FcInitReinitialize();
    return 0;
}

int text_renderer_family_cmp(PangoFontFamily *a, PangoFontFamily *b) {
    return strcmp(pango_font_family_get_name(a), pango_font_family_get_name(b));
}

// The count is returned even when the buffer can't be allocated; *buf is then null and *len 0. The
// caller frees the buffer.
int text_renderer_list_families(char **buf, int32_t *len) {
    PangoFontMap *map = pango_ft2_font_map_new();
    PangoFontFamily **families = nullptr;
    int n = 0;
    pango_font_map_list_families(map, &families, &n);
    std::sort(families, families + n,
              [](PangoFontFamily *a, PangoFontFamily *b) { return text_renderer_family_cmp(a, b) < 0; });
    // Counts each name with its NUL: "Arial" and "Tahoma" need 6 + 7 = 13 bytes.
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += strlen(pango_font_family_get_name(families[i])) + 1;
    // At least one byte is requested, so that null means no memory and not an empty list.
    char *out = static_cast<char *>(malloc(total ? total : 1));
    if (out) {
        char *p = out;
        for (int i = 0; i < n; i++) {
            const char *name = pango_font_family_get_name(families[i]);
            const size_t l = strlen(name) + 1;
            memcpy(p, name, l);
            p += l;
        }
    }
    // Only the array is ours to free; the families belong to the map, so the names are copied
    // before it is released.
    g_free(families);
    g_object_unref(map);
    if (buf)
        *buf = out;
    else
        free(out);
    if (len)
        *len = out ? int32_t(total) : 0;
    return n;
}
