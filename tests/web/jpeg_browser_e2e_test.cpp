// A browser shows the JPEG output's live multipart stream: headless Chromium
// loads a page with an <img> of a colour-bar input and takes a screenshot,
// whose pixels must be the bars. Skipped when Chromium is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"
#include "tests/web/web_e2e_util.h"
#include "tests/web/web_test_util.h"

using namespace std::chrono_literals;

namespace {

// Runs the chain from matrix server through JPEG output to browser, then compares pixels. The
// output process finds the server by its matrix path, and Chromium finds the output by the port
// written into a local page. ffmpeg turns the screenshot into raw RGB that can be indexed
// directly. Each stage must be up before the next one starts, so a failed stage ends the test with
// that process's output.
const char *kChromium = "/usr/bin/chromium";

TEST(JpegBrowser, ChromiumShowsTheLiveStream) {
    if (access(kChromium, X_OK) != 0)
        GTEST_SKIP() << kChromium << " is not installed";
    vorlix_test::temp_dir dir("jpeg-browser");
    vorlix_test::matrix_fixture m(web_test::matrix_opts("pal", 8, {"--test-pattern-b100=5"}));
    ASSERT_TRUE(m.start()) << m.log();
    int port = vorlix_test::free_tcp_port();
    vorlix_test::process jpeg(JPEG_OUTPUT_BIN,
                              web_test::output_args(m.matrix_path(), port, dir.file("jpeg.log")));
    ASSERT_TRUE(jpeg.start());
    ASSERT_TRUE(web_test::wait_serving(port)) << jpeg.output();

    std::string page = dir.file("page.html"), shot = dir.file("shot.png"),
                rgb = dir.file("shot.rgb");
    // With no margin the picture starts at the window's top left corner, so screenshot and picture
    // coordinates are the same.
    ASSERT_TRUE(vorlix_test::write_file(
        page, "<html><body style=\"margin:0;background:#123456\"><img src=\"http://127.0.0.1:" +
                  std::to_string(port) + "/i5-0-1.jpg\"></body></html>\n"));
    // The window has the size of the unscaled PAL picture. The stream has no end of its own, so
    // --timeout limits the wait for the page to 6000 ms.
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir.file("profile"),
                                     "--window-size=720,576",
                                     "--timeout=6000",
                                     "--screenshot=" + shot};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0)
        args.push_back("--no-sandbox");
    args.push_back("file://" + page);
    vorlix_test::process chromium(kChromium, args,
                                  {{"HOME", dir.path()},
                                   {"XDG_CONFIG_HOME", dir.file("config")},
                                   {"XDG_CACHE_HOME", dir.file("cache")}});
    ASSERT_TRUE(chromium.start());
    auto st = chromium.wait_exit(60s);
    ASSERT_TRUE(st) << chromium.output();
    EXPECT_EQ(*st, 0) << chromium.output();

    auto conv = web_test::run("/usr/bin/ffmpeg", {"-v", "error", "-y", "-i", shot, "-f", "rawvideo",
                                                  "-pix_fmt", "rgb24", rgb});
    ASSERT_EQ(conv.status, 0) << conv.output;
    std::string px = vorlix_test::read_file(rgb);
    // Three bytes per pixel without row padding, which the offsets below rely on.
    ASSERT_EQ(px.size(), size_t(720 * 576 * 3));
    for (int i = 0; i < 10; i++) {
        for (int y : {100, 288, 500}) {
            const auto *p =
                reinterpret_cast<const uint8_t *>(px.data()) + (size_t(y) * 720 + i * 72 + 36) * 3;
            const int *bar = web_test::bars_rgb[i];
            EXPECT_TRUE(web_test::near_rgb(p, bar[0], bar[1], bar[2], 10))
                << "bar " << i << " line " << y << ": " << int(p[0]) << "," << int(p[1]) << ","
                << int(p[2]);
        }
    }
    // The output logs input 5 as pin=-5, which ties the picture to the request made by the page.
    EXPECT_TRUE(jpeg.wait_for("pin=-5, scale=0, fps_div=1", 10s));
}

} // namespace
