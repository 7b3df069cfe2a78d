// Input-event requests and the common accessors of an input event.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_INPUT_EVENT_INTERFACE_1_0 "PPB_InputEvent;1.0"

// The negative enumerator forces a signed underlying type. Other event types arrive as numbers
// without a name here.
typedef enum { PP_INPUTEVENT_TYPE_UNDEFINED = -1 } PP_InputEvent_Type;

struct PPB_InputEvent_1_0 {
    // event_classes is a bit mask, so several classes can be requested in one call.
    int32_t (*RequestInputEvents)(PP_Instance instance, uint32_t event_classes);
    // For these classes the plug-in's answer decides whether the event goes on to the page, which
    // makes the browser wait for it.
    int32_t (*RequestFilteringInputEvents)(PP_Instance instance, uint32_t event_classes);
    void (*ClearInputEventRequest)(PP_Instance instance, uint32_t event_classes);
    PP_Bool (*IsInputEvent)(PP_Resource resource);
    PP_InputEvent_Type (*GetType)(PP_Resource event);
    PP_TimeTicks (*GetTimeStamp)(PP_Resource event);
    uint32_t (*GetModifiers)(PP_Resource event);
};
typedef struct PPB_InputEvent_1_0 PPB_InputEvent;

}  // extern "C"

static_assert(sizeof(PP_InputEvent_Type) == 4);
static_assert(sizeof(struct PPB_InputEvent_1_0) == 7 * sizeof(void *));
