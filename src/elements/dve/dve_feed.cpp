/*
 * Turns the feed's byte stream into samples in two steps: the cutter splits a buffer at ':' and
 * hands each piece to a callback, and the parser checks one piece and fills a sample. Neither
 * keeps state between calls, so the caller owns the buffers and the pending count.
 */
#include "elements/dve/dve_feed.h"

#include <cmath>
#include <cstdio>
#include <cstring>

bool dve_number_ok(double v) {
    if (!std::isfinite(v))
        return false;
    const double t = std::trunc(v);
    return t >= double(INT32_MIN) && t <= double(INT32_MAX);
}

int flash_remote_parse(const char *msg, flash_remote_sample *out) {
    // The tests stop at the first mismatch, so a message shorter than three characters is not read
    // past its NUL.
    if (msg[0] != 'A' || msg[1] < '0' || msg[1] > '2' || msg[2] != ',')
        return -22;
    float v[5];
    if (sscanf(msg + 3, "%f,%f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5)
        return -22;
    for (float f : v)
        if (!dve_number_ok(f))
            return -22;
    out->mode = msg[1] - '0';
    out->field1 = flash_remote_field{v[0], v[1], v[2], v[3], v[4]};
    return 0;
}

void flash_remote_cut(char *buf, int32_t *pending, char *msg, int32_t msg_size,
                      void (*on_msg)(void *user, const char *msg), void *user) {
    for (;;) {
        const int32_t n = *pending;
        const char *end = n > 0 ? static_cast<const char *>(memchr(buf, ':', size_t(n))) : nullptr;
        if (!end)
            return;
        const int32_t len = int32_t(end - buf);
        const int32_t copy = len < msg_size - 1 ? len : msg_size - 1;
        memcpy(msg, buf, size_t(copy));
        msg[copy] = '\0';
        memmove(buf, end + 1, size_t(n - len - 1));
        *pending = n - len - 1;
        on_msg(user, msg);
    }
}
