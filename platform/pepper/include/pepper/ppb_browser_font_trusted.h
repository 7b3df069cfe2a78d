// Font families, font descriptions, metrics and text widths.
#pragma once

#include "pepper/pp_types.h"

extern "C" {
typedef enum {
    PP_BROWSERFONT_TRUSTED_FAMILY_DEFAULT = 0,
    PP_BROWSERFONT_TRUSTED_FAMILY_SERIF = 1,
    PP_BROWSERFONT_TRUSTED_FAMILY_SANSSERIF = 2,
    PP_BROWSERFONT_TRUSTED_FAMILY_MONOSPACE = 3,
} PP_BrowserFont_Trusted_Family;

// The value is the weight divided by 100, less one: 400 gives 3 and 900 gives 8. The unlisted
// weights leave gaps in the numbering, so a new enumerator needs its explicit value.
typedef enum {
    PP_BROWSERFONT_TRUSTED_WEIGHT_100 = 0,
    PP_BROWSERFONT_TRUSTED_WEIGHT_400 = 3,
    PP_BROWSERFONT_TRUSTED_WEIGHT_700 = 6,
    PP_BROWSERFONT_TRUSTED_WEIGHT_900 = 8,
} PP_BrowserFont_Trusted_Weight;

// A 16-byte var and eight 4-byte fields make 48 bytes. The last field spells out the tail padding
// that the var's 8-byte alignment would require anyway.
struct PP_BrowserFont_Trusted_Description {
    struct PP_Var face;
    PP_BrowserFont_Trusted_Family family;
    uint32_t size;
    PP_BrowserFont_Trusted_Weight weight;
    PP_Bool italic;
    PP_Bool small_caps;
    int32_t letter_spacing;
    int32_t word_spacing;
    int32_t padding;
};

// Five 4-byte integers need no tail padding, hence 20 bytes.
struct PP_BrowserFont_Trusted_Metrics {
    int32_t height;
    int32_t ascent;
    int32_t descent;
    int32_t line_spacing;
    int32_t x_height;
};

// The two flags after the 16-byte var bring the run to 24 bytes. The text is a var, so the run
// refers to a counted string and doesn't hold its characters.
struct PP_BrowserFont_Trusted_TextRun {
    struct PP_Var text;
    PP_Bool rtl;
    PP_Bool override_direction;
};

#define PPB_BROWSERFONT_TRUSTED_INTERFACE_1_0 "PPB_BrowserFont_Trusted;1.0"

struct PPB_BrowserFont_Trusted_1_0 {
    struct PP_Var (*GetFontFamilies)(PP_Instance instance);
    PP_Resource (*Create)(PP_Instance instance, const struct PP_BrowserFont_Trusted_Description *description);
    PP_Bool (*IsFont)(PP_Resource resource);
    // Fills two structures of the caller's; their contents count only when the result is PP_TRUE.
    PP_Bool (*Describe)(PP_Resource font, struct PP_BrowserFont_Trusted_Description *description,
                        struct PP_BrowserFont_Trusted_Metrics *metrics);
    // The font and the target image are separate resources, and the clip rectangle limits which
    // pixels of that image may change.
    PP_Bool (*DrawTextAt)(PP_Resource font, PP_Resource image_data,
                          const struct PP_BrowserFont_Trusted_TextRun *text, const struct PP_Point *position,
                          uint32_t color, const struct PP_Rect *clip, PP_Bool image_data_is_opaque);
    int32_t (*MeasureText)(PP_Resource font, const struct PP_BrowserFont_Trusted_TextRun *text);
    // The inverse of PixelOffsetForCharacter: this maps a pixel distance to a character index, the
    // other an index to a distance. Both need the same font and text run to agree.
    uint32_t (*CharacterOffsetForPixel)(PP_Resource font, const struct PP_BrowserFont_Trusted_TextRun *text,
                                        int32_t pixel_position);
    int32_t (*PixelOffsetForCharacter)(PP_Resource font, const struct PP_BrowserFont_Trusted_TextRun *text,
                                       uint32_t char_offset);
};
}

// The enum sits inside the description structure, so another width would shift every field after
// it.
static_assert(sizeof(PP_BrowserFont_Trusted_Family) == 4);
static_assert(sizeof(struct PP_BrowserFont_Trusted_Description) == 48);
static_assert(sizeof(struct PP_BrowserFont_Trusted_Metrics) == 20);
static_assert(sizeof(struct PP_BrowserFont_Trusted_TextRun) == 24);
static_assert(sizeof(struct PPB_BrowserFont_Trusted_1_0) == 8 * sizeof(void *));
