// KorvaneFileTransfer and KorvaneFileTranscoder: file transfers and transcodes.
#pragma once

#include "client/korvane/korvane.h"

// Every member is text, port included, so a caller that needs a number must convert it. One record
// takes eight times KORVANE_TEXT_SIZE bytes, which matters when an array of them is put on the
// stack.
struct korvane_filetransfer_target {
    char id[KORVANE_TEXT_SIZE];
    char type[KORVANE_TEXT_SIZE];
    char title[KORVANE_TEXT_SIZE];
    char host[KORVANE_TEXT_SIZE];
    char port[KORVANE_TEXT_SIZE];
    char path[KORVANE_TEXT_SIZE];
    char login[KORVANE_TEXT_SIZE];
    char passw[KORVANE_TEXT_SIZE];
};

// Used in both directions: the list and get calls fill all of it, while
// korvane_filetransfer_request_add reads only target, the two flags and the two object names.
struct korvane_filetransfer_request {
    int32_t id;
    char target[KORVANE_TEXT_SIZE];
    int32_t f_import;
    int32_t f_delete;
    char object_local[KORVANE_TEXT_SIZE];
    char object_remote[KORVANE_TEXT_SIZE];
    int32_t progress;
    int32_t state;
    char error[KORVANE_TEXT_SIZE];
    int64_t updated;
    int64_t created;
};

// korvane_filetranscoder_request_add reads 13 of these members. It leaves out id, the two times,
// src_local, dst_local, progress, state and error, which the list call fills in.
struct korvane_filetranscoder_request {
    int32_t id;
    int64_t updated;
    int64_t created;
    int32_t f_delete;
    char src_object[KORVANE_TEXT_SIZE];
    char src_local[KORVANE_TEXT_SIZE];
    char dst_object[KORVANE_TEXT_SIZE];
    char dst_local[KORVANE_TEXT_SIZE];
    char in[KORVANE_TEXT_SIZE];
    char dur[KORVANE_TEXT_SIZE];
    char factory[KORVANE_TEXT_SIZE];
    char profile[KORVANE_TEXT_SIZE];
    char audio_map[KORVANE_TEXT_SIZE];
    int32_t audio_conf;
    int32_t progress;
    int32_t state;
    char error[KORVANE_TEXT_SIZE];
    char timecode[KORVANE_TEXT_SIZE];
    char osd[KORVANE_TEXT_SIZE];
    char transfer_target[KORVANE_TEXT_SIZE];
    int32_t transfer_f_delete;
};

// The record lists fill at most `capacity` records of the caller's array.
int korvane_filetransfer_targets_list(const char *url, int arg, int capacity,
                                      korvane_filetransfer_target *targets);
int korvane_filetransfer_requests_list(const char *url, int a, int b, int capacity,
                                       korvane_filetransfer_request *requests);
// Fills one record supplied by the caller. A null request returns -22 without contacting the
// server; a fault or an undecodable reply returns -14.
int korvane_filetransfer_request_get(const char *url, int id,
                                     korvane_filetransfer_request *request);
// Only reads the record. A null pointer returns -22.
int korvane_filetransfer_request_add(const char *url, const korvane_filetransfer_request *request);
int korvane_filetransfer_request_del(const char *url, int id);
int korvane_filetransfer_request_cancel(const char *url, int id);
int korvane_filetransfer_request_restart(const char *url, int id);
// Either output may be null.
int korvane_filetransfer_probe(const char *url, const char *text1, const char *text2, int64_t *time,
                               int64_t *size);
// *list: null-terminated, owned by the caller; appended to when not null.
int korvane_filetransfer_list(const char *url, const char *text1, const char *text2, char ***list);
// The item callback behind korvane_filetransfer_list; user must be the char *** of the list being
// built.
int korvane_filetransfer_list_iter(xmlrpc_env *env, xmlrpc_value *item, void *user, int index,
                                   int total);

// Returns the number of records filled, or a negative code on bad arguments or an undecodable
// reply. The array may be null only when capacity is 0.
int korvane_filetranscoder_requests_list(const char *url, int a, int b, int capacity,
                                         korvane_filetranscoder_request *requests);
int korvane_filetranscoder_request_add(const char *url,
                                       const korvane_filetranscoder_request *request);
int korvane_filetranscoder_request_del(const char *url, int id);
int korvane_filetranscoder_request_cancel(const char *url, int id);
int korvane_filetranscoder_request_restart(const char *url, int id);
