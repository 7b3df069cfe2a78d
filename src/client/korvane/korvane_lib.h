// KorvaneLib: the playout server's media library and graphics templates.
#pragma once

// <sys/stat.h> turns st_mtime, st_ctime and st_atime into st_mtim.tv_sec and
// so on. Including it here makes that rewrite unconditional, and the record
// below provides the rewritten members, so `item->st_mtime` works in every
// translation unit whatever it includes.
#include <sys/stat.h>

#include "client/korvane/korvane.h"

#define KORVANE_SHORT_TEXT_SIZE 32

struct korvane_lib_time {
    int64_t tv_sec;
};

struct korvane_lib_dir_entry {
    char name[KORVANE_TEXT_SIZE];
    char path[KORVANE_TEXT_SIZE];
};

struct korvane_lib_item {
    char name[KORVANE_TEXT_SIZE];
    char path[KORVANE_TEXT_SIZE];
    int64_t st_ino;
    int64_t st_size;
    korvane_lib_time st_mtim; // st_mtime
    korvane_lib_time st_ctim; // st_ctime
    korvane_lib_time st_atim; // st_atime
    char format_name[KORVANE_TEXT_SIZE];
    double dur;
    double duration;
    double duration_v;
    double duration_a;
    int32_t nb_frames;
    int32_t nb_streams;
    int32_t width;
    int32_t height;
    int32_t dar_num;
    int32_t dar_den;
    int32_t sar_num;
    int32_t sar_den;
    int32_t fps_num;
    int32_t fps_den;
    char sample_fmt[KORVANE_SHORT_TEXT_SIZE];
    int32_t sample_rate;
    int32_t channels;
    char timecode[KORVANE_SHORT_TEXT_SIZE];
    char timecode_at_mark_in[KORVANE_SHORT_TEXT_SIZE];
    char timecode_at_mark_out[KORVANE_SHORT_TEXT_SIZE];
    int32_t subclips;
};

struct korvane_lib_overlay {
    char path[KORVANE_TEXT_SIZE];
    char name[KORVANE_TEXT_SIZE];
    int64_t size;                   // a directory: its number of files
    korvane_lib_overlay **children; // null-terminated; null without files
};

struct korvane_lib_subclip {
    int32_t index;
    int32_t mark_in;
    int32_t duration;
    char title[KORVANE_TEXT_SIZE];
    void *user;
};

struct korvane_lib_state_info {
    int32_t total_items;
    int64_t used_space;
    int64_t total_space;
    int64_t free_space;
    int64_t amend_idx;
    int32_t amend_count;
    char amend_list[][KORVANE_TEXT_SIZE]; // amend_count texts in the same block
};

// Library.
int korvane_lib_register_item(const char *url, const char *name);
int korvane_lib_delete_item(const char *url, const char *name);
int korvane_lib_create_dir(const char *url, const char *dir);
int korvane_lib_delete_dir(const char *url, const char *dir);
int korvane_lib_rename_item(const char *url, const char *from, const char *to);
int korvane_lib_delete_subclip(const char *url, const char *name, int idx);
int korvane_lib_register_subclip(const char *url, const char *name, int mark_in, int duration,
                                 const char *title);
// out: a caller buffer of KORVANE_TEXT_SIZE bytes.
int korvane_lib_search_item(const char *url, int a, const char *text1, const char *text2,
                            char *out);
int korvane_lib_search_item_dur_range(const char *url, int a, const char *text, double min,
                                      double max, char *out);
// Arrays of *result records (not null-terminated); the caller frees all.
int korvane_lib_list_dirs(const char *url, const char *dir, korvane_lib_dir_entry ***list);
int korvane_lib_list_items2(const char *url, const char *dir, korvane_lib_item ***list, int a,
                            int b);
int korvane_lib_list_items(const char *url, const char *dir, korvane_lib_item ***list);
int korvane_lib_meta_item(const char *url, const char *name, korvane_lib_item **item);
int korvane_lib_meta_item_decompose(xmlrpc_env *env, xmlrpc_value *item, korvane_lib_item **out);
// *buf is allocated by the library; the caller frees it.
int korvane_lib_thumb_item(const char *url, const char *text1, const char *text2, int a, int b,
                           unsigned char **buf, int32_t *len);
int korvane_lib_thumb_overlay(const char *url, const char *name, unsigned char **buf, int32_t *len);
int korvane_lib_list_overlays(const char *url, korvane_lib_overlay ***list);
int korvane_lib_list_overlays_level(xmlrpc_env *env, xmlrpc_value *array,
                                    korvane_lib_overlay ***list, int level);
int korvane_lib_overlays_free(korvane_lib_overlay ***list);
int korvane_lib_list_subclips(const char *url, const char *name, korvane_lib_subclip ***list,
                              void *user);
int korvane_lib_subclips_free(korvane_lib_subclip ***list);
// *state is one allocation; free it with free().
int korvane_lib_state(const char *url, int idx, korvane_lib_state_info **state);
int korvane_lib_state_iters(xmlrpc_env *env, xmlrpc_value *item, void *user, int index, int total);
int korvane_lib_disk_usage(const char *url, korvane_lib_state_info **state);
int korvane_lib_basename_overlay(const char *url, const char *name, char *value);
// Outputs may be null; value and object are KORVANE_TEXT_SIZE buffers.
int korvane_basename_item(const char *url, const char *method, const char *text1, const char *text2,
                          char *value, char *object, int32_t *id);
int korvane_lib_basename_item(const char *url, const char *text1, const char *text2, char *value,
                              char *object, int32_t *id);
int korvane_io_basename_item(const char *url, const char *text, char *value, char *object,
                             int32_t *id);
int korvane_lib_register_cue(const char *url, const char *name, int arg, int64_t *cue_cnt,
                             int64_t *cue_date);

// Templates. String, layer and font lists are null-terminated arrays of
// malloc'd entries; the caller frees the entries and the array.
int korvane_lib_list_templates(const char *url, char ***list);
int korvane_lib_list_template_vars(const char *url, const char *tmpl, char ***list);
int korvane_lib_tmpl_get(const char *url, const char *tmpl, char ***layers);
int korvane_lib_tmpl_get_layers(xmlrpc_env *env, xmlrpc_value *item, void *user, int index,
                                int total);
int korvane_lib_tmpl_set(const char *url, const char *tmpl, const char *const *layers);
int korvane_lib_tmpl_add(const char *url, const char *tmpl);
int korvane_lib_tmpl_del(const char *url, const char *tmpl);
int korvane_lib_tmpl_rename(const char *url, const char *from, const char *to);
int korvane_lib_tmpl_replace(const char *url, const char *from, const char *to);
int korvane_lib_tmpl_clone(const char *url, const char *from, const char *to);
int korvane_lib_tmpl_fonts_x(const char *url, char ***fonts, const char *method);
int korvane_lib_tmpl_fonts(const char *url, char ***fonts);
int korvane_lib_tmpl_fonts2(const char *url, char ***fonts);
int korvane_lib_tmpl_fonts_items(xmlrpc_env *env, xmlrpc_value *item, void *user, int index,
                                 int total);
// out: a caller buffer of KORVANE_TEXT_SIZE bytes. Negative counts count the
// leading non-null entries.
int korvane_lib_build_template(const char *url, char *out, const char *tmpl, int a, int b,
                               int layer_count, const char *const *layers, int var_count,
                               const char *const *keys, const char *const *values,
                               const char *text);
