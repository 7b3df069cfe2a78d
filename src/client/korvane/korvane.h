// Client library for the playout servers' XML-RPC interface.
//
// Every function that talks to a server takes the server's URL first and
// returns an int: the server's "result" (0 or positive on success, a negated
// errno value on failure), -14 when the call or the decoding of its answer
// failed, -22 for an invalid argument. Failures are printed on stderr.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <xmlrpc-c/base.h>

#define KORVANE_TEXT_SIZE 4096

struct korvane_status {
    int32_t reserved;
    int32_t status;
    char name[KORVANE_TEXT_SIZE];
    char cookie[KORVANE_TEXT_SIZE];
    int32_t loop;
    int32_t clip_length;
    int32_t clip_in;
    int32_t clip_dur;
    int32_t clip_pos;
    int32_t clip_start;
    int32_t clip_idx;
    int32_t playlist_gen;
    int32_t playlist_dur;
    int32_t playlist_pos;
    int32_t playlist_count;
    double playlist_speed;
    int32_t rec_paused;
    int32_t tc_frames;
    int32_t tc_src;
};

// Per-element callback of parse_custom_list; reports failure only by setting
// a fault in env. The returned value is ignored by parse_custom_list.
typedef int (*korvane_list_iter_fn)(xmlrpc_env *env, xmlrpc_value *item, void *user, int index,
                                    int total);

// Idempotent and reference counted: every successful korvane_init is matched
// by one korvane_cleanup. The library runs its calls on clients of its own,
// so a process-wide xmlrpc-c client created elsewhere (the element runtime)
// neither disturbs it nor is disturbed by it.
int korvane_init(const char *app_name, const char *app_version);
int korvane_cleanup(void);

int korvane_method_no_arg(const char *url, const char *method);
int korvane_getstatus(const char *url, korvane_status *status);

int parse_simple_list_response(const char *caller, xmlrpc_env *env, xmlrpc_value *response,
                               char ***list);
int parse_custom_list(const char *caller, xmlrpc_env *env, xmlrpc_value *response,
                      const char *member, korvane_list_iter_fn iter, void *user);

#include "client/korvane/korvane_io.h"
#include "client/korvane/korvane_lib.h"
#include "client/korvane/korvane_sched.h"
#include "client/korvane/korvane_transfer.h"
