// A queue of completion callbacks run one by one on the thread it is
// attached to.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_MESSAGELOOP_INTERFACE_1_0 "PPB_MessageLoop;1.0"

struct PPB_MessageLoop_1_0 {
    PP_Resource (*Create)(PP_Instance instance);
    PP_Resource (*GetForMainThread)(void);
    PP_Resource (*GetCurrent)(void);
    int32_t (*AttachToCurrentThread)(PP_Resource message_loop);
    int32_t (*Run)(PP_Resource message_loop);
    int32_t (*PostWork)(PP_Resource message_loop, struct PP_CompletionCallback callback,
                        int64_t delay_ms);
    int32_t (*PostQuit)(PP_Resource message_loop, PP_Bool should_destroy);
};
typedef struct PPB_MessageLoop_1_0 PPB_MessageLoop;

}  // extern "C"

static_assert(sizeof(struct PPB_MessageLoop_1_0) == 7 * sizeof(void *));
