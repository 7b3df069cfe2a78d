/*
 * Independent helpers for bounded strings, directory trees, whole-file reads, path cleaning, time
 * and UTF-8; they share no state. The string functions take the full buffer size and keep one byte
 * of it for the terminator. File functions report failure as a negative number, usually minus
 * errno. The UTF-8 copy and cut functions both step through text with one validator, so they agree
 * on where a character ends.
 */
#include "common/runtime/utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/runtime/logger.h"

void *utils_memcpy(void *dst, const void *src, size_t n) {
    return memcpy(dst, src, n);
}

// The bound is tested before the byte is read, so s needs no terminator within max bytes.
size_t utils_strnlen(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n])
        ++n;
    return n;
}

extern "C" size_t strlcpy(char *dst, const char *src, size_t size) {
    if (size == 0)
        return 0;
    size_t n = utils_strnlen(src, size - 1);
    utils_memcpy(dst, src, n);
    dst[n] = '\0';
    return n;
}

// With size 8, dst "abc" and src "defghij", four bytes fit: the result is "abcdefg" and 7 is
// returned. The size 0 test must come first, since size - 1 would wrap around.
extern "C" size_t strlcat(char *dst, const char *src, size_t size) {
    size_t old = utils_strnlen(dst, size);
    if (size == 0 || old >= size - 1)
        return old;
    size_t n = utils_strnlen(src, size - 1 - old);
    utils_memcpy(dst + old, src, n);
    dst[old + n] = '\0';
    return old + n;
}

int utils_mkdir_p(const char *path, mode_t mode) {
    if (!path || !*path)
        return 0;
    std::string p = path;
    // Starts at 1 to skip a leading slash: "/a/b/c" makes "/a", then "/a/b". Errors here are
    // ignored because a prefix that is really missing makes the final mkdir fail.
    for (size_t i = 1; i < p.size(); ++i)
        if (p[i] == '/')
            ::mkdir(p.substr(0, i).c_str(), mode);
    if (::mkdir(path, mode) != 0 && errno != EEXIST)
        return -errno;
    return 0;
}

// Goes depth first, since rmdir only removes an empty directory. A failed entry does not stop the
// walk; the remaining entries are still tried and the last error is returned.
int utils_rmdir_r(const char *path) {
    DIR *d = ::opendir(path);
    if (!d) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "utils_rmdir_r: opendir(%s) failed, errno=%d (%s)", path, e,
                      strerror(e));
        return -e;
    }
    int r = 0;
    while (struct dirent *de = ::readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        std::string child = std::string(path) + "/" + de->d_name;
        struct stat st;
        // lstat describes a link itself, so a link to a directory is unlinked below instead of
        // being descended into.
        if (::lstat(child.c_str(), &st) != 0) {
            r = -errno;
            logger_printf(LOGGER_ERROR, "utils_rmdir_r: stat(%s) failed, errno=%d", child.c_str(),
                          errno);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int rr = utils_rmdir_r(child.c_str());
            if (rr)
                r = rr;
            continue;
        }
        logger_printf(LOGGER_ERROR, "utils_rmdir_r: remove(%s)", child.c_str());
        if (::unlink(child.c_str()) != 0) {
            int e = errno;
            r = -e;
            logger_printf(LOGGER_ERROR, "utils_rmdir_r: remove(%s) failed, errno=%d (%s)",
                          child.c_str(), e, strerror(e));
        }
    }
    ::closedir(d);
    logger_printf(LOGGER_ERROR, "utils_rmdir_r: rmdir(%s)", path);
    if (::rmdir(path) != 0) {
        int e = errno;
        r = -e;
        logger_printf(LOGGER_ERROR, "utils_rmdir_r: rmdir(%s) failed, errno=%d (%s)", path, e,
                      strerror(e));
    }
    return r;
}

int utils_load_file(const char *path, char **buf, size_t *len) {
    struct stat st;
    // The type is checked before the open because opening a FIFO for reading could block until a
    // writer appears.
    if (::stat(path, &st) != 0) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "utils_load_file: stat(%s) failed, r=%d: %s", path, -e,
                      strerror(e));
        return -e;
    }
    if (!S_ISREG(st.st_mode))
        return -2;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        logger_printf(LOGGER_ERROR, "utils_load_file: failed to open '%s'", path);
        return -e;
    }
    std::string data;
    char chunk[65536];
    // Reads until end of file instead of relying on the size from stat, so a file that grows or
    // reports size 0 is still read whole.
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            logger_printf(LOGGER_ERROR, "utils_load_file: read(%s) failed, r=%d: %s", path, -e,
                          strerror(e));
            return -e;
        }
        if (n == 0)
            break;
        data.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    // The extra byte holds the terminator, which *len does not count. An empty file therefore
    // still gives a valid one-byte buffer.
    char *out = static_cast<char *>(malloc(data.size() + 1));
    if (!out)
        return -ENOMEM;
    memcpy(out, data.data(), data.size());
    out[data.size()] = '\0';
    *buf = out;
    if (len)
        *len = data.size();
    return 0;
}

int utils_disk_space(const char *path, uint64_t *avail, uint64_t *total) {
    struct statvfs s;
    if (::statvfs(path, &s) != 0)
        return -errno;
    if (avail)
        *avail = static_cast<uint64_t>(s.f_bavail) * s.f_bsize;
    if (total)
        *total = static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
    return 0;
}

namespace {

// Searches from the start after each replacement, so "///" shrinks to "//" and then "/". The
// replacement must not contain the pattern, or the loop would never end.
bool replace_all(std::string &s, const std::string &from, const std::string &to) {
    bool changed = false;
    for (size_t pos; (pos = s.find(from)) != std::string::npos;) {
        s.replace(pos, from.size(), to);
        changed = true;
    }
    return changed;
}

} // namespace

char *utils_sanitize_path(const char *text, char *buf) {
    if (!buf) {
        buf = static_cast<char *>(malloc(4096));
        if (!buf)
            return nullptr;
    }
    // At most 4,094 bytes are taken, so with an added leading slash and the terminator the text
    // still fits 4,096. Null text becomes "/".
    std::string s(text ? text : "", text ? utils_strnlen(text, 4094) : 0);
    if (s.empty() || s[0] != '/')
        s.insert(0, "/");
    // Every rule can expose a pattern of another one ("/.\./"), so the set is
    // applied until the path no longer changes.
    for (bool changed = true; changed;) {
        // Each rule shortens the string, so the passes must end. A ".." is dropped without
        // removing the component before it: "/a/../b" becomes "/a/b".
        changed = false;
        changed |= replace_all(s, "/../", "/");
        changed |= replace_all(s, "/./", "/");
        for (const char *bad : {"\\", "\"", "<", ">", "&"})
            changed |= replace_all(s, bad, "");
        changed |= replace_all(s, "//", "/");
        for (const char *tail : {"/..", "/."}) {
            size_t n = strlen(tail);
            if (s.size() >= n && s.compare(s.size() - n, n, tail) == 0) {
                s.replace(s.size() - n, n, "/");
                changed = true;
            }
        }
    }
    strlcpy(buf, s.c_str(), 4096);
    return buf;
}

char *utils_find_file(char *buf, size_t size, const char *name, const char *const *subdirs) {
    char exe[PATH_MAX];
    // readlink does not terminate its result, so one byte is held back for that.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        std::string dir(exe);
        // Keeps the trailing slash, so the subdirectory can be appended directly.
        dir.erase(dir.rfind('/') + 1);
        for (const char *const *sd = subdirs; sd && *sd; ++sd) {
            std::string candidate = dir + *sd + "/" + name;
            if (::access(candidate.c_str(), F_OK) == 0) {
                strlcpy(buf, candidate.c_str(), size);
                return buf;
            }
        }
    }
    strlcpy(buf, name, size);
    return buf;
}

// Follows the system clock, which can be set back, so a later call may return a smaller value.
int64_t utils_now_us(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

size_t utils_utf8_char_len(const unsigned char *s, size_t n) {
    if (n == 0)
        return 0;
    unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t k;
    // Only the second byte's range varies with the first. E0 9F would be an overlong form, ED A0
    // starts a surrogate, F0 8F is overlong and F4 90 lies above U+10FFFF. First bytes C0, C1 and
    // F5 upwards are rejected outright.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        k = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        k = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        k = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F;
    } else
        return 0;
    if (n < k)
        return 0;
    if (s[1] < lo || s[1] > hi)
        return 0;
    for (size_t i = 2; i < k; i++)
        if ((s[i] & 0xC0) != 0x80)
            return 0;
    return k;
}

size_t utils_utf8_sanitize(char *dst, size_t size, const char *src, size_t len) {
    if (!dst || size == 0)
        return 0;
    const auto *s = reinterpret_cast<const unsigned char *>(src ? src : "");
    if (!src)
        len = 0;
    size_t o = 0;
    for (size_t i = 0; i < len;) {
        size_t k = utils_utf8_char_len(s + i, len - i);
        const char *from = reinterpret_cast<const char *>(s + i);
        size_t out = k;
        // An invalid byte consumes one input byte but writes three, so the output can be up to
        // three times as long as the input.
        if (k == 0) {
            from = "\xEF\xBF\xBD";
            out = 3;
            k = 1;
        }
        // With size 4 and two bytes written, a two-byte character would leave no room for the
        // terminator, so copying stops at 2.
        if (o + out > size - 1)
            break;
        memcpy(dst + o, from, out);
        o += out;
        i += k;
    }
    dst[o] = '\0';
    return o;
}

size_t utils_utf8_cut(const char *text, size_t len, size_t max) {
    if (len <= max)
        return len;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < max) {
        size_t k = utils_utf8_char_len(s + i, len - i);
        if (k == 0)
            k = 1; // a stray byte is a unit of its own
        // For "a" followed by a two-byte character and max 2, the second step would reach 3, so
        // the cut falls at 1.
        if (i + k > max)
            break;
        i += k;
    }
    return i;
}

int64_t utils_timeval_diff_us(struct timeval a, struct timeval b) {
    // Seconds are widened before multiplying to avoid overflow, and a negative microsecond part
    // needs no borrow: 2 s 100 us minus 1 s 900 us gives 1000000 - 800 = 999200.
    return (static_cast<int64_t>(a.tv_sec) - b.tv_sec) * 1000000 +
           (static_cast<int64_t>(a.tv_usec) - b.tv_usec);
}

char *utils_cleanup_mediaid(char *text) {
    // The write position never passes the read position, so filtering in place loses nothing.
    char *w = text;
    for (char *r = text; *r; ++r)
        if (*r != '\t' && *r != '\n' && *r != '\r')
            *w++ = *r;
    *w = '\0';
    return text;
}
