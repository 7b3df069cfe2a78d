// "PPB_InputEvent;1.0": requests are accepted; no input event ever comes.
#include "pepper/ppb_input_event.h"

namespace {

// Answers with constants: both requests report success, no resource counts as an input event, and
// the getters return zero values without looking at their argument.
int32_t RequestInputEvents(PP_Instance, uint32_t) {
    return PP_OK;
}
int32_t RequestFilteringInputEvents(PP_Instance, uint32_t) {
    return PP_OK;
}
// The requests record nothing, so there is nothing to clear.
void ClearInputEventRequest(PP_Instance, uint32_t) {}
PP_Bool IsInputEvent(PP_Resource) {
    return PP_FALSE;
}
// Zero is cast because the result must have the enum's type.
PP_InputEvent_Type GetType(PP_Resource) {
    return PP_InputEvent_Type(0);
}
PP_TimeTicks GetTimeStamp(PP_Resource) {
    return 0.0;
}
uint32_t GetModifiers(PP_Resource) {
    return 0;
}

const PPB_InputEvent_1_0 g_interface = {RequestInputEvents, RequestFilteringInputEvents,
                                        ClearInputEventRequest, IsInputEvent,
                                        GetType,            GetTimeStamp,
                                        GetModifiers};

} // namespace

const void *ppb_inputevent_1_0_interface(void) {
    return &g_interface;
}
