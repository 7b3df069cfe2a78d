// "PPB_Graphics3D;1.0": one headless EGL context on the first EGL device,
// with a pbuffer of the matrix picture size, kept for the whole process and
// handed to every plug-in instance. SwapBuffers reads the frame back into a
// pixel buffer that CUDA maps and passes it to the frame path; its completion
// callback waits for the next matrix field tick on the context's vsync thread.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <pthread.h>
#include <time.h>

#include <cstdlib>
#include <mutex>

#include <cuda.h>
#include <cuda_gl_interop.h>
#include <cuda_runtime.h>

#include "common/egl/egl_device.h"
#include "flash/main/PPB/graphics_3d_ctx.h"
#include "flash/main/app.h"
#include "flash/main/app_parts.h"
#include "flash/main/if_table.h"
#include "flash/main/log.h"
#include "flash/main/msg_loop.h"
#include "flash/main/res.h"
#include "pepper/ppb_graphics_3d.h"
#include "pepper/ppb_message_loop.h"

namespace {

// Stands for "stop" in the pending slot: the vsync thread leaves its loop.
PP_CompletionCallback g_stop_marker;

// Guards g_persistent, and stays held through a whole context build, so two instances starting
// together cannot build two contexts.
std::mutex g_persistent_lock;
// Id of the one shared context, or -1 before the first successful build and after the release.
// While it is set, it stands for a reference of its own, apart from those handed to plug-in
// instances.
int32_t g_persistent = -1;

egl_device_proc_fn g_proc_lookup; // null: eglGetProcAddress

const PPB_Graphics3D_1_0 *table();

// The table's address serves as the type tag of the resource, so callers have to expect null for
// an id that is no 3D context.
graphics3d_ctx *ctx_of(PP_Resource id) {
    return static_cast<graphics3d_ctx *>(res_private_of(id, table()));
}

// Pairs with store32: the vsync thread and SwapBuffers read instance and message_loop without
// g_persistent_lock, while Create may be changing them for a new instance.
int32_t load32(const int32_t *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

void store32(int32_t *p, int32_t v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// Names a driver API error for the log; s starts as null so that a lookup without an answer falls
// back to cuda_error_name.
const char *cu_name(CUresult r) {
    const char *s = nullptr;
    cuGetErrorName(r, &s);
    return s ? s : cuda_error_name(int(r));
}

// Takes less than 1000 ms only, because nanosleep refuses a nanosecond part of a full second or
// more. The 10 ms used here become 10000000 ns.
void sleep_ms(int ms) {
    timespec ts{0, long(ms) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Runs for the life of the context. Each round waits for one field tick, takes whatever callback
// SwapBuffers left in the pending slot, and pushes it to the plug-in's message loop.
void *vsync_thread(void *arg) {
    auto *c = static_cast<graphics3d_ctx *>(arg);
    for (;;) {
        // The context moves to each new instance: find its record every time,
        // holding a reference on it for the wait, so that a reload releasing
        // the old instance meanwhile cannot free the record under the wait.
        const PP_Instance instance = load32(&c->instance);
        const bool held = res_add_ref(instance) > 0;
        struct app *app = held ? app_from_instance(instance) : nullptr;
        FLASH_LOG(30, "vsync_wait.....");
        // Stays -1 when there is no live instance or no wait function, which leads to the pause at
        // the end of the round.
        int32_t r = -1;
        if (app && app->vsync_wait)
            r = app->vsync_wait(app);
        FLASH_LOG(30, "vsync_wait(%d)", r);
        if (held)
            res_release(instance);
        PP_CompletionCallback *cb;
        pthread_mutex_lock(&c->mutex);
        cb = c->pending;
        // Emptying the slot under the mutex hands ownership of the copy to this thread, so
        // SwapBuffers cannot free it while it is being pushed.
        c->pending = nullptr;
        pthread_mutex_unlock(&c->mutex);
        // The marker is known by its address alone; it is static, so it must be neither pushed nor
        // freed.
        if (cb == &g_stop_marker)
            break;
        // A waiting callback is pushed even when the wait failed, so the plug-in's chain of frames
        // goes on without ticks.
        if (cb) {
            const int32_t pushed = PPB_MessageLoop_push(load32(&c->message_loop), 0, 0, *cb);
            FLASH_LOG(30, "PPB_MessageLoop_push'ed=%d", pushed);
            free(cb);
        }
        // No tick came (stopping, or the matrix server is gone): pace the
        // loop instead of spinning on a wait that returns at once.
        if (r != 0)
            sleep_ms(10);
    }
    FLASH_LOG(10, "finished");
    return nullptr;
}

// Takes the record apart in reverse order of its building. It also serves half-built records from
// build_context, so each step first checks that its object was made.
void graphics3d_destroy(void *p) {
    auto *c = static_cast<graphics3d_ctx *>(p);
    FLASH_LOG(20, "{%d}", c->id);
    if (c->mutex_made) {
        pthread_mutex_lock(&c->mutex);
        if (c->pending && c->pending != &g_stop_marker)
            free(c->pending);
        // The thread sees the marker only after its current wait returns, so the join below can
        // last as long as that wait. SwapBuffers leaves the marker in place once it is set.
        c->pending = &g_stop_marker;
        pthread_mutex_unlock(&c->mutex);
        // The join has to come before the mutex is destroyed and before the record goes away,
        // since the thread uses both. The flag is false when pthread_create failed, and then there
        // is nothing to join.
        if (c->vsync_started)
            pthread_join(c->vsync_thread, nullptr);
        pthread_mutex_destroy(&c->mutex);
    }
    // GL names need the context current here (the release runs on the main
    // thread at exit, after the instance thread that used it has ended).
    const bool current = c->context != EGL_NO_CONTEXT &&
                         eglMakeCurrent(c->dpy, c->surface, c->surface, c->context);
    if (c->cu_ctx) {
        CUresult cr = cuCtxPushCurrent(c->cu_ctx);
        if (cr != CUDA_SUCCESS)
            FLASH_LOG(0, "cuCtxPushCurrent failed: %s", cu_name(cr));
        // CUDA must let go of each pixel buffer before GL deletes it, and this needs the CUDA
        // context that was pushed above.
        for (int i = 0; i < PBO_RING_LEN; i++)
            if (c->res[i]) {
                const cudaError_t e = cudaGraphicsUnregisterResource(c->res[i]);
                if (e != cudaSuccess)
                    FLASH_LOG(0, "cudaGraphicsUnregisterResource failed: %s (%d), i=%d",
                              cudaGetErrorString(e), int(e), i);
                c->res[i] = nullptr;
            }
        if (current && c->pbo[0])
            glDeleteBuffers(PBO_RING_LEN, c->pbo);
        CUcontext popped = nullptr;
        cuCtxPopCurrent(&popped);
        if (c->stream) {
            const cudaError_t e = cudaStreamDestroy(c->stream);
            if (e != cudaSuccess)
                FLASH_LOG(0, "cudaStreamDestroy failed: %s", cudaGetErrorString(e));
        }
        cr = cuCtxDestroy(c->cu_ctx);
        if (cr != CUDA_SUCCESS)
            FLASH_LOG(0, "cuCtxDestroy failed: %s", cu_name(cr));
    } else if (current && c->pbo[0]) {
        glDeleteBuffers(PBO_RING_LEN, c->pbo);
    }
    // EGL puts off destroying a context or surface that is still current, so both are detached
    // from this thread first. The display goes last because the destroy calls need it.
    if (c->dpy != EGL_NO_DISPLAY)
        eglMakeCurrent(c->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (c->context != EGL_NO_CONTEXT)
        eglDestroyContext(c->dpy, c->context);
    if (c->surface != EGL_NO_SURFACE)
        eglDestroySurface(c->dpy, c->surface);
    if (c->dpy != EGL_NO_DISPLAY)
        eglTerminate(c->dpy);
    free(c->configs);
    free(c->devices);
}

const char *swap_behavior_name(int32_t v) {
    if (v == PP_GRAPHICS3DATTRIB_BUFFER_PRESERVED)
        return "PRESERVED";
    if (v == PP_GRAPHICS3DATTRIB_BUFFER_DESTROYED)
        return "DESTROYED";
    return "UNKNOWN";
}

const char *gpu_preference_name(int32_t v) {
    if (v == PP_GRAPHICS3DATTRIB_GPU_PREFERENCE_LOW_POWER)
        return "LOW_POWER";
    if (v == PP_GRAPHICS3DATTRIB_GPU_PREFERENCE_PERFORMANCE)
        return "PERFORMANCE";
    return "UNKNOWN";
}

// The requested attributes are logged, never used: the context is fixed.
void log_attribs(const int32_t *a) {
    // The list is made of name and value pairs closed by NONE: {WIDTH, 640, HEIGHT, 480, NONE}
    // gives two rounds. A null list gives none.
    for (; a && a[0] != PP_GRAPHICS3DATTRIB_NONE; a += 2) {
        const int32_t v = a[1];
        switch (a[0]) {
        case PP_GRAPHICS3DATTRIB_ALPHA_SIZE: FLASH_LOG(10, "ALPHA_SIZE=%d", v); break;
        case PP_GRAPHICS3DATTRIB_BLUE_SIZE: FLASH_LOG(10, "BLUE_SIZE=%d", v); break;
        case PP_GRAPHICS3DATTRIB_GREEN_SIZE: FLASH_LOG(10, "GREEN_SIZE=%d", v); break;
        case PP_GRAPHICS3DATTRIB_RED_SIZE: FLASH_LOG(10, "RED_SIZE=%d", v); break;
        case PP_GRAPHICS3DATTRIB_DEPTH_SIZE: FLASH_LOG(10, "DEPTH_SIZE=%d", v); break;
        case PP_GRAPHICS3DATTRIB_STENCIL_SIZE: FLASH_LOG(10, "STENCIL_SIZE=%d", v); break;
        case PP_GRAPHICS3DATTRIB_SAMPLES: FLASH_LOG(10, "SAMPLES=%d", v); break;
        case PP_GRAPHICS3DATTRIB_SAMPLE_BUFFERS: FLASH_LOG(10, "SAMPLE_BUFFERS=%d", v); break;
        case PP_GRAPHICS3DATTRIB_WIDTH: FLASH_LOG(10, "WIDTH=%d", v); break;
        case PP_GRAPHICS3DATTRIB_HEIGHT: FLASH_LOG(10, "HEIGHT=%d", v); break;
        case PP_GRAPHICS3DATTRIB_SWAP_BEHAVIOR:
            FLASH_LOG(10, "SWAP_BEHAVIOR=0x%.8X (%s)", unsigned(v), swap_behavior_name(v));
            break;
        case PP_GRAPHICS3DATTRIB_GPU_PREFERENCE:
            FLASH_LOG(10, "PP_GRAPHICS3DATTRIB_GPU_PREFERENCE=0x%.8X (%s)", unsigned(v),
                      gpu_preference_name(v));
            break;
        default: FLASH_LOG(10, "Unknow attr 0x%.8X", unsigned(a[0])); break;
        }
    }
}

// Steps that make the EGL context; false after the fatal line was logged.
bool build_egl(graphics3d_ctx *c, const struct app *app) {
    // The result is the index of the first entry point not found, or a negative number when all
    // were loaded; the index picks the name for the log.
    const int missing = egl_device_procs_load(&c->procs, g_proc_lookup);
    if (missing >= 0) {
        FLASH_LOG(0, "eglGetProcAddress(\"%s\") == NULL", egl_device_proc_names[missing]);
        return false;
    }
    if (egl_device_list(&c->procs, &c->devices, &c->num_devices) != 0) {
        FLASH_LOG(0, "_eglQueryDevicesEXT: num_devices=%d", int(c->num_devices));
        return false;
    }
    for (int i = 0; i < c->num_devices; i++)
        FLASH_LOG(10, "Device 0x%p: %s", c->devices[i],
                  egl_device_drm_file(&c->procs, c->devices[i]));
    // The first listed device is taken whatever the others are; the loop above only logs them.
    c->dpy = c->procs.eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, c->devices[0], nullptr);
    if (c->dpy == EGL_NO_DISPLAY) {
        FLASH_LOG(0, "eglGetPlatformDisplayEXT failed");
        return false;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(c->dpy, &major, &minor)) {
        FLASH_LOG(0, "eglInitialize failed");
        // Forgetting the display keeps graphics3d_destroy from detaching and terminating one that
        // was never initialized.
        c->dpy = EGL_NO_DISPLAY;
        return false;
    }
    FLASH_LOG(10, "EGL version %d.%d", int(major), int(minor));
    // Colour sizes are minimums of 8 bits per channel, matching the 4 bytes per pixel of the
    // read-back. Depth 0 asks for no depth buffer in the pbuffer.
    static const EGLint attrs[] = {EGL_RED_SIZE,          8,
                                   EGL_GREEN_SIZE,        8,
                                   EGL_BLUE_SIZE,         8,
                                   EGL_ALPHA_SIZE,        8,
                                   EGL_DEPTH_SIZE,        0,
                                   EGL_SURFACE_TYPE,      EGL_PBUFFER_BIT,
                                   EGL_COLOR_BUFFER_TYPE, EGL_RGB_BUFFER,
                                   EGL_NONE};
    if (egl_device_configs(c->dpy, attrs, &c->configs, &c->num_configs) != 0) {
        FLASH_LOG(0, "eglChooseConfig failed");
        return false;
    }
    // The size is fixed here for the life of the context, and the read-back and the pixel buffer
    // in build_cuda rely on the same width and height.
    const EGLint pb_attrs[] = {EGL_WIDTH, app->width, EGL_HEIGHT, app->height, EGL_NONE};
    c->surface = eglCreatePbufferSurface(c->dpy, c->configs[0], pb_attrs);
    if (c->surface == EGL_NO_SURFACE) {
        FLASH_LOG(0, "eglCreatePbufferSurface failed");
        return false;
    }
    // Must come before eglCreateContext, which makes a context for the bound API; EGL starts out
    // with OpenGL ES.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        FLASH_LOG(0, "eglBindAPI failed");
        return false;
    }
    c->context = eglCreateContext(c->dpy, c->configs[0], EGL_NO_CONTEXT, nullptr);
    if (c->context == EGL_NO_CONTEXT) {
        FLASH_LOG(0, "eglCreateContext failed");
        return false;
    }
    // The context has to be current on this thread before build_cuda makes its GL calls and
    // registers the buffer.
    if (!eglMakeCurrent(c->dpy, c->surface, c->surface, c->context)) {
        FLASH_LOG(0, "eglMakeCurrent failed");
        return false;
    }
    return true;
}

// The CUDA side: context, the registered pixel buffer, the stream.
bool build_cuda(graphics3d_ctx *c, const struct app *app) {
    CUresult cr = cuInit(0);
    if (cr != CUDA_SUCCESS) {
        FLASH_LOG(0, "cuInit failed");
        return false;
    }
    c->cu_device = 0;
    // The new context also becomes current on this thread, so the CUDA runtime calls below work in
    // it. Blocking sync lets a waiting CPU thread sleep instead of spin.
    cr = cuCtxCreate(&c->cu_ctx, CU_CTX_SCHED_BLOCKING_SYNC, c->cu_device);
    if (cr != CUDA_SUCCESS) {
        FLASH_LOG(0, "cuCtxCreate failed: %s", cu_name(cr));
        c->cu_ctx = nullptr;
        return false;
    }
    glGenBuffers(PBO_RING_LEN, c->pbo);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, c->pbo[0]);
    // Allocates without filling: at 1920 x 1080 this is 1920 * 1080 * 4 = 8294400 bytes, one BGRA
    // frame. The product is taken in size_t so that it does not overflow int.
    glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(size_t(app->width) * size_t(app->height) * 4),
                 nullptr, GL_STREAM_DRAW);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // Read-only tells CUDA that it will not write to the buffer; GL alone fills it, in
    // SwapBuffers.
    const cudaError_t e =
        cudaGraphicsGLRegisterBuffer(&c->res[0], c->pbo[0], cudaGraphicsRegisterFlagsReadOnly);
    CUcontext popped = nullptr;
    if (e != cudaSuccess) {
        FLASH_LOG(0, "cudaGraphicsGLRegisterBuffer failed: %s", cudaGetErrorString(e));
        c->res[0] = nullptr;
        cuCtxPopCurrent(&popped);
        return false;
    }
    const cudaError_t se = cudaStreamCreate(&c->stream);
    if (se != cudaSuccess) {
        FLASH_LOG(0, "cudaStreamCreate failed: %s", cudaGetErrorString(se));
        // Not fatal: a null stream is CUDA's default stream, and SwapBuffers can go on with that.
        c->stream = nullptr;
    }
    // Leaves this thread without the context, which stays alive in the record; SwapBuffers and
    // graphics3d_destroy push it again around their own CUDA work.
    cr = cuCtxPopCurrent(&popped);
    if (cr != CUDA_SUCCESS) {
        FLASH_LOG(0, "cuCtxPopCurrent failed: %s", cu_name(cr));
        return false;
    }
    return true;
}

// Makes the record first and then fills it, so that every later failure needs just res_release:
// that runs graphics3d_destroy, which undoes the steps already done. Returns 0 on failure.
PP_Resource build_context(PP_Instance instance, PP_Resource share_context,
                          const int32_t attrib_list[]) {
    const PP_Resource id = res_create(sizeof(graphics3d_ctx), table(), graphics3d_destroy);
    auto *c = ctx_of(id);
    if (!c)
        return 0;
    log_attribs(attrib_list);
    c->instance = instance;
    c->id = id;
    c->share_context = share_context;
    // The first context starts with the main thread's loop; Create stores the caller's loop when
    // it hands the context out again.
    c->message_loop = 0;
    FLASH_LOG(10, "res=%d share_context=%d", id, share_context);
    const struct app *app = app_from_instance(instance);
    if (!app) {
        FLASH_LOG(0, "no instance %d", instance);
        res_release(id);
        return 0;
    }
    if (!build_egl(c, app) || !build_cuda(c, app)) {
        res_release(id);
        return 0;
    }
    // The mutex must exist before the thread starts, as the thread locks it in its first round.
    pthread_mutex_init(&c->mutex, nullptr);
    c->mutex_made = true;
    if (pthread_create(&c->vsync_thread, nullptr, vsync_thread, c) != 0) {
        FLASH_LOG(0, "vsync thread not started");
        res_release(id);
        return 0;
    }
    c->vsync_started = true;
    return id;
}

// Gives the calling thread's message loop, or 0 when the message loop interface or its GetCurrent
// is absent.
PP_Resource current_loop() {
    const auto *loops = ppb_messageloop_1_0_interface
                            ? static_cast<const PPB_MessageLoop_1_0 *>(ppb_messageloop_1_0_interface())
                            : nullptr;
    return loops && loops->GetCurrent ? loops->GetCurrent() : 0;
}

int32_t GetAttribMaxValue(PP_Resource, int32_t, int32_t *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

// Builds the context on the first call and afterwards hands the same one to each caller. On reuse
// the share context and the attributes are ignored, and just the owner, the callback loop and the
// current thread change.
PP_Resource Create(PP_Instance instance, PP_Resource share_context, const int32_t attrib_list[]) {
    std::lock_guard<std::mutex> l(g_persistent_lock);
    if (g_persistent == -1) {
        FLASH_LOG(10, "will create a new context");
        const PP_Resource id = build_context(instance, share_context, attrib_list);
        // g_persistent stays -1 after a failed build, so the next call tries again.
        if (!id)
            return 0;
        g_persistent = id;
        FLASH_LOG(10, "persistent_context=%d", id);
        // The reference from res_create stays with g_persistent; this second one is the plug-in's,
        // so its release does not end the context.
        res_add_ref(id);
        return id;
    }
    graphics3d_ctx *c = ctx_of(g_persistent);
    if (!c)
        return 0;
    store32(&c->message_loop, current_loop());
    store32(&c->instance, instance);
    // A context is current per thread, and the new instance may run on another thread than the
    // last one. A failure is logged, and the id is still returned.
    if (!eglMakeCurrent(c->dpy, c->surface, c->surface, c->context))
        FLASH_LOG(0, "eglMakeCurrent failed");
    FLASH_LOG(10, "persistent_context=%d", g_persistent);
    res_add_ref(g_persistent);
    return g_persistent;
}

PP_Bool IsGraphics3D(PP_Resource resource) {
    const int r = res_interface(resource) == table();
    FLASH_LOG(10, "res=%d, r=%d", resource, r);
    return r ? PP_TRUE : PP_FALSE;
}

int32_t GetAttribs(PP_Resource, int32_t[]) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

int32_t SetAttribs(PP_Resource, const int32_t[]) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

// Reads the error of whatever context is current on this thread, and reading clears it. Out of
// memory keeps its own code; any other error, such as GL_INVALID_ENUM, becomes
// PP_ERROR_CONTEXT_LOST.
int32_t GetError(PP_Resource) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    const GLenum e = glGetError();
    if (e == GL_NO_ERROR)
        return 0;
    FLASH_LOG(0, "glGetError()=%d", int(e));
    return e == GL_OUT_OF_MEMORY ? PP_ERROR_NOMEMORY : PP_ERROR_CONTEXT_LOST;
}

int32_t ResizeBuffers(PP_Resource, int32_t, int32_t) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

// The framebuffer state, logged for traces only: these queries would clear
// a GL error the plug-in has yet to read, so they run only at that level.
void log_framebuffer_state() {
    if (logger_level() < 30)
        return;
    GLint v = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &v);
    FLASH_LOG(30, "GL_DRAW_FRAMEBUFFER_BINDING=%d, glGetError()=%d", v, int(glGetError()));
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &v);
    FLASH_LOG(30, "GL_READ_FRAMEBUFFER_BINDING=%d, glGetError()=%d", v, int(glGetError()));
    glGetIntegerv(GL_FRAMEBUFFER_BINDING, &v);
    FLASH_LOG(30, "GL_FRAMEBUFFER_BINDING=%d, glGetError()=%d", v, int(glGetError()));
    glGetIntegerv(GL_READ_BUFFER, &v);
    FLASH_LOG(30, "GL_READ_BUFFER=%d, glGetError()=%d", v, int(glGetError()));
    glGetIntegerv(GL_DRAW_BUFFER, &v);
    FLASH_LOG(30, "GL_DRAW_BUFFER=%d, glGetError()=%d", v, int(glGetError()));
    FLASH_LOG(30, "glCheckFramebufferStatus()=0x%.4X, GL_FRAMEBUFFER_COMPLETE=0x%.4X",
              glCheckFramebufferStatus(GL_FRAMEBUFFER), GL_FRAMEBUFFER_COMPLETE);
}

// Copies the drawn frame into the pixel buffer, lends it to buffer_swap as CUDA memory, then
// leaves the callback for the vsync thread. The plug-in's GL context must be current on the
// calling thread. CUDA failures are logged and the frame is lost, but the callback is still kept,
// so the plug-in goes on drawing.
int32_t SwapBuffers(PP_Resource context, struct PP_CompletionCallback callback) {
    graphics3d_ctx *c = ctx_of(context);
    if (!c)
        return PP_ERROR_BADRESOURCE;
    struct app *app = app_from_instance(load32(&c->instance));
    if (!app)
        return PP_ERROR_BADRESOURCE;
    c->swap_count++;
    log_framebuffer_state();
    const bool trace = logger_level() >= 30;

    glBindBuffer(GL_PIXEL_PACK_BUFFER, c->pbo[c->i_r]);
    if (trace)
        FLASH_LOG(30, "glBindBuffer(%d) done, i_r=%d, PBO_RING_LEN=%d, glGetError()=%d",
                  int(c->pbo[c->i_r]), c->i_r, PBO_RING_LEN, int(glGetError()));
    // Packs rows without padding. With an alignment of 8, a row of 3 pixels would take 16 bytes
    // instead of 12, and the frame would outgrow the buffer.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    if (trace)
        FLASH_LOG(30, "glReadPixels(pbo=%d), glGetError()=%d...", int(c->pbo[c->i_r]),
                  int(glGetError()));
    // With a pack buffer bound, the null pointer means offset 0 in that buffer, so the pixels stay
    // on the GPU side. GL delivers the bottom row first.
    glReadPixels(0, 0, app->width, app->height, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    if (trace)
        FLASH_LOG(30, "glReadPixels done, glGetError()=%d", int(glGetError()));
    // Unbinding keeps later read-backs by the plug-in from landing in this buffer, and GL must not
    // use the buffer while CUDA has it mapped.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    if (trace)
        FLASH_LOG(30, "glBindBuffer(0) done, glGetError()=%d", int(glGetError()));

    CUresult cr = cuCtxPushCurrent(c->cu_ctx);
    if (cr != CUDA_SUCCESS)
        FLASH_LOG(0, "cuCtxPushCurrent failed: %s", cu_name(cr));
    // Mapping makes CUDA work queued on this stream wait for the GL commands issued before it, so
    // the read-back is complete when the frame is used.
    cudaError_t e = cudaGraphicsMapResources(1, &c->res[c->i_r], c->stream);
    if (e != cudaSuccess) {
        FLASH_LOG(0, "cudaGraphicsMapResources failed: %s", cudaGetErrorString(e));
    } else {
        void *ptr = nullptr;
        size_t size = 0;
        e = cudaGraphicsResourceGetMappedPointer(&ptr, &size, c->res[c->i_r]);
        if (e != cudaSuccess)
            FLASH_LOG(0, "cudaGraphicsResourceGetMappedPointer failed: %s", cudaGetErrorString(e));
        else if (app->buffer_swap)
            app->buffer_swap(app, ptr, size, c->stream);
        // Runs even when no pointer was obtained, because the map itself succeeded and GL needs
        // the buffer back for the next frame.
        e = cudaGraphicsUnmapResources(1, &c->res[c->i_r], c->stream);
        if (e != cudaSuccess)
            FLASH_LOG(0, "cudaGraphicsUnmapResources failed: %s [%d]", cudaGetErrorString(e),
                      int(e));
    }
    CUcontext popped = nullptr;
    cuCtxPopCurrent(&popped);

    // A callback without a function has nothing to run: none is kept.
    PP_CompletionCallback *copy = nullptr;
    // The callback outlives this call, so the vsync thread gets its own heap copy. If malloc
    // fails, the slot is left empty.
    if (callback.func) {
        copy = static_cast<PP_CompletionCallback *>(malloc(sizeof(PP_CompletionCallback)));
        if (copy)
            *copy = callback;
    }
    pthread_mutex_lock(&c->mutex);
    if (c->pending != &g_stop_marker) {
        // The slot holds one callback: a swap that comes before the thread took the previous one
        // replaces it. Freeing null is harmless when the slot is empty.
        free(c->pending);
        c->pending = copy;
    } else {
        // The context is being torn down; overwriting the marker would leave the join in
        // graphics3d_destroy waiting forever.
        free(copy);
    }
    pthread_mutex_unlock(&c->mutex);
    FLASH_LOG(30, "DONE");
    return PP_OK;
}

const PPB_Graphics3D_1_0 g_table = {GetAttribMaxValue, Create,    IsGraphics3D,
                                    GetAttribs,        SetAttribs, GetError,
                                    ResizeBuffers,     SwapBuffers};

const PPB_Graphics3D_1_0 *table() {
    return &g_table;
}

} // namespace

const void *ppb_graphics3d_1_0_interface(void) {
    return &g_table;
}

// Gives up the reference held by g_persistent; the context goes when no instance holds another.
// The destroy and its thread join may run under this lock, so the vsync thread must not take it.
void graphics3d_persistent_release(void) {
    std::lock_guard<std::mutex> l(g_persistent_lock);
    if (g_persistent != -1)
        res_release(g_persistent);
    g_persistent = -1;
}

PP_Resource graphics3d_persistent_id(void) {
    std::lock_guard<std::mutex> l(g_persistent_lock);
    return g_persistent;
}

// Takes effect at the next build, so it has to be called while no persistent context exists.
void graphics3d_set_proc_lookup(egl_device_proc_fn lookup) {
    g_proc_lookup = lookup;
}
