// OpenGL buffer interop on Mesa's software renderer: a registered buffer maps
// to host memory that shows and takes the buffer's bytes.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

namespace {

// Gives each test a desktop OpenGL context that is current on the test's thread, without a window
// or a display server. Registration and mapping work on the context that is current at the time of
// the call.
class GlInterop : public testing::Test {
  protected:
    void SetUp() override {
        dpy = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        // Machines without such a display skip the tests instead of failing them. TearDown still
        // runs after a skip or a failed assertion, so it has to cope with a half-finished setup.
        if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, nullptr, nullptr))
            GTEST_SKIP() << "no EGL display";
        // The default API of EGL is OpenGL ES, so this must come before eglCreateContext for the
        // context to be a desktop one.
        ASSERT_TRUE(eglBindAPI(EGL_OPENGL_API));
        // The surface type is named because its default asks for window support, which this
        // platform has no use for.
        const EGLint attrs[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE,
                                EGL_OPENGL_BIT, EGL_NONE};
        EGLConfig cfg;
        EGLint n = 0;
        ASSERT_TRUE(eglChooseConfig(dpy, attrs, &cfg, 1, &n));
        // eglChooseConfig also returns true when nothing matches; the count is what tells whether
        // cfg was filled in.
        ASSERT_GT(n, 0);
        ctx = eglCreateContext(dpy, cfg, EGL_NO_CONTEXT, nullptr);
        ASSERT_NE(ctx, EGL_NO_CONTEXT);
        // No surface is bound because the tests work on buffer objects and draw nothing.
        ASSERT_TRUE(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx));
    }
    void TearDown() override {
        if (dpy == EGL_NO_DISPLAY) return;
        // The context is released first, since EGL puts off destroying a context for as long as it
        // is current.
        eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (ctx != EGL_NO_CONTEXT) eglDestroyContext(dpy, ctx);
        eglTerminate(dpy);
    }

    // Returns a new buffer object holding a copy of data. The caller deletes it while the context
    // is current. The unpack binding is left at 0, so a test that binds a buffer there knows the
    // state it started from.
    GLuint make_buffer(const std::vector<unsigned char> &data) {
        GLuint b = 0;
        glGenBuffers(1, &b);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, b);
        glBufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(data.size()), data.data(), GL_STREAM_DRAW);
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        return b;
    }

    // These start values tell TearDown how far SetUp got.
    EGLDisplay dpy = EGL_NO_DISPLAY;
    EGLContext ctx = EGL_NO_CONTEXT;
};

TEST_F(GlInterop, MappedBuffersShowAndTakeTheirBytes) {
    // The two buffers differ in size, so the sizes reported after mapping show that each resource
    // leads to its own buffer.
    std::vector<unsigned char> a(64 * 1024), b(4096, 0);
    // The bytes wrap at 256: index 37 gives 259, stored as 3.
    for (size_t i = 0; i < a.size(); ++i) a[i] = (unsigned char)(i * 7);
    GLuint ba = make_buffer(a), bb = make_buffer(b);
    cudaGraphicsResource_t res[2];
    ASSERT_EQ(cudaGraphicsGLRegisterBuffer(&res[0], ba, cudaGraphicsRegisterFlagsReadOnly), cudaSuccess);
    ASSERT_EQ(cudaGraphicsGLRegisterBuffer(&res[1], bb, cudaGraphicsRegisterFlagsNone), cudaSuccess);
    void *p = nullptr;
    size_t size = 0;
    // A registered resource has no address until it is mapped.
    EXPECT_EQ(cudaGraphicsResourceGetMappedPointer(&p, &size, res[0]), cudaErrorNotMapped);

    // A pixel-unpack binding of the program survives the mapping.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, bb);
    cudaStream_t s;
    ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
    ASSERT_EQ(cudaGraphicsMapResources(2, res, s), cudaSuccess);
    // The refused second mapping must leave the first one intact, as the pointer queries that
    // follow use it.
    EXPECT_EQ(cudaGraphicsMapResources(1, res, s), cudaErrorAlreadyMapped);
    ASSERT_EQ(cudaGraphicsResourceGetMappedPointer(&p, &size, res[0]), cudaSuccess);
    ASSERT_EQ(size, a.size());
    EXPECT_EQ(std::memcmp(p, a.data(), a.size()), 0);
    ASSERT_EQ(cudaGraphicsResourceGetMappedPointer(&p, &size, res[1]), cudaSuccess);
    ASSERT_EQ(size, b.size());
    // This writes to the mapped memory; the bytes must be in the GL buffer once the unmap returns,
    // which the read-back below checks.
    ASSERT_EQ(cudaMemset(p, 0x3c, size), cudaSuccess);
    ASSERT_EQ(cudaGraphicsUnmapResources(2, res, s), cudaSuccess);
    EXPECT_EQ(cudaGraphicsUnmapResources(1, res, s), cudaErrorNotMapped);
    GLint bound = 0;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &bound);
    // Mapping and unmapping may use buffer bindings of their own but must put back what the
    // program had bound.
    EXPECT_EQ(GLuint(bound), bb);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

    std::vector<unsigned char> back(b.size());
    // Reading through the copy-read target keeps the check independent of the unpack binding.
    glBindBuffer(GL_COPY_READ_BUFFER, bb);
    glGetBufferSubData(GL_COPY_READ_BUFFER, 0, GLsizeiptr(back.size()), back.data());
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    for (unsigned char v : back) ASSERT_EQ(v, 0x3c);

    // Both resources are unregistered before their GL buffers are deleted, and a handle that is
    // already unregistered is refused.
    EXPECT_EQ(cudaGraphicsUnregisterResource(res[0]), cudaSuccess);
    EXPECT_EQ(cudaGraphicsUnregisterResource(res[1]), cudaSuccess);
    EXPECT_EQ(cudaGraphicsUnregisterResource(res[1]), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
    glDeleteBuffers(1, &ba);
    glDeleteBuffers(1, &bb);
    // Clears the error left by the expected failures, so that later tests on this thread start
    // from success.
    cudaGetLastError();
}

TEST_F(GlInterop, NoBufferOrNoContextIsRefused) {
    cudaGraphicsResource_t r = nullptr;
    // Name 0 stands for no buffer in OpenGL, and 12345 was never generated here; both are refused
    // with the same code.
    EXPECT_EQ(cudaGraphicsGLRegisterBuffer(&r, 0, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGraphicsGLRegisterBuffer(&r, 12345, 0), cudaErrorInvalidValue);
    GLuint b = make_buffer(std::vector<unsigned char>(256, 1));
    ASSERT_EQ(cudaGraphicsGLRegisterBuffer(&r, b, cudaGraphicsRegisterFlagsWriteDiscard), cudaSuccess);
    // The registration outlives the loss of the current context: mapping fails while none is
    // current and works with the same resource once the context is back.
    ASSERT_TRUE(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT));
    EXPECT_EQ(cudaGraphicsMapResources(1, &r, 0), cudaErrorInvalidGraphicsContext);
    ASSERT_TRUE(eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx));
    ASSERT_EQ(cudaGraphicsMapResources(1, &r, 0), cudaSuccess);
    // Unregistering a mapped buffer unmaps it.
    EXPECT_EQ(cudaGraphicsUnregisterResource(r), cudaSuccess);
    // The resource was still mapped when it was unregistered, and the buffer can be deleted
    // afterwards without a separate unmap.
    glDeleteBuffers(1, &b);
    cudaGetLastError();
}

}  // namespace
