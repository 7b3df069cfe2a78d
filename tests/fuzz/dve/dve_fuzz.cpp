// libFuzzer target of the 2D DVE's text inputs. The first byte picks the
// road: even, the position feed (the rest cut into reads of varying sizes,
// framed and parsed as the feed thread does); odd, a keyframe file (read
// whole by the sequencer's loader, and each line by the keyframe parser).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/runtime/logger.h"
#include "elements/dve/dve_feed.h"
#include "elements/dve/sequencer.h"

namespace {

struct feed_state {
    char in[8192];
    char msg[4096];
    int32_t pending = 0;
    int parsed = 0;
};

void on_msg(void *user, const char *msg) {
    auto *st = static_cast<feed_state *>(user);
    if (strlen(msg) >= sizeof st->msg)
        abort();
    flash_remote_sample s{};
    if (flash_remote_parse(msg, &s) == 0) {
        if (s.mode < 0 || s.mode > 2 || !std::isfinite(s.field1.x) || !std::isfinite(s.field1.alpha))
            abort();
        st->parsed++;
    }
}

void feed(const uint8_t *data, size_t size) {
    static feed_state st;
    st.pending = 0;
    size_t i = 0;
    while (i < size) {
        // A read of 1..64 bytes, bounded as the thread bounds it.
        size_t n = (data[i] % 64) + 1;
        i++;
        if (st.pending >= 4096)
            st.pending = 0;
        n = std::min(n, std::min(size - i, size_t(4096 - st.pending)));
        memcpy(st.in + st.pending, data + i, n);
        st.pending += int32_t(n);
        i += n;
        flash_remote_cut(st.in, &st.pending, st.msg, sizeof st.msg, on_msg, &st);
        if (st.pending < 0 || st.pending > 4096)
            abort();
    }
}

void keyframes(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        int32_t frame;
        sequencer_keyframe k;
        sequencer_keyframe_parse(line.c_str(), &frame, &k);
        start = end + 1;
    }
    const int fd = memfd_create("kf", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, data, size) == ssize_t(size)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        sequencer_animation *an = nullptr;
        if (sequencer_animation_alloc(&an, path) == 0) {
            sequencer_animation_load(an);
            if (an->count < 0 || an->count > SEQUENCER_KEYFRAMES_MAX)
                abort();
            sequencer_animation_free(&an);
        }
    }
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        logger_set_stderr(0);
        return true;
    }();
    (void)quiet;
    if (size == 0)
        return 0;
    if (data[0] & 1)
        keyframes(data + 1, size - 1);
    else
        feed(data + 1, size - 1);
    return 0;
}
