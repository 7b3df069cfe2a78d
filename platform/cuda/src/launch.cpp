// Kernel launches: configuration checks like the CUDA runtime's, then the
// grid's blocks in chunks over a pool of persistent workers and the caller.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include <cuda_runtime_api.h>
#include "vorlix_cuda_kernel.h"

namespace {

// Grids with fewer threads than this run on the calling thread: handing them
// to the pool would cost more than running them.
constexpr uint64_t k_inline_threads = 16384;
// Chunks per participating thread, so that uneven blocks still balance.
constexpr uint64_t k_chunks_per_thread = 4;

struct job {
    vorlix_cuda_body body;
    void *ctx;
    dim3 grid;
    dim3 block;
    uint64_t nblocks;
    uint64_t chunk;
    uint64_t nchunks;
    std::atomic<uint64_t> next{0};
    int users = 0;  // workers inside the job, under the pool lock
    bool queued = true;

    // Claims and runs chunks until none is left.
    void run_chunks() {
        for (;;) {
            const uint64_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= nchunks) return;
            const uint64_t first = c * chunk;
            const uint64_t end = first + chunk < nblocks ? first + chunk : nblocks;
            body(ctx, vorlix_cuda_blocks{grid, block, first, end});
        }
    }
};

class pool {
  public:
    explicit pool(unsigned workers) : workers_(workers) {
        // Workers take no signals: the programs' handlers belong on their own
        // threads.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        for (unsigned i = 0; i < workers_; ++i) std::thread([this] { work(); }).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    unsigned workers() const { return workers_; }

    void run(job &j) {
        {
            std::lock_guard<std::mutex> l(lock_);
            jobs_.push_back(&j);
        }
        if (j.nchunks - 1 >= workers_)
            work_cv_.notify_all();
        else
            for (uint64_t i = 0; i + 1 < j.nchunks; ++i) work_cv_.notify_one();
        j.run_chunks();
        std::unique_lock<std::mutex> l(lock_);
        dequeue(j);
        // Chunks claimed by workers finish before they leave the job.
        done_cv_.wait(l, [&] { return j.users == 0; });
    }

  private:
    void dequeue(job &j) {
        if (!j.queued) return;
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
            if (*it == &j) {
                jobs_.erase(it);
                break;
            }
        j.queued = false;
    }

    void work() {
        std::unique_lock<std::mutex> l(lock_);
        for (;;) {
            work_cv_.wait(l, [&] { return !jobs_.empty(); });
            job &j = *jobs_.front();
            ++j.users;
            l.unlock();
            j.run_chunks();
            l.lock();
            dequeue(j);
            if (--j.users == 0) done_cv_.notify_all();
        }
    }

    const unsigned workers_;
    std::mutex lock_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<job *> jobs_;
};

std::atomic<pool *> g_pool{nullptr};
std::mutex g_pool_lock;

// A forked child has none of the parent's workers: it starts its own pool on
// its first large launch. The parent's pool object is left behind on purpose.
void forget_pool_in_child() {
    g_pool.store(nullptr);
    new (&g_pool_lock) std::mutex;
}

pool *get_pool() {
    pool *p = g_pool.load(std::memory_order_acquire);
    if (p) return p;
    std::lock_guard<std::mutex> l(g_pool_lock);
    p = g_pool.load(std::memory_order_relaxed);
    if (!p) {
        static std::once_flag once;
        std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
        const unsigned cores = std::thread::hardware_concurrency();
        // Lives as long as the process; workers are never joined.
        p = new pool(cores > 1 ? cores - 1 : 0);
        g_pool.store(p, std::memory_order_release);
    }
    return p;
}

bool config_valid(dim3 grid, dim3 block) {
    if (!grid.x || !grid.y || !grid.z || !block.x || !block.y || !block.z) return false;
    if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
    if (uint64_t(block.x) * block.y * block.z > 1024) return false;
    if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) return false;
    return true;
}

}  // namespace

cudaError_t vorlix_cuda_run_grid(dim3 grid, dim3 block, cudaStream_t stream,
                                 vorlix_cuda_body body, void *ctx) {
    if (!config_valid(grid, block))
        return vorlix_cuda_set_last_error(cudaErrorInvalidConfiguration);
    if (!vorlix_cuda_stream_valid(stream))
        return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);
    if (!body) return vorlix_cuda_set_last_error(cudaErrorInvalidDeviceFunction);

    const uint64_t nblocks = uint64_t(grid.x) * grid.y * grid.z;
    const uint64_t per_block = uint64_t(block.x) * block.y * block.z;
    if (nblocks == 1 || nblocks * per_block < k_inline_threads) {
        body(ctx, vorlix_cuda_blocks{grid, block, 0, nblocks});
        return cudaSuccess;
    }
    pool *p = get_pool();
    if (p->workers() == 0) {
        body(ctx, vorlix_cuda_blocks{grid, block, 0, nblocks});
        return cudaSuccess;
    }
    const uint64_t want = uint64_t(p->workers() + 1) * k_chunks_per_thread;
    const uint64_t nchunks = nblocks < want ? nblocks : want;
    job j;
    j.body = body;
    j.ctx = ctx;
    j.grid = grid;
    j.block = block;
    j.nblocks = nblocks;
    j.chunk = (nblocks + nchunks - 1) / nchunks;
    j.nchunks = (nblocks + j.chunk - 1) / j.chunk;
    p->run(j);
    return cudaSuccess;
}
