// Text renderer: font and text requests become host bitmaps in the matrix's
// pixel format, rendered with Pango/PangoFT2 on one worker thread.
//
// Equal requests share one result; a result nobody has named in a rendr or
// get for more than 10 seconds gives its index to the next new request.
// Calling order for one text: rendr, wait, get, copy the bitmap out.
#pragma once

#include <pthread.h>

#include <cstdint>

typedef struct _PangoFontFamily PangoFontFamily;

#define TEXT_RENDERER_TEXT_SIZE 4096
// Seconds after which an unused result may be recycled.
#define TEXT_RENDERER_RECYCLE_S 10

struct text_renderer_font {
    char name[TEXT_RENDERER_TEXT_SIZE]; // Pango font description, e.g. "Tahoma"
    int32_t size;                       // points
    int32_t weight;                     // Pango weight (weight + 1) x 100
    int32_t italic;
    void *priv; // the loaded font, owned by the renderer
};

struct text_renderer_bitmap {
    int32_t width;  // box width
    int32_t height; // box height
    int32_t pitch;  // bytes per line: width rounded up to 128, x 8 (yuva) or x 4 (bgra)
    uint8_t *pixels;
};

struct text_renderer_text {
    char text[TEXT_RENDERER_TEXT_SIZE]; // UTF-8
    const char *text_ptr;               // when set, the text is copied from here
    int32_t box_w;                      // <= 0: text width + 2 x -box_w
    int32_t box_h;                // <= 0: text height + 2 x -box_h; always rounded down to even
    int32_t align;                // < 0 left, 0 centred, > 0 right
    int32_t y;                    // top of the box to the top of the text
    int32_t deep;                 // non-zero: yuva bitmap, else bgra
    uint32_t fg, bg;              // 0xAARRGGBB; bg 0: no box
    uint64_t fg64, bg64;          // the same as yuva words
    text_renderer_bitmap *result; // owned by the renderer; null while pending
    int32_t font;                 // font request index, set by the renderer
    int64_t last_used;            // seconds, clock of the renderer
};

struct text_renderer {
    int32_t stop;
    pthread_t thread;
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int32_t font_count;
    text_renderer_font **fonts;
    int32_t text_count;
    text_renderer_text **texts;
    // Set by the worker when it has ended; waits then fail instead of blocking.
    int32_t worker_done;
    // Wall-clock seconds used for last_used and recycling (time() by default).
    int64_t (*clock)(void);
};

// 0, -22 (null out pointer), -12 (no memory or no thread).
int text_renderer_create(text_renderer **tr);
// Clears *tr, stops and joins the worker, releases everything; 0 or -22.
int text_renderer_destroy(text_renderer **tr);
// Queues a request (never waits for rendering); the text index, -22, or the
// negative errno of a failed lock.
int text_renderer_rendr(text_renderer *tr, text_renderer_font font, text_renderer_text text);
// Blocks until the text at idx is rendered; idx, -22, -34 (bad index), or
// -125 (ECANCELED) when the worker has ended with the text still pending.
int text_renderer_wait(text_renderer *tr, int idx);
// idx when rendered, -11 when pending, -34 for a bad index; never blocks.
int text_renderer_ready(text_renderer *tr, int idx);
// The bitmap (null while pending or for a bad index); marks the text used now.
text_renderer_bitmap *text_renderer_get(text_renderer *tr, int idx);
// Process-wide start-up (type system, fontconfig); 0.
int text_renderer_init(void);
// Byte-wise order of two font families by name: negative, 0 or positive.
int text_renderer_family_cmp(PangoFontFamily *a, PangoFontFamily *b);
// Names of the font families of a fresh PangoFT2 font map, sorted bytewise,
// each followed by a NUL, in one malloc'ed buffer; returns the count.
int text_renderer_list_families(char **buf, int32_t *len);
