// Graphics3D, Graphics2D and ImageData as the plug-in uses them: the test
// creates the context, draws with the OpenGL ES 2 table, swaps, and reads the
// picture back from a real matrix; the swap callbacks come through the
// message loop, paced by the matrix clock.
#include <gtest/gtest.h>

// Drives the 3D, 2D and image tables the way a plug-in would and checks three things: pixels,
// callbacks and log lines. Swap callbacks are posted to a message loop attached to the test's
// thread, so each test makes its loop before the context and then runs it to receive them. Some
// tests use a real matrix for pictures and timing; others replace the field wait or the EGL lookup
// to force one exact order or failure. The context outlives the plug-in's reference, so tests that
// make their own instance release it separately. This macro must stand before glext.h, which
// declares its function prototypes only when it is set.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/picture/cuda_pix_conv.h"
#include "flash/main/PPB/graphics_3d_ctx.h"
#include "flash/main/PPB/opengles2_ext.h"
#include "flash_gl_app.h"
#include "flash/main/msg_loop.h"
#include "flash_test_log.h"
#include "pepper/ppb_graphics_2d.h"
#include "pepper/ppb_graphics_3d.h"
#include "pepper/ppb_image_data.h"
#include "pepper/ppb_message_loop.h"
#include "pepper/ppb_opengles2.h"
#include "tp_scene.h"

namespace {

using namespace std::chrono_literals;
using flash_test::gl_app;
using flash_test::kInput;

const PPB_Graphics3D_1_0 *g3d() {
    return static_cast<const PPB_Graphics3D_1_0 *>(
        get_browser_interface_proc(PPB_GRAPHICS_3D_INTERFACE_1_0));
}
const PPB_OpenGLES2_1_0 *gl() {
    return static_cast<const PPB_OpenGLES2_1_0 *>(
        get_browser_interface_proc(PPB_OPENGLES2_INTERFACE_1_0));
}
const PPB_MessageLoop_1_0 *ml() {
    return static_cast<const PPB_MessageLoop_1_0 *>(
        get_browser_interface_proc(PPB_MESSAGELOOP_INTERFACE_1_0));
}

// What a swap callback saw.
struct swap_seen {
    // Has to be set before the swap, because on_swap quits this loop.
    PP_Resource loop = 0;
    // Names and threads are added in pairs, so entry i of both belongs to the same callback.
    std::vector<std::string> calls;
    std::vector<pthread_t> threads;
};

// Passed to the swap as a bare pointer, so it must stay alive until the callback has run. The
// tests keep it on the stack of the function that runs the loop.
struct swap_tag {
    swap_seen *seen;
    const char *name;
};

// Quitting after the first callback is what lets Run return. PP_FALSE asks for the loop not to be
// destroyed, as the test still holds and releases it.
void on_swap(void *user, int32_t) {
    auto *t = static_cast<swap_tag *>(user);
    t->seen->calls.push_back(t->name);
    t->seen->threads.push_back(pthread_self());
    ml()->PostQuit(t->seen->loop, PP_FALSE);
}

// Runs the calling thread's loop until a callback quits it; a watchdog quits
// a run whose callback never comes.
void run_loop(swap_seen *seen) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Sleeps for up to 20 seconds or until done is set. On a timeout it quits the loop, so a
    // missing callback shows up as an empty call list instead of a test that hangs.
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> l(m);
        if (!cv.wait_for(l, 20s, [&] { return done; }))
            ml()->PostQuit(seen->loop, PP_FALSE);
    });
    ml()->Run(seen->loop);
    {
        // The flag changes under the lock, so the watchdog can't check it, miss the notification
        // and then sleep out its full time.
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    // The watchdog uses the mutex, the condition and the flag of this function, so it has to end
    // before they do.
    watchdog.join();
}

// A loop of the calling thread.
PP_Resource attach_loop(PP_Instance instance) {
    // The loop belongs to the thread that calls this, so a test with its own thread must call it
    // there. The caller releases the loop.
    const PP_Resource loop = ml()->Create(instance);
    EXPECT_EQ(ml()->AttachToCurrentThread(loop), PP_OK);
    return loop;
}

// Pairs of key and value, closed by a lone NONE. The key 0x1234 is unknown on purpose: creation
// has to log it, skip its value and still read the swap behaviour that follows.
const int32_t kAttribs[] = {PP_GRAPHICS3DATTRIB_ALPHA_SIZE,
                            8,
                            0x1234,
                            5,
                            PP_GRAPHICS3DATTRIB_SWAP_BEHAVIOR,
                            PP_GRAPHICS3DATTRIB_BUFFER_DESTROYED,
                            PP_GRAPHICS3DATTRIB_NONE};

class Graphics3DDraw : public ::testing::TestWithParam<flash_test::format_case> {};

// One swap publishes one upright picture with the scene's exact colours and
// silent audio; its callback runs on the thread that made the context.
TEST_P(Graphics3DDraw, SwapPublishesTheSceneUpright) {
    gl_app g(flash_test::progressive_1080(GetParam()));
    ASSERT_TRUE(g.start());
    flash_test::log_capture log(10);
    msg_loop_set_main_thread();
    swap_seen seen;
    seen.loop = attach_loop(g.instance);
    const PP_Resource ctx = g3d()->Create(g.instance, 0, kAttribs);
    ASSERT_GT(ctx, 0);
    EXPECT_EQ(g3d()->IsGraphics3D(ctx), PP_TRUE);
    // A valid resource of another kind must not pass for a context.
    EXPECT_EQ(g3d()->IsGraphics3D(seen.loop), PP_FALSE);
    tp_scene scene{};
    ASSERT_EQ(tp_scene_init(&scene, gl(), ctx), 0);

    const uint32_t bg = 0xFF3366CC;
    const int64_t frame_no = 3;
    const int w = g.m.width(), h = g.m.height();
    tp_scene_draw(&scene, gl(), ctx, bg, frame_no, w, h);
    swap_tag tag{&seen, "swap"};
    // PP_OK only says that the swap was accepted. The callback arrives later, through the loop run
    // on the next line.
    EXPECT_EQ(g3d()->SwapBuffers(ctx, PP_CompletionCallback{on_swap, &tag, 0}), PP_OK);
    run_loop(&seen);
    // Fatal on a mismatch, because the next line reads threads[0].
    ASSERT_EQ(seen.calls, std::vector<std::string>{"swap"});
    EXPECT_TRUE(pthread_equal(seen.threads[0], pthread_self()));

    // The expected colours are converted by the same helper object that reads the pixels, so one
    // list of probes serves both matrix formats.
    const uint64_t white = g.word(0xFFFFFFFF), back = g.word(bg);
    std::optional<vorlix_test::matrix_frame_copy> f;
    // The matrix may still deliver frames from before the swap. The white top left corner marks
    // the scene, and f keeps that frame for the checks below.
    ASSERT_TRUE(vorlix_test::wait_until(
        [&] {
            f = g.m.fetch_input(kInput);
            return f && g.pixel(*f, 0, 0) == white;
        },
        10s));
    // With w = 1920 and h = 1080 the bar starts at 3 * 1920 / 16 = 360 and is 120 wide, so it
    // covers columns 360 to 479 and ends above row 810. The white band covers rows 0 to 134. The
    // probes sit on both sides of these edges, so a shift by one pixel fails. The band is at the
    // top only, so a picture upside down fails too.
    const int bar = int(frame_no) * w / 16;
    struct probe {
        int x, y;
        uint64_t want;
    } probes[] = {
        {0, 0, white},          {w - 1, h / 8 - 1, white}, {0, h / 8, back},
        {w - 1, h - 1, back},   {bar, h / 2, white},       {bar - 1, h / 2, back},
        {bar + w / 16 - 1, h / 4, white}, {bar + w / 16, h / 4, back},
        {bar, 3 * h / 4 - 1, white},      {bar, 3 * h / 4, back},
    };
    for (const probe &p : probes)
        EXPECT_EQ(g.pixel(*f, p.x, p.y), p.want) << p.x << "," << p.y;
    for (int16_t s : f->audio)
        ASSERT_EQ(s, 0);

    res_release(ctx);
    res_release(seen.loop);
    g.stop();
    // Read after the context is released and the application stopped, so lines written during
    // shutdown are included.
    const std::string text = log.text();
    EXPECT_NE(text.find("Unknow attr 0x00001234"), std::string::npos);
    EXPECT_NE(text.find("SWAP_BEHAVIOR=0x00003095 (DESTROYED)"), std::string::npos);
    EXPECT_NE(text.find("ALPHA_SIZE=8"), std::string::npos);
    EXPECT_NE(text.find("persistent_context="), std::string::npos);
    EXPECT_NE(text.find("finished"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Formats, Graphics3DDraw,
                         ::testing::Values(flash_test::format_case{"yuva", false},
                                           flash_test::format_case{"bgra", true}),
                         [](const auto &i) { return std::string(i.param.label); });

// A field wait the test opens one tick at a time.
struct gate {
    std::mutex m;
    std::condition_variable cv;
    // Running counts, not flags: entered numbers the waits and opened the ticks allowed so far. A
    // tick opened before its wait begins is therefore not lost.
    int opened = 0, entered = 0;
    bool closed = false;

    // The first wait gets number 1 and returns once opened reaches 1, the second needs 2, and so
    // on. After close() each wait returns at once with 1 instead of 0.
    int32_t wait() {
        std::unique_lock<std::mutex> l(m);
        const int me = ++entered;
        // Wakes wait_entered, which shares the condition with the waits. That is why all
        // notifications here go to every waiter.
        cv.notify_all();
        cv.wait(l, [&] { return opened >= me || closed; });
        return closed ? 1 : 0;
    }
    void open() {
        std::lock_guard<std::mutex> l(m);
        opened++;
        cv.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> l(m);
        closed = true;
        cv.notify_all();
    }
    // Once n waits have begun, a caller that waits in a loop has finished its work for tick n - 1.
    // The result is false if that doesn't happen within 20 seconds.
    bool wait_entered(int n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 20s, [&] { return entered >= n; });
    }
};
// The wait hook is a plain function that receives only the application, so the gate has to reach
// it through a global. It is set before the context exists.
gate *g_gate;
int32_t gated_wait(struct app *) {
    return g_gate->wait();
}

// Two swaps before one tick: only the second callback is posted, at the tick.
TEST(Graphics3DPacing, SecondSwapBeforeTheTickReplacesTheFirst) {
    res_init();
    gate gt;
    g_gate = &gt;
    const PP_Instance inst = app_instance_create();
    struct app *app = app_from_instance(inst);
    app->width = 64;
    app->height = 32;
    // Installed before the context is created, because the waits begin with it.
    app->vsync_wait = gated_wait;
    msg_loop_set_main_thread();
    swap_seen seen;
    seen.loop = attach_loop(inst);
    const PP_Resource ctx = g3d()->Create(inst, 0, nullptr);
    ASSERT_GT(ctx, 0);
    // The waiting thread is now held at the first tick, so both swaps below are sure to come
    // before it.
    ASSERT_TRUE(gt.wait_entered(1));
    swap_tag first{&seen, "first"}, second{&seen, "second"};
    g3d()->SwapBuffers(ctx, PP_CompletionCallback{on_swap, &first, 0});
    g3d()->SwapBuffers(ctx, PP_CompletionCallback{on_swap, &second, 0});
    // The tick posts the second callback; a further tick with nothing
    // pending posts nothing.
    gt.open();
    // The second wait has begun, which means the first tick has been dealt with, including its
    // post.
    ASSERT_TRUE(gt.wait_entered(2));
    gt.open();
    ASSERT_TRUE(gt.wait_entered(3));
    // Both ticks are over before the loop runs, so whatever they posted is already queued. No
    // watchdog is needed, and a wrongly posted "first" or a repeated "second" would appear in the
    // list.
    ml()->PostQuit(seen.loop, PP_FALSE);
    ml()->Run(seen.loop);
    EXPECT_EQ(seen.calls, std::vector<std::string>{"second"});
    // Lets the waiting thread go before the context is taken down. The gate is a local object, so
    // no thread may still be inside it when the test returns.
    gt.close();
    res_release(ctx);
    // Releasing ctx gives up only the plug-in's reference. The context kept for reuse needs this
    // call, and it must go before the instance and the resource table.
    graphics3d_persistent_release();
    res_release(seen.loop);
    res_release(inst);
    res_end();
}

// A reload: the next instance thread gets the same context, and its
// callbacks reach that thread's loop, paced by real field ticks.
TEST(Graphics3DReload, NextInstanceGetsTheSameContextAndItsCallbacks) {
    gl_app g(vorlix_test::matrix_options().with_mode("pal").with_pool(6));
    ASSERT_TRUE(g.start());
    // Filled by one instance thread and read only after that thread is joined, so it needs no
    // lock.
    struct run {
        PP_Resource ctx = 0;
        pthread_t thread{};
        std::vector<std::string> calls;
        std::vector<pthread_t> threads;
        int64_t ticks_before = 0, ticks_after = 0;
    };
    // Loop, context and swap are all made on the new thread, because callbacks are expected on the
    // thread that called Create, even when the context itself already exists.
    auto instance_thread = [&](PP_Instance inst, run *r) {
        msg_loop_set_main_thread(); // as each instance thread of the program does
        swap_seen seen;
        seen.loop = attach_loop(inst);
        r->thread = pthread_self();
        r->ctx = g3d()->Create(inst, 0, kAttribs);
        // Leaves the failure in r->ctx, where the test finds it after the join.
        if (r->ctx <= 0)
            return;
        gl()->ClearColor(r->ctx, 0.0f, 1.0f, 0.0f, 1.0f);
        gl()->Clear(r->ctx, GL_COLOR_BUFFER_BIT);
        swap_tag tag{&seen, "swap"};
        // Read just before the swap and again after the callback. A callback sent straight away
        // could leave both values equal.
        r->ticks_before = g.m.tick_count();
        g3d()->SwapBuffers(r->ctx, PP_CompletionCallback{on_swap, &tag, 0});
        run_loop(&seen);
        r->ticks_after = g.m.tick_count();
        r->calls = seen.calls;
        r->threads = seen.threads;
        res_release(r->ctx);
        res_release(seen.loop);
    };
    run first, second;
    // Joined at once, so the first instance thread is gone before the second one asks for a
    // context.
    std::thread(instance_thread, g.instance, &first).join();
    const PP_Instance next = g.new_instance();
    // The old instance goes only after its successor exists. The helper's instance and app are
    // then pointed at the new one, so that they don't name a released instance.
    res_release(g.instance);
    g.instance = next;
    g.app = app_from_instance(next);
    std::thread(instance_thread, next, &second).join();

    ASSERT_GT(first.ctx, 0);
    // The first thread released its reference, yet the id is the same: the context was kept, not
    // made again.
    EXPECT_EQ(second.ctx, first.ctx);
    EXPECT_EQ(graphics3d_persistent_id(), first.ctx);
    for (const run *r : {&first, &second}) {
        ASSERT_EQ(r->calls, std::vector<std::string>{"swap"});
        EXPECT_TRUE(pthread_equal(r->threads[0], r->thread));
        EXPECT_GT(r->ticks_after, r->ticks_before); // held back until a field tick
    }
}

// Fakes of the device query: no EGL device at all.
EGLBoolean no_devices(EGLint, EGLDeviceEXT *, EGLint *n) {
    *n = 0;
    // The query itself succeeds and reports zero devices, which is a different path from a query
    // that fails.
    return EGL_TRUE;
}
// Swaps out a single entry point and passes every other name on, so creation gets as far as the
// device count before it fails.
void *lookup_without_devices(const char *name) {
    if (!strcmp(name, "eglQueryDevicesEXT"))
        return reinterpret_cast<void *>(no_devices);
    return reinterpret_cast<void *>(eglGetProcAddress(name));
}
// Here the name is known to the caller but has no address, as with a driver that lacks the
// extension.
void *lookup_without_platform(const char *name) {
    if (!strcmp(name, "eglGetPlatformDisplayEXT"))
        return nullptr;
    return reinterpret_cast<void *>(eglGetProcAddress(name));
}

TEST(Graphics3DCreate, FailsWithoutDeviceOrEntryPoint) {
    struct row {
        egl_device_proc_fn lookup;
        const char *line;
    } rows[] = {
        {lookup_without_devices, "_eglQueryDevicesEXT: num_devices=0"},
        {lookup_without_platform, "eglGetProcAddress(\"eglGetPlatformDisplayEXT\") == NULL"},
    };
    for (const row &r : rows) {
        res_init();
        flash_test::log_capture log(10);
        const PP_Instance inst = app_instance_create();
        app_from_instance(inst)->width = 64;
        app_from_instance(inst)->height = 32;
        // The lookup has to be in place before Create. It is reset in each round, so that a later
        // test doesn't inherit the fake.
        graphics3d_set_proc_lookup(r.lookup);
        EXPECT_EQ(g3d()->Create(inst, 0, nullptr), 0);
        // A failed creation must not leave a half-made context behind for the next instance to
        // pick up.
        EXPECT_EQ(graphics3d_persistent_id(), -1);
        graphics3d_set_proc_lookup(nullptr);
        res_release(inst);
        res_end();
        EXPECT_NE(log.text().find(r.line), std::string::npos) << r.line;
    }
}

// A context on an instance without a matrix, for the GL members alone.
class GLES2 : public ::testing::Test {
  protected:
    void SetUp() override {
        res_init();
        inst = app_instance_create();
        // The size is set before Create, since the surface and the initial scissor box follow from
        // it.
        app_from_instance(inst)->width = kW;
        app_from_instance(inst)->height = kH;
        ctx = g3d()->Create(inst, 0, nullptr);
        ASSERT_GT(ctx, 0);
    }
    // Runs even when SetUp failed. The order is the reverse of creation: the plug-in's reference,
    // the kept context, the instance, then the resource table.
    void TearDown() override {
        res_release(ctx);
        graphics3d_persistent_release();
        res_release(inst);
        res_end();
    }
    static constexpr int kW = 64, kH = 32;
    PP_Instance inst = 0;
    PP_Resource ctx = 0;
};

TEST_F(GLES2, MembersAreThePublishedListInOrder) {
    static const char *const names[] = {
        "ActiveTexture", "AttachShader", "BindAttribLocation", "BindBuffer", "BindFramebuffer",
        "BindRenderbuffer", "BindTexture", "BlendColor", "BlendEquation", "BlendEquationSeparate",
        "BlendFunc", "BlendFuncSeparate", "BufferData", "BufferSubData", "CheckFramebufferStatus",
        "Clear", "ClearColor", "ClearDepthf", "ClearStencil", "ColorMask", "CompileShader",
        "CompressedTexImage2D", "CompressedTexSubImage2D", "CopyTexImage2D", "CopyTexSubImage2D",
        "CreateProgram", "CreateShader", "CullFace", "DeleteBuffers", "DeleteFramebuffers",
        "DeleteProgram", "DeleteRenderbuffers", "DeleteShader", "DeleteTextures", "DepthFunc",
        "DepthMask", "DepthRangef", "DetachShader", "Disable", "DisableVertexAttribArray",
        "DrawArrays", "DrawElements", "Enable", "EnableVertexAttribArray", "Finish", "Flush",
        "FramebufferRenderbuffer", "FramebufferTexture2D", "FrontFace", "GenBuffers",
        "GenerateMipmap", "GenFramebuffers", "GenRenderbuffers", "GenTextures", "GetActiveAttrib",
        "GetActiveUniform", "GetAttachedShaders", "GetAttribLocation", "GetBooleanv",
        "GetBufferParameteriv", "GetError", "GetFloatv", "GetFramebufferAttachmentParameteriv",
        "GetIntegerv", "GetProgramiv", "GetProgramInfoLog", "GetRenderbufferParameteriv",
        "GetShaderiv", "GetShaderInfoLog", "GetShaderPrecisionFormat", "GetShaderSource",
        "GetString", "GetTexParameterfv", "GetTexParameteriv", "GetUniformfv", "GetUniformiv",
        "GetUniformLocation", "GetVertexAttribfv", "GetVertexAttribiv", "GetVertexAttribPointerv",
        "Hint", "IsBuffer", "IsEnabled", "IsFramebuffer", "IsProgram", "IsRenderbuffer",
        "IsShader", "IsTexture", "LineWidth", "LinkProgram", "PixelStorei", "PolygonOffset",
        "ReadPixels", "ReleaseShaderCompiler", "RenderbufferStorage", "SampleCoverage", "Scissor",
        "ShaderBinary", "ShaderSource", "StencilFunc", "StencilFuncSeparate", "StencilMask",
        "StencilMaskSeparate", "StencilOp", "StencilOpSeparate", "TexImage2D", "TexParameterf",
        "TexParameterfv", "TexParameteri", "TexParameteriv", "TexSubImage2D", "Uniform1f",
        "Uniform1fv", "Uniform1i", "Uniform1iv", "Uniform2f", "Uniform2fv", "Uniform2i",
        "Uniform2iv", "Uniform3f", "Uniform3fv", "Uniform3i", "Uniform3iv", "Uniform4f",
        "Uniform4fv", "Uniform4i", "Uniform4iv", "UniformMatrix2fv", "UniformMatrix3fv",
        "UniformMatrix4fv", "UseProgram", "ValidateProgram", "VertexAttrib1f", "VertexAttrib1fv",
        "VertexAttrib2f", "VertexAttrib2fv", "VertexAttrib3f", "VertexAttrib3fv",
        "VertexAttrib4f", "VertexAttrib4fv", "VertexAttribPointer", "Viewport"};
// Turns each entry of the member list into its name as text, so members holds the names in the
// order of the list macro.
#define NAME_OF(ret, name, params, args) #name,
    static const char *const members[] = {PPB_OPENGLES2_1_0_MEMBERS(NAME_OF)};
#undef NAME_OF
    // Fatal, because the loops below use one index for both arrays.
    ASSERT_EQ(std::size(members), std::size(names));
    for (size_t i = 0; i < std::size(names); i++)
        EXPECT_STREQ(members[i], names[i]) << i;
    // The table holds nothing but function pointers, so it can be read as an array and each slot
    // checked for null. The names serve only to say which slot is empty.
    const void *const *slots = reinterpret_cast<const void *const *>(gl());
    for (size_t i = 0; i < std::size(names); i++)
        EXPECT_NE(slots[i], nullptr) << names[i];
    for (const char *ext :
         {PPB_OPENGLES2_CHROMIUMENABLEFEATURE_INTERFACE_1_0, PPB_OPENGLES2_CHROMIUMMAPSUB_INTERFACE_1_0,
          PPB_OPENGLES2_DRAWBUFFERS_DEV_INTERFACE_1_0, PPB_OPENGLES2_FRAMEBUFFERBLIT_INTERFACE_1_0,
          PPB_OPENGLES2_FRAMEBUFFERMULTISAMPLE_INTERFACE_1_0,
          PPB_OPENGLES2_INSTANCEDARRAYS_INTERFACE_1_0, PPB_OPENGLES2_QUERY_INTERFACE_1_0,
          PPB_OPENGLES2_VERTEXARRAYOBJECT_INTERFACE_1_0, PPB_GRAPHICS_2D_INTERFACE_1_1,
          PPB_IMAGEDATA_INTERFACE_1_0})
        EXPECT_NE(get_browser_interface_proc(ext), nullptr) << ext;
}

TEST_F(GLES2, UnimplementedMembersLeaveGLAsItWas) {
    flash_test::log_capture log(30);
    const PPB_OpenGLES2_1_0 *g = gl();
    g->ClearStencil(ctx, 5);
    GLint stencil = 0;
    GLfloat depth = 0;
    g->GetIntegerv(ctx, GL_STENCIL_CLEAR_VALUE, &stencil);
    g->GetFloatv(ctx, GL_DEPTH_CLEAR_VALUE, &depth);
    EXPECT_EQ(stencil, 5);
    EXPECT_EQ(depth, 1.0f);

    g->Enable(ctx, GL_SCISSOR_TEST);
    // If this took effect, the box would shrink to one pixel. Instead it must keep the full 64 x
    // 32 of the surface. The expected factor 0 and coverage 1 further down are likewise GL's
    // initial values.
    g->Scissor(ctx, 0, 0, 1, 1);
    g->PolygonOffset(ctx, 2.0f, 3.0f);
    g->SampleCoverage(ctx, 0.5f, GL_TRUE);
    GLint box[4] = {};
    g->GetIntegerv(ctx, GL_SCISSOR_BOX, box);
    EXPECT_EQ(box[2], kW);
    EXPECT_EQ(box[3], kH);
    GLfloat factor = -1, coverage = -1;
    g->GetFloatv(ctx, GL_POLYGON_OFFSET_FACTOR, &factor);
    g->GetFloatv(ctx, GL_SAMPLE_COVERAGE_VALUE, &coverage);
    EXPECT_EQ(factor, 0.0f);
    EXPECT_EQ(coverage, 1.0f);
    // The clear still covers the whole surface.
    g->ClearColor(ctx, 1.0f, 0.0f, 0.0f, 1.0f);
    // The scissor test is on, so a box of one pixel would limit the clear to the corner at (0, 0).
    // The pixel read next is the opposite corner, (63, 31).
    g->Clear(ctx, GL_COLOR_BUFFER_BIT);
    uint32_t corner = 0;
    // Read with GL directly, because ReadPixels of the table delivers nothing. In BGRA order,
    // opaque red is the word 0xFFFF0000 on a little-endian machine.
    glReadPixels(kW - 1, kH - 1, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, &corner);
    EXPECT_EQ(corner, 0xFFFF0000u);
    // ReadPixels writes nothing into the plug-in's buffer.
    std::vector<uint8_t> buf(16, 0xAB);
    g->ReadPixels(ctx, 0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, buf.data());
    EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xAB));

    // A count of zero must leave the array as it is, which the marker 77 shows.
    GLuint tex[1] = {77};
    g->GenTextures(ctx, 0, tex);
    EXPECT_EQ(tex[0], 77u);
    g->GenTextures(ctx, 1, tex);
    g->BindTexture(ctx, GL_TEXTURE_2D, tex[0]);
    g->DeleteTextures(ctx, 1, tex);
    EXPECT_EQ(g->GetError(ctx), GLenum(GL_NO_ERROR));

    // The expected pieces end with the line break, so they match up to the end of the line. The
    // texture list prints just the first name followed by ",...", even when only one was made.
    const std::string text = log.text();
    for (const std::string &line : std::vector<std::string>{
             ":ClearStencil] TODO\n", ":Scissor] NOT IMPLEMENTED\n", ":PolygonOffset] NOT IMPLEMENTED\n",
          ":SampleCoverage] NOT IMPLEMENTED\n", ":ReadPixels] NOT IMPLEMENTED\n",
          ":GenTextures] n=0, textures=[\n",
          ":GenTextures] n=1, textures=[" + std::to_string(tex[0]) + ",...\n",
          ":BindTexture] target=0x0DE1, texture=" + std::to_string(tex[0]) + "\n",
          ":ClearColor] red=1.000000, green=0.000000, blue=0.000000, alpha=1.000000\n",
          ":GetError] e=0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(GLES2, GetErrorMapsTheGLErrorAndSurvivesASwap) {
    // Not a capability GL knows, so an error is now pending.
    gl()->Enable(ctx, 0xFFFF); // GL_INVALID_ENUM
    // At the default level the swap's framebuffer queries do not run, so the
    // error is still there for the plug-in.
    EXPECT_EQ(g3d()->SwapBuffers(ctx, PP_CompletionCallback{nullptr, nullptr, 0}), PP_OK);
    // Reading the error also clears it, so the second call finds none.
    EXPECT_EQ(g3d()->GetError(ctx), PP_ERROR_CONTEXT_LOST);
    EXPECT_EQ(g3d()->GetError(ctx), 0);
    EXPECT_EQ(g3d()->GetAttribMaxValue(ctx, 0, nullptr), 0);
    EXPECT_EQ(g3d()->ResizeBuffers(ctx, 1, 1), 0);
}

TEST_F(GLES2, MapSubStagingBlocksUploadAndRefuseBadSizes) {
    const auto *ms = static_cast<const PPB_OpenGLES2ChromiumMapSub_1_0 *>(
        get_browser_interface_proc(PPB_OPENGLES2_CHROMIUMMAPSUB_INTERFACE_1_0));
    const PPB_OpenGLES2_1_0 *g = gl();
    // 16 x 16 is 256 pixels, so the staging size counts 8 bytes for each.
    EXPECT_EQ(opengles2_texture_staging_bytes(16, 16), 2048u);
    struct bad {
        // Two negative sides, and one pair whose product is close to 2^62 pixels. At 8 bytes a
        // pixel that no longer fits a 64-bit size, so it must be refused before anything is
        // allocated.
        GLsizei w, h;
    } bads[] = {{-1, 4}, {4, -1}, {0x7FFFFFFF, 0x7FFFFFFF}};
    for (const bad &b : bads)
        EXPECT_EQ(ms->MapTexSubImage2DCHROMIUM(ctx, GL_TEXTURE_2D, 0, 0, 0, b.w, b.h, GL_RGBA,
                                               GL_UNSIGNED_BYTE, 0),
                  nullptr)
            << b.w << "x" << b.h;
    EXPECT_EQ(ms->MapBufferSubDataCHROMIUM(ctx, GL_ARRAY_BUFFER, 0, -8, 0), nullptr);

    // Texture: a 2 x 2 block at (1, 1) of a 4 x 4 texture.
    GLuint tex = 0;
    g->GenTextures(ctx, 1, &tex);
    g->BindTexture(ctx, GL_TEXTURE_2D, tex);
    // The texture starts out as zeros, so a texel written outside the block would stand out.
    std::vector<uint32_t> zero(16, 0);
    g->TexImage2D(ctx, GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, zero.data());
    auto *px = static_cast<uint32_t *>(ms->MapTexSubImage2DCHROMIUM(
        ctx, GL_TEXTURE_2D, 0, 1, 1, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, 0));
    ASSERT_NE(px, nullptr);
    for (uint32_t i = 0; i < 4; i++)
        px[i] = 0x11223300u + i;
    // The texture changes at this point: filling px only wrote to the staging block.
    ms->UnmapTexSubImage2DCHROMIUM(ctx, px);
    std::vector<uint32_t> got(16, 0xFFFFFFFF);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, got.data());
    std::vector<uint32_t> want(16, 0);
    // The index is y * 4 + x: the first row of the block lands on (1, 1) and (2, 1), which are 5
    // and 6, the second on (1, 2) and (2, 2), which are 9 and 10.
    want[5] = 0x11223300u, want[6] = 0x11223301u, want[9] = 0x11223302u, want[10] = 0x11223303u;
    EXPECT_EQ(got, want);

    // Buffer: bytes 4..11 of a 16-byte buffer.
    GLuint buf = 0;
    g->GenBuffers(ctx, 1, &buf);
    g->BindBuffer(ctx, GL_ARRAY_BUFFER, buf);
    std::vector<uint8_t> bz(16, 0);
    g->BufferData(ctx, GL_ARRAY_BUFFER, 16, bz.data(), GL_STATIC_DRAW);
    // Offset 4 and size 8. The returned pointer stands for the start of the range, so bytes[0]
    // ends up at byte 4 of the buffer.
    auto *bytes = static_cast<uint8_t *>(ms->MapBufferSubDataCHROMIUM(ctx, GL_ARRAY_BUFFER, 4, 8, 0));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 8; i++)
        bytes[i] = uint8_t(0xA0 + i);
    ms->UnmapBufferSubDataCHROMIUM(ctx, bytes);
    std::vector<uint8_t> bgot(16, 0xFF);
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, 16, bgot.data());
    std::vector<uint8_t> bwant(16, 0);
    // Bytes 4 to 11 become A0 to A7, and the four on either side stay zero.
    for (int i = 0; i < 8; i++)
        bwant[size_t(4 + i)] = uint8_t(0xA0 + i);
    EXPECT_EQ(bgot, bwant);

    // A block unmapped twice, or a pointer never mapped, is refused.
    flash_test::log_capture log(0);
    // The pointer is stale after the unmap above, so it is only passed on and not read through.
    ms->UnmapBufferSubDataCHROMIUM(ctx, bytes);
    int local = 0;
    ms->UnmapTexSubImage2DCHROMIUM(ctx, &local);
    ms->UnmapTexSubImage2DCHROMIUM(ctx, nullptr);
    EXPECT_NE(log.text().find("not a mapped block"), std::string::npos);
}

TEST_F(GLES2, ExtensionsThatDoNothingAnswerFalse) {
    const auto *q = static_cast<const PPB_OpenGLES2Query_1_0 *>(
        get_browser_interface_proc(PPB_OPENGLES2_QUERY_INTERFACE_1_0));
    const auto *vao = static_cast<const PPB_OpenGLES2VertexArrayObject_1_0 *>(
        get_browser_interface_proc(PPB_OPENGLES2_VERTEXARRAYOBJECT_INTERFACE_1_0));
    const auto *feat = static_cast<const PPB_OpenGLES2ChromiumEnableFeature_1_0 *>(
        get_browser_interface_proc(PPB_OPENGLES2_CHROMIUMENABLEFEATURE_INTERFACE_1_0));
    // Marker values, to notice a function that fills in names. 9 is also among the ids asked about
    // below.
    GLuint ids[2] = {9, 9};
    q->GenQueriesEXT(ctx, 2, ids);
    vao->GenVertexArraysOES(ctx, 2, ids);
    EXPECT_EQ(ids[0], 9u); // output arrays are not written
    for (GLuint id : {0u, 1u, 9u}) {
        EXPECT_EQ(q->IsQueryEXT(ctx, id), 0);
        EXPECT_EQ(vao->IsVertexArrayOES(ctx, id), 0);
    }
    EXPECT_EQ(feat->EnableFeatureCHROMIUM(ctx, "pepper3d_allow_buffers_on_multiple_targets"), 0);
}

TEST(Graphics2DImageData, HoldWhatThePluginSets) {
    // These two resource types need neither a GL context nor a matrix, so the test opens only the
    // resource table.
    res_init();
    flash_test::log_capture log(20);
    const auto *g2 = static_cast<const PPB_Graphics2D_1_1 *>(
        get_browser_interface_proc(PPB_GRAPHICS_2D_INTERFACE_1_1));
    const auto *img = static_cast<const PPB_ImageData_1_0 *>(
        get_browser_interface_proc(PPB_IMAGEDATA_INTERFACE_1_0));
    const PP_Size size{320, 200};
    const PP_Resource s = g2->Create(1, &size, PP_TRUE);
    ASSERT_GT(s, 0);
    EXPECT_EQ(g2->IsGraphics2D(s), PP_TRUE);
    PP_Size got{};
    PP_Bool opaque = PP_FALSE;
    EXPECT_EQ(g2->Describe(s, &got, &opaque), PP_TRUE);
    EXPECT_EQ(got.width, 320);
    EXPECT_EQ(got.height, 200);
    EXPECT_EQ(opaque, PP_TRUE);
    EXPECT_EQ(g2->GetScale(s), 1.0f);
    EXPECT_EQ(g2->SetScale(s, 2.5f), PP_TRUE);
    EXPECT_EQ(g2->GetScale(s), 2.5f);
    EXPECT_EQ(g2->Flush(s, PP_CompletionCallback{nullptr, nullptr, 0}), 0);

    const PP_Size isize{3, 2};
    const PP_Resource i = img->Create(1, PP_IMAGEDATAFORMAT_BGRA_PREMUL, &isize, PP_FALSE);
    ASSERT_GT(i, 0);
    EXPECT_EQ(img->IsImageData(i), PP_TRUE);
    EXPECT_EQ(img->IsImageData(s), PP_FALSE);
    EXPECT_EQ(g2->IsGraphics2D(i), PP_FALSE);
    PP_ImageDataDesc d{};
    EXPECT_EQ(img->Describe(i, &d), PP_TRUE);
    // Three pixels of 4 bytes make a row of 12, and two rows make the 24 bytes checked for zero
    // below.
    EXPECT_EQ(d.stride, 12);
    EXPECT_EQ(d.size.width, 3);
    const auto *p = static_cast<const uint8_t *>(img->Map(i));
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 24; k++)
        EXPECT_EQ(p[k], 0);
    g2->ReplaceContents(s, i);
    // In the last size even a single row of 4-byte pixels is too long for a 32-bit stride. Each
    // bad size must give 0, not a resource.
    for (const PP_Size bad : {PP_Size{-1, 2}, PP_Size{2, -1}, PP_Size{0x7FFFFFFF, 0x7FFFFFFF}})
        EXPECT_EQ(img->Create(1, PP_IMAGEDATAFORMAT_BGRA_PREMUL, &bad, PP_TRUE), 0);
    // The image goes first, while the surface that was given it still exists. Both releases have
    // to answer 0.
    EXPECT_EQ(res_release(i), 0);
    EXPECT_EQ(res_release(s), 0);
    res_end();
    const std::string text = log.text();
    EXPECT_NE(text.find("is_always_opaque=1"), std::string::npos);
    EXPECT_NE(text.find("{" + std::to_string(s) + "} image_data=" + std::to_string(i)),
              std::string::npos);
    EXPECT_NE(text.find("size->width=3, size->height=2"), std::string::npos);
}

} // namespace
