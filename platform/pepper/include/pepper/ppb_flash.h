// Flash-specific browser services: settings, time zone, camera list, and the
// rest of the plug-in's environment queries (two published versions).
#pragma once

#include "pepper/pp_array_output.h"
#include "pepper/pp_types.h"
#include "pepper/ppb_browser_font_trusted.h"

extern "C" {
// Numbering starts at 1, so a zeroed variable names no setting.
typedef enum {
    PP_FLASHSETTING_3DENABLED = 1,
    PP_FLASHSETTING_INCOGNITO = 2,
    PP_FLASHSETTING_STAGE3DENABLED = 3,
    PP_FLASHSETTING_LANGUAGE = 4,
    PP_FLASHSETTING_NUMCORES = 5,
    PP_FLASHSETTING_LSORESTRICTIONS = 6,
    PP_FLASHSETTING_STAGE3DBASELINEENABLED = 7,
} PP_FlashSetting;

typedef enum { PP_FLASHCRASHKEY_URL = 1, PP_FLASHCRASHKEY_RESOURCE_URL = 2 } PP_FlashCrashKey;

// The string chosen here decides which table layout applies. The two aren't interchangeable:
// UpdateActivity is at index 8 in 13.0 but index 11 in 12.6, so a pointer cast to the wrong one
// would call a different function.
#define PPB_FLASH_INTERFACE_13_0 "PPB_Flash;13.0"
#define PPB_FLASH_INTERFACE_12_6 "PPB_Flash;12.6"

// Shared by both tables so their signatures can't drift apart. glyph_indices and glyph_advances
// run in parallel and each needs glyph_count entries; as parameters they are bare pointers that
// carry no length. The transformation is likewise passed as a pointer to rows of three floats.
typedef PP_Bool (*PPB_Flash_DrawGlyphs_Func)(PP_Instance instance, PP_Resource pp_image_data,
                                             const struct PP_BrowserFont_Trusted_Description *font_desc,
                                             uint32_t color, const struct PP_Point *position,
                                             const struct PP_Rect *clip, const float transformation[3][3],
                                             PP_Bool allow_subpixel_aa, uint32_t glyph_count,
                                             const uint16_t glyph_indices[],
                                             const struct PP_Point glyph_advances[]);

struct PPB_Flash_13_0 {
    void (*SetInstanceAlwaysOnTop)(PP_Instance instance, PP_Bool on_top);
    PPB_Flash_DrawGlyphs_Func DrawGlyphs;
    struct PP_Var (*GetProxyForURL)(PP_Instance instance, const char *url);
    int32_t (*Navigate)(PP_Resource request_info, const char *target, PP_Bool from_user_action);
    // Takes a moment in time because the offset of one zone varies over the year with daylight
    // saving.
    double (*GetLocalTimeZoneOffset)(PP_Instance instance, PP_Time t);
    struct PP_Var (*GetCommandLineArgs)(PP_Module module);
    // An untyped pointer, so this header builds without the Windows font structure.
    void (*PreloadFontWin)(const void *logfontw);
    PP_Bool (*IsRectTopmost)(PP_Instance instance, const struct PP_Rect *rect);
    void (*UpdateActivity)(PP_Instance instance);
    struct PP_Var (*GetSetting)(PP_Instance instance, PP_FlashSetting setting);
    PP_Bool (*SetCrashData)(PP_Instance instance, PP_FlashCrashKey key, struct PP_Var value);
    // The number of devices isn't known beforehand, so the caller supplies an allocator by value
    // and the browser asks it for room once it has the count.
    int32_t (*EnumerateVideoCaptureDevices)(PP_Instance instance, PP_Resource video_capture,
                                            struct PP_ArrayOutput devices);
};

// The longer table: five members here are absent from 13.0, and they are spread through it, so the
// shared ones after Navigate sit at other positions.
struct PPB_Flash_12_6 {
    void (*SetInstanceAlwaysOnTop)(PP_Instance instance, PP_Bool on_top);
    PPB_Flash_DrawGlyphs_Func DrawGlyphs;
    struct PP_Var (*GetProxyForURL)(PP_Instance instance, const char *url);
    int32_t (*Navigate)(PP_Resource request_info, const char *target, PP_Bool from_user_action);
    // Paired with QuitMessageLoop, which ends the loop started here for the same instance.
    void (*RunMessageLoop)(PP_Instance instance);
    void (*QuitMessageLoop)(PP_Instance instance);
    double (*GetLocalTimeZoneOffset)(PP_Instance instance, PP_Time t);
    struct PP_Var (*GetCommandLineArgs)(PP_Module module);
    void (*PreloadFontWin)(const void *logfontw);
    PP_Bool (*IsRectTopmost)(PP_Instance instance, const struct PP_Rect *rect);
    int32_t (*InvokePrinting)(PP_Instance instance);
    void (*UpdateActivity)(PP_Instance instance);
    struct PP_Var (*GetDeviceID)(PP_Instance instance);
    // Returns a bare integer where GetSetting returns a var with its own type tag, so this one
    // can't say that a setting has another type.
    int32_t (*GetSettingInt)(PP_Instance instance, PP_FlashSetting setting);
    struct PP_Var (*GetSetting)(PP_Instance instance, PP_FlashSetting setting);
    PP_Bool (*SetCrashData)(PP_Instance instance, PP_FlashCrashKey key, struct PP_Var value);
    int32_t (*EnumerateVideoCaptureDevices)(PP_Instance instance, PP_Resource video_capture,
                                            struct PP_ArrayOutput devices);
};

#define PPB_FLASHFULLSCREEN_INTERFACE_1_0 "PPB_FlashFullscreen;1.0"

struct PPB_FlashFullscreen_1_0 {
    PP_Bool (*IsFullscreen)(PP_Instance instance);
    // The result reports whether the request was taken; IsFullscreen is what tells the current
    // state.
    PP_Bool (*SetFullscreen)(PP_Instance instance, PP_Bool fullscreen);
    PP_Bool (*GetScreenSize)(PP_Instance instance, struct PP_Size *size);
};
}

static_assert(sizeof(PP_FlashSetting) == 4);
// The differing counts, 12 and 17, keep an edit meant for one version from slipping into the other
// unnoticed.
static_assert(sizeof(struct PPB_Flash_13_0) == 12 * sizeof(void *));
static_assert(sizeof(struct PPB_Flash_12_6) == 17 * sizeof(void *));
static_assert(sizeof(struct PPB_FlashFullscreen_1_0) == 3 * sizeof(void *));
