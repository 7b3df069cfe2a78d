// The matrix server's XML-RPC methods: routing, statistics, labels and the
// debugging dump of the pool and the registered processes.
#pragma once

#include <cstddef>

#include <xmlrpc-c/base.h>

struct matrix_segment;

xmlrpc_value *ctl_method_SetOutput(xmlrpc_env *env, xmlrpc_value *params, void *srv, void *call);
xmlrpc_value *ctl_method_GetStat(xmlrpc_env *env, xmlrpc_value *params, void *srv, void *call);
xmlrpc_value *ctl_method_SetLabels(xmlrpc_env *env, xmlrpc_value *params, void *srv, void *call);
xmlrpc_value *ctl_method_GetDbg(xmlrpc_env *env, xmlrpc_value *params, void *srv, void *call);

// The replies of GetStat and GetDbg for a segment (the mutex is held only
// while the figures are copied).
xmlrpc_value *matrix_get_stat(xmlrpc_env *env, matrix_segment *seg);
xmlrpc_value *matrix_get_dbg(xmlrpc_env *env, matrix_segment *seg);

// Length of the longest prefix of s (of length len) that is at most max
// bytes and does not end inside a UTF-8 character.
size_t matrix_label_cut(const char *s, size_t len, size_t max);
