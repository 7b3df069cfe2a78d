// Cryptographically secure random bytes.
#pragma once

#include "pepper/pp_types.h"

extern "C" {

#define PPB_CRYPTO_DEV_INTERFACE_0_1 "PPB_Crypto(Dev);0.1"

struct PPB_Crypto_Dev_0_1 {
    // Returns nothing, so a failure can't be signalled; the caller's buffer must have room for
    // num_bytes.
    void (*GetRandomBytes)(char *buffer, uint32_t num_bytes);
};
typedef struct PPB_Crypto_Dev_0_1 PPB_Crypto_Dev;

}  // extern "C"

static_assert(sizeof(struct PPB_Crypto_Dev_0_1) == sizeof(void *));
