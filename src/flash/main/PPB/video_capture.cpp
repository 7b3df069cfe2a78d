// Capture resources of the emulated cameras: created and opened, never
// capturing (the device references deliver their buffers themselves).
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "pepper/ppb_video_capture_dev.h"

namespace {

// Private data of one capture resource, held in the block that res_create allocates. The struct
// keeps its own id because the destructor is handed only the private pointer and needs the id for
// its log line.
struct video_capture {
    PP_Instance instance;
    PP_Resource id;
};

// Declared ahead of its definition because the table's address is the type tag given to res_create
// and res_private_of, while the table in turn needs the functions below.
extern const struct PPB_VideoCapture_Dev_0_3 video_capture_if;

// Logs and nothing more: the struct holds two plain ids and owns nothing that needs releasing.
void ppb_video_capture_destructor(void *priv) { FLASH_LOG(20, "{%d}", static_cast<video_capture *>(priv)->id); }

PP_Resource Create(PP_Instance instance) {
    const PP_Resource id = res_create(sizeof(video_capture), &video_capture_if, ppb_video_capture_destructor);
    auto *ctx = static_cast<video_capture *>(res_private_of(id, &video_capture_if));
    if (!ctx)
        return 0;
    ctx->instance = instance;
    ctx->id = id;
    FLASH_LOG(10, "instance=%d, res=%d", instance, id);
    return id;
}

// The test is whether private data can be fetched for the id under this table's address, the tag
// Create registered.
PP_Bool IsVideoCapture(PP_Resource resource) {
    return res_private_of(resource, &video_capture_if) ? PP_TRUE : PP_FALSE;
}

int32_t EnumerateDevices(PP_Resource video_capture, struct PP_ArrayOutput, struct PP_CompletionCallback) {
    FLASH_LOG(10, "video_capture=%d", video_capture);
    return PP_OK_COMPLETIONPENDING;
}

int32_t MonitorDeviceChange(PP_Resource, PP_MonitorDeviceChangeCallback, void *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

// The arguments are logged and not kept. PP_OK, unlike PP_OK_COMPLETIONPENDING, tells the plug-in
// that the open finished within the call.
int32_t Open(PP_Resource video_capture, PP_Resource device_ref, const struct PP_VideoCaptureDeviceInfo_Dev *,
             uint32_t buffer_count, struct PP_CompletionCallback) {
    FLASH_LOG(10, "video_capture=%d, device_ref=%d, buffer_count=%d", video_capture, device_ref,
              static_cast<int>(buffer_count));
    return PP_OK;
}

int32_t StartCapture(PP_Resource) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

int32_t ReuseBuffer(PP_Resource, uint32_t) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

int32_t StopCapture(PP_Resource) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

void Close(PP_Resource video_capture) { FLASH_LOG(10, "video_capture=%d", video_capture); }

// Initialised by position, so the entries must stay in the member order of
// PPB_VideoCapture_Dev_0_3.
const struct PPB_VideoCapture_Dev_0_3 video_capture_if = {
    Create, IsVideoCapture, EnumerateDevices, MonitorDeviceChange, Open, StartCapture, ReuseBuffer, StopCapture, Close,
};

} // namespace

const void *ppb_videocapture_dev_0_3_interface(void) { return &video_capture_if; }
