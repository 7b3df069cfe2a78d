/*
 * Supplies DeckLink video frames with page-locked host memory from CUDA and recycles it through a
 * pool. The provider owns the pool; each allocator it creates stands for one buffer size, and each
 * buffer object wraps one block of memory. A block travels from AllocateBuffer through
 * AllocateVideoBuffer into a buffer object, whose destructor gives it back with ReleaseBuffer. It
 * returns to CUDA only in Decommit2, which the provider's destructor calls.
 */
#include "io/decklink/host_memory.h"

#include <cuda_runtime.h>

#include "common/runtime/logger.h"

namespace {

// Both helpers return the new count, so exactly one releasing thread sees 0. The acquire-release
// order makes the other threads' earlier writes visible to the one that deletes the object.
int32_t inc(int32_t *c) {
    return __atomic_add_fetch(c, 1, __ATOMIC_ACQ_REL);
}
int32_t dec(int32_t *c) {
    return __atomic_sub_fetch(c, 1, __ATOMIC_ACQ_REL);
}

} // namespace

// --- provider ------------------------------------------------------------------------------

HostMemoryAllocatorProvider::HostMemoryAllocatorProvider(instance *inst) : inst_(inst) {
    pthread_mutex_init(&mutex_, nullptr);
}

HostMemoryAllocatorProvider::~HostMemoryAllocatorProvider() {
    Decommit2();
    pthread_mutex_destroy(&mutex_);
}

// Follows the COM rules: a successful query adds a reference that the caller must release, and an
// unknown interface leaves null in the output.
HRESULT HostMemoryAllocatorProvider::QueryInterface(REFIID iid, void **ppv) {
    if (!ppv)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDeckLinkVideoBufferAllocatorProvider) {
        *ppv = static_cast<IDeckLinkVideoBufferAllocatorProvider *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG HostMemoryAllocatorProvider::AddRef() {
    return ULONG(inc(&refs_));
}

ULONG HostMemoryAllocatorProvider::Release() {
    // Kept in a local because refs_ no longer exists after the delete.
    int32_t n = dec(&refs_);
    if (n == 0)
        delete this;
    return ULONG(n);
}

// Each call creates a new allocator on the same pool. Only size affects what it allocates; the
// other values are merely stored.
HRESULT HostMemoryAllocatorProvider::GetVideoBufferAllocator(uint32_t size, uint32_t a, uint32_t b,
                                                             uint32_t c, BMDPixelFormat d,
                                                             IDeckLinkVideoBufferAllocator **out) {
    if (!out)
        return E_POINTER;
    *out = new HostMemoryAllocator(inst_, this, size, a, b, c, d);
    return S_OK;
}

// Fills the pool ahead of use so that later requests of this size need no CUDA call. The mutex is
// held for the whole run, so other threads' requests wait.
void HostMemoryAllocatorProvider::preallocate(int count, uint32_t size) {
    pthread_mutex_lock(&mutex_);
    for (int i = 0; i < count; i++) {
        void *p = nullptr;
        cudaError_t r = cudaHostAlloc(&p, size, cudaHostAllocMapped);
        logger_printf(LOGGER_TRACE, "%s: prealloc cudaHostAlloc(%d) = %d (%p)", "preallocate",
                      int(size), int(r), p);
        // A failed allocation is skipped and the loop goes on, so the pool may end up with fewer
        // than count blocks.
        if (r != cudaSuccess) {
            logger_printf(LOGGER_TRACE, "%s: prealloc cudaHostAlloc(%d) = %d (%p)", "preallocate",
                          int(size), int(r), p);
            continue;
        }
        free_[size].push_back(p);
        sizes[p] = int32_t(size);
    }
    pthread_mutex_unlock(&mutex_);
}

HRESULT HostMemoryAllocatorProvider::AllocateBuffer(uint32_t size, void **memory) {
    pthread_mutex_lock(&mutex_);
    // Creates an empty list for a size not seen before. Blocks are taken from the back while
    // ReleaseBuffer adds at the front, so the one idle longest is reused first: after releasing A
    // and then B, A goes out next.
    std::deque<void *> &own = free_[size];
    if (!own.empty()) {
        *memory = own.back();
        own.pop_back();
        pthread_mutex_unlock(&mutex_);
        return S_OK;
    }
    // The smallest free buffer that is large enough; it keeps its own size.
    for (auto &[s, list] : free_) {
        // With free blocks of 500, 2000 and 4000 bytes, a request for 1000 gets the 2000 one.
        // sizes still says 2000, so it later returns to that list.
        if (s >= size && !list.empty()) {
            *memory = list.back();
            list.pop_back();
            pthread_mutex_unlock(&mutex_);
            return S_OK;
        }
    }
    void *p = nullptr;
    cudaError_t r = cudaHostAlloc(&p, size, cudaHostAllocMapped);
    logger_printf(LOGGER_TRACE, "%s: cudaHostAlloc(%d) = %d (%p)", "AllocateBuffer", int(size),
                  int(r), p);
    if (r != cudaSuccess) {
        pthread_mutex_unlock(&mutex_);
        logger_printf(LOGGER_TRACE, "%s: cudaHostAlloc(%d) = %d (%p)", "AllocateBuffer", int(size),
                      int(r), p);
        return E_OUTOFMEMORY;
    }
    // The entry stays while the block is handed out, which is how ReleaseBuffer finds the right
    // list.
    sizes[p] = int32_t(size);
    *memory = p;
    pthread_mutex_unlock(&mutex_);
    return S_OK;
}

HRESULT HostMemoryAllocatorProvider::ReleaseBuffer(void *memory) {
    pthread_mutex_lock(&mutex_);
    auto it = sizes.find(memory);
    // A pointer that did not come from this pool is ignored, and the result is still S_OK.
    if (it != sizes.end())
        free_[uint32_t(it->second)].push_front(memory);
    pthread_mutex_unlock(&mutex_);
    return S_OK;
}

// Nothing to do: blocks are created on demand in AllocateBuffer or ahead of time in preallocate.
HRESULT HostMemoryAllocatorProvider::Commit() {
    return S_OK;
}

// Keeps the pool, so its blocks remain available for later requests.
HRESULT HostMemoryAllocatorProvider::Decommit() {
    return S_OK;
}

// Frees the blocks in the free lists; one still handed out is not touched and keeps its entry in
// sizes. The lists are walked without the mutex, so no other thread may be using the provider.
void HostMemoryAllocatorProvider::Decommit2() {
    for (auto &[size, list] : free_) {
        logger_printf(LOGGER_TRACE, "%s: [%d]", "Decommit2", int(size));
        while (!list.empty()) {
            void *p = list.back();
            list.pop_back();
            logger_printf(LOGGER_TRACE, "%s:     [%p]", "Decommit2", p);
            sizes.erase(p);
            cudaFreeHost(p);
        }
    }
}

size_t HostMemoryAllocatorProvider::free_count() {
    pthread_mutex_lock(&mutex_);
    size_t n = 0;
    for (auto &[s, list] : free_)
        n += list.size();
    pthread_mutex_unlock(&mutex_);
    return n;
}

// Counts free and handed-out blocks together: after preallocating 4 and handing out 1, this gives
// 4 and free_count gives 3.
size_t HostMemoryAllocatorProvider::allocated_count() {
    pthread_mutex_lock(&mutex_);
    size_t n = sizes.size();
    pthread_mutex_unlock(&mutex_);
    return n;
}

// --- allocator -----------------------------------------------------------------------------

HostMemoryAllocator::HostMemoryAllocator(instance *inst, HostMemoryAllocatorProvider *provider,
                                         uint32_t size, uint32_t a, uint32_t b, uint32_t c,
                                         uint32_t d)
    : inst_(inst), provider_(provider), size_(size), unused_{a, b, c, d} {}

HRESULT HostMemoryAllocator::QueryInterface(REFIID iid, void **ppv) {
    if (!ppv)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDeckLinkVideoBufferAllocator) {
        *ppv = static_cast<IDeckLinkVideoBufferAllocator *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG HostMemoryAllocator::AddRef() {
    return ULONG(inc(&refs_));
}

ULONG HostMemoryAllocator::Release() {
    int32_t n = dec(&refs_);
    if (n == 0)
        delete this;
    return ULONG(n);
}

// On failure the provider's error is passed on and the output pointer is left unwritten. On
// success the new buffer object takes charge of returning the memory.
HRESULT HostMemoryAllocator::AllocateVideoBuffer(IDeckLinkVideoBuffer **out) {
    if (!out)
        return E_POINTER;
    void *memory = nullptr;
    HRESULT r = provider_->AllocateBuffer(size_, &memory);
    if (r != S_OK)
        return r;
    *out = new HostMemoryBuffer(memory, inst_, provider_, this);
    return S_OK;
}

// --- buffer --------------------------------------------------------------------------------

HostMemoryBuffer::HostMemoryBuffer(void *memory, instance *inst,
                                   HostMemoryAllocatorProvider *provider,
                                   HostMemoryAllocator *allocator)
    : memory_(memory), inst_(inst), provider_(provider), allocator_(allocator) {}

// Hands the block back to the pool, so a pointer obtained from GetBytes must not be used once the
// last reference is gone.
HostMemoryBuffer::~HostMemoryBuffer() {
    provider_->ReleaseBuffer(memory_);
}

HRESULT HostMemoryBuffer::QueryInterface(REFIID iid, void **ppv) {
    if (!ppv)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDeckLinkVideoBuffer || iid == IID_IDeckLinkVideoBuffer2) {
        *ppv = static_cast<IDeckLinkVideoBuffer *>(this);
        AddRef();
        return S_OK;
    }
    // Answered by the allocator, so the reference added is the allocator's and not this buffer's.
    if (iid == IID_IDeckLinkVideoBufferAllocator)
        return allocator_->QueryInterface(iid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG HostMemoryBuffer::AddRef() {
    return ULONG(inc(&refs_));
}

ULONG HostMemoryBuffer::Release() {
    int32_t n = dec(&refs_);
    if (n == 0)
        delete this;
    return ULONG(n);
}

// Lends the address without passing ownership; it stays the same for the life of the buffer.
HRESULT HostMemoryBuffer::GetBytes(void **buffer) {
    if (!buffer)
        return E_POINTER;
    *buffer = memory_;
    return S_OK;
}

// The memory is permanently accessible to the host, so starting and ending access need no mapping
// or copying.
HRESULT HostMemoryBuffer::StartAccess(BMDVideoBufferAccessFlags) {
    return S_OK;
}

HRESULT HostMemoryBuffer::EndAccess(BMDVideoBufferAccessFlags) {
    return S_OK;
}
