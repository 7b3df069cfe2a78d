// "PPB_Core;1.0": resource references, time and calls onto the plug-in's
// main thread.
#include <sys/time.h>

#include "flash/main/log.h"
#include "flash/main/msg_loop.h"
#include "flash/main/res.h"
#include "pepper/ppb_core.h"

namespace {

// The plug-in's call has no return value, so the result of res_add_ref can only be logged.
// ReleaseResource does the same with its own.
void AddRefResource(PP_Resource resource) {
    const int32_t r = res_add_ref(resource);
    FLASH_LOG(30, "res_add_ref(%d)=%d", resource, r);
}

void ReleaseResource(PP_Resource resource) {
    const int32_t r = res_release(resource);
    FLASH_LOG(30, "res_release(%d)=%d", resource, r);
}

PP_Time GetTime(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return double(tv.tv_sec);
}

PP_TimeTicks GetTimeTicks(void) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0.0;
}

void CallOnMainThread(int32_t delay_in_milliseconds, PP_CompletionCallback callback, int32_t result) {
    FLASH_LOG(30, "delay_in_milliseconds=%d, result=%d, callback.func=%p, callback.flags=%d",
              delay_in_milliseconds, result, reinterpret_cast<void *>(callback.func), callback.flags);
    // The callback is not called directly here, even for a zero delay; it is queued together with
    // its result value, on loop 0.
    PPB_MessageLoop_push(0, delay_in_milliseconds, result, callback);
}

PP_Bool IsMainThread(void) {
    return msg_loop_is_main_thread() ? PP_TRUE : PP_FALSE;
}

// Filled by position, in the member order of PPB_Core_1_0.
const PPB_Core_1_0 g_interface = {AddRefResource, ReleaseResource, GetTime,
                                  GetTimeTicks,   CallOnMainThread, IsMainThread};

} // namespace

// The table is static and constant, so the pointer stays valid while the program runs and the
// caller does not free it.
const void *ppb_core_1_0_interface(void) {
    return &g_interface;
}
