// Where an instance is shown: its rectangle, visibility and scales.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_VIEW_INTERFACE_1_2 "PPB_View;1.2"

// The rectangle and offset getters write through a pointer and report success separately.
// DidChangeView in the test plug-in therefore zeroes its rectangle first, so that a failed GetRect
// traces zeros.
struct PPB_View_1_2 {
    PP_Bool (*IsView)(PP_Resource resource);
    PP_Bool (*GetRect)(PP_Resource resource, struct PP_Rect *rect);
    PP_Bool (*IsFullscreen)(PP_Resource resource);
    PP_Bool (*IsVisible)(PP_Resource resource);
    PP_Bool (*IsPageVisible)(PP_Resource resource);
    PP_Bool (*GetClipRect)(PP_Resource resource, struct PP_Rect *clip);
    float (*GetDeviceScale)(PP_Resource resource);
    float (*GetCSSScale)(PP_Resource resource);
    PP_Bool (*GetScrollOffset)(PP_Resource resource, struct PP_Point *offset);
};
typedef struct PPB_View_1_2 PPB_View;

}  // extern "C"

static_assert(sizeof(struct PPB_View_1_2) == 9 * sizeof(void *));
