// Character-set conversions to and from UTF-16; results are blocks of the
// browser's memory interface, freed by the plug-in.
#pragma once

#include "pepper/pp_types.h"

extern "C" {
// Decides what happens to a character the target set can't express: give up, leave it out, or put
// a replacement in its place.
enum PP_CharSet_ConversionError {
    PP_CHARSET_CONVERSIONERROR_FAIL = 0,
    PP_CHARSET_CONVERSIONERROR_SKIP = 1,
    PP_CHARSET_CONVERSIONERROR_SUBSTITUTE = 2,
};

#define PPB_CHAR_SET_DEV_INTERFACE_0_4 "PPB_CharSet(Dev);0.4"

struct PPB_CharSet_Dev_0_4 {
    // The input length counts 16-bit units, so a character outside the basic plane counts as two.
    // The length of the result comes back through output_length.
    char *(*UTF16ToCharSet)(PP_Instance instance, const uint16_t *utf16, uint32_t utf16_len,
                            const char *output_char_set, enum PP_CharSet_ConversionError on_error,
                            uint32_t *output_length);
    // Here the input is counted in bytes and the output in 16-bit units.
    uint16_t *(*CharSetToUTF16)(PP_Instance instance, const char *input, uint32_t input_len,
                                const char *input_char_set, enum PP_CharSet_ConversionError on_error,
                                uint32_t *output_length);
    struct PP_Var (*GetDefaultCharSet)(PP_Instance instance);
};
}

static_assert(sizeof(enum PP_CharSet_ConversionError) == 4);
static_assert(sizeof(struct PPB_CharSet_Dev_0_4) == 3 * sizeof(void *));
