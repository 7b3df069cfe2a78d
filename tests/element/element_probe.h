// The persisted record of the shell's test element, shared by the element
// and the test that reads its state files.
#pragma once

#include <cstdint>

struct probe_connections {
    int32_t amend;
    int32_t input;
    int32_t output;
    char name[16];
};
