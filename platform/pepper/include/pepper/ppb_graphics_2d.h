// "PPB_Graphics2D;1.1": a 2D drawing surface of the plug-in.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_GRAPHICS_2D_INTERFACE_1_1 "PPB_Graphics2D;1.1"

struct PPB_Graphics2D_1_1 {
    PP_Resource (*Create)(PP_Instance instance, const struct PP_Size *size, PP_Bool is_always_opaque);
    PP_Bool (*IsGraphics2D)(PP_Resource resource);
    PP_Bool (*Describe)(PP_Resource graphics_2d, struct PP_Size *size, PP_Bool *is_always_opaque);
    // Painting, scrolling and replacing are queued; none of them shows on screen until Flush.
    void (*PaintImageData)(PP_Resource graphics_2d, PP_Resource image_data,
                           const struct PP_Point *top_left, const struct PP_Rect *src_rect);
    void (*Scroll)(PP_Resource graphics_2d, const struct PP_Rect *clip_rect,
                   const struct PP_Point *amount);
    void (*ReplaceContents)(PP_Resource graphics_2d, PP_Resource image_data);
    // Completion arrives through the callback. Waiting for it before the next Flush keeps frames
    // paced, and a second call while one is pending is refused.
    int32_t (*Flush)(PP_Resource graphics_2d, struct PP_CompletionCallback callback);
    // Maps surface pixels to layout units, so a size in one can't be used as the other unless the
    // scale is 1.
    PP_Bool (*SetScale)(PP_Resource resource, float scale);
    float (*GetScale)(PP_Resource resource);
};

}  // extern "C"

static_assert(sizeof(struct PPB_Graphics2D_1_1) == 9 * sizeof(void *));
