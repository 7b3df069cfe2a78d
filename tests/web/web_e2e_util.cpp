/*
 * Runs client programs, decodes pictures and watches a matrix's reference counts for the
 * end-to-end web tests. Failures to run or decode come back as values (-1 or nullopt) for the
 * caller to judge, while expect_bars and expect_idle_frames report to GoogleTest themselves. A
 * typical test builds its server with matrix_opts, starts the output with output_args and calls
 * wait_serving before it sends a request. The functions keep no state between calls.
 */
#include "tests/web/web_e2e_util.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <thread>

#include "matrix/client/matrix_segment.h"
#include "tests/web/web_test_util.h"

namespace web_test {

run_result run(const std::string &program, const std::vector<std::string> &args,
               std::chrono::milliseconds timeout) {
    run_result r;
    vorlix_test::process p(program, args);
    // A program that cannot be started leaves status at -1 with no output, the same status as a
    // time-out.
    if (!p.start())
        return r;
    auto st = p.wait_exit(timeout);
    r.status = st ? *st : -1;
    r.output = p.output();
    return r;
}

std::optional<rgb_image> decode_jpeg(const std::string &data) {
    tjhandle h = tjInitDecompress();
    if (!h)
        return std::nullopt;
    int w = 0, hgt = 0, sub = 0, cs = 0;
    auto *src = reinterpret_cast<const unsigned char *>(data.data());
    std::optional<rgb_image> out;
    if (tjDecompressHeader3(h, src, static_cast<unsigned long>(data.size()), &w, &hgt, &sub, &cs) ==
            0 &&
        w > 0 && hgt > 0) {
        rgb_image img;
        img.width = w;
        img.height = hgt;
        // The header is read first because its size determines this buffer, three bytes per pixel.
        // The pitch of 0 below means rows without padding, which rgb_image::at relies on.
        img.rgb.resize(size_t(w) * hgt * 3);
        if (tjDecompress2(h, src, static_cast<unsigned long>(data.size()), img.rgb.data(), w, 0,
                          hgt, TJPF_RGB, 0) == 0)
            out = std::move(img);
    }
    tjDestroy(h);
    return out;
}

bool near_rgb(const uint8_t *px, int r, int g, int b, int tol) {
    return std::abs(px[0] - r) <= tol && std::abs(px[1] - g) <= tol && std::abs(px[2] - b) <= tol;
}

const int bars_rgb[10][3] = {{127, 127, 127}, {254, 254, 254}, {245, 255, 0}, {0, 255, 255},
                             {0, 255, 0},     {254, 0, 254},   {254, 0, 0},   {0, 0, 254},
                             {0, 0, 0},       {127, 127, 127}};

void expect_bars(const rgb_image &img, int tol) {
    for (int i = 0; i < 10; i++) {
        // This is the middle of bar i, away from the blurred edges: at a width of 1,920, bar 3 is
        // sampled at 576 + 96 = 672.
        int x = (i * img.width / 10) + img.width / 20;
        const uint8_t *px = img.at(x, img.height / 2);
        EXPECT_TRUE(near_rgb(px, bars_rgb[i][0], bars_rgb[i][1], bars_rgb[i][2], tol))
            << "bar " << i << " at " << x << ": " << int(px[0]) << "," << int(px[1]) << ","
            << int(px[2]);
    }
}

std::vector<std::string> output_args(const std::string &matrix, int port, const std::string &log) {
    return {"--matrix=" + matrix, "--port=" + std::to_string(port), "--log-file-name=" + log};
}

bool wait_serving(int port) {
    return vorlix_test::wait_until(
        [&] {
            // Each probe is a real connection that closes when the lambda returns, so the server
            // briefly sees a client that sends nothing.
            tcp_conn c(port);
            return c.ok();
        },
        std::chrono::seconds(30));
}

vorlix_test::matrix_options matrix_opts(const std::string &mode, int pool_cnt,
                                        std::vector<std::string> args, bool bgra) {
    vorlix_test::matrix_options o;
    o.mode = mode;
    o.pool_cnt = pool_cnt;
    o.bgra = bgra;
    o.args = std::move(args);
    return o;
}

void expect_idle_frames(const matrix_segment *seg, pid_t pid, int frames) {
    ASSERT_TRUE(seg);
    int slot = -1;
    for (int i = 0; i < MATRIX_APPS; i++)
        if (seg->apps[i].pid == pid)
            slot = i;
    ASSERT_GE(slot, 0);
    // The count is in memory shared with the process under test, which changes it meanwhile, hence
    // the atomic loads.
    const int32_t *cnt = &seg->apps[slot].cnt;
    // The result is not needed: if the count never gets there, the loop below fails. Its 20
    // readings 20 ms apart cover 400 ms, ten frames at 25 fps.
    vorlix_test::wait_until([&] { return __atomic_load_n(cnt, __ATOMIC_ACQUIRE) == frames; },
                            std::chrono::seconds(30));
    for (int k = 0; k < 20; k++) {
        EXPECT_EQ(__atomic_load_n(cnt, __ATOMIC_ACQUIRE), frames);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace web_test
