/*
 * Moves fixed-size records between memory and files. A load fills a scratch buffer and touches the
 * caller's record only once enough bytes have arrived. A save by the record wrappers first copies
 * the live record under its mutex, so the slow disk work runs unlocked on a stable snapshot. The
 * write then goes in a fixed order: clear the temporary name, create it, write, sync, rename, sync
 * the directory. Failures come back as minus errno, and a load can also return a short count that
 * callers must compare with the size.
 */
#include "common/runtime/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/runtime/logger.h"

namespace {

std::string join(const char *dir, const char *file) {
    return std::string(dir) + "/" + file;
}

// Loops because read may deliver fewer bytes than asked. A result below size means the file ended
// early; an error discards the partial count and returns minus errno.
ssize_t read_full(int fd, void *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, static_cast<char *>(data) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// An error after some bytes were written returns the short count instead of the errno. If the disk
// fills after 100 of 200 bytes, the result is 100, which state_file_save logs and turns into -EIO.
ssize_t write_full(int fd, const void *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, static_cast<const char *>(data) + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -errno;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Snapshot of a record. The buffer is allocated before the mutex is taken, so other threads wait
// only for the memcpy and never for the file writes that follow.
class locked_copy {
  public:
    // Sized only: the record is read once, under the lock.
    locked_copy(pthread_mutex_t *lock, const void *data, size_t size) : bytes_(size) {
        if (lock)
            pthread_mutex_lock(lock);
        memcpy(bytes_.data(), data, size);
        if (lock)
            pthread_mutex_unlock(lock);
    }
    const char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

  private:
    std::vector<char> bytes_;
};

} // namespace

int state_file_load(const char *op, const char *dir, const char *file, void *data, size_t size) {
    const std::string path = join(dir, file);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // errno is saved first because the logging call may change it.
        int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: open(%s) failed, r=%d", op, path.c_str(), r);
        return r;
    }
    // Read into a scratch record: the defaults stay unless the file is complete.
    std::vector<char> scratch(size);
    ssize_t n = read_full(fd, scratch.data(), size);
    ::close(fd);
    // With a size of 200, a 120-byte file returns 120 and leaves data alone, while a 300-byte file
    // is read up to 200 and accepted. A non-negative result alone therefore does not mean the
    // record was loaded.
    if (n == static_cast<ssize_t>(size)) {
        memcpy(data, scratch.data(), size);
        logger_printf(LOGGER_INFO, "%s: state_load loaded %d bytes", op, static_cast<int>(n));
    } else {
        logger_printf(LOGGER_ERROR, "%s: read(%s, %d)=%d", op, path.c_str(), static_cast<int>(size),
                      static_cast<int>(n));
    }
    return static_cast<int>(n);
}

int state_file_save(const char *op, const char *dir, const char *file, const void *data,
                    size_t size) {
    const std::string path = join(dir, file);
    // The temporary file sits beside the target because rename replaces a file atomically only
    // within one file system.
    const std::string tmp = path + ".tmp";
    // The temporary name is created afresh and never followed: a link or a
    // file planted there cannot redirect the write outside the directory.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: unlink(%s) failed, r=%d", op, tmp.c_str(), r);
        return r;
    }
    // O_EXCL makes the open fail if the name reappears after the unlink. The process umask still
    // narrows mode 0666.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: open(%s) failed, r=%d", op, path.c_str(), r);
        return r;
    }
    ssize_t n = write_full(fd, data, size);
    if (n != static_cast<ssize_t>(size)) {
        logger_printf(LOGGER_ERROR, "%s: write(%s, %d)=%d", op, path.c_str(),
                      static_cast<int>(size), static_cast<int>(n));
        ::close(fd);
        ::unlink(tmp.c_str());
        return n < 0 ? static_cast<int>(n) : -EIO;
    }
    // The data must be on disk before the rename. Otherwise a crash could keep the new name while
    // losing its contents, with the old record already gone.
    if (::fsync(fd) != 0) {
        int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: fsync(%s) failed, r=%d", op, tmp.c_str(), r);
        ::close(fd);
        ::unlink(tmp.c_str());
        return r;
    }
    ::close(fd);
    // Up to here the old file is untouched, and each failure since the open removes the temporary
    // file before returning.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: rename(%s, %s) failed, r=%d", op, tmp.c_str(),
                      path.c_str(), r);
        ::unlink(tmp.c_str());
        return r;
    }
    // The rename itself reaches the disk with the directory.
    int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the new record is already in place, so a failure here does not change the
    // result.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return static_cast<int>(n);
}

// Writes into the record without taking sf->lock, so it belongs before other threads start using
// the record.
int state_load_connections(const state_files *sf) {
    return state_file_load("state_load_connections", sf->dir, "connections", sf->connections,
                           sf->connections_size);
}

// Logs under the same operation name as state_load_connections, and likewise fills the record
// without the lock.
int state_load_connections_exact(const state_files *sf) {
    const std::string path = join(sf->dir, "connections");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int r = -errno;
        logger_printf(LOGGER_ERROR, "%s: open(%s) failed, r=%d", "state_load_connections",
                      path.c_str(), r);
        return r;
    }
    // One byte more than the record tells a longer file from an exact one.
    std::vector<char> scratch(sf->connections_size + 1);
    ssize_t n = read_full(fd, scratch.data(), scratch.size());
    ::close(fd);
    // For a 100-byte record up to 101 bytes are requested. A 150-byte file yields 101 and is
    // refused, and a 99-byte one yields 99 and is refused too.
    if (n == static_cast<ssize_t>(sf->connections_size)) {
        memcpy(sf->connections, scratch.data(), sf->connections_size);
        logger_printf(LOGGER_INFO, "%s: state_load loaded %d bytes", "state_load_connections",
                      static_cast<int>(n));
    } else {
        logger_printf(LOGGER_ERROR, "%s: read(%s, %d)=%d", "state_load_connections", path.c_str(),
                      static_cast<int>(sf->connections_size), static_cast<int>(n));
    }
    return static_cast<int>(n);
}

int state_load_state(const state_files *sf) {
    if (!sf->state)
        return -22;
    return state_file_load("state_load_state", sf->dir, "state", sf->state, sf->state_size);
}

// The amend comes from the snapshot, so it matches the bytes being written even if the live record
// changes meanwhile. It is stored before the write and so is set even when the save fails; check
// the result before relying on it. The record must hold at least four bytes.
int state_save_connection(const state_files *sf, int32_t *saved_amend) {
    locked_copy copy(sf->lock, sf->connections, sf->connections_size);
    if (saved_amend)
        memcpy(saved_amend, copy.data(), sizeof(int32_t));
    return state_file_save("state_save_connection", sf->dir, "connections", copy.data(),
                           copy.size());
}

// saved_copy must have room for state_size bytes. It is filled before the write, whatever the
// outcome of the save.
int state_save_state(const state_files *sf, void *saved_copy) {
    if (!sf->state)
        return -22;
    locked_copy copy(sf->lock, sf->state, sf->state_size);
    if (saved_copy)
        memcpy(saved_copy, copy.data(), copy.size());
    return state_file_save("state_save_state", sf->dir, "state", copy.data(), copy.size());
}
