/*
 * Supplies the yardsticks the DeckLink benchmarks measure against: a parallel memcpy, CPU clocks
 * for this and for another process, and a hand-made segment with one frame. The copies go through
 * a single pool of threads, started at the first copy and kept until exit, which passes each job
 * on by raising a generation count under its mutex. The path benchmark's CPU time per frame is
 * handed to report_cpu_share, which relates a running program's usage to it.
 */
#include "bench/decklink/bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cuda_runtime.h>

#include "common/runtime/logger.h"
#include "matrix/client/matrix_segment.h"

namespace dl_bench {

namespace {

// One worker per core, started once, so the reference pays no thread start
// per copy (its fastest setting).
class copy_pool {
  public:
    // hardware_concurrency may return 0 when the count is unknown; at least one worker keeps the
    // division by k_ valid and the copy possible.
    copy_pool() : k_(std::max(1u, std::thread::hardware_concurrency())) {
        for (unsigned i = 0; i < k_; i++)
            workers_.emplace_back([this, i] { work(i); });
    }
    // The generation must rise along with quit_, because sleeping workers test only the
    // generation; without it they would sleep on and join would hang.
    ~copy_pool() {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
            generation_++;
        }
        go_.notify_all();
        for (auto &w : workers_)
            w.join();
    }
    // Returns once every worker has finished its part. The job fields are shared, so callers must
    // take turns.
    void copy(uint8_t *dst, const uint8_t *src, size_t n) {
        std::unique_lock<std::mutex> lock(m_);
        dst_ = dst;
        src_ = src;
        n_ = n;
        pending_ = k_;
        generation_++;
        go_.notify_all();
        done_.wait(lock, [&] { return pending_ == 0; });
    }

  private:
    void work(unsigned i) {
        uint64_t seen = 0;
        for (;;) {
            std::unique_lock<std::mutex> lock(m_);
            // Comparing generations makes each worker do each job once, even after a spurious
            // wake. None can be skipped, since copy waits for all workers before the next job.
            go_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (quit_)
                return;
            // The last worker takes the remainder: 10 bytes over 4 workers are split 2, 2, 2 and
            // 4.
            const size_t part = n_ / k_, off = i * part, len = i + 1 == k_ ? n_ - off : part;
            uint8_t *dst = dst_;
            const uint8_t *src = src_;
            // The copy runs outside the lock; held, it would make the workers go one by one.
            lock.unlock();
            memcpy(dst + off, src + off, len);
            lock.lock();
            if (--pending_ == 0)
                done_.notify_one();
        }
    }
    const unsigned k_;
    std::mutex m_;
    std::condition_variable go_, done_;
    uint64_t generation_ = 0;
    unsigned pending_ = 0;
    bool quit_ = false;
    uint8_t *dst_ = nullptr;
    const uint8_t *src_ = nullptr;
    size_t n_ = 0;
    std::vector<std::thread> workers_;
};

} // namespace

void copy_all_cores(uint8_t *dst, const uint8_t *src, size_t n) {
    static copy_pool pool;
    pool.copy(dst, src, n);
}

void memcpy_reference(benchmark::State &state, double *wall_ns) {
    std::vector<uint8_t> src(kYuvaBytes, 0x5a), dst(kYuvaBytes);
    int64_t n = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        copy_all_cores(dst.data(), src.data(), kYuvaBytes);
        benchmark::DoNotOptimize(dst.data());
        n++;
    }
    if (wall_ns)
        *wall_ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count()) /
                   double(std::max<int64_t>(n, 1));
}

double cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double process_cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name may itself hold spaces or brackets, so fields are counted from the last
    // closing bracket.
    size_t close = s.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream f(s.substr(close + 2));
    std::string x;
    unsigned long ut = 0, st = 0;
    // The first field read is number 3; 14 and 15 are user and system time in clock ticks. At 100
    // ticks a second, 250 ticks are 2.5e9 ns.
    for (int k = 3; k <= 15; k++) {
        f >> x;
        if (k == 14)
            ut = std::stoul(x);
        if (k == 15)
            st = std::stoul(x);
    }
    return double(ut + st) * 1e9 / double(sysconf(_SC_CLK_TCK));
}

// inst points at this object's own stop and segment, so the holder must stay in place and outlive
// any use of inst.
hd_matrix::hd_matrix() : seg(std::make_unique<matrix_segment>()) {
    seg->width = W;
    seg->height = H;
    seg->interlaced = 1;
    seg->rate_num = 25;
    seg->rate_den = 1;
    seg->pixel_format = MATRIX_PIXEL_FORMAT_YUVA;
    seg->frames[0].stride = W * 8;
    inst.base.opts.stop = &stop;
    inst.base.segment = seg.get();
    cudaMalloc(&inst.base.frames[0], kYuvaBytes);
    cudaMemset(inst.base.frames[0], 0x40, kYuvaBytes);
}

hd_matrix::~hd_matrix() {
    cudaFree(inst.base.frames[0]);
}

void report_cpu_share(benchmark::State &state, pid_t pid, double path_cpu_ns, int seconds) {
    double c0 = process_cpu_ns(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // A share of 1 is one core fully used. 6 s of CPU over 30 s gives 0.2; with a path of 4 ms per
    // frame, or 0.1 of a core at 25 frames, vs_25x_path is 2.
    double share = (process_cpu_ns(pid) - c0) / (double(seconds) * 1e9);
    state.counters["cpu_share"] = share;
    if (path_cpu_ns > 0)
        state.counters["vs_25x_path"] = share / (25 * path_cpu_ns / 1e9);
}

int run_benchmarks(int argc, char **argv) {
    logger_set_stderr(0);
    logger_init("", 86400);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    logger_release();
    return 0;
}

} // namespace dl_bench
