// Fuzzes the EBU STL reader: the input is the whole file, read through a
// memory file so no disk is touched.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "elements/subsins/subtitles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto *table = new subtitle_table();
    int fd = memfd_create("stl", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) == static_cast<ssize_t>(size)) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        table->count = 0;
        subtitles_decoder_stl_text(path, table);
        for (int i = 0; i < table->count; ++i)
            for (int l = 0; l < table->items[i].lines; ++l)
                if (table->items[i].text[l][SUBTITLE_LINE_LEN - 1] != 0)
                    __builtin_trap();
    }
    close(fd);
    return 0;
}
