// The control and HTTP ports under hostile peers, in one run against the
// real programs: GetStat latency (p50, p99) on a VorlixMatrix with no and
// with 50 slow clients (each sends one request byte a second), and the frame
// rate a good multipart client of VorlixIOJPEGOutput gets beside 32 idle
// connections, against the matrix's own frame rate (PAL: 25 frames/s). The
// hostile peers reconnect as soon as the server drops them.
// Targets: p99 under 100 ms with the slow clients, the good client at the
// full frame rate.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"
#include "tests/web/web_e2e_util.h"
#include "tests/web/web_test_util.h"

using namespace std::chrono_literals;

namespace {

struct bench_env {
    vorlix_test::temp_dir dir{"hostile-bench"};
    vorlix_test::matrix_fixture m{web_test::matrix_opts("pal", 8, {"--test-pattern-b100=5"})};
    int http_port = vorlix_test::free_tcp_port();
    std::unique_ptr<vorlix_test::process> jpeg;
    bool ok = false;

    bench_env() {
        if (!m.start())
            return;
        jpeg = std::make_unique<vorlix_test::process>(
            JPEG_OUTPUT_BIN,
            web_test::output_args(m.matrix_path(), http_port, dir.file("jpeg.log")));
        ok = jpeg->start() && web_test::wait_serving(http_port);
    }
};
bench_env *E;

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_GetStatLatency(benchmark::State &state) {
    if (!E || !E->ok) {
        state.SkipWithError("matrix or JPEG output did not start");
        return;
    }
    const int slow = int(state.range(0));
    vorlix_test::trickle_clients peers(
        E->m.port(), slow, "POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n", 1s,
        true);
    // A fresh connection per call, as an operator's tool makes it, so that
    // every call meets the slow clients at the accept.
    std::vector<double> ms;
    int failed = 0;
    for (auto _ : state) {
        auto rpc = E->m.rpc(30s);
        auto t0 = std::chrono::steady_clock::now();
        bool ok = rpc->call("VorlixMatrix.GetStat", "()").ok;
        double d = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count();
        state.SetIterationTime(d / 1000);
        ms.push_back(d);
        failed += ok ? 0 : 1;
        // An operator's tool polling at 20 Hz: the run spans several of the
        // server's request time-outs, so dropped slow clients come back.
        std::this_thread::sleep_for(50ms);
    }
    state.counters["slow_connected"] = peers.connected();
    state.counters["slow_dropped"] = peers.closed(); // by the server's request time-out
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["failed"] = failed;
}
BENCHMARK(BM_GetStatLatency)
    ->ArgName("slow_clients")
    ->Arg(0)
    ->Arg(50)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Pictures a multipart client of every frame receives in `secs` seconds.
double good_client_fps(double secs) {
    web_test::tcp_conn c(E->http_port);
    c.send_all("GET /i5-3-1.jpg HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string buf;
    // Wait for the first part, then count the boundaries that follow.
    c.recv_until(
        buf,
        [](const std::string &b) { return b.find("--VorlixIOJPEGOutput") != std::string::npos; },
        10000);
    size_t parts = 0, scanned = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto end = t0 + std::chrono::duration<double>(secs);
    while (std::chrono::steady_clock::now() < end) {
        if (!c.recv_for(buf, 50))
            break;
        for (size_t p; (p = buf.find("--VorlixIOJPEGOutput", scanned)) != std::string::npos;) {
            ++parts;
            scanned = p + 1;
        }
        if (scanned > (1u << 20)) {
            buf.erase(0, scanned);
            scanned = 0;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(parts) / s;
}

void BM_JpegGoodClientBesideIdle(benchmark::State &state) {
    if (!E || !E->ok) {
        state.SkipWithError("matrix or JPEG output did not start");
        return;
    }
    const int idle = int(state.range(0));
    vorlix_test::trickle_clients peers(E->http_port, idle, "", 1s, true);
    // The idle connections are all in before the good client comes.
    E->jpeg->wait_for("connection made from", 10s, E->jpeg->count("connection made from") + idle);
    double fps = 0;
    for (auto _ : state)
        fps = good_client_fps(10.0);
    // A field tick on interlaced formats: two per frame.
    const double period_s = double(E->m.tick_period()) * (E->m.interlaced() ? 2 : 1) / 1e9;
    state.counters["idle_connected"] = peers.connected();
    state.counters["idle_dropped"] = peers.closed(); // and replaced at once
    state.counters["fps"] = fps;
    state.counters["matrix_fps"] = period_s > 0 ? 1.0 / period_s : 0;
}
BENCHMARK(BM_JpegGoodClientBesideIdle)
    ->ArgName("idle")
    ->Arg(0)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    E = new bench_env;
    benchmark::RunSpecifiedBenchmarks();
    delete E;
    benchmark::Shutdown();
    return 0;
}
