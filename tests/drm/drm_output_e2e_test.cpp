// VorlixIODRMOutput against real matrix servers on simulated display
// devices, driven with Python's xmlrpc.client: test patterns reach the
// scan-out bit-exact at the matrix size and scaled at another mode, pins
// switch on a running CRTC, hotplug is seen, settings persist across a
// restart, a bgra matrix is shown correctly, and the device failures end
// the program with "Bye!".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <memory>

#include <cuda_runtime.h>

#include "common/picture/cuda_pix_conv.h"
#include "common/picture/cuda_pix_scale.h"
#include "io/drm/drm_output.h"
#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::process;
using vorlix_test::temp_dir;

namespace {

// The first HDMIA mode has the size of the PAL matrix and the second does not, so one connector
// covers both the unscaled and the scaled path. The script checks these names and modes literally.
const char *const kDevice = "driver simdrm 2.1.3\n"
                            "crtcs 2\n"
                            "connector HDMIA connected 720x576@50 1280x720@50\n"
                            "connector DisplayPort disconnected 1920x1080@60\n"
                            "connector VGA connected\n";

// The calls of each phase, through Python's client; the script fails on the
// first unexpected answer.
const char *const kClient = R"PY(
import sys, time, xmlrpc.client
port, phase = int(sys.argv[1]), sys.argv[2]
s = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port)
d = s.VorlixIODRMOutput

def tally():
    return d.GetTally()

def wait(cond, what, t=20):
    end = time.time() + t
    while time.time() < end:
        if cond():
            return
        time.sleep(0.05)
    raise SystemExit("timed out: %s %r" % (what, tally()))

def fault(call, *args):
    try:
        call(*args)
    except xmlrpc.client.Fault as f:
        return f.faultString
    raise SystemExit("no fault from %r%r" % (call, args))

if phase == "configure":
    labels = s.VorlixIODRMOutput.GetLabels()
    assert len(labels["outputs"]) == 64 and len(labels["inputs"]) == 64, labels
    c = d.GetConnectors()["connectors"]
    assert [x["name"] for x in c] == ["HDMIA", "DisplayPort", "VGA"], c
    assert [x["conn_str"] for x in c] == ["CONNECTED", "N/C", "CONNECTED"], c
    m = d.GetModes(0)["modes"]
    assert m == [{"name": "720x576@50", "idx": 0}, {"name": "1280x720@50", "idx": 1}], m
    assert d.GetModes(1)["modes"] == [] and d.GetModes(2)["modes"] == []
    t = tally()
    assert t["crts"][0] == {"state": 0, "crtc_id": 40, "hdisplay": 0, "vdisplay": 0,
                            "vrefresh": 0, "error": "", "connector": 0, "pin": 0}, t
    assert t["crts"][2]["crtc_id"] == 0
    a = t["amend"]
    assert d.SetConnector(0, 9) == 0 and tally()["amend"] == a + 1
    assert tally()["crts"][0]["connector"] == 0
    # Failures of a start are readable in the tally.
    assert d.Start(0, 0) == 0
    wait(lambda: tally()["crts"][0]["error"] == "No connecter specified for crtc #0", "error")
    assert d.SetConnector(0, 1) == 0 and d.SetPin(0, -5) == 0 and d.Start(0, 0) == 0
    assert d.SetConnector(1, 1) == 0 and d.SetPin(1, -5) == 0 and d.Start(1, 1) == 0
    wait(lambda: [x["state"] for x in tally()["crts"][:2]] == [2, 2], "running")
    t = tally()["crts"]
    assert (t[0]["hdisplay"], t[0]["vdisplay"], t[0]["vrefresh"]) == (720, 576, 50), t
    assert (t[1]["hdisplay"], t[1]["vdisplay"]) == (1280, 720), t
    # Start on a running slot and Stop on an idle one change nothing.
    a = tally()["amend"]
    assert d.Start(0, 1) == 0 and d.Stop(3) == 0 and tally()["amend"] == a
    # Slots and positions out of range, malformed parameters: faults.
    assert "4" in fault(d.SetPin, 4, 0)
    assert "-1" in fault(d.Start, -1, 0)
    assert "9" in fault(d.Stop, 9)
    assert "5" in fault(d.SetConnector, 5, 1)
    assert "7" in fault(d.GetModes, 7)
    fault(d.SetPin, "a", 1)
    fault(d.Stop)
    assert tally()["amend"] == a
elif phase == "switch":
    a = tally()["amend"]
    assert d.SetConnector(0, 3) == 0 and tally()["amend"] == a
    assert tally()["crts"][0]["connector"] == 1
    assert d.SetPin(0, -6) == 0 and tally()["crts"][0]["pin"] == -6
elif phase == "unplugged":
    wait(lambda: d.GetConnectors()["connectors"][0]["conn"] == 2, "connector list", 5)
    wait(lambda: tally()["connectors"][0]["conn"] == 2, "watch", 10)
    assert tally()["crts"][0]["state"] == 2
elif phase == "restarted":
    t = tally()["crts"]
    assert [(x["state"], x["connector"], x["pin"]) for x in t] == \
        [(0, 1, -6), (0, 1, -5), (0, 0, 0), (0, 0, 0)], t
elif phase == "fresh":
    t = tally()["crts"]
    assert [(x["connector"], x["pin"]) for x in t] == [(0, 0)] * 4, t
elif phase == "bgra":
    assert d.SetConnector(0, 1) == 0 and d.SetPin(0, -5) == 0 and d.Start(0, 0) == 0
    wait(lambda: tally()["crts"][0]["state"] == 2, "running")
print("python ok")
)PY";

// One element on a private simulated device.
struct display {
    // The arguments are kept as a member, so a restart through make() uses the same port and state
    // directory. Nothing is launched here, which lets a test put files into the directory before
    // start().
    display(const matrix_fixture &m, const std::string &name, const std::string &device,
            std::vector<std::string> extra = {})
        : dir("drm-" + name) {
        vorlix_test::write_file(dir.file("card0"), device);
        args = {"--matrix=" + m.matrix_path(),
                                         "--port=" + std::to_string(port),
                                         "--state-save=" + dir.file("state"),
                                         "--log-file-name=" + dir.file("drm.log")};
        args.insert(args.end(), extra.begin(), extra.end());
        make();
    }
    void make() {
        // Each run writes to its own numbered output file, so text from before a restart cannot
        // satisfy a wait after it.
        proc = std::make_unique<process>(DRM_OUTPUT_BIN, args,
                                         std::vector<std::pair<std::string, std::string>>{
                                             {"VORLIX_DRM_SIM", dir.path()}},
                                         dir.file("run" + std::to_string(runs++) + ".out"));
    }
    bool start() { return proc->start(); }
    bool ready() { return proc->wait_for("main: black_idx=", 60s); }

    // A phase passes only if the script exits with 0 and prints its final line. A failed assert or
    // a timeout inside Python ends it with another status, and the output of both programs is then
    // added to the failure.
    bool client(const std::string &phase) {
        const std::string path = dir.file("client.py");
        vorlix_test::write_file(path, kClient);
        process py("/usr/bin/env", {"python3", path, std::to_string(port), phase});
        if (!py.start())
            return false;
        auto st = py.wait_exit(60s);
        if (!st || *st != 0 || py.output().find("python ok") == std::string::npos) {
            ADD_FAILURE() << phase << ": " << py.output() << proc->output();
            return false;
        }
        return true;
    }
    void control(const std::string &line) {
        // Lines are appended, so earlier commands stay in the file. The temporary stream closes at
        // the end of the statement, which flushes the line at once.
        std::ofstream(dir.file("card0.control"), std::ios::app) << line << "\n";
    }
    // The RGB bytes CRTC id shows now, from a fresh dump.
    std::vector<uint8_t> scanout(uint32_t crtc, int *w, int *h) {
        const std::string ppm = dir.file("card0-" + std::to_string(crtc) + ".ppm");
        // The old dump is removed first, so that a file with content can only come from a dump
        // made after this point.
        unlink(ppm.c_str());
        control("dump");
        std::string data;
        vorlix_test::wait_until(
            [&] {
                data = vorlix_test::read_file(ppm);
                return !data.empty();
            },
            5s);
        int maxval = 0, n = 0;
        // The %n is not counted in the result, so 3 means that both sizes and the maximum were
        // read. An empty file gives an empty vector and leaves w and h untouched.
        if (sscanf(data.c_str(), "P6 %d %d %d%n", w, h, &maxval, &n) != 3)
            return {};
        // One whitespace byte separates the header from the pixels. For "P6 720 576 255" n is 14,
        // so the pixels start at byte 15.
        return std::vector<uint8_t>(data.begin() + n + 1, data.end());
    }

    temp_dir dir;
    int port = vorlix_test::free_tcp_port();
    std::vector<std::string> args;
    int runs = 0;
    // Declared last and so destroyed first: the process object goes before the directory its
    // program writes to.
    std::unique_ptr<process> proc;
};

// The element's picture of a yuva frame: scaled to w x h when the sizes
// differ, converted to bgra, as RGB bytes.
std::vector<uint8_t> expected_rgb(const vorlix_test::matrix_frame_copy &f, int w, int h) {
    vorlix_matrix_cuda_threads_init(0);
    // Format 1 is yuva with 8 bytes per pixel; the other branch treats the frame as bgra with 4.
    // The row sizes below follow from this.
    const bool yuva = f.pixel_format == 1;
    void *src = nullptr, *scaled = nullptr, *bgra = nullptr;
    cudaMalloc(&src, f.picture.size());
    cudaMemcpy(src, f.picture.data(), f.picture.size(), cudaMemcpyHostToDevice);
    const void *pic = src;
    int pitch = f.stride;
    // At equal sizes the scaler is left out altogether, so the unscaled comparison is not touched
    // by any filtering.
    if (w != f.width || h != f.height) {
        cuda_pix_scale_ctx *ctx = nullptr;
        cuda_pix_scale_ctx_create(&ctx, 0, 0, 0, 0, yuva ? 1 : 0);
        // Rows are rounded up to a multiple of 512 bytes. A yuva row of 1280 pixels takes 10240
        // bytes, already a multiple, so it stays as it is.
        int sp = (w * (yuva ? 8 : 4) + 511) / 512 * 512;
        cudaMalloc(&scaled, size_t(sp) * size_t(h));
        cuda_pix_scale_src_with_offset(ctx, src, 0, f.width, f.height, f.stride, scaled, w, h, sp,
                                       nullptr);
        // Work on the stream runs asynchronously, so it must finish before the context is
        // destroyed and the result is used.
        cudaStreamSynchronize(nullptr);
        cuda_pix_scale_ctx_destroy(&ctx);
        pic = scaled;
        pitch = sp;
    }
    // The same rounding at 4 bytes per pixel: 720 pixels take 2880 bytes and become 3072.
    int bp = (w * 4 + 511) / 512 * 512;
    std::vector<uint8_t> host(size_t(bp) * size_t(h));
    if (yuva) {
        cudaMalloc(&bgra, host.size());
        cuda_pix_conv_yuva_to_bgra(w, h, pic, pitch, bgra, bp, nullptr);
        cudaStreamSynchronize(nullptr);
        cudaMemcpy(host.data(), bgra, host.size(), cudaMemcpyDeviceToHost);
    } else {
        // Source and host rows may differ in pitch, so the copy goes row by row and takes only the
        // w * 4 bytes of real pixels.
        cudaMemcpy2D(host.data(), size_t(bp), pic, size_t(pitch), size_t(w) * 4, size_t(h),
                     cudaMemcpyDeviceToHost);
    }
    std::vector<uint8_t> rgb;
    rgb.reserve(size_t(w) * size_t(h) * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // Rows are addressed by pitch, which skips their padding. Blue comes first in memory,
            // so bytes 2, 1, 0 give red, green, blue; the alpha byte is dropped, as the dump has
            // none.
            const uint8_t *p = host.data() + size_t(y) * size_t(bp) + size_t(x) * 4;
            rgb.push_back(p[2]);
            rgb.push_back(p[1]);
            rgb.push_back(p[0]);
        }
    cudaFree(src);
    // Null when no scaling was needed, just as bgra is null for a bgra frame; cudaFree accepts a
    // null pointer.
    cudaFree(scaled);
    cudaFree(bgra);
    return rgb;
}

// Every try asks for a new dump, because a changed picture takes some frames to reach the screen.
// A missing or half-written dump simply fails to match and is tried again. The sizes start at 0
// each time, so none are carried over from an earlier try.
bool shows(display &d, uint32_t crtc, const std::vector<uint8_t> &want, int w, int h) {
    return vorlix_test::wait_until(
        [&] {
            int sw = 0, sh = 0;
            return d.scanout(crtc, &sw, &sh) == want && sw == w && sh == h;
        },
        10s);
}

// The patterns go to inputs 5 and 6, which the script selects as pins -5 and -6 and the test
// fetches for comparison.
matrix_options pal(bool bgra) {
    matrix_options o;
    o.mode = "pal";
    o.pool_cnt = 8;
    o.bgra = bgra;
    o.args = {"--test-pattern-b100=5", "--test-pattern-y-ramp=6"};
    return o;
}

TEST(DrmOutput, ShowsMatrixPicturesOnSimulatedDisplays) {
    matrix_fixture m(pal(false)), mb(pal(true));
    // The pixel format belongs to the matrix, so yuva and bgra each need a server of their own.
    ASSERT_TRUE(m.start() && mb.start()) << m.log() << mb.log();
    display d(m, "yuva", kDevice), db(mb, "bgra", kDevice);
    // Failures of the device end the program at once, with "Bye!".
    display missing(m, "missing", kDevice, {"--drm-dev=7"});
    display broken(m, "broken", std::string(kDevice) + "fail GetResources EIO\n");
    // A settings file of another size is not this program's record.
    display odd(m, "odd", kDevice);
    ASSERT_EQ(mkdir(odd.dir.file("state").c_str(), 0777), 0);
    // If these bytes were taken as settings, the connectors and pins would not be zero. The
    // "fresh" phase expects zeros everywhere.
    ASSERT_TRUE(vorlix_test::write_file(odd.dir.file("state/connections"),
                                        std::string(60, '\x01')));
    ASSERT_TRUE(d.start() && db.start() && missing.start() && broken.start() && odd.start());

    auto st = missing.proc->wait_exit(20s);
    ASSERT_TRUE(st);
    EXPECT_NE(*st, 0);
    EXPECT_TRUE(missing.proc->wait_for("main: Failed to open [/dev/dri/card7]", 1s));
    EXPECT_TRUE(missing.proc->wait_for("Bye!", 1s));
    st = broken.proc->wait_exit(20s);
    ASSERT_TRUE(st);
    EXPECT_NE(*st, 0);
    EXPECT_TRUE(broken.proc->wait_for("main: Error: can't get drm resources. r=5", 1s));
    // Unlike the missing card, this device did open, so the program also has to release it on its
    // way out.
    EXPECT_TRUE(broken.proc->wait_for("main: releasing DRM", 1s));
    EXPECT_TRUE(broken.proc->wait_for("Bye!", 1s));

    ASSERT_TRUE(d.ready() && db.ready()) << d.proc->output() << db.proc->output();
    ASSERT_TRUE(odd.ready()) << odd.proc->output();
    EXPECT_TRUE(odd.client("fresh"));
    EXPECT_EQ(odd.proc->stop(15s), 0);
    // Leaves slot 0 running at 720x576 and slot 1 at 1280x720, both on pin -5. The comparisons and
    // later phases build on that, so the order of phases matters.
    ASSERT_TRUE(d.client("configure"));
    auto bars = m.fetch_input(5), ramp = m.fetch_input(6);
    ASSERT_TRUE(bars && ramp);
    // Ids 40 and 41 are the CRTCs of slots 0 and 1. The expected picture comes from the matrix
    // frame through the project's own scaling and conversion calls, so the comparison can demand
    // equal bytes.
    EXPECT_TRUE(shows(d, 40, expected_rgb(*bars, 720, 576), 720, 576)) << "unscaled";
    EXPECT_TRUE(shows(d, 41, expected_rgb(*bars, 1280, 720), 1280, 720)) << "scaled";

    // A new pin on a running slot is shown from the next frame.
    ASSERT_TRUE(d.client("switch"));
    EXPECT_TRUE(shows(d, 40, expected_rgb(*ramp, 720, 576), 720, 576)) << "switched pin";

    // The device lives in the other process, so the unplug goes through its control file.
    d.control("unplug 0");
    ASSERT_TRUE(d.client("unplugged"));

    // bgra pictures are copied as they are.
    ASSERT_TRUE(db.client("bgra"));
    auto bgra_bars = mb.fetch_input(5);
    ASSERT_TRUE(bgra_bars);
    EXPECT_TRUE(shows(db, 40, expected_rgb(*bgra_bars, 720, 576), 720, 576)) << "bgra";

    // SIGTERM with two slots running: every CRTC restored, nothing left.
    EXPECT_EQ(d.proc->stop(15s), 0) << d.proc->output();
    EXPECT_TRUE(d.proc->wait_for("main: Controls finished", 1s));
    EXPECT_TRUE(d.proc->wait_for("Bye!", 1s));
    // Read after the program has ended, when the counts of leftover buffers are final.
    const std::string sim_log = vorlix_test::read_file(d.dir.file("card0.log"));
    EXPECT_NE(sim_log.find("left dumb=0 fb=0 ebusy=0"), std::string::npos) << sim_log;
    EXPECT_EQ(db.proc->stop(15s), 0) << db.proc->output();

    // The settings file, then the settings after a restart.
    const std::string rec = vorlix_test::read_file(d.dir.file("state/connections"));
    // The file is the raw structure. Its size is asserted first, because the memcpy below would
    // read past the end of a shorter record.
    ASSERT_EQ(rec.size(), sizeof(drm_connections));
    drm_connections c;
    memcpy(&c, rec.data(), sizeof c);
    // Still 1, although the "switch" phase asked for connector 3: a running slot keeps its
    // connector. The pin did change, to -6, and the modes are those given to Start.
    EXPECT_EQ(c.connector[0], 1);
    EXPECT_EQ(c.connector[1], 1);
    EXPECT_EQ(c.pin[0], -6);
    EXPECT_EQ(c.pin[1], -5);
    EXPECT_EQ(c.mode[0], 0);
    EXPECT_EQ(c.mode[1], 1);
    EXPECT_EQ(vorlix_test::read_file(d.dir.file("state/state")).size(), 4u);
    // The second run gets the same arguments and so finds the saved settings. Connectors and pins
    // return, but the slots come up idle: outputs that ran before are not started again.
    d.make();
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.ready()) << d.proc->output();
    EXPECT_TRUE(d.client("restarted"));
    EXPECT_EQ(d.proc->stop(15s), 0);
}

} // namespace
