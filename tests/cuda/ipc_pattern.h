// Byte pattern shared by the IPC test and its peer process.
#pragma once

#include <cstddef>

inline unsigned char ipc_pattern(size_t i, unsigned seed) {
    return static_cast<unsigned char>((i * 2654435761u) >> 13 ^ seed * 97 ^ i);
}
