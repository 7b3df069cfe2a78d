// OpenGL buffer interop. A registered buffer is mapped into host memory with
// glMapBufferRange, which is what the device pointer of a mapped resource is
// here. The GL entry points are looked up when first needed (through
// eglGetProcAddress, else the process's symbols), so programs without GL
// never load it. Mapping and unmapping need the buffer's GL context current
// on the calling thread, which is how the programs call them.
#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include <cuda_runtime_api.h>

struct cudaGraphicsResource {
    unsigned int buffer;
    unsigned int flags;
    void *ptr;
    size_t size;
    bool mapped;
};

namespace {

// GL enumerants used here.
constexpr unsigned k_gl_copy_write_buffer = 0x8F37;  // also its binding query
constexpr unsigned k_gl_buffer_size = 0x8764;
constexpr unsigned k_gl_map_read_bit = 0x0001;
constexpr unsigned k_gl_map_write_bit = 0x0002;
constexpr unsigned k_gl_map_invalidate_buffer_bit = 0x0008;

using gl_bind_buffer_fn = void (*)(unsigned, unsigned);
using gl_get_integerv_fn = void (*)(unsigned, int *);
using gl_get_buffer_parameteriv_fn = void (*)(unsigned, unsigned, int *);
using gl_map_buffer_range_fn = void *(*)(unsigned, intptr_t, intptr_t, unsigned);
using gl_unmap_buffer_fn = unsigned char (*)(unsigned);
using gl_is_buffer_fn = unsigned char (*)(unsigned);
using egl_get_proc_address_fn = void *(*)(const char *);
using egl_get_current_context_fn = void *(*)();

struct gl_api {
    gl_bind_buffer_fn bind_buffer = nullptr;
    gl_get_integerv_fn get_integerv = nullptr;
    gl_get_buffer_parameteriv_fn get_buffer_parameteriv = nullptr;
    gl_map_buffer_range_fn map_buffer_range = nullptr;
    gl_unmap_buffer_fn unmap_buffer = nullptr;
    gl_is_buffer_fn is_buffer = nullptr;
    egl_get_current_context_fn egl_get_current_context = nullptr;

    bool complete() const {
        return bind_buffer && get_integerv && get_buffer_parameteriv && map_buffer_range &&
               unmap_buffer;
    }
};

void *lookup(egl_get_proc_address_fn egl_gpa, const char *name) {
    void *f = egl_gpa ? egl_gpa(name) : nullptr;
    return f ? f : dlsym(RTLD_DEFAULT, name);
}

// Resolved on each call until complete: GL may be loaded after start-up.
const gl_api *gl() {
    static std::mutex m;
    static gl_api api;
    std::lock_guard<std::mutex> l(m);
    if (api.complete()) return &api;
    auto egl_gpa = reinterpret_cast<egl_get_proc_address_fn>(dlsym(RTLD_DEFAULT, "eglGetProcAddress"));
    api.egl_get_current_context =
        reinterpret_cast<egl_get_current_context_fn>(dlsym(RTLD_DEFAULT, "eglGetCurrentContext"));
    api.bind_buffer = reinterpret_cast<gl_bind_buffer_fn>(lookup(egl_gpa, "glBindBuffer"));
    api.get_integerv = reinterpret_cast<gl_get_integerv_fn>(lookup(egl_gpa, "glGetIntegerv"));
    api.get_buffer_parameteriv = reinterpret_cast<gl_get_buffer_parameteriv_fn>(
        lookup(egl_gpa, "glGetBufferParameteriv"));
    api.map_buffer_range =
        reinterpret_cast<gl_map_buffer_range_fn>(lookup(egl_gpa, "glMapBufferRange"));
    api.unmap_buffer = reinterpret_cast<gl_unmap_buffer_fn>(lookup(egl_gpa, "glUnmapBuffer"));
    api.is_buffer = reinterpret_cast<gl_is_buffer_fn>(lookup(egl_gpa, "glIsBuffer"));
    return api.complete() ? &api : nullptr;
}

// The GL context must be current for any of the calls below.
bool context_current(const gl_api &api) {
    return !api.egl_get_current_context || api.egl_get_current_context() != nullptr;
}

std::mutex g_lock;
std::unordered_set<cudaGraphicsResource *> &live() {
    static auto *t = new std::unordered_set<cudaGraphicsResource *>;
    return *t;
}

bool is_live(cudaGraphicsResource *r) {
    std::lock_guard<std::mutex> l(g_lock);
    return live().count(r) != 0;
}

// Binds the buffer on a target the programs do not use, runs f and restores
// the previous binding.
template <typename F>
void with_buffer_bound(const gl_api &api, unsigned buffer, F &&f) {
    int previous = 0;
    api.get_integerv(k_gl_copy_write_buffer, &previous);
    api.bind_buffer(k_gl_copy_write_buffer, buffer);
    f(k_gl_copy_write_buffer);
    api.bind_buffer(k_gl_copy_write_buffer, unsigned(previous));
}

bool unmap_one(const gl_api &api, cudaGraphicsResource *r) {
    bool ok = true;
    with_buffer_bound(api, r->buffer, [&](unsigned target) { ok = api.unmap_buffer(target) != 0; });
    r->mapped = false;
    r->ptr = nullptr;
    r->size = 0;
    return ok;
}

// The checks a map and an unmap share: every resource registered and in the
// other state (mapped is the state the call expects), and a current context,
// whose GL functions are returned in *api.
cudaError_t check_map_args(int count, cudaGraphicsResource_t *resources, cudaStream_t stream,
                           bool mapped, const gl_api **api) {
    if (count <= 0 || !resources) return cudaErrorInvalidValue;
    if (!vorlix_cuda_stream_valid(stream)) return cudaErrorInvalidResourceHandle;
    for (int i = 0; i < count; ++i) {
        if (!resources[i] || !is_live(resources[i])) return cudaErrorInvalidResourceHandle;
        if (resources[i]->mapped != mapped)
            return mapped ? cudaErrorNotMapped : cudaErrorAlreadyMapped;
    }
    *api = gl();
    if (!*api || !context_current(**api)) return cudaErrorInvalidGraphicsContext;
    return cudaSuccess;
}

}  // namespace

cudaError_t cudaGraphicsGLRegisterBuffer(cudaGraphicsResource **resource, unsigned int buffer,
                                         unsigned int flags) {
    if (!resource || buffer == 0 || flags > cudaGraphicsRegisterFlagsWriteDiscard)
        return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    const gl_api *api = gl();
    if (!api || !context_current(*api))
        return vorlix_cuda_set_last_error(cudaErrorInvalidGraphicsContext);
    if (api->is_buffer && !api->is_buffer(buffer))
        return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    auto *r = new cudaGraphicsResource{buffer, flags, nullptr, 0, false};
    {
        std::lock_guard<std::mutex> l(g_lock);
        live().insert(r);
    }
    *resource = r;
    return cudaSuccess;
}

namespace {
int g_map_failures = 0; // test hook: maps still to refuse
std::mutex g_map_failures_mutex;
} // namespace

void vorlix_cuda_gl_fail_maps(int count) {
    std::lock_guard<std::mutex> l(g_map_failures_mutex);
    g_map_failures = count;
}

cudaError_t cudaGraphicsMapResources(int count, cudaGraphicsResource_t *resources,
                                     cudaStream_t stream) {
    {
        std::lock_guard<std::mutex> l(g_map_failures_mutex);
        if (g_map_failures > 0) {
            g_map_failures--;
            return vorlix_cuda_set_last_error(cudaErrorMapBufferObjectFailed);
        }
    }
    const gl_api *api = nullptr;
    if (cudaError_t e = check_map_args(count, resources, stream, false, &api); e != cudaSuccess)
        return vorlix_cuda_set_last_error(e);
    for (int i = 0; i < count; ++i) {
        cudaGraphicsResource *r = resources[i];
        unsigned access = k_gl_map_read_bit | k_gl_map_write_bit;
        if (r->flags == cudaGraphicsRegisterFlagsReadOnly) access = k_gl_map_read_bit;
        if (r->flags == cudaGraphicsRegisterFlagsWriteDiscard)
            access = k_gl_map_write_bit | k_gl_map_invalidate_buffer_bit;
        void *p = nullptr;
        int size = 0;
        with_buffer_bound(*api, r->buffer, [&](unsigned target) {
            api->get_buffer_parameteriv(target, k_gl_buffer_size, &size);
            if (size > 0) p = api->map_buffer_range(target, 0, size, access);
        });
        if (!p) {
            // All or nothing, as with CUDA.
            for (int k = 0; k < i; ++k) unmap_one(*api, resources[k]);
            return vorlix_cuda_set_last_error(cudaErrorMapBufferObjectFailed);
        }
        r->ptr = p;
        r->size = size_t(size);
        r->mapped = true;
    }
    return cudaSuccess;
}

cudaError_t cudaGraphicsResourceGetMappedPointer(void **devPtr, size_t *size,
                                                 cudaGraphicsResource_t resource) {
    if (!devPtr || !size) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    if (!resource || !is_live(resource))
        return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);
    if (!resource->mapped) return vorlix_cuda_set_last_error(cudaErrorNotMapped);
    *devPtr = resource->ptr;
    *size = resource->size;
    return cudaSuccess;
}

cudaError_t cudaGraphicsUnmapResources(int count, cudaGraphicsResource_t *resources,
                                       cudaStream_t stream) {
    const gl_api *api = nullptr;
    if (cudaError_t e = check_map_args(count, resources, stream, true, &api); e != cudaSuccess)
        return vorlix_cuda_set_last_error(e);
    bool ok = true;
    for (int i = 0; i < count; ++i) ok = unmap_one(*api, resources[i]) && ok;
    return ok ? cudaSuccess : vorlix_cuda_set_last_error(cudaErrorUnmapBufferObjectFailed);
}

cudaError_t cudaGraphicsUnregisterResource(cudaGraphicsResource_t resource) {
    {
        std::lock_guard<std::mutex> l(g_lock);
        if (!resource || !live().erase(resource))
            return vorlix_cuda_set_last_error(cudaErrorInvalidResourceHandle);
    }
    if (resource->mapped) {
        const gl_api *api = gl();
        if (api && context_current(*api)) unmap_one(*api, resource);
    }
    delete resource;
    return cudaSuccess;
}
