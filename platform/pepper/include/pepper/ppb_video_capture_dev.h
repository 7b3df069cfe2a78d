// Cameras: the browser's capture resources and device references, and the
// plug-in's side that receives device information, status and buffers.
#pragma once

#include "pepper/pp_array_output.h"
#include "pepper/pp_types.h"

extern "C" {
// Serves both directions: Open takes one as the request, and OnDeviceInfo brings one back. Three
// 32-bit fields leave no padding, hence the 12 bytes asserted below.
struct PP_VideoCaptureDeviceInfo_Dev {
    uint32_t width;
    uint32_t height;
    uint32_t frames_per_second;
};

// The numbers are fixed because OnStatus passes the status as a plain uint32_t, so no compiler
// check links the two.
typedef enum {
    PP_VIDEO_CAPTURE_STATUS_STOPPED = 0,
    PP_VIDEO_CAPTURE_STATUS_STARTING = 1,
    PP_VIDEO_CAPTURE_STATUS_STARTED = 2,
    PP_VIDEO_CAPTURE_STATUS_PAUSED = 3,
    PP_VIDEO_CAPTURE_STATUS_STOPPING = 4,
} PP_VideoCaptureStatus_Dev;

typedef enum {
    PP_DEVICETYPE_DEV_INVALID = 0,
    PP_DEVICETYPE_DEV_AUDIOCAPTURE = 1,
    PP_DEVICETYPE_DEV_VIDEOCAPTURE = 2,
} PP_DeviceType_Dev;

// The array carries no terminator; device_count gives its length. user_data is the pointer given
// to MonitorDeviceChange.
typedef void (*PP_MonitorDeviceChangeCallback)(void *user_data, uint32_t device_count,
                                               const PP_Resource devices[]);

#define PPB_VIDEOCAPTURE_DEV_INTERFACE_0_3 "PPB_VideoCapture(Dev);0.3"

struct PPB_VideoCapture_Dev_0_3 {
    PP_Resource (*Create)(PP_Instance instance);
    PP_Bool (*IsVideoCapture)(PP_Resource video_capture);
    int32_t (*EnumerateDevices)(PP_Resource video_capture, struct PP_ArrayOutput output,
                                struct PP_CompletionCallback callback);
    int32_t (*MonitorDeviceChange)(PP_Resource video_capture, PP_MonitorDeviceChangeCallback callback,
                                   void *user_data);
    // Format and buffer count are requests. OnDeviceInfo carries its own values, so the plug-in
    // should size its work from those.
    int32_t (*Open)(PP_Resource video_capture, PP_Resource device_ref,
                    const struct PP_VideoCaptureDeviceInfo_Dev *requested_info, uint32_t buffer_count,
                    struct PP_CompletionCallback callback);
    int32_t (*StartCapture)(PP_Resource video_capture);
    // Takes the same buffer index that OnBufferReady delivered, and hands that buffer back for
    // another frame.
    int32_t (*ReuseBuffer)(PP_Resource video_capture, uint32_t buffer);
    int32_t (*StopCapture)(PP_Resource video_capture);
    void (*Close)(PP_Resource video_capture);
};

#define PPB_DEVICEREF_DEV_INTERFACE_0_1 "PPB_DeviceRef(Dev);0.1"

// Describes the device references that enumeration and monitoring hand out, one of which goes to
// Open as device_ref.
struct PPB_DeviceRef_Dev_0_1 {
    PP_Bool (*IsDeviceRef)(PP_Resource resource);
    PP_DeviceType_Dev (*GetType)(PP_Resource device_ref);
    struct PP_Var (*GetName)(PP_Resource device_ref);
};

#define PPP_VIDEO_CAPTURE_DEV_INTERFACE_0_1 "PPP_VideoCapture(Dev);0.1"

// This table runs the other way: the plug-in fills it and the browser calls it. Instance and
// resource lead each callback, so one static table can serve several captures.
struct PPP_VideoCapture_Dev_0_1 {
    void (*OnDeviceInfo)(PP_Instance instance, PP_Resource video_capture,
                         const struct PP_VideoCaptureDeviceInfo_Dev *info, uint32_t buffer_count,
                         const PP_Resource resources[]);
    void (*OnStatus)(PP_Instance instance, PP_Resource video_capture, uint32_t status);
    void (*OnError)(PP_Instance instance, PP_Resource video_capture, uint32_t error_code);
    void (*OnBufferReady)(PP_Instance instance, PP_Resource video_capture, uint32_t buffer);
};
}

static_assert(sizeof(struct PP_VideoCaptureDeviceInfo_Dev) == 12);
static_assert(sizeof(struct PPB_VideoCapture_Dev_0_3) == 9 * sizeof(void *));
static_assert(sizeof(struct PPB_DeviceRef_Dev_0_1) == 3 * sizeof(void *));
static_assert(sizeof(struct PPP_VideoCapture_Dev_0_1) == 4 * sizeof(void *));
