// Small helpers shared by the matrix server's end-to-end tests.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <optional>
#include <string>
#include <vector>

#include <xmlrpc-c/base.h>

#include "matrix/client/vorlix_matrix.h"
#include "tests/support/matrix/matrix_fixture.h"
#include "tests/support/proc/test_support.h"

namespace matrix_e2e {

using namespace std::chrono_literals;

// Array member `name` of a struct result (or the result itself when name is
// null) decoded as ints; nullopt when it is not an array of ints.
inline std::optional<std::vector<int>> int_array(const xmlrpc_value *v, const char *name) {
    if (!v)
        return std::nullopt;
    xmlrpc_env env;
    xmlrpc_env_init(&env);
    xmlrpc_value *arr = nullptr;
    if (name) {
        xmlrpc_struct_find_value(&env, const_cast<xmlrpc_value *>(v), name, &arr);
        if (env.fault_occurred || !arr) {
            xmlrpc_env_clean(&env);
            return std::nullopt;
        }
    } else {
        arr = const_cast<xmlrpc_value *>(v);
        xmlrpc_INCREF(arr);
    }
    std::optional<std::vector<int>> out = std::vector<int>();
    const int n = xmlrpc_array_size(&env, arr);
    for (int i = 0; i < n && !env.fault_occurred; i++) {
        xmlrpc_value *item = nullptr;
        xmlrpc_array_read_item(&env, arr, i, &item);
        int x = 0;
        if (!env.fault_occurred)
            xmlrpc_read_int(&env, item, &x);
        if (item)
            xmlrpc_DECREF(item);
        out->push_back(x);
    }
    if (env.fault_occurred)
        out.reset();
    xmlrpc_DECREF(arr);
    xmlrpc_env_clean(&env);
    return out;
}

inline std::optional<std::vector<int>> int_array(const vorlix_test::rpc_result &r,
                                                 const char *name) {
    return int_array(r.value, name);
}

// Whether a segment exists for the matrix directory.
inline bool segment_exists(const std::string &path) {
    const key_t key = ftok(path.c_str(), MATRIX_FTOK_PROJ_ID);
    return key != -1 && shmget(key, 0, 0) >= 0;
}

// Position of `text` in the log after `from`, or npos.
inline size_t find_after(const std::string &log, const std::string &text, size_t from) {
    return from == std::string::npos ? std::string::npos : log.find(text, from);
}

// Whether the lines appear in the log in this order.
inline bool in_order(const std::string &log, const std::vector<std::string> &lines) {
    size_t at = 0;
    for (const std::string &l : lines) {
        at = find_after(log, l, at);
        if (at == std::string::npos)
            return false;
        at += l.size();
    }
    return true;
}

} // namespace matrix_e2e
