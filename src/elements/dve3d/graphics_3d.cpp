// Sets up offscreen OpenGL on an EGL device and moves pictures between GL and CUDA through three
// pixel buffers. Buffer 0 carries the rendered picture out to CUDA, while buffers 1 and 2 bring
// source pictures in for the textures of the same index. graphics_3d_init must succeed before
// graphics_3d_swap_buffer is called once per frame on the thread where the context is current. A
// failed init leaves what it has created in graphics_3d, and graphics_3d_release tests the handles
// and frees what is there.
#define GL_GLEXT_PROTOTYPES 1
#include "elements/dve3d/graphics_3d.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdlib>

#include "common/runtime/logger.h"


namespace {

const char *text_or_null(const char *s) {
    return s ? s : "NULL";
}

// logged_proc has no parameter for context, so the lookup is passed through this variable. It is
// set just around egl_device_procs_load and is shared by the process, so two inits must not run at
// the same time.
graphics_3d_proc_fn g_lookup; // the lookup of the init in progress

void *logged_proc(const char *name) {
    // A lookup supplied by the caller replaces eglGetProcAddress completely; there is no second
    // try when it returns null.
    void *p = g_lookup ? g_lookup(name) : reinterpret_cast<void *>(eglGetProcAddress(name));
    logger_printf(LOGGER_INFO, "%s: eglGetProcAddress(\"%s\") == %p", "graphics_3d_init", name, p);
    return p;
}

} // namespace

int graphics_3d_init(graphics_3d *g) {
    const char *f = __func__;
    g_lookup = g->get_proc;
    const int missing = egl_device_procs_load(&g->procs, logged_proc);
    g_lookup = nullptr;
    if (missing >= 0)
        return -79;

    EGLint n = 0;
    if (egl_device_list(&g->procs, &g->devices, &n) != 0) {
        logger_printf(LOGGER_ERROR, "%s: _eglQueryDevicesEXT: num_devices=%d", f, int(n));
        return -123;
    }
    logger_printf(LOGGER_INFO, "%s: _eglQueryDevicesEXT: num_devices=%d", f, int(n));
    g->num_devices = n;
    for (int i = 0; i < n; i++)
        logger_printf(LOGGER_INFO, "%s: Device[%d] 0x%p: %s", f, i, g->devices[i],
                      egl_device_drm_file(&g->procs, g->devices[i]));
    eglGetError(); // a device without a DRM file leaves an error behind

    // The first device in the list is used; the others are only logged.
    g->dpy = g->procs.eglGetPlatformDisplayEXT(EGL_PLATFORM_DEVICE_EXT, g->devices[0], nullptr);
    logger_printf(LOGGER_INFO, "%s: graphics_3d->dpy == %p", f, g->dpy);
    if (g->dpy == EGL_NO_DISPLAY)
        return -14;
    EGLint major = 0, minor = 0;
    const EGLBoolean ok = eglInitialize(g->dpy, &major, &minor);
    logger_printf(LOGGER_INFO, "%s: eglInitialize() == %d", f, int(ok));
    if (!ok) {
        // Cleared so that graphics_3d_release does not terminate a display that was never
        // initialised.
        g->dpy = EGL_NO_DISPLAY;
        return -14;
    }
    logger_printf(LOGGER_INFO, "%s: EGL version %d.%d", f, int(major), int(minor));
    logger_printf(LOGGER_INFO, "%s: EGL_VENDOR=[%s]", f,
                  text_or_null(eglQueryString(g->dpy, EGL_VENDOR)));
    logger_printf(LOGGER_INFO, "%s: EGL_VERSION=[%s]", f,
                  text_or_null(eglQueryString(g->dpy, EGL_VERSION)));

    // Asks for 8 bits per channel including alpha, a 24-bit depth buffer for the depth test, and
    // pbuffer support, since there is no window to draw to.
    const EGLint attrs[] = {EGL_RED_SIZE,     8, EGL_GREEN_SIZE,   8,
                            EGL_BLUE_SIZE,    8, EGL_ALPHA_SIZE,   8,
                            EGL_DEPTH_SIZE,   24, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                            EGL_COLOR_BUFFER_TYPE, EGL_RGB_BUFFER, EGL_NONE};
    EGLint count = 0;
    if (egl_device_configs(g->dpy, attrs, &g->configs, &count) != 0) {
        logger_printf(LOGGER_ERROR, "%s: eglChooseConfig failed", f);
        return -14;
    }
    g->num_configs = count;

    const EGLint pb_attrs[] = {EGL_WIDTH, g->width, EGL_HEIGHT, g->height, EGL_NONE};
    g->pb = eglCreatePbufferSurface(g->dpy, g->configs[0], pb_attrs);
    logger_printf(LOGGER_INFO, "%s: graphics_3d->pb=%p", f, g->pb);
    if (g->pb == EGL_NO_SURFACE)
        return -14;
    // eglCreateContext makes a context for the API bound at that moment, and EGL's default is
    // OpenGL ES, so desktop OpenGL has to be bound first.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        logger_printf(LOGGER_ERROR, "%s: eglBindAPI failed", f);
        return -14;
    }
    g->ctx = eglCreateContext(g->dpy, g->configs[0], EGL_NO_CONTEXT, nullptr);
    logger_printf(LOGGER_INFO, "%s: graphics_3d->ctx=%p", f, g->ctx);
    if (g->ctx == EGL_NO_CONTEXT)
        return -14;
    const EGLBoolean cur = eglMakeCurrent(g->dpy, g->pb, g->pb, g->ctx);
    logger_printf(LOGGER_INFO, "%s: eglMakeCurrent() return %d", f, int(cur));
    if (!cur)
        return -14;
    // GL strings exist only once a context is current.
    logger_printf(LOGGER_INFO, "%s: GL_EXTENSIONS=[%s]", f,
                  text_or_null(reinterpret_cast<const char *>(glGetString(GL_EXTENSIONS))));

    // Four bytes per pixel without row padding: 1920 x 1080 needs 8294400 bytes.
    const size_t size = size_t(g->width) * size_t(g->height) * 4;
    glGenBuffers(3, g->pbo);
    for (int i = 0; i < 3; i++) {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, g->pbo[i]);
        glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(size), nullptr, GL_STREAM_DRAW);
        // Unbound again so that the null pointer given to glTexImage2D below means no data. With a
        // buffer bound, it would mean offset 0 in that buffer.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        // CUDA reads buffer 0 and overwrites the other two completely, so the flags spare it from
        // keeping their old contents.
        const cudaError_t e = cudaGraphicsGLRegisterBuffer(
            &g->res[i], g->pbo[i],
            i == 0 ? cudaGraphicsRegisterFlagsReadOnly : cudaGraphicsRegisterFlagsWriteDiscard);
        logger_printf(LOGGER_ERROR, "%s: cudaGraphicsGLRegisterBuffer[%d] %d: %s", f, i, int(e),
                      cuda_error_name(int(e)));
        if (e != cudaSuccess) {
            // A null entry tells graphics_3d_release that there is nothing to unregister.
            g->res[i] = nullptr;
            return -14;
        }
    }
    glGenTextures(3, g->tex);
    for (int i = 0; i < 3; i++) {
        glBindTexture(GL_TEXTURE_2D, g->tex[i]);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // The default minifying filter needs mipmaps. These textures have a single level and would
        // be incomplete with it.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_DECAL);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, g->width, g->height, 0, GL_BGRA,
                     GL_UNSIGNED_BYTE, nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    return 0;
}

// Sends the rendered picture and the source pictures across in one mapping. The order is fixed:
// read back into buffer 0, map, run the callback, unmap, then upload buffers 1 and 2 to their
// textures. Failures are logged and the result is still 0.
int graphics_3d_swap_buffer(graphics_3d *g, void (*cb)(void *, void *[3]), void *user) {
    const char *f = __func__;
    glBindBuffer(GL_PIXEL_PACK_BUFFER, g->pbo[0]);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // With a pack buffer bound, the null pointer is offset 0 in it, so the pixels go to buffer 0
    // and not to client memory.
    glReadPixels(0, 0, g->width, g->height, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);

    // GL must not touch the buffers while CUDA has them mapped, which is why the read back is
    // issued before this and the uploads come after the unmap.
    cudaError_t e = cudaGraphicsMapResources(3, g->res, g->stream);
    if (e != cudaSuccess) {
        logger_printf(LOGGER_ERROR, "%s: cudaGraphicsMapResources failed: %s", f,
                      cuda_error_name(int(e)));
    } else {
        void *ptrs[3] = {nullptr, nullptr, nullptr};
        bool all = true;
        for (int i = 0; i < 3; i++) {
            size_t size = 0;
            e = cudaGraphicsResourceGetMappedPointer(&ptrs[i], &size, g->res[i]);
            if (e != cudaSuccess || !ptrs[i]) {
                logger_printf(LOGGER_ERROR, "%s: cudaGraphicsResourceGetMappedPointer failed: %s",
                              f, cuda_error_name(int(e)));
                all = false;
            }
        }
        // The callback writes all three buffers: only with every pointer.
        if (cb && all)
            cb(user, ptrs);
    }
    // Unmapping on the same stream makes the CUDA work queued by the callback finish before later
    // GL commands use the buffers.
    e = cudaGraphicsUnmapResources(3, g->res, g->stream);
    if (e != cudaSuccess)
        logger_printf(LOGGER_ERROR, "%s: cudaGraphicsUnmapResources failed: %s [%d]", f,
                      cuda_error_name(int(e)), int(e));
    for (int i = 1; i < 3; i++) {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, g->pbo[i]);
        glBindTexture(GL_TEXTURE_2D, g->tex[i]);
        // The null pointer is again an offset, here into the bound unpack buffer. The new texture
        // contents serve the next rendering, as this frame has already been read back.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, g->width, g->height, GL_BGRA, GL_UNSIGNED_BYTE,
                        nullptr);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    return 0;
}

// Undoes the init in reverse dependency order. Handles are cleared as they go, so a second call
// finds nothing left to release.
int graphics_3d_release(graphics_3d *g) {
    const char *f = __func__;
    for (int i = 0; i < 3; i++)
        if (g->res[i]) {
            // CUDA lets go of the buffers before GL deletes them.
            const cudaError_t e = cudaGraphicsUnregisterResource(g->res[i]);
            logger_printf(LOGGER_INFO, "%s: cudaGraphicsUnregisterResource([%d])=%d", f, i, int(e));
            g->res[i] = nullptr;
        }
    // Deleting GL objects needs the current context, so buffers and textures go before it is
    // detached and destroyed.
    if (g->ctx != EGL_NO_CONTEXT && g->pbo[0])
        glDeleteBuffers(3, g->pbo);
    if (g->ctx != EGL_NO_CONTEXT && g->tex[0])
        glDeleteTextures(3, g->tex);
    if (g->ctx != EGL_NO_CONTEXT) {
        // A context that is still current is only marked for deletion by eglDestroyContext, so it
        // is detached first.
        eglMakeCurrent(g->dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        logger_printf(LOGGER_INFO, "%s: eglDestroyContext()=%d", f,
                      int(eglDestroyContext(g->dpy, g->ctx)));
        g->ctx = EGL_NO_CONTEXT;
    }
    if (g->pb != EGL_NO_SURFACE) {
        logger_printf(LOGGER_INFO, "%s: eglDestroySurface()=%d", f,
                      int(eglDestroySurface(g->dpy, g->pb)));
        g->pb = EGL_NO_SURFACE;
    }
    // The display goes last, because destroying the context and the surface still needs it.
    if (g->dpy != EGL_NO_DISPLAY) {
        logger_printf(LOGGER_INFO, "%s: eglTerminate()=%d", f, int(eglTerminate(g->dpy)));
        g->dpy = EGL_NO_DISPLAY;
    }
    free(g->configs);
    g->configs = nullptr;
    free(g->devices);
    g->devices = nullptr;
    logger_printf(LOGGER_INFO, "%s: finished", f);
    return 0;
}
