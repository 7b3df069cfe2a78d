// The one device of the stand-in and its properties.
#include <unistd.h>

#include <cstring>
#include <thread>

#include <cuda_runtime_api.h>


namespace {

cudaDeviceProp make_props() {
    cudaDeviceProp p;
    // Fields not assigned below read as 0, and the name stays terminated because strncpy leaves
    // its last byte alone.
    std::memset(&p, 0, sizeof p);
    std::strncpy(p.name, "Vorlix CPU device", sizeof p.name - 1);
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, in which case 8 GiB is reported. Otherwise 4194304 pages of
    // 4096 bytes give 16 GiB; the casts make the product size_t.
    p.totalGlobalMem = (pages > 0 && page > 0) ? size_t(pages) * size_t(page) : size_t(8) << 30;
    p.sharedMemPerBlock = 48 * 1024;
    p.regsPerBlock = 65536;
    p.warpSize = 32;
    p.memPitch = 2147483647;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 2147483647;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.clockRate = 1000000;
    p.totalConstMem = 65536;
    p.major = 6;
    p.minor = 1;
    // These two must agree with the binding rules described in vorlix_cuda_texture.h: base
    // addresses on 512 bytes, 2D pitches on 32.
    p.textureAlignment = 512;
    p.texturePitchAlignment = 32;
    p.deviceOverlap = 1;
    unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown, so at least one processor is
    // reported.
    p.multiProcessorCount = cores ? int(cores) : 1;
    p.kernelExecTimeoutEnabled = 0;
    p.integrated = 1;
    p.canMapHostMemory = 1;
    p.computeMode = 0;
    p.maxTexture1D = 131072;
    p.maxTexture1DLinear = 134217728;
    p.maxTexture2D[0] = 131072;
    p.maxTexture2D[1] = 65536;
    p.maxTexture2DLinear[0] = 131072;
    p.maxTexture2DLinear[1] = 65000;
    p.maxTexture2DLinear[2] = 2097120;
    p.maxTexture2DPitch = 2097120;
    p.concurrentKernels = 1;
    p.asyncEngineCount = 2;
    p.unifiedAddressing = 1;
    p.memoryClockRate = 1000000;
    p.memoryBusWidth = 64;
    p.l2CacheSize = 1 << 20;
    p.maxThreadsPerMultiProcessor = 2048;
    return p;
}

// Each host thread has its own current device. cudaSetDevice stores nothing but 0, so a rejected
// number leaves the selection as it was.
thread_local int t_device = 0;

}  // namespace

cudaError_t cudaGetDeviceCount(int *count) {
    if (!count) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    if (device != 0) return vorlix_cuda_set_last_error(cudaErrorInvalidDevice);
    t_device = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int *device) {
    if (!device) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    *device = t_device;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device) {
    if (!prop) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    if (device != 0) return vorlix_cuda_set_last_error(cudaErrorInvalidDevice);
    // Built once, on the first valid request; C++ makes this initialisation thread-safe. Later
    // calls copy the same values out, so callers may modify their copy freely.
    static const cudaDeviceProp props = make_props();
    *prop = props;
    return cudaSuccess;
}

// All work is complete when enqueued.
cudaError_t cudaDeviceSynchronize(void) { return cudaSuccess; }

// The widths are bits per channel and are stored unchecked, with 0 for an absent channel: a float2
// element is 32, 32, 0, 0.
cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
    return cudaChannelFormatDesc{x, y, z, w, f};
}
