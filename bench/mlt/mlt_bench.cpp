// Frames per second of the qel services with real melt on a real matrix, at
// 1080p50 and 1080p25, for a generated 1080 clip and a PAL clip that the
// consumer scales:
// - consumer: distinct frames published on its matrix input per second,
//   counted at every frame tick after the preroll;
// - producer: frames per second melt records from a matrix output
//   (avformat rawvideo, real_time=-1), once the consumer has stopped;
// - reference: melt playing the same clip into avformat rawvideo with
//   real_time=-1 and no matrix, timed the same way (first progress line to
//   exit), in the same run.
// Target: each at least 0.98 x the smaller of the matrix rate and the
// reference, no "no buffered frames" after the preroll, no "dropped" line.
//
//   mlt_bench            VORLIX_BENCH_SECONDS=10 (default) per measurement
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

using namespace std::chrono_literals;
using clk = std::chrono::steady_clock;
using vorlix_test::matrix_fixture;
using vorlix_test::matrix_options;
using vorlix_test::process;
using vorlix_test::temp_dir;

namespace {

int seconds() {
    const char *s = getenv("VORLIX_BENCH_SECONDS");
    const int n = s ? atoi(s) : 0;
    return n > 0 ? n : 10;
}

std::vector<std::pair<std::string, std::string>> env() {
    return {{"MLT_REPOSITORY", MLT_REPOSITORY_DIR}};
}

bool run(const temp_dir &dir, const std::string &name, const std::vector<std::string> &args) {
    process p("/usr/bin/env", args, {}, dir.file(name + ".out"));
    if (!p.start())
        return false;
    auto st = p.wait_exit(600s);
    if (!st || *st != 0)
        fprintf(stderr, "%s failed:\n%s\n", name.c_str(), p.output().c_str());
    return st && *st == 0;
}

// A clip of the size and rate with a moving picture and a tone (JPEG
// pictures, which MLT decodes fast).
std::string make_clip(const temp_dir &dir, const std::string &name, const std::string &size,
                      int rate) {
    const std::string clip = dir.file(name + ".mkv");
    // Longer than a measurement, so the reference needs no repeat.
    const std::string length = std::to_string(seconds() + 2);
    const bool ok = run(dir, "ffmpeg-" + name,
                        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc2=s=" + size + ":r=" + std::to_string(rate) + ":d=" + length,
                         "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000:duration=" +
                         length, "-ac",
                         "2", "-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj422p", "-c:a",
                         "pcm_s16le", clip});
    return ok ? clip : "";
}

// Frames per second of a melt that writes n frames: from its first progress
// line to its exit; nullopt when it failed.
std::optional<double> timed_melt(const temp_dir &dir, const std::string &name,
                                 std::vector<std::string> args, int n) {
    args.insert(args.begin(), "melt");
    process p("/usr/bin/env", args, env(), dir.file(name + ".out"));
    if (!p.start() || !p.wait_for("Current Frame:", 120s))
        return std::nullopt;
    const auto t0 = clk::now();
    auto st = p.wait_exit(600s);
    const double dt = std::chrono::duration<double>(clk::now() - t0).count();
    if (!st || *st != 0 || dt <= 0) {
        fprintf(stderr, "%s failed:\n%s\n", name.c_str(), p.output().c_str());
        return std::nullopt;
    }
    return (n - 1) / dt;
}

int occurrences(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

struct row {
    std::string what;
    double fps, rate, ref;
    int misses, drops;
};

void print(const row &r) {
    const double target = 0.98 * std::min(r.rate, r.ref);
    printf("%-34s %7.2f fps  rate %5.1f  reference %7.2f  x rate %.3f  x ref %.3f  "
           "misses %d  dropped %d  %s\n",
           r.what.c_str(), r.fps, r.rate, r.ref, r.fps / r.rate, r.fps / r.ref, r.misses, r.drops,
           r.fps >= target && r.misses == 0 && r.drops == 0 ? "ok" : "BELOW TARGET");
    fflush(stdout);
}

void one_case(const std::string &mode, int rate, const std::string &src_name,
              const std::string &clip, const std::string &src_profile,
              const std::string &hd_profile, double src_ref, double hd_ref) {
    matrix_fixture m(matrix_options().with_mode(mode).with_pool(16));
    if (!m.start()) {
        fprintf(stderr, "%s: the matrix server did not start\n", mode.c_str());
        return;
    }
    m.rpc()->call("VorlixMatrix.SetOutput", "(ii)", 2, 5);
    temp_dir dir("mlt-bench");
    const std::string q = "qel:" + m.matrix_path();
    process play("/usr/bin/env",
                 {"melt", clip, "-repeat", "1000", "-profile", src_profile, "-consumer", q + "@5"},
                 env(), dir.file("play.out"));
    const int n = rate * seconds();
    const int base = m.input_latched(5);
    if (!play.start() ||
        !vorlix_test::wait_until([&] { return m.input_latched(5) != base; }, 120s)) {
        fprintf(stderr, "%s %s: nothing published\n%s\n", mode.c_str(), src_name.c_str(),
                play.output().c_str());
        return;
    }
    // Past the preroll: the queue has filled.
    m.wait_ticks(4 * (m.interlaced() ? 2 : 1) * 2);
    const std::string miss = "no buffered frames\n";
    const int misses0 = play.count(miss);
    const auto t0 = clk::now();
    int last = m.input_latched(5), changes = 0, ticks = 0;
    while (ticks < rate * seconds()) {
        if (!m.wait_frame_tick())
            break;
        ticks++;
        const int now = m.input_latched(5);
        changes += now != last;
        last = now;
    }
    const double dt = std::chrono::duration<double>(clk::now() - t0).count();
    print({mode + " consumer " + src_name, changes / dt, double(rate), src_ref,
           play.count(miss) - misses0, play.count("dropped")});
    play.signal(SIGINT);
    play.wait_exit(30s);

    // The producer alone, recording the output that holds the last frame.
    auto fps = timed_melt(dir, "rec",
                          {q + "@-1/2", "out=" + std::to_string(n - 1), "-profile", hd_profile,
                           "-consumer", "avformat:/dev/null", "f=rawvideo", "vcodec=rawvideo",
                           "acodec=pcm_s16le", "channels=8", "real_time=-1"},
                          n);
    if (fps)
        print({mode + " producer", *fps, double(rate), hd_ref, 0,
               occurrences(vorlix_test::read_file(dir.file("rec.out")), "dropped")});
}

} // namespace

int main() {
    temp_dir dir("mlt-bench-clips");
    for (int rate : {50, 25}) {
        const std::string mode = "1080p" + std::to_string(rate);
        const std::string hd_profile = "atsc_1080p_" + std::to_string(rate);
        const std::string hd = make_clip(dir, "hd" + std::to_string(rate), "1920x1080", rate);
        const std::string pal = make_clip(dir, "pal" + std::to_string(rate), "720x576", 25);
        if (hd.empty() || pal.empty())
            return 1;
        const int n = rate * seconds();
        auto reference = [&](const std::string &clip, const std::string &profile) {
            auto fps = timed_melt(dir, "ref", {clip, "out=" + std::to_string(n - 1),
                                               "-profile", profile, "-consumer", "avformat:/dev/null",
                                               "f=rawvideo", "vcodec=rawvideo", "acodec=pcm_s16le",
                                               "channels=8", "real_time=-1"},
                                  n);
            return fps.value_or(0);
        };
        const double hd_ref = reference(hd, hd_profile);
        const double pal_ref = reference(pal, "dv_pal");
        printf("%s reference (melt to rawvideo, no matrix): 1080 clip %.2f fps, PAL clip %.2f fps\n",
               mode.c_str(), hd_ref, pal_ref);
        one_case(mode, rate, "1080 clip", hd, hd_profile, hd_profile, hd_ref, hd_ref);
        one_case(mode, rate, "PAL clip scaled", pal, "dv_pal", hd_profile, pal_ref, hd_ref);
        fflush(stdout);
    }
    return 0;
}
