// libFuzzer target of the macro file loader: the input is written as a macro
// file, loaded, and the first frames of the macro are served. Every entry
// must be one line without its '\n', within the line buffer, and at most 512
// entries are kept.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/runtime/logger.h"
#include "elements/oxtel_macros/macros.h"

namespace {

// A private directory holding the one macro file "0001", removed at exit
// (plain arrays: they outlive the exit handlers).
char g_root[] = "/tmp/vorlix-macros-fuzz-XXXXXX";
char g_file[sizeof(g_root) + 5];

const char *root_once() {
    static bool made = [] {
        logger_set_stderr(0);
        logger_set_level(-1);
        logger_init("", 86400);
        if (!mkdtemp(g_root))
            abort();
        snprintf(g_file, sizeof(g_file), "%s/0001", g_root);
        atexit([] {
            unlink(g_file);
            rmdir(g_root);
            logger_release();
        });
        return true;
    }();
    (void)made;
    return g_root;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *root = root_once();
    FILE *f = fopen(g_file, "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);

    macro_sequence *seq = nullptr;
    if (macros_sequence_create(&seq) != 0)
        abort();
    int n = macros_sequence_load(seq, root, 1);
    if (n < 0 || n > MACRO_ENTRIES_MAX || n != seq->count || seq->macro_id != 1)
        abort();
    for (int i = 0; i < n; i++) {
        const char *t = seq->entries[i]->text;
        if (!t || strlen(t) >= MACRO_LINE || strchr(t, '\n'))
            abort();
    }

    // The first frames of the macro, as the runner serves them.
    macros_loader loader{};
    pthread_mutex_init(&loader.mutex, nullptr);
    loader.current = seq;
    for (int frame = 0; frame < 8; frame++) {
        char *text = nullptr;
        int r = macros_get_current(&loader, &text);
        if (r == 0 && !text)
            abort();
        free(text);
        if (r == -17)
            break;
    }
    if (loader.current)
        macros_sequence_free(&loader.current);
    pthread_mutex_destroy(&loader.mutex);
    return 0;
}
