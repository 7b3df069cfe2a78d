// Frames per second the JPEG output encodes and serves at 1920x1080, scale 0
// and 1, to 1, 4 and 16 multipart clients of one pin, against FFmpeg's MJPEG
// encoder and cjpeg on the same pictures at the same settings (quality 80,
// 4:4:4, optimised Huffman tables where the tool has them).
//
// The output's frame work runs in this process on a private matrix server
// (embedded picture 1 on input 1), without the matrix clock: each round
// waits until every client has drained its previous picture, then encodes
// once and queues to all of them.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "io/web/jpeg/jpeg_output.h"
#include "io/web/jpeg/jpeg_web.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"
#include "tests/web/web_e2e_util.h"
#include "tests/web/web_test_util.h"

using namespace std::chrono_literals;

namespace {

// The matrix server and the JPEG output shared by every benchmark here. The destructor body runs
// before any member is destroyed, so the output is released while the segment and frames its
// instance points to are still there.
struct bench_env {
    vorlix_test::temp_dir dir{"jpeg-bench"};
    vorlix_test::matrix_fixture m{web_test::matrix_opts("1080p25", 6, {"--test-pattern-1=1"})};
    std::unique_ptr<instance> inst;
    int32_t stop = 0;
    bool ok = false;

    bench_env() {
        if (!m.start())
            return;
        inst.reset(new instance());
        memset(inst.get(), 0, sizeof(instance));
        inst->base.segment = m.segment();
        // The whole table is filled up to MATRIX_FRAMES_MAX, so the output can look up a frame by
        // its index alone.
        for (int f = 0; f < MATRIX_FRAMES_MAX; f++)
            inst->base.frames[f] = m.frame_ptr(f);
        inst->base.opts.port = vorlix_test::free_tcp_port();
        inst->base.opts.stop = &stop;
        ok = jpeg_output_setup(inst.get()) == 0;
    }
    ~bench_env() {
        // The instance holds a pointer to this counter through opts.stop, and it is raised before
        // the release begins.
        stop = 1;
        if (inst)
            jpeg_output_release(inst.get());
    }
};
bench_env *E;

// A multipart client that reads everything and counts its parts.
class reader {
  public:
    // The request goes out before the thread starts; from then on only the thread uses the
    // connection.
    reader(int port, const std::string &path) : conn_(port) {
        conn_.send_all("GET " + path + " HTTP/1.1\r\n\r\n");
        thread_ = std::thread([this] {
            std::string buf;
            while (!stop_) {
                if (!conn_.recv_for(buf, 20))
                    break;
                // Past 4 MiB (1 << 22 bytes) only the last 64 bytes are kept, so a long run does
                // not grow the buffer without bound.
                if (buf.size() > (1u << 22))
                    buf.erase(0, buf.size() - 64);
            }
        });
    }
    ~reader() {
        // The thread uses conn_ and stop_, so it has to be joined before the members are
        // destroyed.
        stop_ = true;
        thread_.join();
    }

  private:
    web_test::tcp_conn conn_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One iteration is one picture encoded and queued to all clients, so fps counts pictures and not
// deliveries: a round with 16 clients adds 1 to frames. The time of a round includes the wait for
// the slowest client to want its next picture.
void BM_JpegOutputServe(benchmark::State &state) {
    if (!E || !E->ok) {
        state.SkipWithError("matrix or JPEG output set-up failed");
        return;
    }
    const int scale = int(state.range(0)), clients = int(state.range(1));
    std::vector<std::unique_ptr<reader>> readers;
    for (int i = 0; i < clients; i++)
        readers.push_back(std::make_unique<reader>(E->inst->base.opts.port,
                                                   "/i1-" + std::to_string(scale) + "-1.jpg"));
    web_server *srv = E->inst->web;
    int64_t n = 1000;
    // Connecting and sending the requests happen before the timed loop, so they are kept out of
    // the frame rate.
    vorlix_test::wait_until([&] { return web_count_wanting(srv, -1, scale, n) == clients; }, 5s);
    int64_t frames = 0;
    for (auto _ : state) {
        // Yielding instead of sleeping keeps a timer's delay out of the measured round.
        while (web_count_wanting(srv, -1, scale, n) < clients)
            std::this_thread::yield();
        jpeg_output_frame(E->inst.get(), n++);
        frames++;
    }
    state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    // The clients leave after the timed loop, and the pause gives the server time to notice, so
    // that they are not counted among the next run's clients.
    readers.clear();
    std::this_thread::sleep_for(100ms);
}
// Two scales by three client counts give six runs. Real time is used because a round also waits
// for the clients, which the CPU time of this thread would not show in full.
BENCHMARK(BM_JpegOutputServe)
    ->ArgNames({"scale", "clients"})
    ->ArgsProduct({{0, 1}, {1, 4, 16}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

// The picture the output serves at a scale, decoded to RGB, as a file.
std::string rgb_picture(int scale, int &w, int &h) {
    // Fetches a single picture over HTTP, and encodes the frames for it here because no clock
    // drives the output. Returns the path of the raw file and sets w and h, or returns an empty
    // string when the picture does not decode.
    web_test::tcp_conn c(E->inst->base.opts.port);
    c.send_all("GET /i1-" + std::to_string(scale) + "-0.jpg HTTP/1.1\r\n\r\n");
    std::string raw;
    int64_t n = 500000;
    // Until Content-Length has arrived the inner find gives npos, and a search from there finds
    // nothing, so the loop goes on. Starting at that field makes the blank line found the one that
    // ends its own header. At most 200 frames are encoded.
    for (int k = 0;
         k < 200 && raw.find("\r\n\r\n", raw.find("Content-Length")) == std::string::npos; k++) {
        jpeg_output_frame(E->inst.get(), n++);
        c.recv_for(raw, 10);
    }
    c.recv_until_close(raw, 2000);
    size_t p = raw.find("\r\n\r\n", raw.find("Content-Length"));
    auto img = web_test::decode_jpeg(raw.substr(p + 4));
    if (!img)
        return "";
    w = img->width;
    h = img->height;
    std::string path = E->dir.file("pic" + std::to_string(scale) + ".rgb");
    // The same pixels are written twice: bare for ffmpeg's rawvideo input, and behind a P6 header
    // for cjpeg, which needs the size in the file.
    vorlix_test::write_file(path, std::string(img->rgb.begin(), img->rgb.end()));
    std::string ppm = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    vorlix_test::write_file(E->dir.file("pic" + std::to_string(scale) + ".ppm"),
                            ppm + std::string(img->rgb.begin(), img->rgb.end()));
    return path;
}

// Wall time of one whole child process, its start and its file reading included; -1 when it exits
// with a non-zero status.
double run_seconds(const std::string &program, const std::vector<std::string> &args) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = web_test::run(program, args, 120s);
    if (r.status != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FfmpegMjpeg(benchmark::State &state) {
    const int scale = int(state.range(0)), threads = int(state.range(1));
    int w = 0, h = 0;
    std::string pic = E && E->ok ? rgb_picture(scale, w, h) : "";
    if (pic.empty()) {
        state.SkipWithError("no picture");
        return;
    }
    // One process encodes 100 pictures, which spreads its start-up cost. The file holds one
    // picture and -stream_loop counts the repeats after the first pass, so 99 repeats give 100.
    const int frames = 100;
    int64_t done = 0;
    for (auto _ : state) {
        double s = run_seconds("/usr/bin/ffmpeg", {"-v",
                                                   "error",
                                                   "-f",
                                                   "rawvideo",
                                                   "-pix_fmt",
                                                   "rgb24",
                                                   "-s",
                                                   std::to_string(w) + "x" + std::to_string(h),
                                                   "-stream_loop",
                                                   std::to_string(frames - 1),
                                                   "-i",
                                                   pic,
                                                   "-c:v",
                                                   "mjpeg",
                                                   "-pix_fmt",
                                                   "yuvj444p",
                                                   "-q:v",
                                                   "3",
                                                   "-huffman",
                                                   "optimal",
                                                   "-threads",
                                                   std::to_string(threads),
                                                   "-f",
                                                   "null",
                                                   "-"});
        if (s < 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        // Only the child's run counts as the iteration's time, and the fps rate is taken over the
        // sum of these times.
        state.SetIterationTime(s);
        done += frames;
    }
    state.counters["fps"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}
// A thread count of 0 leaves the choice to ffmpeg. Three iterations make 300 pictures a run.
BENCHMARK(BM_FfmpegMjpeg)
    ->ArgNames({"scale", "threads"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_Cjpeg(benchmark::State &state) {
    const int scale = int(state.range(0));
    int w = 0, h = 0;
    // The call is made for the .ppm file it writes; the returned path only tells whether there is
    // a picture.
    if (!E || !E->ok || rgb_picture(scale, w, h).empty()) {
        state.SkipWithError("no picture");
        return;
    }
    std::string ppm = E->dir.file("pic" + std::to_string(scale) + ".ppm");
    int64_t done = 0;
    for (auto _ : state) {
        // Sampling 1x1 keeps the chroma at full resolution (4:4:4). Each picture is a process of
        // its own, so unlike the ffmpeg figure this one carries the start-up cost in full.
        double s = run_seconds("/usr/bin/cjpeg", {"-quality", "80", "-optimize", "-sample", "1x1",
                                                  "-outfile", E->dir.file("out.jpg"), ppm});
        if (s < 0) {
            state.SkipWithError("cjpeg failed");
            return;
        }
        state.SetIterationTime(s);
        done++;
    }
    state.counters["fps"] = benchmark::Counter(double(done), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Cjpeg)->Arg(0)->Arg(1)->ArgName("scale")->UseManualTime()->Iterations(30)->Unit(
    benchmark::kMillisecond);

} // namespace

// Encodes a few dozen pictures at each scale first: the first ones pay for
// the page faults of the encoder's and the clients' buffers.
void warm_up() {
    if (!E->ok)
        return;
    for (int scale : {0, 1}) {
        // The reader lives for one scale only, so its connection is closed before the next scale
        // begins.
        reader r(E->inst->base.opts.port, "/i1-" + std::to_string(scale) + "-1.jpg");
        // The frame numbers start at 100000 for scale 0 and 101000 for scale 1; with 40 frames
        // each the two ranges do not meet.
        int64_t n = 100000 + scale * 1000;
        for (int k = 0; k < 40; k++) {
            vorlix_test::wait_until(
                [&] { return web_count_wanting(E->inst->web, -1, scale, n) == 1; }, 2s);
            jpeg_output_frame(E->inst.get(), n++);
        }
    }
}

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    E = new bench_env;
    warm_up();
    benchmark::RunSpecifiedBenchmarks();
    // The environment is a plain pointer, so this delete is what releases the output and ends the
    // matrix server.
    delete E;
    benchmark::Shutdown();
    return 0;
}
