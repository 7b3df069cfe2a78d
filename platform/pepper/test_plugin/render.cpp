// Rendering part of the test plug-in: DidCreate makes and binds a Graphics3D
// context and starts drawing the scene; every swap callback traces "swap N",
// draws the next frame with the document's settings (colour=AARRGGBB,
// draw=counter) and swaps again, until the instance is destroyed.
#include <cstdlib>
#include <string>

#include "pepper/ppb_graphics_3d.h"
#include "pepper/ppb_opengles2.h"
#include "testpepper.h"
#include "tp_scene.h"

namespace {

constexpr GLenum k_viewport = 0x0BA2;

const PPB_Graphics3D_1_0 *g_g3d;
const PPB_OpenGLES2_1_0 *g_gl;

struct render_state {
    PP_Resource context = 0;
    tp_scene scene{};
    int width = 0, height = 0;
    int64_t frame = 0;       // the frame being drawn
    uintptr_t generation = 0; // of the instance that draws; old callbacks are ignored
};
render_state g_state;

void on_swap(void *user, int32_t result);

// Draws frame g_state.frame and swaps, the callback carrying the generation.
void draw_and_swap() {
    const uint32_t colour = tp_script_colour(
        uint32_t(strtoul(tp_setting("colour", "FF000000").c_str(), nullptr, 16)));
    const bool counter = tp_setting("draw") == "counter";
    tp_scene_draw(&g_state.scene, g_gl, g_state.context, colour,
                  counter ? tp_script_counter(g_state.frame) : -1, g_state.width, g_state.height);
    g_g3d->SwapBuffers(g_state.context,
                       PP_CompletionCallback{on_swap, reinterpret_cast<void *>(g_state.generation), 0});
}

void on_swap(void *user, int32_t) {
    tp_check_thread();
    if (reinterpret_cast<uintptr_t>(user) != g_state.generation || !g_state.context)
        return;
    tp_trace("swap %lld", static_cast<long long>(g_state.frame));
    g_state.frame++;
    draw_and_swap();
}

void render_init() {
    g_g3d = static_cast<const PPB_Graphics3D_1_0 *>(tp_lookup(PPB_GRAPHICS_3D_INTERFACE_1_0));
    g_gl = static_cast<const PPB_OpenGLES2_1_0 *>(tp_lookup(PPB_OPENGLES2_INTERFACE_1_0));
}

void render_create(PP_Instance instance) {
    if (!g_g3d || !g_gl)
        return;
    // One attribute the host does not know, among ones it does.
    const int32_t attribs[] = {PP_GRAPHICS3DATTRIB_ALPHA_SIZE, 8,
                               PP_GRAPHICS3DATTRIB_DEPTH_SIZE, 0,
                               0x7777,                         1,
                               PP_GRAPHICS3DATTRIB_NONE};
    g_state.generation++;
    g_state.frame = 0;
    g_state.context = g_g3d->Create(instance, 0, attribs);
    tp_trace("graphics %d", g_state.context);
    if (!g_state.context)
        return;
    if (tp.instance)
        tp.instance->BindGraphics(instance, g_state.context);
    GLint viewport[4] = {0, 0, 0, 0};
    g_gl->GetIntegerv(g_state.context, k_viewport, viewport);
    g_state.width = viewport[2];
    g_state.height = viewport[3];
    if (tp_scene_init(&g_state.scene, g_gl, g_state.context) != 0) {
        tp_trace("scene failed");
        return;
    }
    draw_and_swap();
}

void render_destroy(PP_Instance) {
    g_state.generation++;
    if (g_state.context && tp.core)
        tp.core->ReleaseResource(g_state.context);
    g_state.context = 0;
}

TP_PART(g_render_part, "render", render_init, render_create, nullptr, nullptr, render_destroy,
        nullptr, nullptr);

} // namespace
