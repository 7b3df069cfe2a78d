// An instance of the template player wired to a real matrix for in-process
// tests of the graphics and the frame path: the test acts as the plug-in
// (and as the program around it), the registry and the matrix are real.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "common/picture/cuda_pix_conv.h"
#include "flash/main/app.h"
#include "flash/main/app_parts.h"
#include "flash/main/frame_path.h"
#include "flash/main/if.h"
#include "flash/main/res.h"
#include "matrix/client/matrix_segment.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/matrix_fixture.h"

namespace flash_test {

constexpr int kInput = 5;

// A matrix pixel format to run a test on.
struct format_case {
    const char *label;
    bool bgra;
};

// A small 1080p25 matrix in that format.
inline vorlix_test::matrix_options progressive_1080(const format_case &c) {
    auto o = vorlix_test::matrix_options().with_mode("1080p25").with_pool(6);
    if (c.bgra)
        o.with_bgra();
    return o;
}

class gl_app {
  public:
    explicit gl_app(vorlix_test::matrix_options o) : m(std::move(o)) {}
    ~gl_app() { stop(); }

    // Starts the matrix and makes the instance; false when the matrix did not come up.
    bool start() {
        if (!m.start())
            return false;
        res_init();
        instance = new_instance();
        app = app_from_instance(instance);
        started = true;
        return true;
    }

    // A further instance on the same matrix (as a reload makes).
    PP_Instance new_instance() {
        const PP_Instance id = app_instance_create();
        struct app *app = app_from_instance(id);
        matrix_segment *seg = m.segment();
        app->matrix = seg;
        for (int f = 0; f < m.frame_count() && f < FLASH_FRAME_PTRS; f++)
            app->frame_ptrs[f] = m.frame_ptr(f);
        app->width = m.width();
        app->height = m.height();
        app->interlaced = m.interlaced();
        opts.input_idx = kInput;
        opts.exit_counter = &exit_counter;
        app->options = &opts;
        app->buffer_swap = app_buffer_swap;
        app->vsync_wait = app_vsync_wait;
        return id;
    }

    // Teardown as the program does it: exit counter, interlacer, the
    // persistent context, the registry; then the matrix.
    void stop() {
        if (!started)
            return;
        started = false;
        __atomic_store_n(&exit_counter, 1, __ATOMIC_RELEASE);
        app_interlacer_stop(app);
        graphics3d_persistent_release();
        res_release(instance);
        res_end();
        m.stop();
    }

    bool yuva() const { return m.segment()->pixel_format == MATRIX_PIXEL_FORMAT_YUVA; }
    // The matrix word of a 0xAARRGGBB colour, and the word of a pixel of a frame.
    uint64_t word(uint32_t argb) const { return yuva() ? pix_conv_bgra_to_yuva(argb) : argb; }
    uint64_t pixel(const vorlix_test::matrix_frame_copy &f, int x, int y) const {
        return yuva() ? f.pixel_yuva(x, y) : f.pixel_bgra(x, y);
    }

    vorlix_test::matrix_fixture m;
    flash_options opts{};
    int32_t exit_counter = 0;
    PP_Instance instance = 0;
    struct app *app = nullptr;
    bool started = false;
};

} // namespace flash_test
