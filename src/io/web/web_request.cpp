/*
 * Reads a letter and then a run of dash-separated numbers from the front of a text; scanning stops
 * at the first mismatch, and whatever was converted before it still counts.
 */
#include "io/web/web_request.h"

#include <cctype>
#include <climits>

namespace {

// One "%d": optional white space, optional sign, at least one digit.
bool scan_int(const char *&p, int32_t *out) {
    const char *q = p;
    while (isspace(static_cast<unsigned char>(*q)))
        q++;
    bool neg = false;
    if (*q == '+' || *q == '-')
        neg = *q++ == '-';
    if (!isdigit(static_cast<unsigned char>(*q)))
        return false;
    int64_t v = 0;
    // Digits past the limit are consumed but not added, so v cannot overflow 64 bits: 99999999999
    // stops growing at 9999999999 and is stored as INT_MAX.
    for (; isdigit(static_cast<unsigned char>(*q)); q++)
        if (v <= int64_t(INT_MAX) + 1)
            v = v * 10 + (*q - '0');
    if (neg)
        v = -v;
    *out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : int32_t(v);
    p = q;
    return true;
}

} // namespace

int web_scan_path(const char *text, char *letter, int32_t *nums, int n) {
    if (!text || !*text)
        return -1;
    const char *p = text;
    *letter = *p++;
    int items = 1;
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            if (*p != '-')
                break;
            p++;
        }
        if (!scan_int(p, &nums[i]))
            break;
        items++;
    }
    return items;
}
