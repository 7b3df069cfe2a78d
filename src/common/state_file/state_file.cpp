/*
 * Adapts a single path to the runtime's record loader and writer, which take a directory and a
 * file name. Both entry points split the path first and refuse one that names no file before
 * touching the disk.
 */
#include "common/state_file/state_file.h"

#include <cerrno>
#include <string>
#include <vector>

#include "common/runtime/logger.h"
#include "common/runtime/state.h"

namespace {

// The runtime's writer works on a directory and a file name.
struct split_path {
    std::string dir;
    std::string file;
};

// "conf/x" gives "conf" and "x", and a bare "x" gives "." and "x". An empty or null path, or one
// ending in a slash, returns false and leaves *out unchanged.
bool split(const char *path, split_path *out) {
    const std::string p = path ? path : "";
    if (p.empty() || p.back() == '/')
        return false;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        out->dir.assign(1, '.'); // (not = ".": a false -Wrestrict in GCC 12)
        out->file = p;
    } else {
        out->dir = slash == 0 ? "/" : p.substr(0, slash);
        out->file = p.substr(slash + 1);
    }
    // "/" + "/" + name would log "//name"; the root joins as "/name".
    if (out->dir == "/")
        out->dir.clear();
    return true;
}

// Reports a path without a file name as an open that failed with ENOENT, so callers handle it like
// a missing file.
int no_file(const char *op, const char *path) {
    const int r = -ENOENT;
    logger_printf(LOGGER_ERROR, "%s: open(%s) failed, r=%d", op, path ? path : "", r);
    return r;
}

} // namespace

int state_load(const char *path, void *record, size_t size) {
    split_path sp;
    if (!split(path, &sp))
        return no_file("state_load", path);
    return state_file_load("state_load", sp.dir.c_str(), sp.file.c_str(), record, size);
}

int state_save(const char *path, const void *record, size_t size) {
    split_path sp;
    if (!split(path, &sp))
        return no_file("state_save", path);
    return state_file_save("state_save", sp.dir.c_str(), sp.file.c_str(), record, size);
}
