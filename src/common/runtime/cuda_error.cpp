/*
 * Translates a numeric CUDA result code into a printable name by a linear scan of a constant
 * table.
 */
#include "common/runtime/logger.h"

namespace {

// One row of the table. The name may carry an explanation in parentheses after the identifier, so
// it is text for messages and not a key to compare against.
struct cuda_error_entry {
    const char *name;
    int code;
};

// Driver API result names; the runtime's codes are looked up unchanged.
const cuda_error_entry cuda_errors[] = {
    {"CUDA_SUCCESS", 0},
    {"CUDA_ERROR_INVALID_VALUE", 1},
    {"CUDA_ERROR_OUT_OF_MEMORY", 2},
    {"CUDA_ERROR_NOT_INITIALIZED", 3},
    {"CUDA_ERROR_DEINITIALIZED", 4},
    {"CUDA_ERROR_PROFILER_DISABLED", 5},
    {"CUDA_ERROR_PROFILER_NOT_INITIALIZED", 6},
    {"CUDA_ERROR_PROFILER_ALREADY_STARTED", 7},
    {"CUDA_ERROR_PROFILER_ALREADY_STOPPED", 8},
    {"CUDA_ERROR_NO_DEVICE (no CUDA-capable devices were detected)", 100},
    {"CUDA_ERROR_INVALID_DEVICE (device specified is not a valid CUDA device)", 101},
    {"CUDA_ERROR_INVALID_IMAGE", 200},
    {"CUDA_ERROR_INVALID_CONTEXT", 201},
    {"CUDA_ERROR_CONTEXT_ALREADY_CURRENT", 202},
    {"CUDA_ERROR_MAP_FAILED", 205},
    {"CUDA_ERROR_UNMAP_FAILED", 206},
    {"CUDA_ERROR_ARRAY_IS_MAPPED", 207},
    {"CUDA_ERROR_ALREADY_MAPPED", 208},
    {"CUDA_ERROR_NO_BINARY_FOR_GPU", 209},
    {"CUDA_ERROR_ALREADY_ACQUIRED", 210},
    {"CUDA_ERROR_NOT_MAPPED", 211},
    {"CUDA_ERROR_NOT_MAPPED_AS_ARRAY", 212},
    {"CUDA_ERROR_NOT_MAPPED_AS_POINTER", 213},
    {"CUDA_ERROR_ECC_UNCORRECTABLE", 214},
    {"CUDA_ERROR_UNSUPPORTED_LIMIT", 215},
    {"CUDA_ERROR_CONTEXT_ALREADY_IN_USE", 216},
    {"CUDA_ERROR_NVLINK_UNCORRECTABLE", 220},
    {"CUDA_ERROR_INVALID_SOURCE", 300},
    {"CUDA_ERROR_FILE_NOT_FOUND", 301},
    {"CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND", 302},
    {"CUDA_ERROR_SHARED_OBJECT_INIT_FAILED", 303},
    {"CUDA_ERROR_OPERATING_SYSTEM", 304},
    {"CUDA_ERROR_INVALID_HANDLE", 400},
    {"CUDA_ERROR_NOT_FOUND", 500},
    {"CUDA_ERROR_NOT_READY", 600},
    {"CUDA_ERROR_LAUNCH_FAILED", 700},
    {"CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES", 701},
    {"CUDA_ERROR_LAUNCH_TIMEOUT", 702},
    {"CUDA_ERROR_LAUNCH_INCOMPATIBLE_TEXTURING", 703},
    {"CUDA_ERROR_PEER_ACCESS_ALREADY_ENABLED", 704},
    {"CUDA_ERROR_PEER_ACCESS_NOT_ENABLED", 705},
    {"CUDA_ERROR_PRIMARY_CONTEXT_ACTIVE", 708},
    {"CUDA_ERROR_CONTEXT_IS_DESTROYED", 709},
    {"CUDA_ERROR_ASSERT", 710},
    {"CUDA_ERROR_UNKNOWN", 999},
    {nullptr, -1},
};

// Breaks the build when a row is added or removed without updating the count: 45 names plus the
// end mark make 46.
static_assert(sizeof cuda_errors / sizeof cuda_errors[0] == 46, "45 names and the end mark");

} // namespace

// The result is a string literal in every case, so it is never null, stays valid for the whole run
// and must not be freed.
const char *cuda_error_name(int code) {
    // The end mark is found by its code, not by its null name, so no real row may use -1. Code 201
    // yields "CUDA_ERROR_INVALID_CONTEXT"; 203, which has no row, and -1 itself both reach the
    // fallback text.
    for (const cuda_error_entry *e = cuda_errors; e->code != -1; ++e)
        if (e->code == code)
            return e->name;
    return "CUDA_ERROR not found!";
}
