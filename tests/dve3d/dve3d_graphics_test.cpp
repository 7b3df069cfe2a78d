// Offscreen OpenGL on llvmpipe: the set-up and its failures through faked
// EGL entry points, the read-back row order, the texture uploads, and the
// sequences' positions per tick.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "common/runtime/logger.h"
#include "elements/dve3d/graphics_3d.h"
#include "elements/dve3d/sequences.h"
#include "tests/support/proc/test_support.h"

using namespace vorlix_test;
using namespace std::chrono_literals;

namespace {

class Graphics3D : public ::testing::Test {
  protected:
    void SetUp() override {
        logger_set_stderr(0);
        logger_init(log.file("g.log").c_str(), 86400);
    }
    void TearDown() override {
        logger_release();
        logger_set_stderr(1);
    }
    bool logged(const std::string &line) {
        return wait_until(
            [&] { return read_file(log.file("g.log")).find(line) != std::string::npos; }, 5s);
    }
    temp_dir log;
};

// Fakes of the EGL device entry points.
int g_fake_mode = 0; // 0 missing query, 1 no device, 2 three devices
EGLBoolean fake_query_none(EGLint, EGLDeviceEXT *, EGLint *n) {
    *n = 0;
    return EGL_TRUE;
}
EGLBoolean fake_query_three(EGLint max, EGLDeviceEXT *devices, EGLint *n) {
    auto real = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    EGLDeviceEXT first;
    EGLint got = 0;
    if (!real(1, &first, &got) || got < 1)
        return EGL_FALSE;
    *n = 3;
    for (int i = 0; devices && i < 3 && i < max; i++)
        devices[i] = first;
    return EGL_TRUE;
}
void *fake_proc(const char *name) {
    if (!strcmp(name, "eglQueryDevicesEXT")) {
        if (g_fake_mode == 0)
            return nullptr;
        return reinterpret_cast<void *>(g_fake_mode == 1 ? fake_query_none : fake_query_three);
    }
    return reinterpret_cast<void *>(eglGetProcAddress(name));
}

struct readback {
    std::vector<uint32_t> pbo0;
    uint32_t fill1 = 0;
    int w = 0, h = 0;
};
void copy_cb(void *user, void *ptrs[3]) {
    auto *r = static_cast<readback *>(user);
    r->pbo0.assign(static_cast<uint32_t *>(ptrs[0]), static_cast<uint32_t *>(ptrs[0]) + r->w * r->h);
    auto *p1 = static_cast<uint32_t *>(ptrs[1]);
    for (int i = 0; i < r->w * r->h; i++)
        p1[i] = r->fill1;
}

} // namespace

TEST_F(Graphics3D, FakedEntryPoints) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        g_fake_mode = mode;
        graphics_3d g{};
        g.width = 32;
        g.height = 16;
        g.get_proc = fake_proc;
        const int r = graphics_3d_init(&g);
        EXPECT_EQ(r, mode == 0 ? -79 : mode == 1 ? -123 : 0);
        graphics_3d_release(&g);
    }
    EXPECT_TRUE(logged("graphics_3d_init: _eglQueryDevicesEXT: num_devices=0"));
    EXPECT_TRUE(logged("graphics_3d_init: Device[2] 0x"));
    EXPECT_TRUE(logged("graphics_3d_init: eglGetProcAddress(\"eglQueryDevicesEXT\") == (nil)"));
}

TEST_F(Graphics3D, ReadBackOrderAndUploadsForTheNextFrame) {
    graphics_3d g{};
    g.width = 64;
    g.height = 32;
    ASSERT_EQ(cudaStreamCreate(&g.stream), cudaSuccess);
    ASSERT_EQ(graphics_3d_init(&g), 0);
    EXPECT_TRUE(logged("graphics_3d_init: eglMakeCurrent() return 1"));
    EXPECT_TRUE(logged("graphics_3d_init: GL_EXTENSIONS=["));
    EXPECT_TRUE(logged("graphics_3d_init: cudaGraphicsGLRegisterBuffer[2] 0: "));

    // The framebuffer's bottom row red, the rest black: PBO 0 starts with it.
    glDisable(GL_DEPTH_TEST);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 64, 1);
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    glFinish();
    readback rb;
    rb.w = 64;
    rb.h = 32;
    rb.fill1 = 0xFF00FF00u; // green, written into PBO 1
    graphics_3d_swap_buffer(&g, copy_cb, &rb);
    ASSERT_EQ(rb.pbo0.size(), 64u * 32u);
    EXPECT_EQ(rb.pbo0[0], 0xFFFF0000u);
    EXPECT_EQ(rb.pbo0[63], 0xFFFF0000u);
    EXPECT_EQ(rb.pbo0[64], 0u);
    // Texture 1 now holds what the callback wrote: drawn, it shows green.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(-1, 1, -1, 1, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, g.tex[1]);
    glBegin(GL_QUADS);
    glTexCoord2f(0, 0);
    glVertex2f(-1, -1);
    glTexCoord2f(1, 0);
    glVertex2f(1, -1);
    glTexCoord2f(1, 1);
    glVertex2f(1, 1);
    glTexCoord2f(0, 1);
    glVertex2f(-1, 1);
    glEnd();
    glDisable(GL_TEXTURE_2D);
    glFinish();
    rb.fill1 = 0xFF0000FFu;
    graphics_3d_swap_buffer(&g, copy_cb, &rb);
    EXPECT_EQ(rb.pbo0[0], 0xFF00FF00u);
    EXPECT_EQ(rb.pbo0[64 * 16 + 32], 0xFF00FF00u);
    // A failed map: logged, the callback skipped, the next frame maps again.
    vorlix_cuda_gl_fail_maps(1);
    rb.pbo0.clear();
    graphics_3d_swap_buffer(&g, copy_cb, &rb);
    EXPECT_TRUE(rb.pbo0.empty());
    EXPECT_TRUE(logged("graphics_3d_swap_buffer: cudaGraphicsMapResources failed: "));
    graphics_3d_swap_buffer(&g, copy_cb, &rb);
    EXPECT_FALSE(rb.pbo0.empty());
    graphics_3d_release(&g);
    EXPECT_TRUE(logged("graphics_3d_release: finished"));
    cudaStreamDestroy(g.stream);
}

TEST_F(Graphics3D, SequencePositionsPerTick) {
    graphics_3d g{};
    g.width = 64;
    g.height = 36;
    ASSERT_EQ(graphics_3d_init(&g), 0);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t lock;
    pthread_mutex_init(&lock, &attr);
    dve_playback pb{};
    pb.lock = &lock;
    pb.width = 64;
    pb.height = 36;
    pb.tex_a = g.tex[1];
    pb.tex_b = g.tex[2];
    auto ticks = [&](int n) {
        std::vector<int> p;
        for (int i = 0; i < n; i++) {
            p.push_back(pb.position);
            dve_sequence_render(&pb);
        }
        return p;
    };
    auto range = [](int from, int to, int hold) {
        std::vector<int> v;
        for (int i = from; from <= to ? i <= to : i >= to; i += from <= to ? 1 : -1)
            v.push_back(i);
        for (int i = 0; i < hold; i++)
            v.push_back(to);
        return v;
    };
    EXPECT_EQ(dve_sequence_load(&pb, 43), 75);
    EXPECT_EQ(ticks(3), std::vector<int>({0, 0, 0})); // frozen at 0
    dve_sequence_run(&pb, 1);
    EXPECT_EQ(ticks(78), range(0, 74, 3));
    dve_sequence_run(&pb, -1);
    EXPECT_EQ(ticks(77), range(74, 0, 2));
    dve_sequence_run(&pb, 1);
    ticks(10);
    dve_sequence_run(&pb, 1); // a run during a run restarts
    EXPECT_EQ(ticks(3), std::vector<int>({0, 1, 2}));
    ticks(27);
    dve_sequence_run(&pb, 0); // freeze at 30
    EXPECT_EQ(ticks(3), std::vector<int>({30, 30, 30}));
    dve_sequence_run(&pb, 1);
    EXPECT_EQ(ticks(2), std::vector<int>({0, 1}));
    EXPECT_EQ(dve_sequence_load(&pb, 45), -2);
    EXPECT_EQ(dve_sequence_load(&pb, 128), -34);
    EXPECT_EQ(dve_sequence_load(&pb, -1), -34);
    EXPECT_EQ(pb.length, 75); // the loaded sequence is unchanged
    EXPECT_EQ(dve_sequence_load(&pb, 33), 1);
    dve_sequence_run(&pb, 1);
    EXPECT_EQ(ticks(3), std::vector<int>({0, 0, 0}));
    dve_sequence_run(&pb, -1);
    EXPECT_EQ(ticks(2), std::vector<int>({0, 0}));
    EXPECT_EQ(dve_sequence_unload(&pb), 0);
    EXPECT_EQ(dve_sequence_unload(&pb), 0);

    float fov, rot;
    cube_flip_camera(0, &fov, &rot);
    EXPECT_EQ(fov, 90.0f);
    EXPECT_EQ(rot, 0.0f);
    cube_flip_camera(37, &fov, &rot);
    EXPECT_FLOAT_EQ(fov, 49.6f);
    EXPECT_FLOAT_EQ(rot, -43.2f);
    cube_flip_camera(74, &fov, &rot);
    EXPECT_FLOAT_EQ(fov, 88.8f);
    EXPECT_EQ(rot, -90.0f);
    graphics_3d_release(&g);
    pthread_mutex_destroy(&lock);
}
