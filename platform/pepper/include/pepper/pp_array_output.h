// Output array of a member that returns a variable number of elements: the
// browser asks the plug-in for room for count elements of size bytes.
#pragma once

#include "pepper/pp_types.h"

extern "C" {
typedef void *(*PP_ArrayOutput_GetDataBuffer)(void *user_data, uint32_t element_count, uint32_t element_size);

struct PP_ArrayOutput {
    PP_ArrayOutput_GetDataBuffer GetDataBuffer;
    void *user_data;
};
}

static_assert(sizeof(struct PP_ArrayOutput) == 16);
