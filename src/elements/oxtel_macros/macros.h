// Macro files and their loader thread. A macro file "<root>/<ID>" (four
// upper-case hex digits) holds entry lines "+N:text" or "@N:text": text is
// emitted on the N-th output frame after the macro became current.
#pragma once

#include <pthread.h>

#include <cstdint>

#define MACRO_ENTRIES_MAX 512
#define MACRO_LINE 4096

struct macro_entry {
    int32_t frame;
    char *text;
};

struct macro_sequence {
    int32_t position; // output frames served since the macro became current
    int32_t count;
    int32_t macro_id;
    macro_entry *entries[MACRO_ENTRIES_MAX];
    char line[MACRO_LINE];
};

struct macros_loader {
    struct {
        int32_t macro_id; // to load next; 0: none
    } trig;
    int32_t f_exit;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    pthread_t thread;
    macro_sequence *current;
    char root[4096];
};

int macros_create(macros_loader **loader, const char *root);
int macros_destroy(macros_loader **loader);
int macros_trigger(macros_loader *loader, int macro_id);
void *macros_loader_proc(void *loader);
int macros_sequence_create(macro_sequence **seq);
int macros_sequence_free(macro_sequence **seq);
// Entries read (lines beyond the 512th are ignored, logged once), or -errno.
int macros_sequence_load(macro_sequence *seq, const char *root, int macro_id);
// 0 with a malloc'ed copy of the entry due now, -11 when none is due (or the
// macro just ended and was unloaded), -17 without a current macro.
int macros_get_current(macros_loader *loader, char **text);
