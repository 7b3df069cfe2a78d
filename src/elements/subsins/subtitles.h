// Subtitle tables and the readers that fill them: EBU STL (Tech 3264) files
// and the text subtitle formats FFmpeg demuxes and decodes (SRT, ASS, WebVTT,
// MP4 timed text). Times are seconds of timecode at 25 frames per second.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/op47/teletext.h"

#define SUBTITLE_TABLE_ITEMS 65536
#define SUBTITLE_DATA_ROOT "/Korvane/data"

struct subtitle_table {
    int32_t count;   // items used
    int32_t current; // item last sent; -2 the empty item; -22 right after loading
    int32_t page;    // teletext page; 0: table not in use
    subtitle_item items[SUBTITLE_TABLE_ITEMS];
};

// The next free item of the table, zeroed, or null when the table is full.
subtitle_item *subtitle_table_append(subtitle_table *table);
// Frees the table for the next load: no items, no page.
void subtitle_table_release(subtitle_table *table);
// First index with in <= t <= out, else -2.
int subtitle_table_find(const subtitle_table *table, double t);

// Optional cancel flag of the readers: a load stops early once it is non-zero.
using subtitle_cancel = const int32_t *;

// EBU STL.
int stl_file_load(const char *path, void **buffer);
const char *stl_gsi_field(const void *buffer, int field, char *out);
int stl_tti_field(const void *buffer, int block, int field, char *out);
const char *stl_gsi_field_name(int field);
const char *stl_gsi_field_code(int field);
const char *stl_tti_field_name(int field);
const char *stl_tti_field_code(int field);
int subtitles_decoder_stl_text(const char *path, subtitle_table *table,
                               subtitle_cancel cancel = nullptr);
// The text of one TTI text field (size bytes) as UTF-8 lines of a new item
// appended to table; cd is the code-page converter or (iconv_t)-1. Used by
// subtitles_decoder_stl_text.
void stl_text_to_item(const uint8_t *tf, size_t size, void *cd, double in, double out,
                      subtitle_table *table);

// FFmpeg readers.
struct AVCodecContext;
struct AVPacket;
struct AVSubtitle;
int subtitles_decoder_avformat_text(const char *path, int stream, subtitle_table *table,
                                    subtitle_cancel cancel = nullptr);
int decode_tx3g_packet(AVCodecContext *ctx, AVPacket *pkt, int *got, AVSubtitle *sub,
                       subtitle_table *table);
int decode_ass_packet(const char *text, subtitle_table *table);
double ass_time_parse(const char *text);

// "/Korvane/data" + clip + suffix into out (room bytes), refused (-22, logged
// by the caller) when the clip and suffix do not name a path below the data
// root: a ".." component, a newline or carriage return, no leading "/", or
// (-36) a path of 4,096 bytes or more.
int subtitle_file_path(const char *clip, const char *suffix, char *out, size_t room);
