// Pinned host memory. Host and device share one address space here, so a
// mapped allocation's device pointer is the host pointer itself.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include <cuda_runtime_api.h>

namespace {

// Hands out page-aligned host memory from anonymous mmap and records each mapping in a table keyed
// by its start address. Freeing and device pointer lookup go through that table, so an address it
// does not cover is refused. One mutex guards the table; mmap and munmap run outside it.
struct host_allocation {
    size_t size;
    size_t map_size;
    unsigned int flags;
};

std::mutex g_lock;
// Allocated once and not deleted, so the table stays usable while static objects are destroyed at
// exit.
std::map<uintptr_t, host_allocation> &table() {
    static auto *t = new std::map<uintptr_t, host_allocation>;
    return *t;
}

constexpr unsigned int k_host_flags =
    cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined;

}  // namespace

cudaError_t cudaHostAlloc(void **pHost, size_t size, unsigned int flags) {
    if (!pHost || (flags & ~k_host_flags)) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    if (size == 0) {
        *pHost = nullptr;
        return cudaSuccess;
    }
    const size_t ps = size_t(sysconf(_SC_PAGESIZE));
    if (size > SIZE_MAX - ps) return vorlix_cuda_set_last_error(cudaErrorMemoryAllocation);
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. The check above keeps the
    // sum from wrapping.
    const size_t map_size = (size + ps - 1) / ps * ps;
    void *p = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return vorlix_cuda_set_last_error(cudaErrorMemoryAllocation);
    {
        std::lock_guard<std::mutex> l(g_lock);
        table()[uintptr_t(p)] = host_allocation{size, map_size, flags};
    }
    *pHost = p;
    return cudaSuccess;
}

cudaError_t cudaMallocHost(void **ptr, size_t size) {
    return cudaHostAlloc(ptr, size, cudaHostAllocDefault);
}

cudaError_t cudaFreeHost(void *ptr) {
    if (!ptr) return cudaSuccess;
    size_t map_size;
    {
        std::lock_guard<std::mutex> l(g_lock);
        auto &t = table();
        auto it = t.find(uintptr_t(ptr));
        if (it == t.end()) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
        map_size = it->second.map_size;
        // The entry must go before the munmap: once unmapped, the address may be given to another
        // thread, whose new entry would then be erased here.
        t.erase(it);
    }
    munmap(ptr, map_size);
    return cudaSuccess;
}

cudaError_t cudaHostGetDevicePointer(void **pDevice, void *pHost, unsigned int flags) {
    if (!pDevice || !pHost || flags != 0) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    std::lock_guard<std::mutex> l(g_lock);
    auto &t = table();
    // Finds the first allocation starting after pHost; only the one before it can contain the
    // pointer. Pointers into the middle are accepted, up to the requested size and not the page
    // padding.
    auto it = t.upper_bound(uintptr_t(pHost));
    if (it == t.begin()) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    --it;
    if (uintptr_t(pHost) >= it->first + it->second.size)
        return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    *pDevice = pHost;
    return cudaSuccess;
}
