// "PPB_Graphics3D;1.0": the plug-in's OpenGL ES 2 drawing context, and the
// attribute names of its Create list.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

// Lists alternate name and value and end with NONE: {WIDTH, 640, HEIGHT, 480, NONE}. The 0x30xx
// numbers match the EGL tokens, while the GPU preference ones lie outside that range.
enum {
    PP_GRAPHICS3DATTRIB_ALPHA_SIZE = 0x3021,
    PP_GRAPHICS3DATTRIB_BLUE_SIZE = 0x3022,
    PP_GRAPHICS3DATTRIB_GREEN_SIZE = 0x3023,
    PP_GRAPHICS3DATTRIB_RED_SIZE = 0x3024,
    PP_GRAPHICS3DATTRIB_DEPTH_SIZE = 0x3025,
    PP_GRAPHICS3DATTRIB_STENCIL_SIZE = 0x3026,
    PP_GRAPHICS3DATTRIB_SAMPLES = 0x3031,
    PP_GRAPHICS3DATTRIB_SAMPLE_BUFFERS = 0x3032,
    PP_GRAPHICS3DATTRIB_NONE = 0x3038,
    PP_GRAPHICS3DATTRIB_HEIGHT = 0x3056,
    PP_GRAPHICS3DATTRIB_WIDTH = 0x3057,
    PP_GRAPHICS3DATTRIB_SWAP_BEHAVIOR = 0x3093,
    // This and the next are values for SWAP_BEHAVIOR, not names of their own; the last two
    // enumerators serve GPU_PREFERENCE in the same way.
    PP_GRAPHICS3DATTRIB_BUFFER_PRESERVED = 0x3094,
    PP_GRAPHICS3DATTRIB_BUFFER_DESTROYED = 0x3095,
    PP_GRAPHICS3DATTRIB_GPU_PREFERENCE = 0x11000,
    PP_GRAPHICS3DATTRIB_GPU_PREFERENCE_LOW_POWER = 0x11001,
    PP_GRAPHICS3DATTRIB_GPU_PREFERENCE_PERFORMANCE = 0x11002,
};

#define PPB_GRAPHICS_3D_INTERFACE_1_0 "PPB_Graphics3D;1.0"

struct PPB_Graphics3D_1_0 {
    int32_t (*GetAttribMaxValue)(PP_Resource instance, int32_t attribute, int32_t *value);
    // No length is passed, so a list without its terminator would be read past its end.
    PP_Resource (*Create)(PP_Instance instance, PP_Resource share_context, const int32_t attrib_list[]);
    PP_Bool (*IsGraphics3D)(PP_Resource resource);
    // Not const, unlike in SetAttribs: the values are written into the caller's list beside their
    // names.
    int32_t (*GetAttribs)(PP_Resource context, int32_t attrib_list[]);
    int32_t (*SetAttribs)(PP_Resource context, const int32_t attrib_list[]);
    int32_t (*GetError)(PP_Resource context);
    int32_t (*ResizeBuffers)(PP_Resource context, int32_t width, int32_t height);
    // The callback signals that the next frame may be drawn.
    int32_t (*SwapBuffers)(PP_Resource context, struct PP_CompletionCallback callback);
};

}  // extern "C"

static_assert(sizeof(struct PPB_Graphics3D_1_0) == 8 * sizeof(void *));
