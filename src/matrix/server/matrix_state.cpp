#include "matrix/server/matrix_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/runtime/logger.h"
#include "matrix/client/vorlix_matrix.h"

namespace {

struct state_file {
    const char *name;
    size_t offset; // of the table in the segment
    size_t size;
};

const state_file FILES[] = {
    {"state", offsetof(matrix_segment, inputs_src), sizeof(matrix_segment::inputs_src)},
    {"inputs_label", offsetof(matrix_segment, inputs_label), sizeof(matrix_segment::inputs_label)},
    {"outputs_label", offsetof(matrix_segment, outputs_label),
     sizeof(matrix_segment::outputs_label)},
};
static_assert(sizeof(matrix_segment::inputs_src) == 256);
static_assert(sizeof(matrix_segment::inputs_label) == 1024);
static_assert(sizeof(matrix_segment::outputs_label) == 1024);

char *table(matrix_segment *seg, const state_file &f) {
    return reinterpret_cast<char *>(seg) + f.offset;
}

std::string path_of(const char *dir, const state_file &f) {
    return std::string(dir) + "/" + f.name;
}

// Reads up to size bytes; the count read or minus errno.
ssize_t read_full(int fd, char *buf, size_t size) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return got ? static_cast<ssize_t>(got) : -errno;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ssize_t write_full(int fd, const char *buf, size_t size) {
    size_t put = 0;
    while (put < size) {
        const ssize_t n = write(fd, buf + put, size - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return put ? static_cast<ssize_t>(put) : (n < 0 ? -errno : 0);
        put += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(put);
}

} // namespace

void state_load(matrix_segment *seg, const char *matrix_path) {
    char buf[1024];
    for (const state_file &f : FILES) {
        const std::string path = path_of(matrix_path, f);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            logger_printf(LOGGER_ERROR, "%s: open(%s) failed, r=%d", __func__, path.c_str(), -errno);
            continue;
        }
        const ssize_t n = read_full(fd, buf, f.size);
        if (n == static_cast<ssize_t>(f.size)) {
            vorlix_matrix_lock(seg);
            memcpy(table(seg, f), buf, f.size);
            vorlix_matrix_unlock(seg);
        } else {
            logger_printf(LOGGER_ERROR, "%s: read(%s, %d)=%d", __func__, path.c_str(),
                          static_cast<int>(f.size), static_cast<int>(n));
        }
        close(fd);
    }
}

void state_save(matrix_segment *seg, const char *matrix_path) {
    char buf[1024];
    for (const state_file &f : FILES) {
        const std::string path = path_of(matrix_path, f);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            logger_printf(LOGGER_ERROR, "%s: open(%s) failed, r=%d", __func__, path.c_str(), -errno);
            continue;
        }
        vorlix_matrix_lock(seg);
        memcpy(buf, table(seg, f), f.size);
        vorlix_matrix_unlock(seg);
        const ssize_t n = write_full(fd, buf, f.size);
        if (n != static_cast<ssize_t>(f.size))
            logger_printf(LOGGER_ERROR, "%s: write(%s, %d)=%d", __func__, path.c_str(),
                          static_cast<int>(f.size), static_cast<int>(n));
        close(fd);
    }
}

void matrix_state_run(matrix_segment *seg, const char *matrix_path, const int32_t *stop) {
    int64_t saved = -1;
    for (;;) {
        const int r = vorlix_matrix_wait_field_stop(seg, stop, nullptr, nullptr);
        if (r == 1)
            break;
        if (r < 0) {
            usleep(10000);
            if (__atomic_load_n(stop, __ATOMIC_RELAXED))
                break;
            continue;
        }
        vorlix_matrix_lock(seg);
        const int64_t amend = seg->amend;
        vorlix_matrix_unlock(seg);
        if (amend != saved) {
            state_save(seg, matrix_path);
            saved = amend;
        }
    }
}
