// The VANC dump: every type-5 record of the source frame as text, appended to
// "<log file>.vanc_dump/<local time of the first dumped frame>".
#include <cstdio>
#include <cstring>
#include <string>
#include <ctime>

#include "subsburn.h"

int vanc_dump_write(subsburn_instance *inst, int frame, int64_t tick_count) {
    if (!inst->dump_path[0]) {
        char stamp[32];
        time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
        std::string path = std::string(inst->base.opts.log_file_name) + ".vanc_dump/" + stamp;
        if (path.size() >= sizeof inst->dump_path)
            return 0; // a name that long cannot be opened anyway
        memcpy(inst->dump_path, path.c_str(), path.size() + 1);
    }
    const matrix_frame &fr = inst->base.segment->frames[frame];
    FILE *f = nullptr;
    bool failed = false;
    for (const matrix_meta &m : fr.meta) {
        if (m.type != MATRIX_META_VANC)
            continue;
        if (!f && !failed) {
            // The directory is the operator's: a missing one writes nothing.
            f = fopen(inst->dump_path, "a");
            if (!f)
                failed = true;
            else
                fprintf(f, "%ld\n", static_cast<long>(tick_count));
        }
        if (!f)
            break;
        auto *d = reinterpret_cast<const uint8_t *>(m.data);
        const int line = d[2] | d[3] << 8, size = d[4] | d[5] << 8;
        fprintf(f, "\tLINE: %d\n\tDID: %02X\n\tSDID: %02X\n\tSIZE: %d\n\t\t", line, d[0], d[1],
                size);
        // A size beyond the slot is printed as far as the slot reaches.
        const int end = size + 6 < MATRIX_META_DATA_LEN ? size + 6 : MATRIX_META_DATA_LEN;
        for (int i = 0; i < end; ++i)
            fprintf(f, i ? " %02X" : "%02X", d[i]);
        fprintf(f, "\n");
    }
    if (f)
        fclose(f);
    return 0;
}
