// Device references: the emulated cameras, each with three capture buffers
// of one 1920 x 1080 BGRA picture.
#include "flash/main/PPB/device_ref.h"

#include <cstdio>
#include <cstring>

#include "flash/main/PPB/pp_var_make.h"
#include "flash/main/app.h"
#include "flash/main/log.h"
#include "flash/main/res.h"
#include "flash/main/var.h"
#include "pepper/ppb_buffer_dev.h"
#include "pepper/ppb_video_capture_dev.h"

// Creates a resource for an emulated camera and answers the plug-in's questions about it. Creation
// fills in name, type, picture format and capture buffers, then reports the device to the
// plug-in's capture interface before the id is returned. The query functions turn an id back into
// its device_ref through ctx_of, and the destructor releases the buffers the device holds.
const void *ppb_buffer_dev_0_4_interface(void);

namespace {

constexpr uint32_t kBuffers = 3;
// 1920 * 1080 * 4 is 8,294,400 bytes, so the three buffers of one device take 24,883,200.
constexpr uint32_t kBufferBytes = 1920 * 1080 * 4;

// The private data behind a resource id. Only the first buffer_count slots of buffers are looked
// at on release, and a slot among them may be 0.
struct device_ref {
    PP_Instance instance;
    PP_Resource id;
    char name[FLASH_TEXT_MAX];
    int32_t type;
    struct PP_VideoCaptureDeviceInfo_Dev format;
    uint32_t buffer_count;
    PP_Resource buffers[16];
};

// Declared ahead of its definition because ctx_of needs its address, which marks a resource as a
// device reference, while the table itself needs the functions below.
extern const struct PPB_DeviceRef_Dev_0_1 device_ref_if;

device_ref *ctx_of(PP_Resource id) { return static_cast<device_ref *>(res_private_of(id, &device_ref_if)); }

// Gives back the device's own references to its buffers; a slot whose creation failed holds 0 and
// is skipped.
void ppb_device_ref_destructor(void *priv) {
    auto *ctx = static_cast<device_ref *>(priv);
    FLASH_LOG(20, "{%d}", ctx->id);
    for (uint32_t i = 0; i < ctx->buffer_count; i++)
        if (ctx->buffers[i])
            res_release(ctx->buffers[i]);
}

PP_Bool IsDeviceRef(PP_Resource resource) { return ctx_of(resource) ? PP_TRUE : PP_FALSE; }

PP_DeviceType_Dev GetType(PP_Resource device) {
    device_ref *ctx = ctx_of(device);
    return ctx ? static_cast<PP_DeviceType_Dev>(ctx->type) : PP_DEVICETYPE_DEV_INVALID;
}

struct PP_Var GetName(PP_Resource device) {
    device_ref *ctx = ctx_of(device);
    if (!ctx)
        return pp_var_undefined();
    return PPB_Var_VarFromUtf8(ctx->name, static_cast<uint32_t>(strlen(ctx->name)));
}

const struct PPB_DeviceRef_Dev_0_1 device_ref_if = {IsDeviceRef, GetType, GetName};

} // namespace

PP_Resource PPB_DeviceRef_Dev_instance_Create(PP_Instance instance, const char *name, int32_t type) {
    const PP_Resource id = res_create(sizeof(device_ref), &device_ref_if, ppb_device_ref_destructor);
    device_ref *ctx = ctx_of(id);
    if (!ctx)
        return 0;
    ctx->instance = instance;
    ctx->id = id;
    // A null name becomes an empty string, and a name too long for the field is cut but still
    // terminated.
    snprintf(ctx->name, sizeof(ctx->name), "%s", name ? name : "");
    ctx->type = type;
    ctx->format = {1920, 1080, 50};
    auto *buffers = static_cast<const PPB_Buffer_Dev_0_4 *>(ppb_buffer_dev_0_4_interface());
    for (uint32_t i = 0; i < kBuffers; i++) {
        ctx->buffers[i] = buffers->Create(instance, kBufferBytes);
        // The count is the last successful index plus one, not the number of successes: if only
        // the middle buffer fails, the slots are id, 0, id and the count is 3, so the destructor
        // still reaches the third.
        if (ctx->buffers[i])
            ctx->buffer_count = i + 1;
    }
    FLASH_LOG(20, "res=%d, name=[%s]", id, ctx->name);
    struct app *app = app_from_instance(instance);
    auto *capture = app ? static_cast<const PPP_VideoCapture_Dev_0_1 *>(app->interface.capture) : nullptr;
    // These calls run before this function returns, so the plug-in meets the new id here first. It
    // learns of the buffers before it is told that buffer 0 is ready.
    if (capture) {
        if (capture->OnDeviceInfo)
            capture->OnDeviceInfo(instance, id, &ctx->format, kBuffers, ctx->buffers);
        if (capture->OnStatus)
            capture->OnStatus(instance, id, PP_VIDEO_CAPTURE_STATUS_PAUSED);
        if (capture->OnBufferReady)
            capture->OnBufferReady(instance, id, 0);
    }
    return id;
}

const void *ppb_deviceref_dev_0_1_interface(void) { return &device_ref_if; }
