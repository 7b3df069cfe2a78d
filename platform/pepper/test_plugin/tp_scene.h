// The test plug-in's picture, drawn with the OpenGL ES 2 interface alone:
// a background colour, an opaque white band over the top eighth as viewers
// see it, and optionally a white counter bar (1/16 of the width, slot n mod
// 16 for frame n, rows H/4 to 3H/4).
#pragma once

#include <cstdint>

#include "pepper/ppb_opengles2.h"

struct tp_scene {
    GLuint program;
    GLint pos;    // attribute location
    GLint colour; // uniform location
};

// Compiles and links the "#version 100" program; 0, or -1 when a shader or
// the link fails.
int tp_scene_init(tp_scene *s, const PPB_OpenGLES2_1_0 *gl, PP_Resource ctx);
// One frame of width x height: colour is 0xAARRGGBB; counter < 0 draws no bar.
void tp_scene_draw(const tp_scene *s, const PPB_OpenGLES2_1_0 *gl, PP_Resource ctx,
                   uint32_t colour, int64_t counter, int width, int height);
