// Flash-specific browser services, answered as a headless broadcast
// renderer: fixed settings, the local time zone, five emulated cameras and
// the rest without function. Both published versions use these functions.
#include <ctime>

#include "flash/main/PPB/device_ref.h"
#include "flash/main/PPB/pp_var_make.h"
#include "flash/main/log.h"
#include "flash/main/var.h"
#include "pepper/ppb_flash.h"
#include "pepper/ppb_video_capture_dev.h"

namespace {

// Supplies the functions behind two interface tables, one for each published version. Most of them
// only log the call and return a fixed value. The exceptions are GetSetting, which answers from
// constants, GetLocalTimeZoneOffset, which asks the C library, and EnumerateVideoCaptureDevices,
// which creates device references and writes their ids to an array the plug-in provides. The
// functions share no changing state and may be called in any order.
void SetInstanceAlwaysOnTop(PP_Instance, PP_Bool) { FLASH_LOG(30, "TODO"); }

PP_Bool DrawGlyphs(PP_Instance, PP_Resource, const struct PP_BrowserFont_Trusted_Description *, uint32_t,
                   const struct PP_Point *, const struct PP_Rect *, const float[3][3], PP_Bool, uint32_t,
                   const uint16_t[], const struct PP_Point[]) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_FALSE;
}

struct PP_Var GetProxyForURL(PP_Instance, const char *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return pp_var_int32(0);
}

int32_t Navigate(PP_Resource, const char *, PP_Bool) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

void RunMessageLoop(PP_Instance) { FLASH_LOG(0, "NOT IMPLEMENTED"); }

void QuitMessageLoop(PP_Instance) { FLASH_LOG(0, "NOT IMPLEMENTED"); }

// Gives the seconds to add to UTC at the moment t, daylight saving included: in a zone two hours
// ahead the result is 7200.0. The cast drops the fraction of a second, and a time that localtime_r
// cannot convert yields 0.0.
double GetLocalTimeZoneOffset(PP_Instance, PP_Time t) {
    const time_t when = static_cast<time_t>(t);
    struct tm local = {};
    if (!localtime_r(&when, &local))
        return 0.0;
    return static_cast<double>(local.tm_gmtoff);
}

struct PP_Var GetCommandLineArgs(PP_Module) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return pp_var_int32(0);
}

void PreloadFontWin(const void *) { FLASH_LOG(0, "NOT IMPLEMENTED"); }

PP_Bool IsRectTopmost(PP_Instance, const struct PP_Rect *) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_FALSE;
}

int32_t InvokePrinting(PP_Instance) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

void UpdateActivity(PP_Instance) { FLASH_LOG(0, "NOT IMPLEMENTED"); }

struct PP_Var GetDeviceID(PP_Instance) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return pp_var_int32(0);
}

int32_t GetSettingInt(PP_Instance, PP_FlashSetting) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return 0;
}

// The type of the answer depends on the setting: boolean, integer or string. A setting without a
// case falls out of the switch and gets an undefined value.
struct PP_Var GetSetting(PP_Instance, PP_FlashSetting setting) {
    switch (setting) {
    case PP_FLASHSETTING_3DENABLED:
        FLASH_LOG(30, "PP_FLASHSETTING_3DENABLED");
        return pp_var_bool(PP_TRUE);
    case PP_FLASHSETTING_INCOGNITO:
        FLASH_LOG(30, "PP_FLASHSETTING_INCOGNITO");
        return pp_var_bool(PP_FALSE);
    case PP_FLASHSETTING_STAGE3DENABLED:
        FLASH_LOG(30, "PP_FLASHSETTING_STAGE3DENABLED");
        return pp_var_bool(PP_TRUE);
    case PP_FLASHSETTING_LANGUAGE:
        FLASH_LOG(30, "PP_FLASHSETTING_LANGUAGE");
        // The length is passed separately and leaves out the terminating zero: "en-US" has 5
        // characters.
        return PPB_Var_VarFromUtf8("en-US", 5);
    case PP_FLASHSETTING_NUMCORES:
        FLASH_LOG(30, "PP_FLASHSETTING_NUMCORES");
        return pp_var_int32(8);
    case PP_FLASHSETTING_LSORESTRICTIONS:
        // No restrictions on local shared objects.
        FLASH_LOG(30, "PP_FLASHSETTING_LSORESTRICTIONS");
        return pp_var_int32(1);
    case PP_FLASHSETTING_STAGE3DBASELINEENABLED:
        FLASH_LOG(30, "PP_FLASHSETTING_STAGE3DBASELINEENABLED");
        return pp_var_bool(PP_TRUE);
    }
    return pp_var_undefined();
}

PP_Bool SetCrashData(PP_Instance, PP_FlashCrashKey, struct PP_Var) {
    FLASH_LOG(0, "NOT IMPLEMENTED");
    return PP_TRUE;
}

// Sets both the room requested from the plug-in and the number of devices made, so the loop cannot
// write past the array; names needs one entry for each.
constexpr int kCameras = 5;

int32_t EnumerateVideoCaptureDevices(PP_Instance instance, PP_Resource video_capture,
                                     struct PP_ArrayOutput devices) {
    // The plug-in allocates the array through its own callback; 4 is the size in bytes of one
    // PP_Resource, a 32-bit id. A missing callback is treated like one that returns null.
    auto *out = devices.GetDataBuffer
                    ? static_cast<PP_Resource *>(devices.GetDataBuffer(devices.user_data, kCameras, 4))
                    : nullptr;
    FLASH_LOG(10, "instance=%d, video_capture=%d", instance, video_capture);
    // Without room for the list no device is made: nobody could release it.
    if (!out)
        return PP_ERROR_FAILED;
    static const char *const names[kCameras] = {"demo0", "demo1", "demo2", "demo3", "demo4"};
    // Each creation also reports the device to the plug-in's capture interface, so those calls
    // happen before this function returns. A device that cannot be made leaves 0 in its slot.
    for (int i = 0; i < kCameras; i++)
        out[i] = PPB_DeviceRef_Dev_instance_Create(instance, names[i], PP_DEVICETYPE_DEV_VIDEOCAPTURE);
    return PP_OK;
}

// The entries are matched by position, so their order must follow the struct. This version has no
// slots for the message loop functions, InvokePrinting, GetDeviceID or GetSettingInt.
const struct PPB_Flash_13_0 flash_13_0_if = {
    SetInstanceAlwaysOnTop, DrawGlyphs,    GetProxyForURL, Navigate,   GetLocalTimeZoneOffset,
    GetCommandLineArgs,     PreloadFontWin, IsRectTopmost, UpdateActivity, GetSetting,
    SetCrashData,           EnumerateVideoCaptureDevices,
};

// Also matched by position: the null entry must stay, or each function after it would move into
// the wrong slot.
const struct PPB_Flash_12_6 flash_12_6_if = {
    SetInstanceAlwaysOnTop,
    nullptr, // DrawGlyphs is not offered in this version
    GetProxyForURL,
    Navigate,
    RunMessageLoop,
    QuitMessageLoop,
    GetLocalTimeZoneOffset,
    GetCommandLineArgs,
    PreloadFontWin,
    IsRectTopmost,
    InvokePrinting,
    UpdateActivity,
    GetDeviceID,
    GetSettingInt,
    GetSetting,
    SetCrashData,
    EnumerateVideoCaptureDevices,
};

} // namespace

const void *ppb_flash_13_0_interface(void) { return &flash_13_0_if; }
const void *ppb_flash_12_6_interface(void) { return &flash_12_6_if; }
