/*
 * Draws a simple test picture with OpenGL ES 2: a background colour, a white band across the top
 * and, if wanted, a white bar that steps sideways with a counter. tp_scene_init builds the one
 * shader program and stores its locations in the scene, so it must succeed before tp_scene_draw is
 * called with the same context. Rectangles are given in pixels and converted to clip space on the
 * processor.
 */
#include "tp_scene.h"

namespace {

constexpr GLenum k_vertex_shader = 0x8B31, k_fragment_shader = 0x8B30;
constexpr GLenum k_compile_status = 0x8B81, k_link_status = 0x8B82;
constexpr GLenum k_color_buffer_bit = 0x4000, k_float = 0x1406, k_triangle_strip = 0x0005;
constexpr GLenum k_blend = 0x0BE2, k_depth_test = 0x0B71;

const char *const k_vs = "#version 100\n"
                         "attribute vec2 pos;\n"
                         "void main() { gl_Position = vec4(pos, 0.0, 1.0); }\n";
const char *const k_fs = "#version 100\n"
                         "precision mediump float;\n"
                         "uniform vec4 colour;\n"
                         "void main() { gl_FragColor = colour; }\n";

GLuint shader(const PPB_OpenGLES2_1_0 *gl, PP_Resource ctx, GLenum type, const char *src) {
    const GLuint s = gl->CreateShader(ctx, type);
    gl->ShaderSource(ctx, s, 1, &src, nullptr);
    gl->CompileShader(ctx, s);
    GLint ok = 0;
    gl->GetShaderiv(ctx, s, k_compile_status, &ok);
    // Zero is never a valid shader name in OpenGL, so it can stand for a failed compile.
    return ok ? s : 0;
}

// The rectangle of pixel columns [x0, x1) and viewer rows [y0, y1) (row 0 at
// the top) in white.
void white_rect(const tp_scene *s, const PPB_OpenGLES2_1_0 *gl, PP_Resource ctx, int x0, int x1,
                int y0, int y1, int w, int h) {
    // Maps pixels to the range -1 to 1. At width 640, columns 120 to 160 give l = -0.625 and r =
    // -0.5; y is negated because clip space points up.
    const float l = 2.0f * float(x0) / float(w) - 1.0f, r = 2.0f * float(x1) / float(w) - 1.0f;
    const float t = 1.0f - 2.0f * float(y0) / float(h), b = 1.0f - 2.0f * float(y1) / float(h);
    // Bottom left, bottom right, top left, top right: the order in which a strip's two triangles
    // fill the rectangle.
    const GLfloat quad[] = {l, b, r, b, l, t, r, t};
    gl->Uniform4f(ctx, s->colour, 1.0f, 1.0f, 1.0f, 1.0f);
    // Passes the local array itself rather than a buffer object, so the draw must happen before
    // this function returns.
    gl->VertexAttribPointer(ctx, GLuint(s->pos), 2, k_float, 0, 0, quad);
    gl->EnableVertexAttribArray(ctx, GLuint(s->pos));
    gl->DrawArrays(ctx, k_triangle_strip, 0, 4);
}

} // namespace

int tp_scene_init(tp_scene *s, const PPB_OpenGLES2_1_0 *gl, PP_Resource ctx) {
    const GLuint vs = shader(gl, ctx, k_vertex_shader, k_vs);
    const GLuint fs = shader(gl, ctx, k_fragment_shader, k_fs);
    if (!vs || !fs)
        return -1;
    s->program = gl->CreateProgram(ctx);
    gl->AttachShader(ctx, s->program, vs);
    gl->AttachShader(ctx, s->program, fs);
    gl->LinkProgram(ctx, s->program);
    GLint ok = 0;
    gl->GetProgramiv(ctx, s->program, k_link_status, &ok);
    // The linked program keeps working; an attached shader is freed only once the program lets go
    // of it.
    gl->DeleteShader(ctx, vs);
    gl->DeleteShader(ctx, fs);
    if (!ok)
        return -1;
    s->pos = gl->GetAttribLocation(ctx, s->program, "pos");
    s->colour = gl->GetUniformLocation(ctx, s->program, "colour");
    return s->pos >= 0 && s->colour >= 0 ? 0 : -1;
}

void tp_scene_draw(const tp_scene *s, const PPB_OpenGLES2_1_0 *gl, PP_Resource ctx,
                   uint32_t colour, int64_t counter, int width, int height) {
    auto channel = [colour](int shift) { return float((colour >> shift) & 0xFF) / 255.0f; };
    gl->Viewport(ctx, 0, 0, width, height);
    gl->Disable(ctx, k_blend);
    gl->Disable(ctx, k_depth_test);
    // The colour is AARRGGBB while ClearColor wants red first and alpha last, hence the shifts 16,
    // 8, 0, 24.
    gl->ClearColor(ctx, channel(16), channel(8), channel(0), channel(24));
    gl->Clear(ctx, k_color_buffer_bit);
    gl->UseProgram(ctx, s->program);
    white_rect(s, gl, ctx, 0, width, 0, height / 8, width, height);
    if (counter >= 0) {
        // The bar returns to the left every 16 counts: 35 gives slot 3. Multiplying before
        // dividing makes neighbouring slots meet, so at width 100 slot 3 covers columns 18 to 25
        // and slot 4 starts at 25.
        const int slot = int(counter % 16);
        white_rect(s, gl, ctx, slot * width / 16, (slot + 1) * width / 16, height / 4,
                   3 * height / 4, width, height);
    }
}
