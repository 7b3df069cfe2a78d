/*
 * Manages a fixed-size table of timed subtitle items and builds the path of a clip's subtitle
 * file. A reader appends zeroed items until the table is full, and a lookup scans the used ones by
 * time. Nothing here locks, so callers must keep lookups apart from appends and releases.
 */
#include <cstring>

#include "subtitles.h"

subtitle_item *subtitle_table_append(subtitle_table *table) {
    if (table->count < 0 || table->count >= SUBTITLE_TABLE_ITEMS)
        return nullptr;
    subtitle_item *item = &table->items[table->count++];
    memset(item, 0, sizeof *item);
    return item;
}

void subtitle_table_release(subtitle_table *table) {
    // Items past count are never read, so the 42 MiB of items stay as they are.
    table->count = 0;
    table->current = 0;
    table->page = 0;
}

int subtitle_table_find(const subtitle_table *table, double t) {
    // Both ends count: with items 1.0 to 2.0 and 2.0 to 3.0, t = 2.0 gives index 0.
    for (int i = 0; i < table->count; ++i)
        if (table->items[i].in <= t && t <= table->items[i].out)
            return i;
    return -2;
}

int subtitle_file_path(const char *clip, const char *suffix, char *out, size_t room) {
    const size_t root = strlen(SUBTITLE_DATA_ROOT), lc = strlen(clip), ls = strlen(suffix);
    if (root + lc + ls >= 4096 || root + lc + ls >= room)
        return -36;
    if (clip[0] != '/')
        return -22;
    memcpy(out, SUBTITLE_DATA_ROOT, root);
    memcpy(out + root, clip, lc);
    memcpy(out + root + lc, suffix, ls);
    out[root + lc + ls] = 0;
    const char *rel = out + root;
    if (strpbrk(rel, "\n\r"))
        return -22;
    // No ".." component anywhere below the root.
    for (const char *p = rel; *p;) {
        while (*p == '/')
            ++p;
        const char *e = strchrnul(p, '/');
        // Only a whole component counts: "/a/../b" is refused, "/a/..b" passes. The check runs on
        // clip and suffix joined.
        if (e - p == 2 && p[0] == '.' && p[1] == '.')
            return -22;
        p = e;
    }
    return 0;
}
