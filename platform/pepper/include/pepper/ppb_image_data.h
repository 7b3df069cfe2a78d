// "PPB_ImageData;1.0": a block of pixels the plug-in fills.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

// Colour is already multiplied by alpha: pure red at alpha 128 is stored as red 128, not 255.
typedef enum {
    PP_IMAGEDATAFORMAT_BGRA_PREMUL = 0,
    PP_IMAGEDATAFORMAT_RGBA_PREMUL = 1,
} PP_ImageDataFormat;

// The stride is the distance in bytes between rows. Step by it and not by width * 4, as rows may
// be padded.
struct PP_ImageDataDesc {
    PP_ImageDataFormat format;
    struct PP_Size size;
    int32_t stride;
};

#define PPB_IMAGEDATA_INTERFACE_1_0 "PPB_ImageData;1.0"

struct PPB_ImageData_1_0 {
    PP_ImageDataFormat (*GetNativeImageDataFormat)(void);
    PP_Bool (*IsImageDataFormatSupported)(PP_ImageDataFormat format);
    PP_Resource (*Create)(PP_Instance instance, PP_ImageDataFormat format, const struct PP_Size *size,
                          PP_Bool init_to_zero);
    PP_Bool (*IsImageData)(PP_Resource image_data);
    PP_Bool (*Describe)(PP_Resource image_data, struct PP_ImageDataDesc *desc);
    // The layout of the returned memory comes from Describe; Unmap ends its use.
    void *(*Map)(PP_Resource image_data);
    void (*Unmap)(PP_Resource image_data);
};

}  // extern "C"

static_assert(sizeof(PP_ImageDataFormat) == 4);
static_assert(sizeof(struct PP_ImageDataDesc) == 16);
static_assert(sizeof(struct PPB_ImageData_1_0) == 7 * sizeof(void *));
