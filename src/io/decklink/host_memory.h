// Pinned, CUDA-mapped host buffers for the card and the programs, recycled
// by size instead of freed: the provider owns the memory, an allocator hands
// out buffers of one size, a buffer returns its memory when released.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <map>

#include "DeckLinkAPI.h"

struct instance;

class HostMemoryAllocatorProvider : public IDeckLinkVideoBufferAllocatorProvider {
  public:
    explicit HostMemoryAllocatorProvider(instance *inst);

    HRESULT QueryInterface(REFIID iid, void **ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetVideoBufferAllocator(uint32_t bufferSize, uint32_t width, uint32_t height,
                                    uint32_t rowBytes, BMDPixelFormat pixelFormat,
                                    IDeckLinkVideoBufferAllocator **allocator) override;
    virtual ~HostMemoryAllocatorProvider();

    virtual HRESULT AllocateBuffer(uint32_t size, void **memory);
    virtual HRESULT ReleaseBuffer(void *memory);
    virtual HRESULT Commit();
    virtual HRESULT Decommit();

    // Fills the free list of `size` with `count` buffers up front.
    void preallocate(int count, uint32_t size);
    // Frees every free buffer (lent ones stay).
    void Decommit2();

    // Buffers in the free lists / ever allocated (for tests).
    size_t free_count();
    size_t allocated_count();

  private:
    instance *inst_;
    int32_t refs_ = 1;
    pthread_mutex_t mutex_;
    std::map<uint32_t, std::deque<void *>> free_;
    std::map<void *, int32_t> sizes;
};

class HostMemoryAllocator : public IDeckLinkVideoBufferAllocator {
  public:
    HostMemoryAllocator(instance *inst, HostMemoryAllocatorProvider *provider, uint32_t size,
                        uint32_t a, uint32_t b, uint32_t c, uint32_t d);

    HRESULT QueryInterface(REFIID iid, void **ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT AllocateVideoBuffer(IDeckLinkVideoBuffer **buffer) override;
    virtual ~HostMemoryAllocator() = default;

  private:
    int32_t refs_ = 1;
    instance *inst_;
    HostMemoryAllocatorProvider *provider_;
    uint32_t size_;
    uint32_t unused_[4];
};

class HostMemoryBuffer : public IDeckLinkVideoBuffer {
  public:
    HostMemoryBuffer(void *memory, instance *inst, HostMemoryAllocatorProvider *provider,
                     HostMemoryAllocator *allocator);

    HRESULT QueryInterface(REFIID iid, void **ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetBytes(void **buffer) override;
    HRESULT StartAccess(BMDVideoBufferAccessFlags flags) override;
    HRESULT EndAccess(BMDVideoBufferAccessFlags flags) override;
    virtual ~HostMemoryBuffer();

  private:
    void *memory_;
    int32_t refs_ = 1;
    instance *inst_;
    HostMemoryAllocatorProvider *provider_;
    HostMemoryAllocator *allocator_;
};
