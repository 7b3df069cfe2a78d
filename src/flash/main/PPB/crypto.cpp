// "PPB_Crypto(Dev);0.1": bytes from the kernel's secure random source.
#include <sys/random.h>

#include <cerrno>

#include "flash/main/log.h"
#include "pepper/ppb_crypto.h"

namespace {

// Fills the caller's buffer by calling getrandom until num_bytes have arrived; a null buffer is
// left alone.
void GetRandomBytes(char *buffer, uint32_t num_bytes) {
    if (!buffer)
        return;
    uint32_t done = 0;
    while (done < num_bytes) {
        // One call may deliver less than asked: of 600 bytes, a first return of 256 moves done to
        // 256 and the next call asks for 344.
        const ssize_t n = getrandom(buffer + done, num_bytes - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            FLASH_LOG(0, "getrandom failed, errno=%d", errno);
            return;
        }
        done += uint32_t(n);
    }
}

const PPB_Crypto_Dev_0_1 g_interface = {GetRandomBytes};

} // namespace

const void *ppb_crypto_dev_0_1_interface(void) {
    return &g_interface;
}
