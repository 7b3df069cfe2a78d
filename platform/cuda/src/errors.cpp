// Error names and strings, the per-thread last error and version queries.
#include <cuda_runtime_api.h>

namespace {

// Turns runtime error codes into names and messages through one constant table, and remembers the
// latest failure of each thread. A failing call passes its code through
// vorlix_cuda_set_last_error, which records it and hands it back, so recording and returning take
// one statement. The code stays until cudaGetLastError reads and clears it or a later failure
// replaces it. The version queries report a header constant and use the same route for a null
// argument.
struct error_text {
    cudaError_t code;
    const char *name;
    const char *text;
};

// The # operator takes the argument as written, so E(cudaErrorNoDevice, t) becomes the code, the
// string "cudaErrorNoDevice" and t. A renamed enumerator thus carries its string with it.
#define E(c, t) {c, #c, t}
// A code needs a row here to get its own name and message; without one the callers below fall back
// to fixed strings. Messages are not unique: cudaErrorStartupFailure and cudaErrorNotReady both
// read "device not ready", so only the code or the name identifies an error.
constexpr error_text k_errors[] = {
    E(cudaSuccess, "no error"),
    E(cudaErrorInvalidValue, "invalid argument"),
    E(cudaErrorMemoryAllocation, "out of memory"),
    E(cudaErrorInitializationError, "initialization error"),
    E(cudaErrorCudartUnloading, "driver shutting down"),
    E(cudaErrorProfilerDisabled, "profiler disabled while using external profiling tool"),
    E(cudaErrorProfilerNotInitialized, "profiler not initialized: call cudaProfilerInitialize()"),
    E(cudaErrorProfilerAlreadyStarted, "profiler already started"),
    E(cudaErrorProfilerAlreadyStopped, "profiler already stopped"),
    E(cudaErrorInvalidConfiguration, "invalid configuration argument"),
    E(cudaErrorInvalidPitchValue, "invalid pitch argument"),
    E(cudaErrorInvalidSymbol, "invalid device symbol"),
    E(cudaErrorInvalidHostPointer, "invalid host pointer"),
    E(cudaErrorInvalidDevicePointer, "invalid device pointer"),
    E(cudaErrorInvalidTexture, "invalid texture reference"),
    E(cudaErrorInvalidTextureBinding, "texture is not bound to a pointer"),
    E(cudaErrorInvalidChannelDescriptor, "invalid channel descriptor"),
    E(cudaErrorInvalidMemcpyDirection, "invalid copy direction for memcpy"),
    E(cudaErrorAddressOfConstant, "invalid address of constant"),
    E(cudaErrorTextureFetchFailed, "fetch from texture failed"),
    E(cudaErrorTextureNotBound, "cannot fetch from a texture that is not bound"),
    E(cudaErrorSynchronizationError, "incorrect use of __syncthreads()"),
    E(cudaErrorInvalidFilterSetting, "linear filtering not supported for non-float type"),
    E(cudaErrorInvalidNormSetting, "read as normalized float not supported for 32-bit non float type"),
    E(cudaErrorMixedDeviceExecution, "device emulation mode and device execution mode cannot be mixed"),
    E(cudaErrorNotYetImplemented, "feature not yet implemented"),
    E(cudaErrorMemoryValueTooLarge, "memory size or pointer value too large to fit in 32 bit"),
    E(cudaErrorInsufficientDriver, "CUDA driver version is insufficient for CUDA runtime version"),
    E(cudaErrorInvalidSurface, "invalid surface reference"),
    E(cudaErrorDuplicateVariableName, "duplicate global variable looked up by string name"),
    E(cudaErrorDuplicateTextureName, "duplicate texture looked up by string name"),
    E(cudaErrorDuplicateSurfaceName, "duplicate surface looked up by string name"),
    E(cudaErrorDevicesUnavailable, "all CUDA-capable devices are busy or unavailable"),
    E(cudaErrorIncompatibleDriverContext, "incompatible driver context"),
    E(cudaErrorMissingConfiguration, "__global__ function call is not configured"),
    E(cudaErrorPriorLaunchFailure, "unspecified launch failure in prior launch"),
    E(cudaErrorLaunchMaxDepthExceeded, "launch would exceed maximum depth of nested launches"),
    E(cudaErrorLaunchFileScopedTex, "launch failed because kernel uses unsupported, file-scoped textures"),
    E(cudaErrorLaunchFileScopedSurf, "launch failed because kernel uses unsupported, file-scoped surfaces"),
    E(cudaErrorSyncDepthExceeded, "cudaDeviceSynchronize failed because caller's grid depth exceeds cudaLimitDevRuntimeSyncDepth"),
    E(cudaErrorLaunchPendingCountExceeded, "launch failed because launch would exceed cudaLimitDevRuntimePendingLaunchCount"),
    E(cudaErrorInvalidDeviceFunction, "invalid device function"),
    E(cudaErrorNoDevice, "no CUDA-capable device is detected"),
    E(cudaErrorInvalidDevice, "invalid device ordinal"),
    E(cudaErrorStartupFailure, "device not ready"),
    E(cudaErrorInvalidKernelImage, "device kernel image is invalid"),
    E(cudaErrorDeviceUninitialized, "invalid device context"),
    E(cudaErrorMapBufferObjectFailed, "mapping of buffer object failed"),
    E(cudaErrorUnmapBufferObjectFailed, "unmapping of buffer object failed"),
    E(cudaErrorArrayIsMapped, "array is mapped"),
    E(cudaErrorAlreadyMapped, "resource already mapped"),
    E(cudaErrorNoKernelImageForDevice, "no kernel image is available for execution on the device"),
    E(cudaErrorAlreadyAcquired, "resource already acquired"),
    E(cudaErrorNotMapped, "resource not mapped"),
    E(cudaErrorNotMappedAsArray, "resource not mapped as array"),
    E(cudaErrorNotMappedAsPointer, "resource not mapped as pointer"),
    E(cudaErrorECCUncorrectable, "uncorrectable ECC error encountered"),
    E(cudaErrorUnsupportedLimit, "limit is not supported on this architecture"),
    E(cudaErrorDeviceAlreadyInUse, "exclusive-thread device already in use by a different thread"),
    E(cudaErrorPeerAccessUnsupported, "peer access is not supported between these two devices"),
    E(cudaErrorInvalidPtx, "a PTX JIT compilation failed"),
    E(cudaErrorInvalidGraphicsContext, "invalid OpenGL or DirectX context"),
    E(cudaErrorNvlinkUncorrectable, "uncorrectable NVLink error detected during the execution"),
    E(cudaErrorJitCompilerNotFound, "PTX JIT compiler library not found"),
    E(cudaErrorInvalidSource, "device kernel image is invalid"),
    E(cudaErrorFileNotFound, "file not found"),
    E(cudaErrorSharedObjectSymbolNotFound, "shared object symbol not found"),
    E(cudaErrorSharedObjectInitFailed, "shared object initialization failed"),
    E(cudaErrorOperatingSystem, "OS call failed or operation not supported on this OS"),
    E(cudaErrorInvalidResourceHandle, "invalid resource handle"),
    E(cudaErrorIllegalState, "the operation cannot be performed in the present state"),
    E(cudaErrorSymbolNotFound, "named symbol not found"),
    E(cudaErrorNotReady, "device not ready"),
    E(cudaErrorIllegalAddress, "an illegal memory access was encountered"),
    E(cudaErrorLaunchOutOfResources, "too many resources requested for launch"),
    E(cudaErrorLaunchTimeout, "the launch timed out and was terminated"),
    E(cudaErrorLaunchIncompatibleTexturing, "launch uses incompatible texturing mode"),
    E(cudaErrorPeerAccessAlreadyEnabled, "peer access is already enabled"),
    E(cudaErrorPeerAccessNotEnabled, "peer access has not been enabled"),
    E(cudaErrorSetOnActiveProcess, "cannot set while device is active in this process"),
    E(cudaErrorContextIsDestroyed, "context is destroyed"),
    E(cudaErrorAssert, "device-side assert triggered"),
    E(cudaErrorTooManyPeers, "peer mapping resources exhausted"),
    E(cudaErrorHostMemoryAlreadyRegistered, "part or all of the requested memory range is already mapped"),
    E(cudaErrorHostMemoryNotRegistered, "pointer does not correspond to a registered memory region"),
    E(cudaErrorHardwareStackError, "hardware stack error"),
    E(cudaErrorIllegalInstruction, "an illegal instruction was encountered"),
    E(cudaErrorMisalignedAddress, "misaligned address"),
    E(cudaErrorInvalidAddressSpace, "operation not supported on global/shared address space"),
    E(cudaErrorInvalidPc, "invalid program counter"),
    E(cudaErrorLaunchFailure, "unspecified launch failure"),
    E(cudaErrorCooperativeLaunchTooLarge, "too many blocks in cooperative launch"),
    E(cudaErrorNotPermitted, "operation not permitted"),
    E(cudaErrorNotSupported, "operation not supported"),
    E(cudaErrorSystemNotReady, "system not yet initialized"),
    E(cudaErrorSystemDriverMismatch, "system has unsupported display driver / cuda driver combination"),
    E(cudaErrorCompatNotSupportedOnDevice, "forward compatibility was attempted on non supported HW"),
    E(cudaErrorStreamCaptureUnsupported, "operation not permitted when stream is capturing"),
    E(cudaErrorStreamCaptureInvalidated, "operation failed due to a previous error during capture"),
    E(cudaErrorStreamCaptureMerge, "operation would result in a merge of separate capture sequences"),
    E(cudaErrorStreamCaptureUnmatched, "capture was not ended in the same stream as it began"),
    E(cudaErrorStreamCaptureUnjoined, "capturing stream has unjoined work"),
    E(cudaErrorStreamCaptureIsolation, "dependency created on uncaptured work in another stream"),
    E(cudaErrorStreamCaptureImplicit, "operation would make the legacy stream depend on a capturing blocking stream"),
    E(cudaErrorCapturedEvent, "operation not permitted on an event last recorded in a capturing stream"),
    E(cudaErrorStreamCaptureWrongThread, "attempt to terminate a thread-local capture sequence from another thread"),
    E(cudaErrorTimeout, "wait operation timed out"),
    E(cudaErrorGraphExecUpdateFailure, "the graph update was not performed because it included changes which violated constraints specific to instantiated graph update"),
    E(cudaErrorUnknown, "unknown error"),
    E(cudaErrorApiFailureBase, "api failure base"),
};
#undef E

// Linear search by code, independent of row order; if a code had two rows, the first would win.
// The pointer refers to constant static data and stays valid for the whole run.
const error_text *find(cudaError_t e) {
    for (const auto &t : k_errors)
        if (t.code == e) return &t;
    // Null means that the code has no row. Both callers test for it before reading a field, and a
    // new caller must do the same.
    return nullptr;
}

// One value per thread, so a failure on one thread is not seen by another and no lock is needed. A
// new thread starts with cudaSuccess.
thread_local cudaError_t t_last_error = cudaSuccess;

}  // namespace

// Returns a string literal for any input, including values outside the enumeration, so the result
// is not null and must not be freed. It neither reads nor changes the last error.
const char *cudaGetErrorString(cudaError_t error) {
    const error_text *t = find(error);
    // This fallback differs from the "unknown error" text of the cudaErrorUnknown row, so the
    // message shows whether the code was in the table.
    return t ? t->text : "unrecognized error code";
}

// Gives the enumerator's spelling where cudaGetErrorString gives the message: for
// cudaErrorMemoryAllocation they are "cudaErrorMemoryAllocation" and "out of memory".
const char *cudaGetErrorName(cudaError_t error) {
    const error_text *t = find(error);
    // An unlisted code gets the same name as the real cudaErrorUnknown, so the name alone does not
    // tell the two apart.
    return t ? t->name : "cudaErrorUnknown";
}

// Returns its argument unchanged, so that a caller can write return
// vorlix_cuda_set_last_error(code). It has external linkage because other sources, such as the
// OpenGL interop, report their failures through it.
cudaError_t vorlix_cuda_set_last_error(cudaError_t err) {
    // Success must not overwrite the stored code, or a failure would be lost as soon as a later
    // call succeeded. If cudaErrorInvalidValue is followed by a success and then
    // cudaErrorNotMapped, the stored code is cudaErrorNotMapped.
    if (err != cudaSuccess) t_last_error = err;
    return err;
}

// Reading consumes the error: after one failure the first call returns its code and the next
// returns cudaSuccess, unless something failed in between. Only the calling thread's value is
// touched.
cudaError_t cudaGetLastError(void) {
    // The code has to be copied out before the reset below, which would otherwise erase the value
    // to be returned.
    cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    return e;
}

// Leaves the stored code in place, so repeated peeks agree and a later cudaGetLastError still
// reports it.
cudaError_t cudaPeekAtLastError(void) { return t_last_error; }

// Reports the same CUDART_VERSION as cudaRuntimeGetVersion, so a program that compares the driver
// and runtime versions finds them equal. No initialisation is needed first.
cudaError_t cudaDriverGetVersion(int *driverVersion) {
    // A null pointer is both returned as an error and recorded, so it also shows up in the next
    // cudaGetLastError. The driver API calls return their codes without touching this state.
    if (!driverVersion) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    *driverVersion = CUDART_VERSION;
    // Returned directly, not through the recorder, which would ignore success anyway; an earlier
    // failure stays pending.
    return cudaSuccess;
}

// The value is fixed when this source is built, from the cuda_runtime_api.h it includes, and is
// not looked up at run time.
cudaError_t cudaRuntimeGetVersion(int *runtimeVersion) {
    // Checked before the write, so the failing path stores nothing through the pointer and changes
    // only this thread's last error.
    if (!runtimeVersion) return vorlix_cuda_set_last_error(cudaErrorInvalidValue);
    *runtimeVersion = CUDART_VERSION;
    return cudaSuccess;
}
