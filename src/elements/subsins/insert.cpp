// The inserter's per-frame functions and its subtitle loader thread.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/op47/teletext.h"
#include "common/runtime/logger.h"
#include "subsins.h"

namespace {

// Keeps the subtitles in step with the file name and time code in each frame's metadata. When the
// name changes, func_ins drops the tables and starts async_load on a thread; otherwise it looks up
// the time code in each loaded table and queues an item only when the result changes, kEmptyItem
// standing for no subtitle. The loading flag hands the tables over: func_ins leaves them alone
// while it is set, and the loader clears it as its last step. func_info works apart from this and
// writes a page with clock, file name and time code.
const subtitle_item kEmptyItem = {};

// Payload of the frame's first slot of a type, its length within the slot.
const char *meta_text(const matrix_frame *frame, int type, size_t *len) {
    for (const matrix_meta &m : frame->meta)
        if (m.type == type) {
            *len = strnlen(m.data, MATRIX_META_DATA_LEN);
            return m.data;
        }
    *len = 0;
    return nullptr;
}

// The acquire load pairs with the release store in async_load: whoever reads 0 here also sees the
// finished tables.
int32_t load_flag(const int32_t *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// Call only while loading is 0. The name is copied because it points into the frame's metadata;
// the loader frees the copy.
void start_loader(subsins_instance *inst, const char *name, size_t len) {
    __atomic_store_n(&inst->loading, 1, __ATOMIC_RELEASE);
    if (inst->loader_joinable) {
        // The previous thread has already cleared loading, so this waits at most for its exit. It
        // must be joined before inst->loader is overwritten.
        pthread_join(inst->loader, nullptr);
        inst->loader_joinable = 0;
    }
    ++inst->loads_started;
    inst->load_name = strndup(name, len);
    if (!inst->load_name || pthread_create(&inst->loader, nullptr, async_load, inst) != 0) {
        logger_printf(LOGGER_ERROR, "%s: loader for [%.*s] not started", "func_ins",
                      static_cast<int>(len), name);
        free(inst->load_name);
        inst->load_name = nullptr;
        // No thread will clear the flag in this case, and func_ins would skip the tables for good
        // if it stayed set.
        __atomic_store_n(&inst->loading, 0, __ATOMIC_RELEASE);
        return;
    }
    inst->loader_joinable = 1;
}

} // namespace

// A frame without a file name slot counts as having an empty name, which drops the tables and
// starts no loader.
int func_ins(subsins_instance *inst, matrix_frame *frame) {
    if (!load_flag(&inst->loading)) {
        size_t len = 0;
        const char *name = meta_text(frame, MATRIX_META_FILE_NAME, &len);
        if (!name)
            name = "";
        // The name is compared and kept with at most 4,095 bytes.
        if (len > sizeof inst->file_name - 1)
            len = sizeof inst->file_name - 1;
        if (strlen(inst->file_name) != len || memcmp(inst->file_name, name, len) != 0) {
            for (subtitle_table &t : inst->tables) {
                // Page 0 marks an unused table. For the others the empty item is queued before the
                // release, while the page number is still at hand.
                if (t.page != 0)
                    enqueue_subtitle_item(&inst->queue, t.page, &kEmptyItem);
                subtitle_table_release(&t);
            }
            logger_printf(LOGGER_INFO, "%s: new file detected [%.*s]", "func_ins",
                          static_cast<int>(len), name);
            if (len > 0)
                start_loader(inst, name, len);
            // The loader reads its own copy in load_name, so writing file_name while it runs does
            // not disturb it.
            memcpy(inst->file_name, name, len);
            inst->file_name[len] = 0;
        } else {
            // Stays 0 if the time code is absent or unreadable, and the tables are then searched
            // at time 0.
            double t = 0;
            size_t tc_len = 0;
            const char *tc = meta_text(frame, MATRIX_META_TC, &tc_len);
            char tc_text[64] = "";
            if (tc) {
                snprintf(tc_text, sizeof tc_text, "%.*s", static_cast<int>(tc_len), tc);
                int h, m, s, f;
                // A frame lasts 0.04 s, so "00:01:02:10" gives 62.4.
                if (sscanf(tc_text, "%d:%d:%d:%d", &h, &m, &s, &f) == 4)
                    t = h * 3600.0 + m * 60.0 + s + f * 0.04;
            }
            for (subtitle_table &table : inst->tables) {
                if (table.page == 0)
                    continue;
                int i = subtitle_table_find(&table, t);
                // current holds the index queued last, so an item goes out once and not again for
                // each frame it covers.
                if (i == table.current)
                    continue;
                table.current = i;
                const subtitle_item *item = i >= 0 ? &table.items[i] : &kEmptyItem;
                logger_printf(LOGGER_ERROR, "%s: meta_tc=%s, tc=%.2f, s=%d [%.2f %.2f]",
                              "func_ins", tc_text, t, i, item->in, item->out);
                enqueue_subtitle_item(&inst->queue, table.page, item);
            }
        }
    }
    // Runs during a load as well, so items queued earlier, such as the empty ones, still go out.
    op47_queue_emit(&inst->queue, frame);
    return 0;
}

namespace {

// A boxed double-height row of at most 34 characters; the units written.
void info_row(const char *text, size_t len, uint16_t row[40]) {
    // The conversion result is divided by 2 to count units instead of bytes. Unit 0 is not copied,
    // so a result of one unit leaves the row as it was.
    uint16_t units[80];
    const int l = text_to_ucs2(text, len, units, sizeof units) / 2;
    if (l <= 1)
        return;
    int n = 0;
    row[n++] = 0x0D;
    row[n++] = 0x07;
    row[n++] = 0x0B;
    row[n++] = 0x0B;
    // Four codes before the text and two after it leave 34 of the 40 cells: n runs from 4 up to
    // 38, and the closing codes take cells 38 and 39.
    for (int j = 1; j < l && n < 38; ++j)
        row[n++] = units[j];
    row[n++] = 0x0A;
    row[n++] = 0x0A;
}

// The text after the last '/' of the frame's first slot of a type.
const char *meta_base(const matrix_frame *frame, int type, size_t *len) {
    const char *text = meta_text(frame, type, len);
    if (!text)
        return "";
    // The search is bounded by the length, as the text may lack a terminator. "/a/b.srt" has
    // length 8 and its last slash at 2, so "b.srt" with length 5 is returned.
    const char *slash = static_cast<const char *>(memrchr(text, '/', *len));
    if (slash) {
        *len -= static_cast<size_t>(slash + 1 - text);
        return slash + 1;
    }
    return text;
}

} // namespace

// Builds the whole page anew on each call; only info_counter carries over from one call to the
// next.
int func_info(subsins_instance *inst, matrix_frame *frame) {
    op47_sdp_clear(frame);
    char now[64];
    time_t t = time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(now, sizeof now, "%Y-%m-%d %H:%M:%S", &tm);

    size_t lens[3];
    const char *texts[3];
    texts[0] = now;
    lens[0] = strlen(now);
    texts[1] = meta_base(frame, MATRIX_META_FILE_NAME, &lens[1]);
    texts[2] = meta_base(frame, MATRIX_META_TC, &lens[2]);
    uint16_t rows[3][40] = {};
    for (int k = 0; k < 3; ++k)
        info_row(texts[k], lens[k], rows[k]);
    // The three rows lie next to each other in memory, so one lookup over all 120 units finds a
    // single character set for the page.
    const int32_t set = teletext_charset_lookup2(&rows[0][0], 3 * 40);

    uint16_t spaces[32];
    for (uint16_t &u : spaces)
        u = 0x20;
    teletext_packet packets[OP47_MAX_PACKETS];
    teletext_header_packet(6, 9, 4, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, set & 1, set >> 1 & 1,
                           set >> 2 & 1, set, spaces, &packets[0]);
    // Rows 10, 12 and 14: a double-height row also covers the row below it.
    for (int k = 0; k < 3; ++k)
        teletext_row_packet(6, 10 + 2 * k, set, rows[k], &packets[1 + k]);
    // A teletext page lasts until the next header, so this second header closes it.
    teletext_header_packet(6, 15, 15, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, set, spaces,
                           &packets[4]);
    const teletext_packet *list[OP47_MAX_PACKETS];
    for (int k = 0; k < OP47_MAX_PACKETS; ++k)
        list[k] = &packets[k];
    static const uint8_t lines[OP47_MAX_PACKETS] = {18, 19, 20, 21, 22};
    uint16_t words[OP47_MAX_WORDS];
    int c = op47_sdp_build(words, static_cast<int16_t>(inst->info_counter), lines, list);
    ++inst->info_counter;
    op47_sdp_store(frame, words, c);
    return 0;
}

void *async_load(void *p) {
    auto *inst = static_cast<subsins_instance *>(p);
    static const char *const kFn = "async_load";
    logger_printf(LOGGER_INFO, "%s: [%s]", kFn, inst->load_name);
    subsins_selector sel[SUBSINS_SELECTORS];
    // The selectors are copied under the lock, so it is not held during the slow file reading.
    pthread_mutex_lock(&inst->base.lock);
    memcpy(sel, inst->connections.selectors, sizeof sel);
    pthread_mutex_unlock(&inst->base.lock);
    const int32_t *stop = inst->base.opts.stop;

    int t = 0;
    for (int s = 0; s < SUBSINS_SELECTORS && stop_count(stop) == 0; ++s) {
        // Forces an end on both texts, since they are used as C strings below.
        sel[s].page[SUBSINS_TEXT_LEN - 1] = 0;
        sel[s].suffix[SUBSINS_TEXT_LEN - 1] = 0;
        if (!sel[s].page[0])
            continue;
        // t advances only after a successful load, so the tables are filled from the front: if the
        // second of three selectors fails, tables 0 and 1 are used.
        subtitle_table *table = &inst->tables[t];
        char path[4096];
        if (int r = subtitle_file_path(inst->load_name, sel[s].suffix, path, sizeof path)) {
            logger_printf(LOGGER_ERROR, "%s: refused subtitle file for [%.200s] + [%s], r=%d", kFn,
                          inst->load_name, sel[s].suffix, r);
            continue;
        }
        // FFmpeg reads only regular files (a FIFO would block the loader).
        struct stat st;
        int r = -2;
        if (stat(path, &st) == 0 && S_ISREG(st.st_mode))
            r = subtitles_decoder_avformat_text(path, 0, table, stop);
        if (r < 0 || table->count == 0) {
            // Drops whatever the first reader left, so its items do not mix with those of the STL
            // reader.
            subtitle_table_release(table);
            r = subtitles_decoder_stl_text(path, table, stop);
        }
        // A stop during reading also discards the table, as it may hold only part of the file.
        if (r != 0 || table->count == 0 || stop_count(stop) != 0) {
            subtitle_table_release(table);
            continue;
        }
        logger_printf(LOGGER_INFO, "%s: found %d subtitles in [%s]", kFn, table->count, path);
        table->page = atoi(sel[s].page);
        // This is no item index, so the first lookup that finds an item differs from it and gets
        // queued.
        table->current = -22;
        ++t;
    }
    free(inst->load_name);
    inst->load_name = nullptr;
    // Must stay the last access to inst: from here on func_ins may use the tables or start another
    // load, which overwrites load_name.
    __atomic_store_n(&inst->loading, 0, __ATOMIC_RELEASE);
    return nullptr;
}
