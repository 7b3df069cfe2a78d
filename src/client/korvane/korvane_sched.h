// KorvaneSched: the playout server's schedule.
#pragma once

#include "client/korvane/korvane.h"

// The record holds no pointers: its texts are fixed arrays of KORVANE_TEXT_SIZE bytes, terminator
// included, so plain assignment copies all of it.
struct korvane_sched_item {
    int32_t start_time;
    int32_t duration;
    int32_t tc;
    int32_t enabled;
    int32_t id;
    char path[KORVANE_TEXT_SIZE];
    char title[KORVANE_TEXT_SIZE];
    int64_t min;
    int64_t hour;
    int64_t day;
    int64_t weekday;
    int64_t month;
    int64_t year;
    int64_t calc;
    char mode[KORVANE_TEXT_SIZE];
    char enc[KORVANE_TEXT_SIZE];
    char transfer[KORVANE_TEXT_SIZE];
    char prefix[KORVANE_TEXT_SIZE];
};

struct korvane_sched_log {
    int64_t start;
    int64_t calc;
    int32_t status;
    int32_t start_time;
    int32_t duration;
    int32_t tc;
    char origin[KORVANE_TEXT_SIZE];
    char mode[KORVANE_TEXT_SIZE];
    char enc[KORVANE_TEXT_SIZE];
    char transfer[KORVANE_TEXT_SIZE];
    char prefix[KORVANE_TEXT_SIZE];
};

struct korvane_sched_state_running {
    int32_t status;
    int32_t duration;
    int64_t t_start;
    int64_t t_end;
    char s_start[KORVANE_TEXT_SIZE];
    char s_end[KORVANE_TEXT_SIZE];
};

struct korvane_sched_state_idle {
    int64_t t_next;
    char s_next[KORVANE_TEXT_SIZE];
};

// The caller supplies the storage. Test result before touching the union: its two members overlap,
// with t_next lying over status and duration, and s_next starting where t_start does.
struct korvane_sched_state {
    int32_t result;
    int64_t t_now;
    char s_now[KORVANE_TEXT_SIZE];
    union {
        korvane_sched_state_running running; // result != 0
        korvane_sched_state_idle idle;       // result == 0
    };
};

int korvane_sched_item_add(const char *url, const korvane_sched_item *item);
int korvane_sched_item_del(const char *url, int id);
int korvane_sched_item_enable(const char *url, int id, int enable);
int korvane_sched_expand_curr(const char *url, int arg);
// The double pointer lets the call hand a record back through *item, whereas
// korvane_sched_item_add only reads a record the caller has filled.
int korvane_sched_item_get(const char *url, int id, korvane_sched_item **item);
// Lists are arrays of *result records (not null-terminated); the caller
// frees every record and the array.
int korvane_sched_item_list(const char *url, korvane_sched_item ***list);
int korvane_sched_log_list(const char *url, korvane_sched_log ***list);
int korvane_sched_get_state(const char *url, korvane_sched_state *state);
int korvane_sched_item_decompose(xmlrpc_env *env, xmlrpc_value *item, korvane_sched_item **out);
int korvane_sched_log_decompose(xmlrpc_env *env, xmlrpc_value *item, korvane_sched_log **out);
