// Fonts on Pango's FreeType font map: family lists, font descriptions and
// metrics, and text widths. Nothing is drawn: the plug-in renders its text
// itself.
#include <pango/pangoft2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/picture/text_renderer.h"
#include "flash/main/PPB/pp_var_make.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_browser_font_trusted.h"

namespace {

// Holds one reference each on the map, the context and the font, dropped by the destructor. The
// font may be null when Pango could not load one.
struct browser_font {
    PP_Instance instance;
    PP_Resource id;
    struct PP_BrowserFont_Trusted_Description description;
    PangoFontMap *map;
    PangoContext *context;
    PangoFont *font;
};

// The address of this table is the type key for res_create and res_private_of, so it has to be
// declared before ctx_of.
extern const struct PPB_BrowserFont_Trusted_1_0 browser_font_if;

browser_font *ctx_of(PP_Resource id) { return static_cast<browser_font *>(res_private_of(id, &browser_font_if)); }

// Only the log line in Create uses this name; the choice of font does not depend on it. A value
// outside 0 to 3 gives an empty string.
const char *family_name(int32_t family) {
    static const char *const names[] = {"normal", "serif", "sans", "monospace"};
    return family >= 0 && family < 4 ? names[family] : "";
}

void ppb_browser_font_destructor(void *priv) {
    auto *ctx = static_cast<browser_font *>(priv);
    logger_printf_at(10, __FILE__, __LINE__, "Destructor", "{%d}", ctx->id);
    // Each pointer is tested because a resource can exist without a loaded font. The font goes
    // before the context and map it came from.
    if (ctx->font)
        g_object_unref(ctx->font);
    if (ctx->context)
        g_object_unref(ctx->context);
    if (ctx->map)
        g_object_unref(ctx->map);
}

// The text of a text run, or null when it holds no string.
const char *run_text(const struct PP_BrowserFont_Trusted_TextRun *text, uint32_t *len) {
    *len = 0;
    // The length is already zero when null is returned. A string from VarToUtf8 need not end in a
    // zero byte, so callers must use it together with its length.
    if (!text || text->text.type != PP_VARTYPE_STRING)
        return nullptr;
    return PPB_Var_VarToUtf8(text->text, len);
}

struct PP_Var GetFontFamilies(PP_Instance) {
    char *buf = nullptr;
    int32_t len = 0;
    text_renderer_list_families(&buf, &len);
    // The var is made before buf is freed, and a list that could not be built becomes an empty
    // string rather than an undefined var.
    struct PP_Var v = PPB_Var_VarFromUtf8(buf ? buf : "", buf ? static_cast<uint32_t>(len) : 0);
    free(buf);
    return v;
}

PP_Resource Create(PP_Instance instance, const struct PP_BrowserFont_Trusted_Description *description) {
    if (!description)
        return 0;
    const PP_Resource id = res_create(sizeof(browser_font), &browser_font_if, ppb_browser_font_destructor);
    browser_font *ctx = ctx_of(id);
    if (!ctx)
        return 0;
    ctx->instance = instance;
    ctx->id = id;
    // Kept as the request was made; Describe does not read it but reports what the loaded font
    // really is.
    ctx->description = *description;
    FLASH_LOG(20, "res=%d, description->size=%d", id, static_cast<int>(description->size));

    PangoFontDescription *desc;
    uint32_t face_len = 0;
    const char *face =
        description->face.type == PP_VARTYPE_STRING ? PPB_Var_VarToUtf8(description->face, &face_len) : nullptr;
    if (face) {
        // The copy supplies the terminating zero that Pango's parser and the log need.
        const std::string text(face, face_len);
        FLASH_LOG(20, "{%d} description->face=[%s]", id, text.c_str());
        // Pango parses the whole string, so "Sans Bold 12" yields family Sans, weight bold and
        // size 12. The setters below then replace the size, weight, style and variant with those
        // of the description.
        desc = pango_font_description_from_string(text.c_str());
    } else {
        FLASH_LOG(20, "{%d} description->family=[%d]->[%s]", id, description->family,
                  family_name(description->family));
        desc = pango_font_description_new();
        // Without a face string the font is serif, whatever generic family was asked for.
        pango_font_description_set_family(desc, "serif");
    }
    // Pango counts sizes in units of 1/1024, so size 12 is passed as 12288.
    pango_font_description_set_size(desc, static_cast<gint>(description->size) * PANGO_SCALE);
    // The plug-in's weights count from 0 in steps of one hundred: 3 becomes 400 (normal) and 6
    // becomes 700 (bold). Describe reverses this.
    pango_font_description_set_weight(desc, static_cast<PangoWeight>((description->weight + 1) * 100));
    pango_font_description_set_style(desc, description->italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_font_description_set_variant(desc, description->small_caps ? PANGO_VARIANT_SMALL_CAPS
                                                                     : PANGO_VARIANT_NORMAL);
    ctx->map = pango_ft2_font_map_new();
    ctx->context = pango_font_map_create_context(ctx->map);
    // This may give null. The resource is still returned, and Describe and MeasureText then refuse
    // it, so new code must test ctx->font too.
    ctx->font = pango_context_load_font(ctx->context, desc);
    pango_font_description_free(desc);
    return id;
}

PP_Bool IsFont(PP_Resource resource) { return ctx_of(resource) ? PP_TRUE : PP_FALSE; }

PP_Bool Describe(PP_Resource font, struct PP_BrowserFont_Trusted_Description *description,
                 struct PP_BrowserFont_Trusted_Metrics *metrics) {
    browser_font *ctx = ctx_of(font);
    // The outputs are cleared only after this test, so a refused call leaves the caller's
    // structures as they were.
    if (!ctx || !ctx->font || !description || !metrics)
        return PP_FALSE;
    *description = {};
    *metrics = {};
    // The absolute size is in device units, so the size reported below is in pixels.
    PangoFontDescription *desc = pango_font_describe_with_absolute_size(ctx->font);
    PangoFontMetrics *m = pango_font_get_metrics(ctx->font, nullptr);
    const char *family = pango_font_description_get_family(desc);
    if (family) {
        FLASH_LOG(20, "HERE: buf=[%s]", family);
        // The family string belongs to desc, so it must be copied into a var before desc is freed
        // below. The reference to that var passes to the caller.
        description->face = PPB_Var_VarFromUtf8(family, static_cast<uint32_t>(strlen(family)));
    } else {
        description->face = pp_var_undefined();
    }
    description->size = static_cast<uint32_t>(pango_font_description_get_size(desc) / PANGO_SCALE);
    FLASH_LOG(20, "{%d} description->size=%d", font, static_cast<int>(description->size));
    // Integer division rounds down: 400 gives 3, while an in-between weight of 380 gives 2.
    description->weight =
        static_cast<PP_BrowserFont_Trusted_Weight>(pango_font_description_get_weight(desc) / 100 - 1);
    description->italic = pango_font_description_get_style(desc) != PANGO_STYLE_NORMAL ? PP_TRUE : PP_FALSE;
    description->small_caps =
        pango_font_description_get_variant(desc) == PANGO_VARIANT_SMALL_CAPS ? PP_TRUE : PP_FALSE;
    const int ascent = pango_font_metrics_get_ascent(m), descent = pango_font_metrics_get_descent(m);
    metrics->ascent = ascent / PANGO_SCALE;
    metrics->descent = descent / PANGO_SCALE;
    // Added before dividing, so the fractions count: 12902 and 3686 give 16, though ascent and
    // descent alone are reported as 12 and 3.
    metrics->height = (ascent + descent) / PANGO_SCALE;
    metrics->line_spacing = 1;
    metrics->x_height = metrics->height;
    pango_font_description_free(desc);
    pango_font_metrics_unref(m);
    return PP_TRUE;
}

PP_Bool DrawTextAt(PP_Resource font, PP_Resource image_data, const struct PP_BrowserFont_Trusted_TextRun *text,
                   const struct PP_Point *position, uint32_t color, const struct PP_Rect *clip,
                   PP_Bool image_data_is_opaque) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    uint32_t len = 0;
    const char *s = run_text(text, &len);
    const std::string t = s ? std::string(s, len) : std::string();
    FLASH_LOG(20, "{%d} image_data=%d, position.x=%d, position.y=%d, color=%.8X, text=[%s]", font, image_data,
              position ? position->x : 0, position ? position->y : 0, color, t.c_str());
    // A zeroed rectangle stands in for a missing clip so that the log line can read its fields.
    const struct PP_Rect none = {};
    const struct PP_Rect *c = clip ? clip : &none;
    FLASH_LOG(20,
              "{%d} image_data_is_opaque=%d, clip->point.x=%d, clip->point.y=%d, clip->size.width=%d, "
              "clip->size.height=%d",
              font, image_data_is_opaque, c->point.x, c->point.y, c->size.width, c->size.height);
    return PP_FALSE;
}

int32_t MeasureText(PP_Resource font, const struct PP_BrowserFont_Trusted_TextRun *text) {
    browser_font *ctx = ctx_of(font);
    uint32_t len = 0;
    const char *s = run_text(text, &len);
    // -1 covers a run without a string, an id that is no font, and a font that did not load. An
    // empty string is measured like any other.
    if (!s || !ctx || !ctx->font)
        return -1;
    // The layout uses the font's own context, so it measures with the same font map the font was
    // loaded from.
    PangoLayout *layout = pango_layout_new(ctx->context);
    PangoFontDescription *desc = pango_font_describe(ctx->font);
    pango_layout_set_font_description(layout, desc);
    // The explicit length is needed because the text may lack a terminating zero.
    pango_layout_set_text(layout, s, static_cast<int>(len));
    int width = 0;
    // This is the logical width in whole pixels; if the text has line breaks, it is that of the
    // widest line.
    pango_layout_get_pixel_size(layout, &width, nullptr);
    const std::string t(s, len);
    FLASH_LOG(20, "{%d} text->text=[%s] width=%d", font, t.c_str(), width);
    g_object_unref(layout);
    pango_font_description_free(desc);
    return width;
}

uint32_t CharacterOffsetForPixel(PP_Resource, const struct PP_BrowserFont_Trusted_TextRun *, int32_t) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

int32_t PixelOffsetForCharacter(PP_Resource, const struct PP_BrowserFont_Trusted_TextRun *, uint32_t) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

// Filled by position, so the order must follow PPB_BrowserFont_Trusted_1_0.
const struct PPB_BrowserFont_Trusted_1_0 browser_font_if = {
    GetFontFamilies, Create,      IsFont, Describe, DrawTextAt, MeasureText, CharacterOffsetForPixel,
    PixelOffsetForCharacter,
};

} // namespace

const void *ppb_browserfont_trusted_1_0_interface(void) { return &browser_font_if; }
