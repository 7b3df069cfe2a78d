// KorvaneIO: transport, playlist, recording and settings of a playout server.
#pragma once

#include "client/korvane/korvane.h"

// Declares the C-style calls that send commands to a playout server named by url or address, along
// with the fixed-size records those calls exchange. Texts sit inline in the settings and playlist
// records, so such a record owns no further memory. Modes differ: they own nested arrays and go
// back through korvane_io_settings_modes_free. The channel configuration calls at the end contact
// no server and work from local tables.
struct korvane_playlist_item {
    char name[KORVANE_TEXT_SIZE];
    int32_t in;
    int32_t dur;
    char overlay_name[KORVANE_TEXT_SIZE];
    char overlay_pos[KORVANE_TEXT_SIZE];
    char cookie[KORVANE_TEXT_SIZE];
    char amap[KORVANE_TEXT_SIZE];
    int32_t length;
    int32_t pos;
    int32_t start;
    int32_t idx;
    int32_t repeat;
};

// The member names double as the setting names matched in the server's reply, so renaming a member
// changes which setting fills it.
struct korvane_io_settings {
    char playback_osd[KORVANE_TEXT_SIZE];
    char playback_timecode_src[KORVANE_TEXT_SIZE];
    char record_timecode_src[KORVANE_TEXT_SIZE];
    char record_bitdepth[KORVANE_TEXT_SIZE];
    char record_channels_map[KORVANE_TEXT_SIZE];
    char KorvaneIO[KORVANE_TEXT_SIZE];
    char mode[KORVANE_TEXT_SIZE];
    char enc[KORVANE_TEXT_SIZE];
    char record_producer_buffer[KORVANE_TEXT_SIZE];
    char playback_consumer_preroll[KORVANE_TEXT_SIZE];
    char playback_consumer_buffer[KORVANE_TEXT_SIZE];
    char playback_consumer_prefill[KORVANE_TEXT_SIZE];
    char playback_consumer_noscale[KORVANE_TEXT_SIZE];
    // This and keyer arrive as text and are stored as numbers; the members above keep their text.
    int32_t record_channels_conf;
    int32_t keyer;
};

// One value of a mode, allocated on its own and owned by the mode's list.
struct korvane_io_mode_value {
    int32_t idx;
    char name[KORVANE_TEXT_SIZE];
    char desc[KORVANE_TEXT_SIZE];
    void *reserved;
};

// Built zeroed and filled step by step, so the counts match what is stored even when decoding
// stops half way.
struct korvane_io_mode {
    int32_t idx;
    char name[KORVANE_TEXT_SIZE];
    char desc[KORVANE_TEXT_SIZE];
    // Array of list_count pointers without a terminating null; stays null when the mode has no
    // values.
    korvane_io_mode_value **list;
    int32_t list_count;
    char **osds; // null-terminated
    // Leaves out the terminating null: three texts give 3 here and four slots in osds.
    int32_t osds_count;
    void *reserved;
};

// Transport.
int korvane_play(const char *url);
int korvane_pause(const char *url);
int korvane_stop(const char *url);
int korvane_cue_play(const char *url);
int korvane_play_vari(const char *url, double speed);
int korvane_cue_play_with_data(const char *url, int data);

// Playlist. Optional texts (null allowed) are sent as the empty text.
int korvane_playlist_clear(const char *url);
int korvane_playlist_append(const char *url, const char *name, int in, int dur,
                            const char *overlay_name, const char *overlay_pos, const char *cookie);
int korvane_playlist_insert(const char *url, int idx, const char *name, int in, int dur,
                            const char *overlay_name, const char *overlay_pos, const char *cookie);
int korvane_playlist_remove(const char *url, int idx);
int korvane_playlist_repeat_clip(const char *url, int idx, int repeat);
int korvane_playlist_resize_clip(const char *url, int idx, int in, int dur);
int korvane_playlist_move(const char *url, int from, int to);
int korvane_playlist_loop(const char *url, int loop);
int korvane_playlist_seek_to(const char *url, int idx, int pos);
int korvane_playlist_seek(const char *url, int pos);
int korvane_playlist_step(const char *url, int step);
// A negative item_count / var_count counts the leading non-null entries.
int korvane_playlist_insert_template(const char *url, int a, const char *text, int b, int c,
                                     int item_count, const char *const *items, int var_count,
                                     const char *const *keys, const char *const *values,
                                     const char *last);
int korvane_playlist_insert2(const char *url, int idx, const korvane_playlist_item *item);
int korvane_playlist_append2(const char *url, const korvane_playlist_item *item);
// *items receives an array the caller frees (free) whenever it is not null.
int korvane_playlist_items(const char *url, int *gen, int *pos, int *idx,
                           korvane_playlist_item **items);
int korvane_playlist_items_iters(xmlrpc_env *env, xmlrpc_value *item, void *user, int index,
                                 int total);

// Fast commands: one UDP datagram "<method>\0" to "host:port"; the number of
// bytes sent, -22 for a bad address, or -errno.
int korvane_fast_cmd(const char *address, const char *text);
int korvane_fast_play(const char *address);
int korvane_fast_pause(const char *address);
int korvane_fast_stop(const char *address);
int korvane_fast_record(const char *address);

// Recording. A null optional text is left out of the parameter list.
int korvane_record(const char *url);
int korvane_cue_record_with_data(const char *url, const char *name, int a, int b, const char *data);
int korvane_cue_record(const char *url, const char *name, const char *data);
int korvane_record_next(const char *url, const char *name, const char *data);
int korvane_record_pause(const char *url, int pause);

// Settings.
int korvane_io_settings_get(const char *url, korvane_io_settings *settings);
// On success returns the number of modes and stores a null-terminated array; on failure *modes is
// left null.
int korvane_io_settings_get_modes(const char *url, korvane_io_mode ***modes);
// Also sets the caller's pointer to null; a pointer that is null already gives -22.
int korvane_io_settings_modes_free(korvane_io_mode ***modes);
int korvane_io_settings_save(const char *url);
int korvane_io_settings_set_mode(const char *url, int mode, int value);
// Uses the same remote method as korvane_io_settings_set_mode, with texts in place of numbers.
int korvane_io_settings_set_mode2(const char *url, const char *mode, const char *value);
int korvane_io_settings_set_value(const char *url, const char *name, const char *value);

// Recording channel configurations (local).
int korvane_channels_conf_count(void);
const char *korvane_channels_conf_name(int conf);
const char *korvane_channels_conf_format(int conf);
// Gives 0 for a null map or a position outside it, the same as for the character '0'.
int korvane_channels_map_digit(int pos, const char *map);
char *korvane_channels_map_print(char *buf, size_t size, int conf, const char *map);
