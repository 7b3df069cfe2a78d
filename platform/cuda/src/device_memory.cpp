// Device memory and its inter-process handles.
//
// Each cudaMalloc allocation is a memfd mapped shared into this process. The
// memfd stays open for the life of the allocation so that another process can
// reopen it through /proc/<pid>/fd/<fd>; nothing is named in the file system,
// so nothing outlives the processes that map it. A handle names the owner's
// pid and fd and carries the memfd's inode and a random cookie that is also
// part of the memfd's name, so a stale handle (freed memory, a reused fd or
// pid) is refused instead of mapping someone else's memory.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include <cuda_runtime_api.h>

namespace {

constexpr uint32_t k_handle_magic = 0x50495856;  // "VXIP"
constexpr uint32_t k_handle_version = 1;
constexpr const char *k_name_prefix = "vorlix-cuda:";

struct ipc_handle {
    uint32_t magic;
    uint32_t version;
    int32_t pid;
    int32_t fd;
    uint64_t size;
    uint64_t cookie;
    uint64_t ino;
    uint64_t dev;
    uint8_t unused[16];
};
static_assert(sizeof(ipc_handle) == CUDA_IPC_HANDLE_SIZE);

struct allocation {
    size_t size;      // as requested
    size_t map_size;  // page-rounded, what is mapped
    int fd;           // -1 for imported mappings
    uint64_t cookie;
    uint64_t ino;
    uint64_t dev;
    // Imported mappings only: owner and open count (one mapping per handle).
    int32_t owner_pid;
    int opens;
};

std::mutex g_lock;
// Keyed by base address; holds both own allocations and imported mappings.
std::map<uintptr_t, allocation> &table() {
    static auto *t = new std::map<uintptr_t, allocation>;
    return *t;
}

size_t page_size() {
    static const size_t p = size_t(sysconf(_SC_PAGESIZE));
    return p;
}

uint64_t new_cookie() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> l(m);
    uint64_t c;
    do c = rng();
    while (c == 0);
    return c;
}

// The memfds stay open as long as their memory: raise the soft descriptor
// limit once and keep them above the select() range so that they never take
// the low numbers other code expects to find.
int park_fd(int fd) {
    static std::once_flag once;
    static rlim_t limit = 0;
    std::call_once(once, [] {
        rlimit r{};
        if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
            if (r.rlim_cur < r.rlim_max) {
                rlimit n = r;
                n.rlim_cur = r.rlim_max;
                if (setrlimit(RLIMIT_NOFILE, &n) == 0) r = n;
            }
            limit = r.rlim_cur;
        }
    });
    constexpr int k_low = 1024;
    if (fd >= k_low || limit <= rlim_t(k_low) * 2) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, k_low);
    if (high < 0) return fd;
    close(fd);
    return high;
}

// Finds the entry whose range holds p.
std::map<uintptr_t, allocation>::iterator find_containing(uintptr_t p) {
    auto &t = table();
    auto it = t.upper_bound(p);
    if (it == t.begin()) return t.end();
    --it;
    if (p >= it->first + (it->second.size ? it->second.size : 1)) return t.end();
    return it;
}

}  // namespace

cudaError_t cudaMalloc(void **devPtr, size_t size) {
    if (!devPtr) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    if (size == 0) {
        *devPtr = nullptr;
        return cudaSuccess;
    }
    const size_t ps = page_size();
    if (size > SIZE_MAX - ps) return vorlix_cuda_set_last_error(cudaErrorMemoryAllocation);
    const size_t map_size = (size + ps - 1) / ps * ps;
    const uint64_t cookie = new_cookie();
    char name[64];
    std::snprintf(name, sizeof name, "%s%016" PRIx64, k_name_prefix, cookie);
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return vorlix_cuda_set_last_error(cudaErrorMemoryAllocation);
    struct stat st{};
    if (ftruncate(fd, off_t(map_size)) != 0 || fstat(fd, &st) != 0) {
        close(fd);
        return vorlix_cuda_set_last_error(cudaErrorMemoryAllocation);
    }
    void *p = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return vorlix_cuda_set_last_error(cudaErrorMemoryAllocation);
    }
    fd = park_fd(fd);
    {
        std::lock_guard<std::mutex> l(g_lock);
        table()[uintptr_t(p)] =
            allocation{size, map_size, fd, cookie, uint64_t(st.st_ino), uint64_t(st.st_dev), 0, 0};
    }
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void *devPtr) {
    if (!devPtr) return cudaSuccess;
    allocation a;
    {
        std::lock_guard<std::mutex> l(g_lock);
        auto &t = table();
        auto it = t.find(uintptr_t(devPtr));
        if (it == t.end() || it->second.fd < 0)
            return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
        a = it->second;
        t.erase(it);
    }
    munmap(devPtr, a.map_size);
    close(a.fd);
    return cudaSuccess;
}

cudaError_t cudaIpcGetMemHandle(cudaIpcMemHandle_t *handle, void *devPtr) {
    if (!handle || !devPtr) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    ipc_handle h{};
    {
        std::lock_guard<std::mutex> l(g_lock);
        auto it = find_containing(uintptr_t(devPtr));
        if (it == table().end() || it->second.fd < 0)
            return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
        const allocation &a = it->second;
        h.magic = k_handle_magic;
        h.version = k_handle_version;
        h.pid = int32_t(getpid());
        h.fd = a.fd;
        h.size = a.size;
        h.cookie = a.cookie;
        h.ino = a.ino;
        h.dev = a.dev;
    }
    std::memcpy(handle->reserved, &h, sizeof h);
    return cudaSuccess;
}

namespace {

// Opens the memfd a handle names and checks that it is the one the handle
// was made for. Returns the fd or -1.
int open_handle_fd(const ipc_handle &h) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/fd/%d", int(h.pid), int(h.fd));
    char expect[64];
    std::snprintf(expect, sizeof expect, "/memfd:%s%016" PRIx64 " ", k_name_prefix, h.cookie);
    char target[256];
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return -1;
    target[n] = 0;
    if (std::strncmp(target, expect, std::strlen(expect)) != 0) return -1;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || uint64_t(st.st_ino) != h.ino || uint64_t(st.st_dev) != h.dev ||
        uint64_t(st.st_size) < h.size) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

cudaError_t cudaIpcOpenMemHandle(void **devPtr, cudaIpcMemHandle_t handle, unsigned int flags) {
    if (!devPtr || (flags & ~unsigned(cudaIpcMemLazyEnablePeerAccess)))
        return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    ipc_handle h;
    std::memcpy(&h, handle.reserved, sizeof h);
    if (h.magic != k_handle_magic || h.version != k_handle_version || h.pid <= 0 || h.fd < 0 ||
        h.size == 0 || h.cookie == 0)
        return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);

    std::lock_guard<std::mutex> l(g_lock);
    // A handle opened again shares the first mapping, as with CUDA.
    for (auto &[base, a] : table()) {
        if (a.fd < 0 && a.cookie == h.cookie && a.owner_pid == h.pid && a.ino == h.ino) {
            ++a.opens;
            *devPtr = reinterpret_cast<void *>(base);
            return cudaSuccess;
        }
    }
    int fd = open_handle_fd(h);
    if (fd < 0) return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);
    const size_t ps = page_size();
    const size_t map_size = (size_t(h.size) + ps - 1) / ps * ps;
    void *p = mmap(nullptr, map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return vorlix_cuda_set_last_error(cudaErrorMapBufferObjectFailed);
    table()[uintptr_t(p)] = allocation{size_t(h.size), map_size, -1, h.cookie, h.ino, h.dev, h.pid, 1};
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t cudaIpcCloseMemHandle(void *devPtr) {
    if (!devPtr) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    size_t map_size;
    {
        std::lock_guard<std::mutex> l(g_lock);
        auto &t = table();
        auto it = t.find(uintptr_t(devPtr));
        if (it == t.end() || it->second.fd >= 0)
            return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
        if (--it->second.opens > 0) return cudaSuccess;
        map_size = it->second.map_size;
        t.erase(it);
    }
    munmap(devPtr, map_size);
    return cudaSuccess;
}
