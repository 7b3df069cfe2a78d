// Device references of the emulated cameras.
#pragma once

#include "pepper/pp_types.h"

// A new device reference with its three capture buffers; when the plug-in
// offers the capture interface it receives the device information, a status
// and a ready buffer at once. The id, or 0.
PP_Resource PPB_DeviceRef_Dev_instance_Create(PP_Instance instance, const char *name, int32_t type);
