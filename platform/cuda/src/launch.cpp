// Kernel launches: configuration checks like the CUDA runtime's, then the
// grid's blocks in chunks over a pool of persistent workers and the caller.
//
// Hand-off is built for many short launches in a row (a multiviewer makes
// dozens per frame): the caller assigns its job to idle workers through
// per-worker mailboxes and wakes only those that sleep; a worker spins for a
// short while after each job before it sleeps, so the next launch finds it
// awake. A worker that has not picked its job up by the time the caller ran
// out of chunks is taken back, so a slow wake never delays a launch.
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include <cuda_runtime_api.h>
#include "platform/cuda/src/parallel.h"
#include "vorlix_cuda_kernel.h"

namespace {

// Grids with fewer threads than this run on the calling thread.
constexpr uint64_t k_inline_threads = 16384;
// Smallest amount of work worth a chunk of its own, in threads.
constexpr uint64_t k_chunk_threads = 4096;
// Chunks per participating thread, so that uneven blocks still balance.
constexpr uint64_t k_chunks_per_thread = 4;
// The pool's bitmask of idle workers limits it to 64.
constexpr unsigned k_max_workers = 64;
// Long enough to bridge the gap between back-to-back launches, short enough
// that idle workers of the many processes of the suite cost little.
constexpr auto k_spin_time = std::chrono::microseconds(50);

void futex_wait(std::atomic<uint32_t> *w, uint32_t expect) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAIT_PRIVATE, expect, nullptr,
            nullptr, 0);
}

void futex_wake(std::atomic<uint32_t> *w) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(w), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins on cond for a while, checking the clock only now and then.
template <typename F>
bool spin_until(F &&cond) {
    const auto end = std::chrono::steady_clock::now() + k_spin_time;
    for (unsigned i = 1;; ++i) {
        if (cond()) return true;
        cpu_relax();
        if ((i & 255) == 0 && std::chrono::steady_clock::now() > end) return cond();
    }
}

struct job {
    vorlix_cuda_body body;
    // Set instead of body for the stand-in's own parallel loops.
    void (*range_body)(void *, uint64_t, uint64_t) = nullptr;
    void *ctx;
    dim3 grid;
    dim3 block;
    uint64_t nblocks;
    uint64_t chunk;
    uint64_t nchunks;
    alignas(64) std::atomic<uint64_t> next{0};
    // Workers that took the job and have not finished it.
    alignas(64) std::atomic<uint32_t> pending{0};

    // Claims and runs chunks until none is left.
    void run_chunks() {
        for (;;) {
            const uint64_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= nchunks) return;
            const uint64_t first = c * chunk;
            const uint64_t end = first + chunk < nblocks ? first + chunk : nblocks;
            if (range_body)
                range_body(ctx, first, end);
            else
                body(ctx, vorlix_cuda_blocks{grid, block, first, end});
        }
    }
};

struct alignas(64) worker_slot {
    std::atomic<job *> mailbox{nullptr};
    std::atomic<uint32_t> wake{0};
    std::atomic<uint32_t> sleeping{0};
};

class pool {
  public:
    explicit pool(unsigned workers) : workers_(workers < k_max_workers ? workers : k_max_workers) {
        idle_.store(workers_ == 64 ? ~uint64_t(0) : (uint64_t(1) << workers_) - 1);
        // Workers take no signals: the programs' handlers belong on their own
        // threads.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        for (unsigned i = 0; i < workers_; ++i) std::thread([this, i] { work(i); }).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    unsigned workers() const { return workers_; }

    void run(job &j, unsigned helpers) {
        unsigned taken[k_max_workers];
        unsigned n = 0;
        // Claim idle workers; with none free (other launches hold them) the
        // caller runs the job alone.
        uint64_t idle = idle_.load(std::memory_order_relaxed);
        while (n < helpers && idle) {
            const unsigned i = unsigned(__builtin_ctzll(idle));
            const uint64_t bit = uint64_t(1) << i;
            idle = idle_.fetch_and(~bit, std::memory_order_acquire);
            if (idle & bit) taken[n++] = i;
            idle &= ~bit;
        }
        j.pending.store(n, std::memory_order_relaxed);
        for (unsigned k = 0; k < n; ++k) {
            worker_slot &s = slots_[taken[k]];
            s.mailbox.store(&j, std::memory_order_seq_cst);
            s.wake.fetch_add(1, std::memory_order_seq_cst);
            if (s.sleeping.load(std::memory_order_seq_cst)) futex_wake(&s.wake);
        }
        j.run_chunks();
        // Take back what nobody picked up.
        for (unsigned k = 0; k < n; ++k) {
            job *expect = &j;
            if (slots_[taken[k]].mailbox.compare_exchange_strong(expect, nullptr)) {
                j.pending.fetch_sub(1, std::memory_order_relaxed);
                idle_.fetch_or(uint64_t(1) << taken[k], std::memory_order_release);
            }
        }
        auto done = [&] { return j.pending.load(std::memory_order_acquire) == 0; };
        if (!spin_until(done))
            for (uint32_t p; (p = j.pending.load(std::memory_order_acquire)) != 0;)
                futex_wait(&j.pending, p);
    }

  private:
    void work(unsigned i) {
        worker_slot &s = slots_[i];
        for (;;) {
            job *j = nullptr;
            auto take = [&] {
                if (!s.mailbox.load(std::memory_order_acquire)) return false;
                j = s.mailbox.exchange(nullptr, std::memory_order_acq_rel);
                return j != nullptr;
            };
            while (!spin_until(take)) {
                const uint32_t w = s.wake.load(std::memory_order_seq_cst);
                s.sleeping.store(1, std::memory_order_seq_cst);
                if (!s.mailbox.load(std::memory_order_seq_cst)) futex_wait(&s.wake, w);
                s.sleeping.store(0, std::memory_order_relaxed);
                if (take()) break;
            }
            j->run_chunks();
            // The job may end as soon as pending reaches 0: touch it no more
            // after that (a wake on its old address is harmless).
            std::atomic<uint32_t> *pending = &j->pending;
            idle_.fetch_or(uint64_t(1) << i, std::memory_order_release);
            if (pending->fetch_sub(1, std::memory_order_acq_rel) == 1) futex_wake(pending);
        }
    }

    const unsigned workers_;
    std::atomic<uint64_t> idle_{0};
    worker_slot slots_[k_max_workers];
};

std::atomic<pool *> g_pool{nullptr};
std::mutex g_pool_lock;

// A forked child has none of the parent's workers: it starts its own pool on
// its first large launch. The parent's pool object is left behind on purpose.
void forget_pool_in_child() { g_pool.store(nullptr); }

pool *get_pool() {
    pool *p = g_pool.load(std::memory_order_acquire);
    if (p) return p;
    std::lock_guard<std::mutex> l(g_pool_lock);
    p = g_pool.load(std::memory_order_relaxed);
    if (!p) {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
        // The cores this process may run on (a program pinned with
        // --cpu-affinity gets no more workers than it has cores).
        unsigned cores = std::thread::hardware_concurrency();
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
            cores = unsigned(CPU_COUNT(&set));
        // Lives as long as the process; workers are never joined.
        p = new pool(cores > 1 ? cores - 1 : 0);
        g_pool.store(p, std::memory_order_release);
    }
    return p;
}

// Splits n items into at most nchunks equal chunks and runs them on the
// pool with as many helpers as keep each busy for k_chunks_per_thread chunks.
void run_in_chunks(pool *p, job &j, uint64_t n, uint64_t nchunks) {
    j.nblocks = n;
    j.chunk = (n + nchunks - 1) / nchunks;
    j.nchunks = (n + j.chunk - 1) / j.chunk;
    const uint64_t helpers = (j.nchunks + k_chunks_per_thread - 1) / k_chunks_per_thread;
    p->run(j, unsigned(helpers < p->workers() ? helpers : p->workers()));
}

bool config_valid(dim3 grid, dim3 block) {
    if (!grid.x || !grid.y || !grid.z || !block.x || !block.y || !block.z) return false;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
    if (uint64_t(block.x) * block.y * block.z > 1024) return false;
    if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) return false;
    return true;
}

std::atomic<int> g_row_forms{1};

}  // namespace

void vorlix_cuda_set_row_forms(int on) { g_row_forms.store(on ? 1 : 0, std::memory_order_relaxed); }

int vorlix_cuda_row_forms(void) { return g_row_forms.load(std::memory_order_relaxed); }

void vorlix_cuda_parallel(uint64_t n, uint64_t min_per_chunk,
                          void (*body)(void *, uint64_t, uint64_t), void *ctx) {
    uint64_t nchunks = min_per_chunk ? n / min_per_chunk : n;
    pool *p = nchunks >= 2 ? get_pool() : nullptr;
    if (!p || p->workers() == 0) {
        if (n) body(ctx, 0, n);
        return;
    }
    const uint64_t most = uint64_t(p->workers() + 1) * k_chunks_per_thread;
    if (nchunks > most) nchunks = most;
    job j;
    j.body = nullptr;
    j.range_body = body;
    j.ctx = ctx;
    run_in_chunks(p, j, n, nchunks);
}

cudaError_t vorlix_cuda_run_grid(dim3 grid, dim3 block, cudaStream_t stream,
                                 vorlix_cuda_body body, void *ctx) {
    if (!config_valid(grid, block))
        return vorlix_cuda_set_last_error(cudaErrorInvalidConfiguration);
    if (!vorlix_cuda_stream_valid(stream))
        return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);
    if (!body) return vorlix_cuda_set_last_error(cudaErrorInvalidDeviceFunction);

    const uint64_t nblocks = uint64_t(grid.x) * grid.y * grid.z;
    const uint64_t per_block = uint64_t(block.x) * block.y * block.z;
    const uint64_t threads = nblocks * per_block;
    pool *p = nblocks > 1 && threads >= k_inline_threads ? get_pool() : nullptr;
    if (!p || p->workers() == 0) {
        body(ctx, vorlix_cuda_blocks{grid, block, 0, nblocks});
        return cudaSuccess;
    }
    uint64_t nchunks = threads / k_chunk_threads;
    const uint64_t most = uint64_t(p->workers() + 1) * k_chunks_per_thread;
    if (nchunks > most) nchunks = most;
    if (nchunks > nblocks) nchunks = nblocks;
    if (nchunks < 2) nchunks = 2;
    job j;
    j.body = body;
    j.ctx = ctx;
    j.grid = grid;
    j.block = block;
    run_in_chunks(p, j, nblocks, nchunks);
    return cudaSuccess;
}
