// Offscreen OpenGL on llvmpipe: the set-up and its failures through faked
// EGL entry points, the read-back row order, the texture uploads, and the
// sequences' positions per tick.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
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

// Renders the sequences in a real offscreen context and compares the pixels with a small ray
// tracer that works out the same scenes independently. Control follows the frame loop: a render
// draws with the current textures, then graphics_3d_swap_buffer reads the framebuffer into buffer
// 0, passes three buffers to a callback and uploads buffers 1 and 2 as the textures for the next
// render. What a callback writes therefore shows one frame later. Initialisation has to come
// before any GL call or texture use, and release after the last.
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
// The call succeeds but finds nothing, a different failure from a missing entry point.
EGLBoolean fake_query_none(EGLint, EGLDeviceEXT *, EGLint *n) {
    *n = 0;
    return EGL_TRUE;
}
// All three entries are the first real device, so initialisation can go on to succeed with
// whichever it picks.
EGLBoolean fake_query_three(EGLint max, EGLDeviceEXT *devices, EGLint *n) {
    auto real = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    EGLDeviceEXT first;
    EGLint got = 0;
    if (!real(1, &first, &got) || got < 1)
        return EGL_FALSE;
    *n = 3;
    // The array may be null when only the count is wanted, and max limits how many entries are
    // written.
    for (int i = 0; devices && i < 3 && i < max; i++)
        devices[i] = first;
    return EGL_TRUE;
}
// Replaces a single name and passes the others to the real EGL. The mode is a global because the
// lookup function gets nothing but the name.
void *fake_proc(const char *name) {
    if (!strcmp(name, "eglQueryDevicesEXT")) {
        if (g_fake_mode == 0)
            return nullptr;
        return reinterpret_cast<void *>(g_fake_mode == 1 ? fake_query_none : fake_query_three);
    }
    return reinterpret_cast<void *>(eglGetProcAddress(name));
}

// The sizes must be set before the swap, since the callbacks work out the pixel count from them.
// pbo0 stays empty if the callback never runs.
struct readback {
    std::vector<uint32_t> pbo0;
    uint32_t fill1 = 0;
    int w = 0, h = 0;
};
// Copies buffer 0 out and fills buffer 1, the picture of texture 1 for the next frame. Rows are
// packed, w * h words of 32 bits with no padding.
void copy_cb(void *user, void *ptrs[3]) {
    auto *r = static_cast<readback *>(user);
    r->pbo0.assign(static_cast<uint32_t *>(ptrs[0]), static_cast<uint32_t *>(ptrs[0]) + r->w * r->h);
    auto *p1 = static_cast<uint32_t *>(ptrs[1]);
    for (int i = 0; i < r->w * r->h; i++)
        p1[i] = r->fill1;
}

// ---- a projection of the scenes computed here -----------------------------

struct mat4 {
    // Indexed as row, then column, with the translation in the last column. Points are column
    // vectors, so in a product the right-hand matrix acts first.
    double m[4][4];
    static mat4 identity() {
        mat4 r{};
        for (int i = 0; i < 4; i++)
            r.m[i][i] = 1;
        return r;
    }
    mat4 operator*(const mat4 &o) const {
        mat4 r{};
        for (int i = 0; i < 4; i++)
            for (int j = 0; j < 4; j++)
                for (int k = 0; k < 4; k++)
                    r.m[i][j] += m[i][k] * o.m[k][j];
        return r;
    }
};
mat4 T(double x, double y, double z) {
    mat4 r = mat4::identity();
    r.m[0][3] = x;
    r.m[1][3] = y;
    r.m[2][3] = z;
    return r;
}
// A positive angle turns +y towards +z, as glRotate does about the x axis.
mat4 Rx(double deg) {
    const double a = deg * M_PI / 180, c = cos(a), s = sin(a);
    mat4 r = mat4::identity();
    r.m[1][1] = c;
    r.m[1][2] = -s;
    r.m[2][1] = s;
    r.m[2][2] = c;
    return r;
}
// A positive angle turns +z towards +x.
mat4 Ry(double deg) {
    const double a = deg * M_PI / 180, c = cos(a), s = sin(a);
    mat4 r = mat4::identity();
    r.m[0][0] = c;
    r.m[0][2] = s;
    r.m[2][0] = -s;
    r.m[2][2] = c;
    return r;
}
// Inverse of a rigid transform (rotation and translation).
mat4 rigid_inverse(const mat4 &a) {
    // The inverse of a rotation is its transpose, which holds only while the matrix has no
    // scaling.
    mat4 r = mat4::identity();
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            r.m[i][j] = a.m[j][i];
    // The translation is turned back by the transposed rotation and negated, so the rotation part
    // must already be filled in.
    for (int i = 0; i < 3; i++)
        r.m[i][3] = -(r.m[i][0] * a.m[0][3] + r.m[i][1] * a.m[1][3] + r.m[i][2] * a.m[2][3]);
    return r;
}

// The model matrix places a W by H picture, centred on the origin in the plane z = 0, in front of
// the camera.
struct face {
    mat4 model;
    int source; // 1 = A, 2 = B
};
struct hit {
    int source = 0; // 0: nothing
    double u = 0;   // texture coordinate across
};

// What the ray through the centre of output pixel (x, line) meets; the
// output's line 0 is the framebuffer's bottom row.
hit trace(const std::vector<face> &faces, double fov, int W, int H, double x, double line) {
    // Half the vertical angle: a field of view of 90 degrees gives tan(45) = 1.
    const double t = tan(fov * M_PI / 360);
    const double nx = 2 * (x + 0.5) / W - 1, ny = 2 * (line + 0.5) / H - 1;
    // The eye is at the origin and looks along -z, and x is widened by the aspect ratio. With z at
    // -1, the distance k found below is the depth in front of the eye.
    const double d[3] = {nx * t * double(W) / double(H), ny * t, -1};
    hit best;
    double best_t = 1e30;
    for (const face &f : faces) {
        const mat4 inv = rigid_inverse(f.model);
        double o[3], dl[3];
        // Moves the ray into the face's own space, where the picture is the plane z = 0. The
        // origin takes the translation as well, the direction only the rotation.
        for (int i = 0; i < 3; i++) {
            o[i] = inv.m[i][3];
            dl[i] = inv.m[i][0] * d[0] + inv.m[i][1] * d[1] + inv.m[i][2] * d[2];
        }
        // A ray parallel to the picture never meets it, and the division below would blow up.
        if (fabs(dl[2]) < 1e-12)
            continue;
        const double k = -o[2] / dl[2];
        const double px = o[0] + k * dl[0], py = o[1] + k * dl[1];
        // Drops what lies behind the eye, outside the picture or no nearer than an earlier hit,
        // which gives the same result as a GL_LESS depth test.
        if (k <= 0 || fabs(px) > W / 2 || fabs(py) > H / 2 || k >= best_t)
            continue;
        best_t = k;
        best = {f.source, (px + W / 2) / double(W)};
    }
    return best;
}

// Source A: vertical stripes 8 pixels wide; source B: flat.
constexpr uint32_t kStripe0 = 0xFFFF0000u, kStripe1 = 0xFF00FF00u, kFlatB = 0xFF0000FFu;

void fill_sources(void *user, void *ptrs[3]) {
    const int *wh = static_cast<const int *>(user);
    auto *a = static_cast<uint32_t *>(ptrs[1]);
    auto *b = static_cast<uint32_t *>(ptrs[2]);
    for (int y = 0; y < wh[1]; y++)
        for (int x = 0; x < wh[0]; x++) {
            // The stripes reveal a shifted or mirrored texture. 256 / 8 gives 32 stripes, an even
            // number, so mirroring would swap the two colours.
            a[y * wh[0] + x] = (x / 8) % 2 ? kStripe1 : kStripe0;
            b[y * wh[0] + x] = kFlatB;
        }
}
// Leaves buffers 1 and 2 alone, so the next scene is drawn from the same sources.
void keep_pbo0(void *user, void *ptrs[3]) {
    auto *r = static_cast<readback *>(user);
    r->pbo0.assign(static_cast<uint32_t *>(ptrs[0]),
                   static_cast<uint32_t *>(ptrs[0]) + r->w * r->h);
}

uint32_t expected_colour(const hit &h, int W) {
    if (h.source == 0)
        return 0;
    if (h.source == 2)
        return kFlatB;
    // u = 1 would give column W, so it is clamped to the last one. For example, u = 0.05 at W =
    // 256 gives column 12, in the second stripe.
    const int col = std::min(W - 1, int(h.u * W));
    return (col / 8) % 2 ? kStripe1 : kStripe0;
}

} // namespace

TEST_F(Graphics3D, ScenesMatchTheirProjection) {
    const int W = 256, H = 144;
    graphics_3d g{};
    g.width = W;
    g.height = H;
    ASSERT_EQ(graphics_3d_init(&g), 0);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);
    glClearColor(0, 0, 0, 0);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    int wh[2] = {W, H};
    // The textures are filled only by a swap, so one is needed before the first render; what it
    // reads back is ignored.
    graphics_3d_swap_buffer(&g, fill_sources, wh); // the textures for the next render
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t lock;
    pthread_mutex_init(&lock, &attr);
    dve_playback pb{};
    pb.lock = &lock;
    pb.width = W;
    pb.height = H;
    // Texture numbers match the callback's buffers: 1 is source A and 2 is source B.
    pb.tex_a = g.tex[1];
    pb.tex_b = g.tex[2];
    const double hw = W / 2, hh = H / 2;
    // The camera stands 144 units from the cube's centre, so the front face at +72 is 72 away. At
    // 90 degrees that shows 72 up and down and 128 to each side, exactly the picture.
    const mat4 cam = T(0, 0, -hh - hh);
    struct scene {
        const char *name;
        int slot, position;
        double fov;
        std::vector<face> faces;
    };
    float fov0, rot0, fov37, rot37;
    // Angles come from the code under test, so this test checks the drawing; the values themselves
    // are checked in SequencePositionsPerTick.
    cube_flip_camera(0, &fov0, &rot0);
    cube_flip_camera(37, &fov37, &rot37);
    // B is the cube's bottom face and A its front. At a rotation of -90 degrees the bottom has
    // turned to the front.
    const auto cube = [&](double rot) {
        const mat4 base = cam * Rx(rot);
        return std::vector<face>{{base * T(0, -hh, 0) * Rx(90), 2}, {base * T(0, 0, hh), 1}};
    };
    const mat4 pbase = cam * Rx(-20);
    const scene scenes[] = {
        {"cube frame 0", 43, 0, fov0, cube(rot0)},
        {"cube frame 37", 43, 37, fov37, cube(rot37)},
        {"angled panels", 33, 0, 90,
         {{pbase * T(hw, double((-2 * H) / 3), -hh) * Ry(-20), 2},
          {pbase * T(-hw, double((-2 * H) / 3), -hh) * Ry(20), 1}}},
    };
    for (const scene &sc : scenes) {
        SCOPED_TRACE(sc.name);
        ASSERT_GT(dve_sequence_load(&pb, sc.slot), 0);
        // A loaded sequence is frozen, so the position set here is the one drawn.
        pb.position = sc.position;
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        dve_sequence_render(&pb);
        // Drawing must be finished before the swap reads the framebuffer.
        glFinish();
        readback rb;
        rb.w = W;
        rb.h = H;
        graphics_3d_swap_buffer(&g, keep_pbo0, &rb);
        ASSERT_EQ(rb.pbo0.size(), size_t(W) * H);
        int checked = 0, seen_a = 0, seen_b = 0, seen_none = 0;
        // The outermost pixels are left out because their neighbourhood reaches beyond the
        // picture.
        for (int line = 1; line < H - 1; line++)
            for (int x = 1; x < W - 1; x++) {
                // Only where the neighbourhood agrees: edges and stripe
                // borders depend on rasterisation rules.
                const uint32_t want = expected_colour(trace(sc.faces, sc.fov, W, H, x, line), W);
                bool steady = true;
                // Nine rays, up to 0.6 pixels from the centre, reach just past the pixel's own
                // edges. The pixel counts only if all of them meet the same colour.
                for (int dy = -1; dy <= 1 && steady; dy++)
                    for (int dx = -1; dx <= 1 && steady; dx++)
                        steady = expected_colour(trace(sc.faces, sc.fov, W, H, x + 0.6 * dx,
                                                       line + 0.6 * dy),
                                                 W) == want;
                if (!steady)
                    continue;
                checked++;
                seen_a += want == kStripe0 || want == kStripe1;
                seen_b += want == kFlatB;
                seen_none += want == 0;
                // Stops at the first wrong pixel instead of reporting thousands.
                ASSERT_EQ(rb.pbo0[size_t(line) * W + x], want) << "pixel " << x << ", line " << line;
            }
        // Guards against a pass with almost nothing compared: over 18432 of the 36864 pixels must
        // have been steady.
        EXPECT_GT(checked, W * H / 2);
        // At frame 0 the cube shows A alone, so both sources are required only in the other two
        // scenes.
        if (sc.position == 37 || sc.slot == 33) {
            EXPECT_GT(seen_a, 0);
            EXPECT_GT(seen_b, 0);
        }
        if (sc.slot == 33) {
            EXPECT_GT(seen_none, 0);
        }
    }
    dve_sequence_unload(&pb);
    graphics_3d_release(&g);
    pthread_mutex_destroy(&lock);
}

TEST_F(Graphics3D, FakedEntryPoints) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        g_fake_mode = mode;
        graphics_3d g{};
        g.width = 32;
        g.height = 16;
        g.get_proc = fake_proc;
        const int r = graphics_3d_init(&g);
        // Only the third mode gets through; a missing entry point and an empty device list give
        // different codes.
        EXPECT_EQ(r, mode == 0 ? -79 : mode == 1 ? -123 : 0);
        // Release is called after a failed initialisation too, so it has to cope with a half-built
        // state.
        graphics_3d_release(&g);
    }
    // The three modes write to one log, so the lines can be checked together afterwards; Device[2]
    // is the last of the three faked ones.
    EXPECT_TRUE(logged("graphics_3d_init: _eglQueryDevicesEXT: num_devices=0"));
    EXPECT_TRUE(logged("graphics_3d_init: Device[2] 0x"));
    EXPECT_TRUE(logged("graphics_3d_init: eglGetProcAddress(\"eglQueryDevicesEXT\") == (nil)"));
}

TEST_F(Graphics3D, ReadBackOrderAndUploadsForTheNextFrame) {
    graphics_3d g{};
    g.width = 64;
    g.height = 32;
    // The test owns the stream: created before initialisation, destroyed after release.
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
    // Clearing respects the scissor box, so the second clear reaches only row 0, the bottom one in
    // GL.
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
    // Word 64 begins the second row, which stayed black.
    EXPECT_EQ(rb.pbo0[64], 0u);
    // Texture 1 now holds what the callback wrote: drawn, it shows green.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // With this projection the quad from -1 to 1 covers the whole framebuffer.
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
    // Blue goes into the buffer during this swap, yet the read-back must still be green, because
    // the frame was drawn before the callback ran.
    rb.fill1 = 0xFF0000FFu;
    graphics_3d_swap_buffer(&g, copy_cb, &rb);
    EXPECT_EQ(rb.pbo0[0], 0xFF00FF00u);
    EXPECT_EQ(rb.pbo0[64 * 16 + 32], 0xFF00FF00u);
    // A failed map: logged, the callback skipped, the next frame maps again.
    vorlix_cuda_gl_fail_maps(1);
    // Emptied first, so that it stays empty only if the callback was skipped.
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
    // Notes the position before each render, because rendering is what advances it.
    auto ticks = [&](int n) {
        std::vector<int> p;
        for (int i = 0; i < n; i++) {
            p.push_back(pb.position);
            dve_sequence_render(&pb);
        }
        return p;
    };
    // Counts from one end to the other, both included, then repeats the last value hold times.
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
    // 75 positions and then 3 more ticks at 74: a run stops on its last frame and does not wrap.
    EXPECT_EQ(ticks(78), range(0, 74, 3));
    dve_sequence_run(&pb, -1);
    EXPECT_EQ(ticks(77), range(74, 0, 2));
    dve_sequence_run(&pb, 1);
    ticks(10);
    dve_sequence_run(&pb, 1); // a run during a run restarts
    EXPECT_EQ(ticks(3), std::vector<int>({0, 1, 2}));
    // Three ticks have gone by since the restart, and 27 more bring the position to 30.
    ticks(27);
    dve_sequence_run(&pb, 0); // freeze at 30
    EXPECT_EQ(ticks(3), std::vector<int>({30, 30, 30}));
    // A run after a freeze begins at 0 again; it does not resume from 30.
    dve_sequence_run(&pb, 1);
    EXPECT_EQ(ticks(2), std::vector<int>({0, 1}));
    EXPECT_EQ(dve_sequence_load(&pb, 45), -2);
    EXPECT_EQ(dve_sequence_load(&pb, 128), -34);
    EXPECT_EQ(dve_sequence_load(&pb, -1), -34);
    EXPECT_EQ(pb.length, 75); // the loaded sequence is unchanged
    // With a single frame, running either way stays at position 0.
    EXPECT_EQ(dve_sequence_load(&pb, 33), 1);
    dve_sequence_run(&pb, 1);
    EXPECT_EQ(ticks(3), std::vector<int>({0, 0, 0}));
    dve_sequence_run(&pb, -1);
    EXPECT_EQ(ticks(2), std::vector<int>({0, 0}));
    EXPECT_EQ(dve_sequence_unload(&pb), 0);
    // Unloading with nothing loaded succeeds as well.
    EXPECT_EQ(dve_sequence_unload(&pb), 0);

    float fov, rot;
    cube_flip_camera(0, &fov, &rot);
    EXPECT_EQ(fov, 90.0f);
    EXPECT_EQ(rot, 0.0f);
    cube_flip_camera(37, &fov, &rot);
    EXPECT_FLOAT_EQ(fov, 49.6f);
    EXPECT_FLOAT_EQ(rot, -43.2f);
    cube_flip_camera(74, &fov, &rot);
    // Slightly under 90 degrees, so B overfills the picture at the end: at a distance of 72 the
    // view reaches about 70.5 units up and down, inside the face's 72.
    EXPECT_FLOAT_EQ(fov, 88.8f);
    EXPECT_EQ(rot, -90.0f);
    graphics_3d_release(&g);
    pthread_mutex_destroy(&lock);
}
