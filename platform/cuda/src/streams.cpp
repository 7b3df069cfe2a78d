// Streams. Every operation completes when it is enqueued, so a stream only
// has to exist; the table tells live streams from stale or foreign handles.
#include <mutex>
#include <unordered_set>

#include <cuda_runtime_api.h>

// Keeps a set of the stream handles that were created and not yet destroyed. Creation adds a heap
// object whose address is the handle, destruction removes and frees it, and synchronize and query
// only check that the handle is valid. One mutex guards the set.
struct CUstream_st {
    unsigned int flags;
};

namespace {

std::mutex g_lock;
std::unordered_set<cudaStream_t> &table() {
    static auto *t = new std::unordered_set<cudaStream_t>;
    return *t;
}

}  // namespace

bool vorlix_cuda_stream_valid(cudaStream_t stream) {
    // The null, legacy and per-thread handles are built in and never enter the table, so they pass
    // without the lock.
    if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread)
        return true;
    std::lock_guard<std::mutex> l(g_lock);
    return table().count(stream) != 0;
}

cudaError_t cudaStreamCreateWithFlags(cudaStream_t *pStream, unsigned int flags) {
    if (!pStream || (flags & ~unsigned(cudaStreamNonBlocking)))
        return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    auto *s = new CUstream_st{flags};
    std::lock_guard<std::mutex> l(g_lock);
    table().insert(s);
    *pStream = s;
    return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t *pStream) {
    return cudaStreamCreateWithFlags(pStream, cudaStreamDefault);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    std::lock_guard<std::mutex> l(g_lock);
    // Erase compares handle values only, so an unknown handle is refused without being
    // dereferenced. The built-in handles end here too.
    if (!table().erase(stream)) return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);
    delete stream;
    return cudaSuccess;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    if (!vorlix_cuda_stream_valid(stream))
        return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) { return cudaStreamSynchronize(stream); }
