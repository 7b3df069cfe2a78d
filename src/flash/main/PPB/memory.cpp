// "PPB_Memory(Dev);0.1": blocks of the process allocator, so that blocks
// the plug-in hands back can be freed by any part of the host.
#include <cstdlib>

#include "pepper/ppb_memory.h"

namespace {

void *MemAlloc(uint32_t num_bytes) {
    return malloc(num_bytes);
}

void MemFree(void *ptr) {
    free(ptr);
}

const PPB_Memory_Dev_0_1 g_interface = {MemAlloc, MemFree};

} // namespace

const void *ppb_memory_dev_0_1_interface(void) {
    return &g_interface;
}
