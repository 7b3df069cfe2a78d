/*
 * Loads macro files on a thread of their own and hands out their texts frame by frame.
 * macros_trigger posts an id, the loader thread reads the file into a new sequence and swaps it in
 * as current, and macros_get_current steps through it, one position for each call. One mutex
 * guards the posted id, the exit flag and the current sequence with its position, but it is not
 * held while a file is read. macros_destroy joins the thread before it frees what they shared.
 */
#include "elements/oxtel_macros/macros.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/runtime/logger.h"
#include "common/runtime/utils.h"

int macros_sequence_create(macro_sequence **seq) {
    if (!seq)
        return -22;
    *seq = static_cast<macro_sequence *>(calloc(1, sizeof(macro_sequence)));
    return *seq ? 0 : -12;
}

// Clears the caller's pointer, then frees texts, entries and the sequence. Entries below count are
// complete, because macros_sequence_load stores only those with both parts allocated.
int macros_sequence_free(macro_sequence **seq) {
    if (!seq || !*seq)
        return -22;
    macro_sequence *s = *seq;
    *seq = nullptr;
    for (int i = 0; i < s->count; i++) {
        free(s->entries[i]->text);
        free(s->entries[i]);
    }
    free(s);
    return 0;
}

int macros_sequence_load(macro_sequence *s, const char *root, int macro_id) {
    logger_printf(LOGGER_INFO, "%s: macro_id=%d", "macros_sequence_load", macro_id);
    char path[4096 + 8];
    // Only the low 16 bits name the file: id 26 opens "001A", and so does 0x1001A.
    snprintf(path, sizeof(path), "%s/%04X", root, unsigned(macro_id) & 0xFFFF);
    FILE *f = fopen(path, "rt");
    if (!f) {
        // Saved before the logger runs, as a library call may change errno.
        int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: failed to open(%s), r=%d", "macros_sequence_load", path, r);
        return r;
    }
    bool full_logged = false;
    while (fgets(s->line, sizeof(s->line), f)) {
        if (s->line[0] != '+' && s->line[0] != '@')
            continue;
        // The first colon ends the frame number and later ones belong to the text: "+25:A:B:"
        // gives frame 25 and text "A:B:".
        char *colon = strchr(s->line + 1, ':');
        if (!colon)
            continue;
        if (s->count >= MACRO_ENTRIES_MAX) {
            if (!full_logged)
                logger_printf(LOGGER_ERROR, "%s: %s: entries beyond %d ignored",
                              "macros_sequence_load", path, MACRO_ENTRIES_MAX);
            full_logged = true;
            continue;
        }
        *colon = '\0';
        int frame = atoi(s->line + 1);
        char *text = colon + 1;
        if (char *nl = strrchr(text, '\n'))
            *nl = '\0';
        // Also drops the carriage return of files with CRLF line ends.
        if (char *cr = strrchr(text, '\r'))
            *cr = '\0';
        auto *e = static_cast<macro_entry *>(calloc(1, sizeof(macro_entry)));
        char *copy = strdup(text);
        // Out of memory ends the reading, but the entries stored so far stay and are counted in
        // the result.
        if (!e || !copy) {
            free(e);
            free(copy);
            break;
        }
        e->frame = frame;
        e->text = copy;
        s->entries[s->count++] = e;
    }
    fclose(f);
    s->macro_id = macro_id;
    return s->count;
}

void *macros_loader_proc(void *p) {
    auto *l = static_cast<macros_loader *>(p);
    logger_printf(LOGGER_INFO, "%s: started", "macros_loader_proc");
    pthread_mutex_lock(&l->mutex);
    while (!l->f_exit) {
        int r = 0;
        // Waits in a loop because a condition wait may wake without a signal. Id 0 means that
        // nothing is posted, so a macro numbered 0 can't be loaded.
        while (!l->f_exit && !l->trig.macro_id)
            r = pthread_cond_wait(&l->cond, &l->mutex);
        logger_printf(LOGGER_INFO, "%s: ctx->f_exit=%d, ctx->trig.macro_id=%d, r=%d",
                      "macros_loader_proc", l->f_exit, l->trig.macro_id, r);
        if (l->f_exit || !l->trig.macro_id)
            continue;
        int id = l->trig.macro_id;
        // Taken and cleared under the lock, so a trigger that arrives during the load is kept for
        // the next round.
        l->trig.macro_id = 0;
        pthread_mutex_unlock(&l->mutex);
        macro_sequence *s = nullptr;
        if (macros_sequence_create(&s) == 0) {
            // A file that is missing or has no entries leaves the running macro in place.
            if (macros_sequence_load(s, l->root, id) > 0) {
                pthread_mutex_lock(&l->mutex);
                macro_sequence *old = l->current;
                l->current = s;
                pthread_mutex_unlock(&l->mutex);
                // Freed outside the lock; macros_get_current uses the sequence only while holding
                // the mutex, so nobody still reads the old one.
                if (old)
                    macros_sequence_free(&old);
            } else {
                macros_sequence_free(&s);
            }
        }
        pthread_mutex_lock(&l->mutex);
    }
    pthread_mutex_unlock(&l->mutex);
    logger_printf(LOGGER_INFO, "%s: finished", "macros_loader_proc");
    return nullptr;
}

int macros_create(macros_loader **out, const char *root) {
    if (!out)
        return -22;
    auto *l = static_cast<macros_loader *>(calloc(1, sizeof(macros_loader)));
    if (!l)
        return -12;
    pthread_mutex_init(&l->mutex, nullptr);
    pthread_cond_init(&l->cond, nullptr);
    strlcpy(l->root, root ? root : "", sizeof(l->root));
    // The thread gets a fully prepared loader, and *out is set only once it runs.
    if (pthread_create(&l->thread, nullptr, macros_loader_proc, l) != 0) {
        pthread_cond_destroy(&l->cond);
        pthread_mutex_destroy(&l->mutex);
        free(l);
        return -12;
    }
    *out = l;
    return 0;
}

int macros_destroy(macros_loader **loader) {
    if (!loader || !*loader)
        return -22;
    macros_loader *l = *loader;
    *loader = nullptr;
    pthread_mutex_lock(&l->mutex);
    l->f_exit = 1;
    pthread_cond_broadcast(&l->cond);
    pthread_mutex_unlock(&l->mutex);
    // A load in progress is finished first; after the join, current needs no lock.
    pthread_join(l->thread, nullptr);
    if (l->current)
        macros_sequence_free(&l->current);
    pthread_cond_destroy(&l->cond);
    pthread_mutex_destroy(&l->mutex);
    free(l);
    return 0;
}

// Returns without waiting for the load. An id posted before the loader took the last one replaces
// it.
int macros_trigger(macros_loader *l, int macro_id) {
    pthread_mutex_lock(&l->mutex);
    l->trig.macro_id = macro_id;
    pthread_cond_broadcast(&l->cond);
    pthread_mutex_unlock(&l->mutex);
    return 0;
}

// Must be called once for each output frame, since each call that finds a running macro moves it
// on by one. The caller frees the text.
int macros_get_current(macros_loader *l, char **text) {
    *text = nullptr;
    pthread_mutex_lock(&l->mutex);
    macro_sequence *s = l->current;
    if (!s) {
        pthread_mutex_unlock(&l->mutex);
        return -17;
    }
    // Only the last entry is compared, so the file must list its frames in ascending order. With a
    // last frame of 25, calls 1 to 26 serve positions 0 to 25 and call 27 unloads the macro.
    if (s->count == 0 || s->entries[s->count - 1]->frame < s->position) {
        logger_printf(LOGGER_INFO, "%s: unloading current macro_id=%d", "macros_get_current",
                      s->macro_id);
        l->current = nullptr;
        pthread_mutex_unlock(&l->mutex);
        macros_sequence_free(&s);
        return -11;
    }
    int r = -11;
    for (int i = 0; i < s->count; i++)
        if (s->entries[i]->frame == s->position) {
            *text = strdup(s->entries[i]->text);
            r = *text ? 0 : -11;
            break;
        }
    s->position++;
    pthread_mutex_unlock(&l->mutex);
    return r;
}
