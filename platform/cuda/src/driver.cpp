// Driver API: initialisation, the one device and contexts. A context holds
// only its flags here; what matters to the programs is the per-thread stack
// of current contexts and the error codes of misuse.
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <cuda.h>
#include <cuda_runtime_api.h>

// Keeps one process-wide set of live contexts and, for each thread, a stack of contexts whose top
// is the current one. Creating or pushing a context adds it to the calling thread's stack, setting
// one replaces the top, and the queries go through current(), which first discards destroyed
// entries. Destroying a context takes it out of the live set but leaves the struct allocated, so
// pointers still on other stacks can be checked against the set. cuInit must succeed before the
// device and context calls, while the version and error-text calls work without it.
struct CUctx_st {
    unsigned int flags;
    CUdevice device;
};

namespace {

// Set by cuInit and not cleared again. It is atomic because REQUIRE_INIT reads it from any thread
// without taking g_lock.
std::atomic<bool> g_initialised{false};
// Guards live() and destroyed(), which all threads share. It is not recursive, so is_live() and
// current() must not be called while it is held.
std::mutex g_lock;
// The set is allocated on first use and not freed, so calls made while static objects are torn
// down at exit still find it. The accessor takes no lock itself; callers hold g_lock.
std::unordered_set<CUcontext> &live() {
    static auto *t = new std::unordered_set<CUcontext>;
    return *t;
}
// Destroyed contexts are kept so that a stale pointer held by another thread
// is never mistaken for a newer context allocated at the same address.
std::vector<CUcontext> &destroyed() {
    // Keeping the struct instead of deleting it also leaves its fields readable for a thread that
    // got the pointer from current() just before the destroy.
    static auto *t = new std::vector<CUcontext>;
    return *t;
}

// Needs no lock, as each thread reaches only its own stack. Entries do not own their contexts: one
// context may be on several stacks, or more than once on the same one, and a thread that ends
// leaves its contexts live.
thread_local std::vector<CUcontext> t_stack;

// Compares the pointer value without dereferencing it, so any handle can be tested. The answer
// holds only for the moment of the lookup, since another thread may destroy the context once the
// lock is released.
bool is_live(CUcontext c) {
    std::lock_guard<std::mutex> l(g_lock);
    return live().count(c) != 0;
}

// The top of the calling thread's stack, dropping contexts that another
// thread destroyed.
CUcontext current() {
    while (!t_stack.empty() && !is_live(t_stack.back())) t_stack.pop_back();
    // Only dead entries at the top are gone by now; one below a live context stays until it
    // surfaces. With A, B and C pushed and B and C destroyed elsewhere, C and then B are popped
    // and A is returned.
    return t_stack.empty() ? nullptr : t_stack.back();
}

// Returns from the function that uses it, which must therefore return CUresult. It stands first in
// those functions, so a missing cuInit is reported ahead of any bad argument.
#define REQUIRE_INIT() \
    do { \
        if (!g_initialised.load()) return CUDA_ERROR_NOT_INITIALIZED; \
    } while (0)

struct result_name {
    CUresult code;
    const char *name;
    const char *text;
};

// #c turns the enumerator into its own spelling, so R(CUDA_ERROR_NO_DEVICE, t) yields the code,
// the string "CUDA_ERROR_NO_DEVICE" and t, and name and code cannot drift apart.
#define R(c, t) {c, #c, t}
// A code without a row here is treated as invalid by both lookup calls. Row order does not matter,
// and texts may repeat: CUDA_ERROR_INVALID_IMAGE and CUDA_ERROR_INVALID_SOURCE share one.
constexpr result_name k_results[] = {
    R(CUDA_SUCCESS, "no error"),
    R(CUDA_ERROR_INVALID_VALUE, "invalid argument"),
    R(CUDA_ERROR_OUT_OF_MEMORY, "out of memory"),
    R(CUDA_ERROR_NOT_INITIALIZED, "initialization error"),
    R(CUDA_ERROR_DEINITIALIZED, "driver shutting down"),
    R(CUDA_ERROR_PROFILER_DISABLED, "profiler disabled while using external profiling tool"),
    R(CUDA_ERROR_PROFILER_NOT_INITIALIZED, "profiler not initialized"),
    R(CUDA_ERROR_PROFILER_ALREADY_STARTED, "profiler already started"),
    R(CUDA_ERROR_PROFILER_ALREADY_STOPPED, "profiler already stopped"),
    R(CUDA_ERROR_NO_DEVICE, "no CUDA-capable device is detected"),
    R(CUDA_ERROR_INVALID_DEVICE, "invalid device ordinal"),
    R(CUDA_ERROR_INVALID_IMAGE, "device kernel image is invalid"),
    R(CUDA_ERROR_INVALID_CONTEXT, "invalid device context"),
    R(CUDA_ERROR_CONTEXT_ALREADY_CURRENT, "context already current"),
    R(CUDA_ERROR_MAP_FAILED, "mapping of buffer object failed"),
    R(CUDA_ERROR_UNMAP_FAILED, "unmapping of buffer object failed"),
    R(CUDA_ERROR_ARRAY_IS_MAPPED, "array is mapped"),
    R(CUDA_ERROR_ALREADY_MAPPED, "resource already mapped"),
    R(CUDA_ERROR_NO_BINARY_FOR_GPU, "no kernel image is available for execution on the device"),
    R(CUDA_ERROR_ALREADY_ACQUIRED, "resource already acquired"),
    R(CUDA_ERROR_NOT_MAPPED, "resource not mapped"),
    R(CUDA_ERROR_NOT_MAPPED_AS_ARRAY, "resource not mapped as array"),
    R(CUDA_ERROR_NOT_MAPPED_AS_POINTER, "resource not mapped as pointer"),
    R(CUDA_ERROR_ECC_UNCORRECTABLE, "uncorrectable ECC error encountered"),
    R(CUDA_ERROR_UNSUPPORTED_LIMIT, "limit is not supported on this architecture"),
    R(CUDA_ERROR_CONTEXT_ALREADY_IN_USE, "exclusive-thread device already in use by a different thread"),
    R(CUDA_ERROR_PEER_ACCESS_UNSUPPORTED, "peer access is not supported between these two devices"),
    R(CUDA_ERROR_INVALID_PTX, "a PTX JIT compilation failed"),
    R(CUDA_ERROR_INVALID_GRAPHICS_CONTEXT, "invalid OpenGL or DirectX context"),
    R(CUDA_ERROR_NVLINK_UNCORRECTABLE, "uncorrectable NVLink error detected during the execution"),
    R(CUDA_ERROR_JIT_COMPILER_NOT_FOUND, "PTX JIT compiler library not found"),
    R(CUDA_ERROR_INVALID_SOURCE, "device kernel image is invalid"),
    R(CUDA_ERROR_FILE_NOT_FOUND, "file not found"),
    R(CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND, "shared object symbol not found"),
    R(CUDA_ERROR_SHARED_OBJECT_INIT_FAILED, "shared object initialization failed"),
    R(CUDA_ERROR_OPERATING_SYSTEM, "OS call failed or operation not supported on this OS"),
    R(CUDA_ERROR_INVALID_HANDLE, "invalid resource handle"),
    R(CUDA_ERROR_ILLEGAL_STATE, "the operation cannot be performed in the present state"),
    R(CUDA_ERROR_NOT_FOUND, "named symbol not found"),
    R(CUDA_ERROR_NOT_READY, "device not ready"),
    R(CUDA_ERROR_ILLEGAL_ADDRESS, "an illegal memory access was encountered"),
    R(CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, "too many resources requested for launch"),
    R(CUDA_ERROR_LAUNCH_TIMEOUT, "the launch timed out and was terminated"),
    R(CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING, "launch uses incompatible texturing mode"),
    R(CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED, "peer access is already enabled"),
    R(CUDA_ERROR_PEER_ACCESS_NOT_ENABLED, "peer access has not been enabled"),
    R(CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE, "cannot set while device is active in this process"),
    R(CUDA_ERROR_CONTEXT_IS_DESTROYED, "context is destroyed"),
    R(CUDA_ERROR_ASSERT, "device-side assert triggered"),
    R(CUDA_ERROR_TOO_MANY_PEERS, "peer mapping resources exhausted"),
    R(CUDA_ERROR_HOST_MEMORY_ALREADY_REGISTERED, "part or all of the requested memory range is already mapped"),
    R(CUDA_ERROR_HOST_MEMORY_NOT_REGISTERED, "pointer does not correspond to a registered memory region"),
    R(CUDA_ERROR_HARDWARE_STACK_ERROR, "hardware stack error"),
    R(CUDA_ERROR_ILLEGAL_INSTRUCTION, "an illegal instruction was encountered"),
    R(CUDA_ERROR_MISALIGNED_ADDRESS, "misaligned address"),
    R(CUDA_ERROR_INVALID_ADDRESS_SPACE, "operation not supported on global/shared address space"),
    R(CUDA_ERROR_INVALID_PC, "invalid program counter"),
    R(CUDA_ERROR_LAUNCH_FAILED, "unspecified launch failure"),
    R(CUDA_ERROR_COOPERATIVE_LAUNCH_TOO_LARGE, "too many blocks in cooperative launch"),
    R(CUDA_ERROR_NOT_PERMITTED, "operation not permitted"),
    R(CUDA_ERROR_NOT_SUPPORTED, "operation not supported"),
    R(CUDA_ERROR_SYSTEM_NOT_READY, "system not yet initialized"),
    R(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH, "system has unsupported display driver / cuda driver combination"),
    R(CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE, "forward compatibility was attempted on non supported HW"),
    R(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED, "operation not permitted when stream is capturing"),
    R(CUDA_ERROR_STREAM_CAPTURE_INVALIDATED, "operation failed due to a previous error during capture"),
    R(CUDA_ERROR_STREAM_CAPTURE_MERGE, "operation would result in a merge of separate capture sequences"),
    R(CUDA_ERROR_STREAM_CAPTURE_UNMATCHED, "capture was not ended in the same stream as it began"),
    R(CUDA_ERROR_STREAM_CAPTURE_UNJOINED, "capturing stream has unjoined work"),
    R(CUDA_ERROR_STREAM_CAPTURE_ISOLATION, "dependency created on uncaptured work in another stream"),
    R(CUDA_ERROR_STREAM_CAPTURE_IMPLICIT, "operation would make the legacy stream depend on a capturing blocking stream"),
    R(CUDA_ERROR_CAPTURED_EVENT, "operation not permitted on an event last recorded in a capturing stream"),
    R(CUDA_ERROR_STREAM_CAPTURE_WRONG_THREAD, "attempt to terminate a thread-local capture sequence from another thread"),
    R(CUDA_ERROR_TIMEOUT, "wait operation timed out"),
    R(CUDA_ERROR_GRAPH_EXEC_UPDATE_FAILURE, "the graph update was not performed"),
    R(CUDA_ERROR_UNKNOWN, "unknown error"),
};
#undef R

// Scans the table from the start. The result points into constant static data, so the strings
// handed to callers stay valid and must not be freed.
const result_name *find_result(CUresult r) {
    for (const auto &n : k_results)
        if (n.code == r) return &n;
    return nullptr;
}

}  // namespace

// Nonzero flags are refused without touching the state, so an earlier successful call still
// counts. Repeated calls with 0 succeed.
CUresult cuInit(unsigned int flags) {
    if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
    g_initialised.store(true);
    return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int *driverVersion) {
    if (!driverVersion) return CUDA_ERROR_INVALID_VALUE;
    *driverVersion = CUDA_VERSION;
    return CUDA_SUCCESS;
}

// For an unlisted code the output is set to null as well as the call failing, so the caller is not
// left with an old pointer.
CUresult cuGetErrorName(CUresult error, const char **pStr) {
    if (!pStr) return CUDA_ERROR_INVALID_VALUE;
    const result_name *n = find_result(error);
    *pStr = n ? n->name : nullptr;
    return n ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuGetErrorString(CUresult error, const char **pStr) {
    if (!pStr) return CUDA_ERROR_INVALID_VALUE;
    const result_name *n = find_result(error);
    *pStr = n ? n->text : nullptr;
    return n ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

CUresult cuDeviceGetCount(int *count) {
    REQUIRE_INIT();
    if (!count) return CUDA_ERROR_INVALID_VALUE;
    *count = 1;
    return CUDA_SUCCESS;
}

// The ordinal and the handle are both 0 for the single device, which is why other calls test dev
// against 0.
CUresult cuDeviceGet(CUdevice *device, int ordinal) {
    REQUIRE_INIT();
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    if (ordinal != 0) return CUDA_ERROR_INVALID_DEVICE;
    *device = 0;
    return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char *name, int len, CUdevice dev) {
    REQUIRE_INIT();
    if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
    if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
    cudaDeviceProp p;
    cudaGetDeviceProperties(&p, 0);
    // Copies at most len - 1 characters, since strncpy adds no terminator when it truncates. With
    // len 5, four characters are copied and name[4] gets the zero; with len 1 the result is an
    // empty string.
    std::strncpy(name, p.name, size_t(len) - 1);
    name[len - 1] = 0;
    return CUDA_SUCCESS;
}

CUresult cuCtxCreate(CUcontext *pctx, unsigned int flags, CUdevice dev) {
    REQUIRE_INIT();
    if (!pctx || (flags & ~unsigned(CU_CTX_FLAGS_MASK))) return CUDA_ERROR_INVALID_VALUE;
    // At most one scheduling mode.
    const unsigned sched = flags & CU_CTX_SCHED_MASK;
    // The mask leaves only the scheduling bits, which must be none or exactly one mode.
    // CU_CTX_SCHED_SPIN | CU_CTX_SCHED_YIELD is 1 | 2 = 3, matches no single mode and is refused.
    if (sched != 0 && sched != CU_CTX_SCHED_SPIN && sched != CU_CTX_SCHED_YIELD &&
        sched != CU_CTX_SCHED_BLOCKING_SYNC)
        return CUDA_ERROR_INVALID_VALUE;
    if (dev != 0) return CUDA_ERROR_INVALID_DEVICE;
    auto *c = new CUctx_st{flags, dev};
    {
        // The context must be in the live set before it is used from the stack, or current() would
        // drop it as destroyed.
        std::lock_guard<std::mutex> l(g_lock);
        live().insert(c);
    }
    // The new context becomes current for this thread only, and the one that was current stays
    // beneath it.
    t_stack.push_back(c);
    *pctx = c;
    return CUDA_SUCCESS;
}

CUresult cuCtxDestroy(CUcontext ctx) {
    REQUIRE_INIT();
    if (!ctx) return CUDA_ERROR_INVALID_VALUE;
    {
        std::lock_guard<std::mutex> l(g_lock);
        // Erasing doubles as the validity check under one lock, so when two threads destroy the
        // same context just one succeeds and it enters destroyed() once.
        if (!live().erase(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
        destroyed().push_back(ctx);
    }
    // Other threads drop it from their stacks when they next look.
    if (!t_stack.empty() && t_stack.back() == ctx) t_stack.pop_back();
    return CUDA_SUCCESS;
}

// Pushing the context that is already current is allowed and adds a second entry, which needs its
// own pop.
CUresult cuCtxPushCurrent(CUcontext ctx) {
    REQUIRE_INIT();
    if (!ctx) return CUDA_ERROR_INVALID_VALUE;
    if (!is_live(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    t_stack.push_back(ctx);
    return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent(CUcontext *pctx) {
    REQUIRE_INIT();
    // Going through current() clears dead entries first, so the pop below removes the live context
    // that is reported and not a destroyed one above it.
    CUcontext c = current();
    if (!c) return CUDA_ERROR_INVALID_CONTEXT;
    t_stack.pop_back();
    if (pctx) *pctx = c;
    return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext *pctx) {
    REQUIRE_INIT();
    // Having no current context is not an error here: the call succeeds and stores null, unlike
    // cuCtxGetDevice and cuCtxGetFlags.
    if (!pctx) return CUDA_ERROR_INVALID_VALUE;
    *pctx = current();
    return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext ctx) {
    REQUIRE_INIT();
    if (!ctx) {
        // Null removes just the top entry, so a context beneath it becomes current again. With an
        // empty stack nothing happens and the call still succeeds.
        if (current()) t_stack.pop_back();
        return CUDA_SUCCESS;
    }
    if (!is_live(ctx)) return CUDA_ERROR_INVALID_CONTEXT;
    // Replaces the top instead of growing the stack: with A, B on it, setting C gives A, C. The
    // call to current() matters for its effect too, as it strips dead entries before the top is
    // overwritten.
    if (current())
        t_stack.back() = ctx;
    else
        t_stack.push_back(ctx);
    return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice *device) {
    REQUIRE_INIT();
    if (!device) return CUDA_ERROR_INVALID_VALUE;
    CUcontext c = current();
    if (!c) return CUDA_ERROR_INVALID_CONTEXT;
    *device = c->device;
    return CUDA_SUCCESS;
}

CUresult cuCtxGetFlags(unsigned int *flags) {
    REQUIRE_INIT();
    if (!flags) return CUDA_ERROR_INVALID_VALUE;
    CUcontext c = current();
    if (!c) return CUDA_ERROR_INVALID_CONTEXT;
    *flags = c->flags;
    return CUDA_SUCCESS;
}

// Checks only that this thread has a live current context, then returns at once without waiting.
CUresult cuCtxSynchronize(void) {
    REQUIRE_INIT();
    if (!current()) return CUDA_ERROR_INVALID_CONTEXT;
    return CUDA_SUCCESS;
}
