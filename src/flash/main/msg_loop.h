// Posting completion callbacks onto an instance thread's message loop; every
// browser-side producer on another thread reports through this.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "pepper/pp_types.h"

// Loop 0 stands for the main thread's loop. 0 queued; -5 no such loop;
// -2 the loop has been quit.
int32_t PPB_MessageLoop_push(PP_Resource loop, int64_t delay_ms, int32_t result,
                             struct PP_CompletionCallback callback);

// Records the calling thread as the plug-in's main thread (each instance
// thread does at its start).
void msg_loop_set_main_thread(void);
// True when the calling thread is the recorded main thread.
bool msg_loop_is_main_thread(void);
